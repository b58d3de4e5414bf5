// Refusing a ringing incoming call.
#include "application/vorsa/usecase/place_call.hpp"

namespace tovu::usecase {

base::Status RejectCall::Execute(const Context& ctx, std::string_view callID, int code) const {
  auto id = call::ParseID(callID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  // Unknown calls give the registry's error as it is.
  if (auto st = Registry->With(*id, [](call::Call& c) -> base::Status {
        if (c.State() != call::State::IncomingRinging) {
          return base::Fail(base::Errorf("reject: {} (state={})", call::ErrInvalidState, c.State()));
        }
        return {};
      });
      !st) {
    return st;
  }
  return HangupCall{*this}.Execute(ctx, callID, code);
}

}  // namespace tovu::usecase
