// Recording control: copying a live call's mixed audio into a recording file
// through the media engine's audio tap, with the bookkeeping in the
// recordings store. The recording policy can make recording automatic (and
// not stoppable by the user) or forbid it. While a recording runs, a notice
// beep may be played at an interval, and a watchdog seals the recording when
// its file sink fails; the call itself goes on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

// Returned as it is, unwrapped.
inline const base::Sentinel ErrRecordingUnavailable{"recording: unavailable in this build"};

struct StartRecordingInput {
  std::string CallID;
  bool System = false;  // started by the system: no permission gate
};
struct StartRecordingOutput {
  std::string RecordingID;
  std::string Path;  // as the recorder reports it
};
struct StopRecordingInput {
  std::string CallID;
  bool System = false;  // stopped by the system: no mandatory rule, no permission gate
};
struct SetRecordingPolicyInput {
  std::string Mode;  // "manual", "always", "never"; empty: manual
  bool Beep = false;
  int BeepIntervalSec = 0;
  int RetentionDays = 0;
};

struct StartRecording : Deps {
  base::Result<StartRecordingOutput> Execute(const Context& ctx, const StartRecordingInput& in) const;
};

// Only the stop that takes the recording out of the store finishes it.
struct StopRecording : Deps {
  base::Status Execute(const Context& ctx, const StopRecordingInput& in) const;
};

// Stores the policy; publishes nothing (persisting it is the caller's
// business).
struct SetRecordingPolicy : Deps {
  base::Status Execute(const Context& ctx, const SetRecordingPolicyInput& in) const;
};

// The sink watchdog's period.
inline constexpr std::chrono::seconds kRecordingWatchdogPeriod{2};

// The policy in force: the store's, or (no store) manual with one beep.
recording::RecordingPolicy recordingPolicyOf(const Deps& d);
// Plays the notice beep into the call, then again every intervalSec seconds
// while the call still records (once when intervalSec <= 0).
void recordingBeep(const Deps& d, const call::ID& id, const std::string& recID, int intervalSec);
// Checks the sink every two seconds while the call still records; a failing
// sink seals the recording by a system stop, the call is not touched.
void watchRecording(const Deps& d, const call::ID& id, const std::string& recID,
                    std::shared_ptr<vport::RecordingSink> sink);
// Publishes the recording's pending events in order.
void publishRec(const Deps& d, recording::Recording& rec);

}  // namespace tovu::usecase
