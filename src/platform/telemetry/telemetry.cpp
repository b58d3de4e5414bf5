/*
 * Turns a batch of events into compact JSON and maps event kinds to wire names and back through
 * one table. Encode does not consult that table: it writes Event.Kind as the string it is given.
 */
#include "platform/telemetry/telemetry.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tovu::telemetry {
namespace {

// Indexed by the enum's value: kCheck is 1 and kDeferred is 12. Slot 0 only fills the gap, and a
// new kind must take the same position in both lists.
constexpr std::array<std::string_view, 13> kNames = {
    "",           "check",          "in_sync",     "update_decided", "download_started", "download_completed",
    "verify_failed", "apply_started", "apply_succeeded", "apply_failed", "rolled_back", "held", "deferred"};

}  // namespace

std::string_view KindName(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::optional<Kind> KindNamed(std::string_view name) {
  // Starts at 1 so that an empty name gives nullopt and not a Kind of 0.
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string Encode(const Batch& batch) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!batch.Tenant.empty()) out["tenant"] = batch.Tenant;
  out["product"] = batch.Product;
  // Refers into out, so adding members to out during the loop could leave it dangling.
  auto& events = out["events"] = nlohmann::ordered_json::array();
  for (const Event& e : batch.Events) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["event_id"] = e.EventID;
    j["kind"] = e.Kind;
    if (!e.FromVersion.empty()) j["from_version"] = e.FromVersion;
    if (!e.ToVersion.empty()) j["to_version"] = e.ToVersion;
    if (!e.ErrorCode.empty()) j["error_code"] = e.ErrorCode;
    if (e.DurationMS != 0) j["duration_ms"] = e.DurationMS;
    j["occurred_at"] = e.OccurredAt;
    events.push_back(std::move(j));
  }
  // Invalid UTF-8 from a caller is replaced rather than thrown about.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovu::telemetry
