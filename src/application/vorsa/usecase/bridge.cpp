// The local bridge: two calls mixed so the user talks with both peers.
#include "application/vorsa/usecase/transfer.hpp"

#include "domain/vorsa/call/planner.hpp"

namespace tovu::usecase {

// Joins two calls into one local bridge and dissolves it again, keeping the media bridge and the
// registry's pairing in step. JoinLegs passes its gates, validates the pair, resumes held legs,
// connects the two media sessions and only then records the pair and publishes. UnjoinLegs starts
// from the recorded pair: the caller names one leg, the registry supplies the other, and that
// other leg goes back on hold. A join stops at its first error, whereas an unjoin, once the
// partner is found, logs failures and carries on.
base::Status JoinLegs::Execute(const Context& ctx, const JoinLegsInput& in) const {
  if (auto st = requireVorsa(); !st) return st;
  if (auto st = requirePermission(vport::kPermPendulum); !st) return st;
  if (!Bridge) return base::Fail(base::Errorf("join: {}: media bridge not wired", ErrInvalidInput));
  auto a = call::ParseID(in.CallAID);
  if (!a) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  auto b = call::ParseID(in.CallBID);
  if (!b) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  if (*a == *b) return base::Fail(base::Errorf("join: {}: a leg cannot join itself", call::ErrValidation));

  // Runs before any leg is resumed, so a refused pair leaves both holds as they were.
  if (auto st = Registry->WithPair(*a, *b,
                                   [](call::Call& x, call::Call& y) {
                                     return call::TransferCoordinator{}.ValidateJoin(&x, &y);
                                   });
      !st) {
    return base::Fail(base::Errorf("join: {}", st.error()));
  }

  // A held leg is resumed (re-INVITE) before it is mixed; a leg resumed here
  // stays resumed when the other one then fails.
  for (const call::ID* leg : {&*a, &*b}) {
    // The state is copied out because applyHold calls ports, which must not happen under the
    // call's lock.
    bool held = false;
    (void)Registry->With(*leg, [&](call::Call& c) -> base::Status {
      held = c.State() == call::State::OnHold;
      return {};
    });
    if (!held) continue;
    if (auto st = applyHold(ctx, *leg, false); !st) {
      return base::Fail(base::Errorf("join: resume {}: {}", leg->String(), st.error()));
    }
  }

  auto ma = Registry->Media(*a);
  auto mb = Registry->Media(*b);
  if (!ma || ma->empty() || !mb || mb->empty()) return base::Fail(base::Error("join: both legs need live media"));
  if (auto st = Bridge->Join(*ma, *mb); !st) return base::Fail(base::Errorf("join: bridge: {}", st.error()));

  // Recorded only after the media bridge accepted, because UnjoinLegs treats a recorded pair as a
  // bridge to dissolve.
  Registry->PairJoin(*a, *b);
  const call::Time t = now();
  publish(std::make_shared<call::EventCallJoined>(*a, *b, t));
  publish(std::make_shared<call::EventCallJoined>(*b, *a, t));
  log().Info("legs joined (pendulum bridge)", {{"a", a->String()}, {"b", b->String()}});
  return {};
}

base::Status UnjoinLegs::Execute(const Context& ctx, const UnjoinLegsInput& in) const {
  if (!Bridge) return base::Fail(base::Errorf("unjoin: {}: media bridge not wired", ErrInvalidInput));
  auto keep = call::ParseID(in.KeepCallID);
  if (!keep) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  auto partner = Registry->JoinedWith(*keep);
  if (!partner) {
    return base::Fail(base::Error(fmt::format("unjoin: call {} is not in a bridge", keep->String())));
  }

  // A leg whose media is already gone yields an empty handle and does not stop the unjoin.
  const vport::MediaSessionHandle mk = Registry->Media(*keep).value_or("");
  const vport::MediaSessionHandle mp = Registry->Media(*partner).value_or("");
  // A failure is only logged so that the pair below is still cleared; otherwise both calls would
  // stay marked as joined.
  if (auto st = Bridge->Unjoin(mk, mp); !st) log().Warn("unjoin: bridge", {{"err", st.error()}});

  Registry->UnpairJoin(*keep, *partner);
  const call::Time t = now();
  publish(std::make_shared<call::EventCallUnjoined>(*keep, t));
  publish(std::make_shared<call::EventCallUnjoined>(*partner, t));

  if (auto st = applyHold(ctx, *partner, true); !st) {
    log().Warn("unjoin: hold of the released leg failed", {{"call", partner->String()}, {"err", st.error()}});
  }
  log().Info("bridge dissolved (back to pendulum)", {{"kept", keep->String()}, {"held", partner->String()}});
  return {};
}

}  // namespace tovu::usecase
