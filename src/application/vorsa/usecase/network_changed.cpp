// Moving live calls after the machine's address changed.
#include "application/vorsa/usecase/in_call.hpp"

namespace tovu::usecase {

int NetworkChanged::Execute(const Context& ctx) const {
  int reanchored = 0;
  int terminated = 0;
  // One call after the other: the re-INVITEs are sent in turn.
  for (const call::ID& id : Registry->IDs()) {
    bool live = false;
    (void)Registry->With(id, [&](call::Call& c) -> base::Status {
      live = c.State() != call::State::Terminated;
      return {};
    });
    if (!live) continue;  // ended, or removed meanwhile
    if (reanchor(ctx, id)) {
      ++reanchored;
    } else {
      terminate(id, call::TerminationCause(call::CauseKind::NetworkError, 0));
      ++terminated;
    }
  }
  if (reanchored + terminated > 0) {
    log().Warn("network changed: active calls handled", {{"reanchored", reanchored}, {"terminated", terminated}});
  }
  return reanchored + terminated;
}

bool NetworkChanged::reanchor(const Context& ctx, const call::ID& id) const {
  if (!Reanchor) return false;
  auto handle = Registry->Media(id);
  auto dialog = Registry->Dialog(id);
  // A call still ringing in has no media session yet: it cannot move.
  if (!handle || handle->empty() || !dialog || dialog->empty()) return false;

  auto local = Reanchor->Reanchor(*handle);
  if (!local || local->SDP.empty()) {
    const base::Error err = local ? base::Error("media: empty local description") : local.error();
    log().Warn("network changed: media re-anchor failed", {{"call", id.String()}, {"err", err}});
    return false;
  }
  if (auto st = Sip->ReInvite(ctx, *dialog, vport::SdpOf(local->SDP)); !st) {
    log().Warn("network changed: re-invite failed", {{"call", id.String()}, {"err", st.error()}});
    return false;
  }
  log().Info("network changed: call re-anchored", {{"call", id.String()}});
  return true;
}

}  // namespace tovu::usecase
