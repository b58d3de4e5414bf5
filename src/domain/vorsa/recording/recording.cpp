/*
 * Builds recording policies and carries one recording from its start to its end. The creating
 * functions check their arguments before they fill an object, except Rehydrate, which trusts
 * stored values. Start, Finish and Fail queue an event in pending_, where it waits until
 * DrainEvents takes it. The first Finish or Fail to succeed settles the outcome, and later calls
 * leave it alone.
 */
#include "domain/vorsa/recording/recording.hpp"

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::recording {

namespace {

using base::TrimSpace;

}  // namespace

std::string String(RecordingMode m) {
  switch (m) {
    case RecordingMode::Manual: return "manual";
    case RecordingMode::Always: return "always";
    case RecordingMode::Never: return "never";
  }
  // Reached by a value cast from outside the enum: 3 gives "mode(3)".
  return fmt::format("mode({})", static_cast<int>(m));
}

base::Result<RecordingMode> ParseRecordingMode(std::string_view text) {
  if (text.empty() || text == "manual") return RecordingMode::Manual;
  if (text == "always") return RecordingMode::Always;
  if (text == "never") return RecordingMode::Never;
  return base::Fail(base::Errorf("{}: mode {}", ErrInvalidPolicy, base::Quote(text)));
}

base::Result<RecordingPolicy> NewRecordingPolicy(RecordingMode mode, bool beep,
                                                 int beepIntervalSec, int retentionDays) {
  // The enum can hold any int through a cast, so the range is tested on the number. The bound 2 is
  // the last enumerator, Never, and must move if a mode is added.
  const int m = static_cast<int>(mode);
  if (m < 0 || m > 2) return base::Fail(base::Errorf("{}: mode {}", ErrInvalidPolicy, m));
  // Both ends are allowed, so 3600 passes and 3601 fails. The interval is checked even when beep
  // is off.
  if (beepIntervalSec < 0 || beepIntervalSec > 3600) {
    return base::Fail(
        base::Errorf("{}: beep interval {} s (0..3600)", ErrInvalidPolicy, beepIntervalSec));
  }
  if (retentionDays < 0 || retentionDays > 3650) {
    return base::Fail(
        base::Errorf("{}: retention {} days (0..3650)", ErrInvalidPolicy, retentionDays));
  }
  RecordingPolicy p;
  p.mode_ = mode;
  p.beep_ = beep;
  p.beepIntervalSec_ = beepIntervalSec;
  p.retentionDays_ = retentionDays;
  return p;
}

base::Result<Recording> Recording::Start(std::string id, call::ID callID, std::string path,
                                         std::optional<Time> now) {
  // Trimming serves the test only; an accepted id is stored with its blanks.
  if (TrimSpace(id).empty()) return base::Fail(base::Errorf("{}: empty id", ErrInvalidRecording));
  // Not trimmed, so a call id made of blanks passes.
  if (callID.String().empty()) {
    return base::Fail(base::Errorf("{}: empty call id", ErrInvalidRecording));
  }
  if (TrimSpace(path).empty()) {
    return base::Fail(base::Errorf("{}: empty path", ErrInvalidRecording));
  }
  if (!now) return base::Fail(base::Errorf("{}: zero start time", ErrInvalidRecording));
  Recording r;
  r.id_ = std::move(id);
  r.callID_ = std::move(callID);
  r.path_ = std::move(path);
  r.startedAt_ = *now;
  // Reads the members because the parameters have been moved from by now.
  r.pending_.push_back(std::make_shared<EventRecordingStarted>(r.id_, r.callID_, r.path_, *now));
  return r;
}

Recording Recording::Rehydrate(std::string id, call::ID callID, std::string path, Time startedAt,
                               std::optional<Time> endedAt, std::int64_t sizeBytes,
                               std::string sha256, bool failed) {
  Recording r;
  r.id_ = std::move(id);
  r.callID_ = std::move(callID);
  r.path_ = std::move(path);
  r.startedAt_ = startedAt;
  r.endedAt_ = endedAt;
  r.sizeBytes_ = sizeBytes;
  r.sha256_ = std::move(sha256);
  r.failed_ = failed;
  return r;
}

base::Status Recording::Finish(std::int64_t sizeBytes, std::string sha256,
                               std::optional<Time> now) {
  // Ended() covers failure too, so a failed recording cannot be finished.
  if (Ended()) return base::Fail(ErrAlreadyFinished);
  if (sizeBytes < 0) return base::Fail(base::Errorf("{}: negative size", ErrInvalidRecording));
  // Without an end time the recording would stay active yet report itself
  // stopped; refuse instead, so a later Finish with a time still works.
  if (!now) return base::Fail(base::Errorf("{}: zero end time", ErrInvalidRecording));
  // All refusals lie above, so a refused Finish leaves the recording unchanged.
  endedAt_ = now;
  sizeBytes_ = sizeBytes;
  sha256_ = std::move(sha256);
  // The cast drops the fraction: 2500.999 ms is reported as 2500.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*now - startedAt_);
  pending_.push_back(std::make_shared<EventRecordingStopped>(id_, callID_, path_, ms.count(),
                                                             sizeBytes_, *now));
  return {};
}

void Recording::Fail(std::string reason, std::optional<Time> now) {
  // The first outcome stands; a late failure is dropped without an event.
  if (Ended()) return;
  endedAt_ = now;
  failed_ = true;
  pending_.push_back(std::make_shared<EventRecordingFailed>(id_, callID_, std::move(reason),
                                                            now.value_or(Time{})));
}

std::chrono::nanoseconds Recording::Duration() const {
  // A running recording gives 0, not the time elapsed so far.
  if (!endedAt_) return std::chrono::nanoseconds{0};
  return *endedAt_ - startedAt_;
}

}  // namespace tovu::recording
