// The local teardown of a call. The caller has already told the peer (BYE,
// CANCEL or a final response); nothing here waits for the peer or fails.
#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

void Deps::terminate(const call::ID& id, call::TerminationCause cause) const {
  stopRingFor(id);
  stopTone();
  stopRecordingIfActive(id);
  closeMedia(id);
  const call::Time t = now();
  (void)Registry->With(id, [&](call::Call& c) -> base::Status {
    // Already ended by another path: keep its cause and its "call:ended".
    if (c.State() != call::State::Terminated) (void)c.Terminate(cause, t);
    return {};
  });
  logTerminatedOnce(id, cause);
  publishDrained(id);
  Registry->Remove(id);
}

void Deps::closeMedia(const call::ID& id) const {
  // Taken, not read: an answer racing this teardown closes its own session.
  if (auto handle = Registry->TakeMedia(id); handle && !handle->empty()) Media->Close(*handle);
  closeMediaSession(id);
}

void Deps::replayHeldReports(const vport::DialogHandle& dialog) const {
  while (auto report = Registry->NextHeld(dialog)) (*report)();
}

void Deps::logTerminatedOnce(const call::ID& id, call::TerminationCause cause) const {
  if (!Registry->ClaimLogEntry(id)) return;
  logTerminated(id, cause);
  // A racing teardown's Remove waited for this entry.
  Registry->FinishLogEntry(id);
}

}  // namespace tovu::usecase
