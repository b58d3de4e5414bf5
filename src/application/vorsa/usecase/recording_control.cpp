// Starting and stopping call recordings, the recording policy, notice beeps
// and the sink watchdog.
#include "application/vorsa/usecase/recording_control.hpp"

#include <optional>
#include <utility>

#include "application/vorsa/usecase/policy_store.hpp"

namespace tovu::usecase {

// Read afresh at each start and stop, so a policy change affects the next of these; a running beep
// chain keeps the interval it was started with.
recording::RecordingPolicy recordingPolicyOf(const Deps& d) {
  if (d.Policies) return d.Policies->Recording();
  // The documented default; these arguments are always valid.
  return *recording::NewRecordingPolicy(recording::RecordingMode::Manual, true, 0, 0);
}

// StartRecording has already drained the started event by the time a recording is in the store, so
// a later stop publishes just what the stop itself added.
void publishRec(const Deps& d, recording::Recording& rec) {
  for (auto& e : rec.DrainEvents()) d.publish(std::move(e));
}

// A chain belongs to one recording: a stop followed by a new start must not
// leave the old chain beeping or watching a sink that is no longer in use.
static bool stillRecording(const Deps& d, const call::ID& id, const std::string& recID) {
  // Comparing IDs instead of asking whether the call records is what tells an old chain from its
  // successor. Without a store the answer is false, which ends the chain.
  return d.Recordings && d.Recordings->ActiveID(id) == recID;
}

// Beeps first and schedules afterwards, so an interval of 30 beeps at 0, 30, 60 seconds and so on.
// A failed beep is logged and the chain goes on.
void recordingBeep(const Deps& d, const call::ID& id, const std::string& recID, int intervalSec) {
  if (d.Tap) {
    // The media handle is looked up again for each beep; a call without a session skips this beep
    // but keeps the chain.
    if (auto handle = d.Registry->Media(id); handle && !handle->empty()) {
      if (auto st = d.Tap->NoticeBeep(*handle); !st) {
        d.log().Warn("recording: notice beep failed", {{"call", id.String()}, {"err", st.error()}});
      }
    }
  }
  if (intervalSec <= 0) return;
  // The callback runs after this function has returned, so it holds its own copies of the
  // dependencies and IDs, not references.
  d.schedule(std::chrono::seconds(intervalSec), [d, id, recID, intervalSec] {
    if (stillRecording(d, id, recID)) recordingBeep(d, id, recID, intervalSec);
  });
}

// Each check is a one-shot timer that arms the next, so a chain whose recording has stopped ends
// at its next check, at most one period later. Until then it shares ownership of the sink.
void watchRecording(const Deps& d, const call::ID& id, const std::string& recID,
                    std::shared_ptr<vport::RecordingSink> sink) {
  d.schedule(kRecordingWatchdogPeriod, [d, id, recID, sink = std::move(sink)] {
    if (!stillRecording(d, id, recID)) return;  // stopped: the chain ends
    std::optional<base::Error> err = sink->Err();
    if (!err) {
      watchRecording(d, id, recID, sink);
      return;
    }
    d.log().Warn("recording: sink failing -- sealing, call continues", {{"call", id.String()}, {"err", *err}});
    // A system stop, because under the "always" policy or without the record permission a user
    // stop would be refused. Closing a failing sink may itself report an error, which is logged
    // here and goes no further.
    if (auto st = StopRecording{d}.Execute(Context::Background(), StopRecordingInput{id.String(), true}); !st) {
      d.log().Warn("recording: emergency stop reported", {{"call", id.String()}, {"err", st.error()}});
    }
  });
}

// The refusals up to the file's creation leave nothing to undo. From then on each failing step
// closes the sink before it returns, and the recording enters the store only once the tap is
// running.
base::Result<StartRecordingOutput> StartRecording::Execute(const Context&, const StartRecordingInput& in) const {
  if (auto st = requireVorsa(); !st) return base::Fail(st.error());
  // A system start skips just this gate; the "never" policy below refuses it too.
  if (!in.System) {
    if (auto st = requirePermission(vport::kPermRecord); !st) return base::Fail(st.error());
  }
  if (!Tap || !RecFiles || !Recordings) return base::Fail(base::Error(ErrRecordingUnavailable));
  // One copy serves both the mode check and the beep settings, so a policy change halfway through
  // cannot mix two policies.
  const recording::RecordingPolicy policy = recordingPolicyOf(*this);
  if (policy.Mode() == recording::RecordingMode::Never) {
    return base::Fail(base::Errorf("record: {}: disabled by policy", call::ErrInvalidState));
  }
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));

  call::State state = call::State::Dialing;
  // The state is copied out inside the callback, so no reference to the call is kept afterwards.
  // It is a snapshot: the call may change state while the start goes on.
  if (auto st = Registry->With(*id, [&](call::Call& c) -> base::Status {
        state = c.State();
        return {};
      });
      !st) {
    return base::Fail(st.error());  // unknown call: the registry's error as it is
  }
  if (state != call::State::Established && state != call::State::OnHold) {
    return base::Fail(base::Errorf("record: {} (state={})", call::ErrInvalidState, state));
  }
  // An established call can still have no media session; it is reported as not found, like an
  // unknown call.
  auto handle = Registry->Media(*id);
  if (!handle || handle->empty()) return base::Fail(base::Errorf("record: {}", errUnknownCall(*id)));
  // Refuses before a file is created. Two starts at once can both pass here; SetActive below
  // decides between them.
  if (Recordings->IsActive(*id)) {
    return base::Fail(base::Errorf("record: {}: already recording", call::ErrInvalidState));
  }

  const std::string recID = IDs->NewID();
  auto file = RecFiles->Create(recID);
  if (!file) return base::Fail(base::Errorf("record: {}", file.error()));
  std::shared_ptr<vport::RecordingSink> sink = file->Sink;
  auto rec = recording::Recording::Start(recID, *id, file->Path, now());
  if (!rec) {
    (void)sink->Close();
    return base::Fail(base::Errorf("record: {}", rec.error()));
  }
  // The recording already holds its started event, so a tap failure publishes started and then
  // failed. It never reaches the store and is not listed as done.
  if (auto st = Tap->StartRecording(*handle, sink); !st) {
    rec->Fail(st.error().Message(), now());
    publishRec(*this, *rec);  // started, then failed
    (void)sink->Close();
    return base::Fail(base::Errorf("record: tap: {}", st.error()));
  }

  // The events are taken before the recording is handed to the store: from
  // then on only the stop that takes it out may touch it.
  std::vector<shared::EventPtr> events = rec->DrainEvents();
  if (!Recordings->SetActive(*id, callrec::Active{std::move(*rec), sink})) {
    // Another start won the race: undo this one quietly.
    (void)Tap->StopRecording(*handle);
    (void)sink->Close();
    return base::Fail(base::Errorf("record: {}: already recording", call::ErrInvalidState));
  }
  // Published only after the store has accepted the recording, so a start that lost the race
  // announces nothing.
  for (auto& e : events) publish(std::move(e));

  if (policy.Beep()) recordingBeep(*this, *id, recID, policy.BeepIntervalSeconds());
  watchRecording(*this, *id, recID, sink);
  log().Info("recording started", {{"call", id->String()}, {"recording", recID}, {"path", file->Path}});
  return StartRecordingOutput{recID, file->Path};
}

