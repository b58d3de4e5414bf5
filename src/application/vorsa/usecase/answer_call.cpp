// Answering a ringing incoming call.
#include <optional>
#include <string>

#include "application/vorsa/usecase/place_call.hpp"

namespace tovu::usecase {

base::Status AnswerCall::Execute(const Context& ctx, std::string_view callID, bool withVideo) const {
  if (auto st = requireVorsa(); !st) return st;
  auto parsed = call::ParseID(callID);
  if (!parsed) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  const call::ID& id = *parsed;

  const std::optional<vport::DialogHandle> dialog = Registry->Dialog(id);
  if (!dialog) return base::Fail(base::Errorf("answer: {}", errUnknownCall(id)));

  // A late answer (auto-answer after a manual one) must leave the call alone.
  if (auto st = Registry->With(id, [](call::Call& c) -> base::Status {
        if (c.State() != call::State::IncomingRinging) return base::Fail(call::ErrInvalidState);
        return {};
      });
      !st) {
    return base::Fail(base::Errorf("answer: {}", st.error()));
  }

  stopRingFor(id);
  holdOthers(ctx, id);

  const std::string offer = Registry->Offer(id).value_or("");
  auto session = Media->CreateSession(ctx, vport::SessionSpec{id.String(), "", withVideo, offer});
  if (!session) {
    // An offer the engine refuses, or a call it will not make here (SDES
    // keys over signalling in the clear): the caller learns at once.
    if (!base::Is(session.error(), vport::ErrIncompatibleSdp) && !base::Is(session.error(), vport::ErrSdesNeedsTls)) {
      return base::Fail(base::Errorf("answer: media: {}", session.error()));
    }
    if (auto st = Sip->Respond(ctx, *dialog, kNotAcceptableHere, "Not Acceptable Here", std::nullopt); !st) {
      log().Warn("answer: 488 respond failed", {{"call", id.String()}, {"err", st.error()}});
    }
    terminate(id, call::TerminationCause(call::CauseKind::Failed, kNotAcceptableHere));
    return base::Fail(base::Errorf("answer: {}", session.error()));
  }
  const vport::MediaSessionHandle handle = session->Handle;
  if (!Registry->SetMedia(id, handle)) {
    // Ended while the session was being made (the caller's CANCEL won): the
    // teardown found no session to close, so it is closed here.
    Media->Close(handle);
    return base::Fail(base::Errorf("answer: {}", errUnknownCall(id)));
  }
  openMediaSession(id, session->Local);

  if (!offer.empty()) {
    auto negotiated = Media->ApplyRemoteSdp(ctx, handle, vport::RemoteSdp{offer});
    if (!negotiated) {
      log().Warn("answer: apply remote offer failed", {{"call", id.String()}, {"err", negotiated.error()}});
    } else if (auto st = applyNegotiatedMedia(ctx, id, *negotiated, PeerLeg::IncomingOffer); !st) {
      // Insecure media where the call requires it: already refused and ended.
      return base::Fail(base::Errorf("answer: {}", st.error()));
    }
  }

  const call::Time t = now();
  if (auto st = Registry->With(id, [&](call::Call& c) { return c.MarkAnswered(t); }); !st) {
    return base::Fail(base::Errorf("answer: {}", st.error()));
  }
  if (auto st = Sip->Respond(ctx, *dialog, 200, "OK", vport::SdpOf(session->Local.SDP)); !st) {
    // The call stays established; its "call:answered" goes out with the next drain.
    return base::Fail(base::Errorf("answer: respond 200: {}", st.error()));
  }
  publishDrained(id);
  autoRecordIfPolicy(id);
  log().Info("call answered", {{"call", id.String()}});
  return {};
}

}  // namespace tovu::usecase
