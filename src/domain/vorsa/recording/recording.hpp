// One call recording as a domain object (file, start and end, size and
// digest, success or failure) and the recording policy. The files themselves
// are written behind the recording ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"
#include "domain/vorsa/call/call.hpp"

namespace tovu::recording {

using Time = std::chrono::system_clock::time_point;

inline const base::Sentinel ErrInvalidPolicy{"recording: invalid policy"};
inline const base::Sentinel ErrInvalidRecording{"recording: invalid"};
// Returned as it is, unwrapped.
inline const base::Sentinel ErrAlreadyFinished{"recording: already finished"};

enum class RecordingMode : int {
  Manual = 0,  // only on request
  Always = 1,  // started by call control whenever a call is answered
  Never = 2,   // requests to record are refused
};

// "manual", "always", "never"; "mode(%d)" outside the table.
std::string String(RecordingMode m);
// The empty text counts as manual; exact, case-sensitive.
base::Result<RecordingMode> ParseRecordingMode(std::string_view text);

class RecordingPolicy {
 public:
  RecordingPolicy() = default;
  RecordingMode Mode() const { return mode_; }
  bool Beep() const { return beep_; }
  int BeepIntervalSeconds() const { return beepIntervalSec_; }
  int RetentionDays() const { return retentionDays_; }
  bool operator==(const RecordingPolicy&) const = default;

 private:
  friend base::Result<RecordingPolicy> NewRecordingPolicy(RecordingMode, bool, int, int);
  RecordingMode mode_ = RecordingMode::Manual;
  bool beep_ = false;
  int beepIntervalSec_ = 0;  // 0: a single beep
  int retentionDays_ = 0;    // 0: keep forever
};

base::Result<RecordingPolicy> NewRecordingPolicy(RecordingMode mode, bool beep,
                                                 int beepIntervalSec, int retentionDays);

struct EventRecordingStarted final : shared::DomainEvent {
  std::string RecordingID;
  call::ID CallID;
  std::string Path;
  Time At;

  EventRecordingStarted(std::string id, call::ID callID, std::string path, Time at)
      : RecordingID(std::move(id)), CallID(std::move(callID)), Path(std::move(path)), At(at) {}
  std::string_view EventName() const override { return "call:recordingStarted"; }
  Time OccurredAt() const override { return At; }
};

struct EventRecordingStopped final : shared::DomainEvent {
  std::string RecordingID;
  call::ID CallID;
  std::string Path;
  std::int64_t DurationMs;
  std::int64_t SizeBytes;
  Time At;

  EventRecordingStopped(std::string id, call::ID callID, std::string path,
                        std::int64_t durationMs, std::int64_t sizeBytes, Time at)
      : RecordingID(std::move(id)),
        CallID(std::move(callID)),
        Path(std::move(path)),
        DurationMs(durationMs),
        SizeBytes(sizeBytes),
        At(at) {}
  std::string_view EventName() const override { return "call:recordingStopped"; }
  Time OccurredAt() const override { return At; }
};

struct EventRecordingFailed final : shared::DomainEvent {
  std::string RecordingID;
  call::ID CallID;
  std::string Reason;
  Time At;

  EventRecordingFailed(std::string id, call::ID callID, std::string reason, Time at)
      : RecordingID(std::move(id)), CallID(std::move(callID)), Reason(std::move(reason)), At(at) {}
  std::string_view EventName() const override { return "call:recordingFailed"; }
  Time OccurredAt() const override { return At; }
};

using EventPtr = std::shared_ptr<const shared::DomainEvent>;

// active (Start) → finished (Finish) or failed (Fail); both ends are final.
// No locks: the recording use cases serialise access.
class Recording {
 public:
  static base::Result<Recording> Start(std::string id, call::ID callID, std::string path,
                                       std::optional<Time> now);
  // Rebuilds a stored recording as it is: no checks, no events.
  static Recording Rehydrate(std::string id, call::ID callID, std::string path, Time startedAt,
                             std::optional<Time> endedAt, std::int64_t sizeBytes,
                             std::string sha256, bool failed);

  base::Status Finish(std::int64_t sizeBytes, std::string sha256, std::optional<Time> now);
  // The reason is the message of the failure that ended the recording.
  void Fail(std::string reason, std::optional<Time> now);

  const std::string& ID() const { return id_; }
  const call::ID& CallID() const { return callID_; }
  const std::string& Path() const { return path_; }
  Time StartTime() const { return startedAt_; }
  std::optional<Time> EndedAt() const { return endedAt_; }
  std::int64_t SizeBytes() const { return sizeBytes_; }
  const std::string& Sha256() const { return sha256_; }
  bool Failed() const { return failed_; }
  bool Active() const { return !endedAt_.has_value(); }
  // End minus start once ended, else 0.
  std::chrono::nanoseconds Duration() const;
  static constexpr std::string_view Format() { return "wav16"; }
  static constexpr std::string_view ChannelMode() { return "mixed"; }

  std::vector<EventPtr> DrainEvents() { return std::exchange(pending_, {}); }

 private:
  Recording() = default;
  bool Ended() const { return endedAt_.has_value() || failed_; }

  std::string id_;
  call::ID callID_;
  std::string path_;
  Time startedAt_{};
  std::optional<Time> endedAt_;
  std::int64_t sizeBytes_ = 0;
  std::string sha256_;
  bool failed_ = false;
  std::vector<EventPtr> pending_;
};

}  // namespace tovu::recording

template <>
struct fmt::formatter<tovu::recording::RecordingMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::recording::RecordingMode v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::recording::String(v), ctx);
  }
};