// Taking the recording out of the store is the point of no return: a refusal before it leaves the
// recording running, while an error after it is reported for a recording that has already ended.
base::Status StopRecording::Execute(const Context&, const StopRecordingInput& in) const {
  if (!Recordings) return base::Fail(base::Error(ErrRecordingUnavailable));
  if (!in.System) {
    // The policy in force now counts, not the one at the start: a recording begun by hand under
    // "manual" can no longer be stopped by the user once the mode is "always".
    if (recordingPolicyOf(*this).Mode() == recording::RecordingMode::Always) {
      return base::Fail(base::Errorf("{}: a mandatory recording cannot be stopped", ErrPermissionDenied));
    }
    if (auto st = requirePermission(vport::kPermRecord); !st) return st;
  }
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));

  // Of two stops at once only one gets the recording; the other fails with "no active recording".
  // The beep and watchdog chains end too, as their ID is no longer the active one.
  std::optional<callrec::Active> active = Recordings->TakeActive(*id);
  if (!active) return base::Fail(base::Errorf("record: {}: no active recording", call::ErrInvalidState));
  recording::Recording& rec = active->Rec;

  // The tap is detached before the sink is closed, so that the engine does not write into a closed
  // file. A missing session or a failed detach does not keep the file from being closed.
  if (auto handle = Registry->Media(*id); handle && !handle->empty() && Tap) {
    if (auto st = Tap->StopRecording(*handle); !st) {
      log().Warn("record: tap detach failed", {{"call", id->String()}, {"err", st.error()}});
    }
  }
  const call::Time t = now();
  // A failed close still ends the recording: it is kept among the finished ones, marked failed,
  // and the caller gets the error.
  if (auto closed = active->Sink->Close(); !closed) {
    rec.Fail(closed.error().Message(), t);
    publishRec(*this, rec);
    Recordings->AddDone(rec);
    return base::Fail(base::Errorf("record: close: {}", closed.error()));
  }
  // Read after the close, when nothing more is written, so that size and hash describe the
  // finished file.
  const vport::RecordingFileStats stats = active->Sink->Stats();
  if (auto st = rec.Finish(stats.SizeBytes, stats.Sha256, t); !st) {
    return base::Fail(base::Errorf("record: {}", st.error()));
  }
  publishRec(*this, rec);
  Recordings->AddDone(rec);
  log().Info("recording stopped", {{"call", id->String()},
                                   {"recording", rec.ID()},
                                   {"bytes", stats.SizeBytes},
                                   {"duration", rec.Duration()}});
  return {};
}

