// The wire records of update telemetry: a batch of events sent to the
// release service, and the table of event kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::telemetry {

enum class Kind : std::uint8_t {
  kCheck = 1,
  kInSync,
  kUpdateDecided,
  kDownloadStarted,
  kDownloadCompleted,
  kVerifyFailed,
  kApplyStarted,
  kApplySucceeded,
  kApplyFailed,
  kRolledBack,
  kHeld,
  kDeferred,
};

// "check", "in_sync", "update_decided", ...; "" for a value outside the table.
std::string_view KindName(Kind kind);
std::optional<Kind> KindNamed(std::string_view name);

struct Event {
  std::string EventID;
  std::string Kind;
  std::string FromVersion;  // left out when empty
  std::string ToVersion;    // left out when empty
  std::string ErrorCode;    // left out when empty
  std::int64_t DurationMS = 0;  // left out when 0
  std::string OccurredAt;
};

struct Batch {
  std::string Tenant;  // left out when empty
  std::string Product;
  std::vector<Event> Events;
};

// The batch as JSON, members in the order of the records above.
std::string Encode(const Batch& batch);

}  // namespace tovu::telemetry
