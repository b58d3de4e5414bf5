// Local hold and resume of one call.
#include "application/vorsa/usecase/in_call.hpp"

namespace tovu::usecase {

base::Status HoldCall::Execute(const Context& ctx, const HoldCallInput& in) const {
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  if (auto st = applyHold(ctx, *id, true); !st) return base::Fail(base::Errorf("hold: {}", st.error()));
  log().Info("call held", {{"call", id->String()}});
  return {};
}

base::Status ResumeCall::Execute(const Context& ctx, const ResumeCallInput& in) const {
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  // Only one call is ever active: the others go on hold before this one
  // comes back, and stay held even when the resume is refused.
  holdOthers(ctx, *id);
  if (auto st = applyHold(ctx, *id, false); !st) return base::Fail(base::Errorf("resume: {}", st.error()));
  log().Info("call resumed", {{"call", id->String()}});
  return {};
}

}  // namespace tovu::usecase