// Mode and numbers are both checked before anything is stored, so refused input leaves the old
// policy in force.
base::Status SetRecordingPolicy::Execute(const Context&, const SetRecordingPolicyInput& in) const {
  if (!Policies) return base::Fail(base::Error(ErrRecordingUnavailable));
  auto mode = recording::ParseRecordingMode(in.Mode);
  if (!mode) return base::Fail(base::Errorf("{}: {}", ErrInvalidInput, mode.error()));
  auto policy = recording::NewRecordingPolicy(*mode, in.Beep, in.BeepIntervalSec, in.RetentionDays);
  if (!policy) return base::Fail(base::Errorf("{}: {}", ErrInvalidInput, policy.error()));
  Policies->SetRecording(*policy);
  log().Info("recording policy set", {{"mode", recording::String(*mode)},
                                      {"beep", in.Beep},
                                      {"beepIntervalSec", in.BeepIntervalSec},
                                      {"retentionDays", in.RetentionDays}});
  return {};
}

// Returns nothing and logs a failed start, so the caller carries on without its recording. The
// check for an active one makes repeated calls harmless instead of logging a refusal each time.
void Deps::autoRecordIfPolicy(const call::ID& id) const {
  if (recordingPolicyOf(*this).Mode() != recording::RecordingMode::Always) return;
  if (!Recordings || Recordings->IsActive(id)) return;
  if (auto out = StartRecording{*this}.Execute(Context::Background(), StartRecordingInput{id.String(), true}); !out) {
    log().Warn("recording: auto-start failed", {{"call", id.String()}, {"err", out.error()}});
  }
}

}  // namespace tovu::usecase
