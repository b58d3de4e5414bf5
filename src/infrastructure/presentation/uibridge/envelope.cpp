// The result envelope, the small value forms of the wire and the argument
// errors of page calls.
#include <chrono>

#include <fmt/format.h>

#include "base/format.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string TimeText(Time t) { return base::FormatRfc3339Nano(t); }

// Floor rounds towards the past on both sides of the epoch: half a millisecond before it gives -1,
// where a truncating cast would give 0.
std::int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Keys come out in the order of these assignments, so moving a line changes the text sent. Data
// and Error are written independently; that only one is present is up to the functions that build
// the Result.
Json ToJson(const Result& r) {
  Json j = Json::object();
  j["ok"] = r.Ok;
  // Tests whether the optional is filled, not what it holds, so null data is still written.
  if (r.Data) j["data"] = *r.Data;
  if (r.Error) {
    Json e = Json::object();
    e["code"] = r.Error->Code;
    if (!r.Error->Key.empty()) e["key"] = r.Error->Key;
    e["message"] = r.Error->Message;
    if (!r.Error->Params.empty()) {
      Json p = Json::object();
      for (const auto& [k, v] : r.Error->Params) p[k] = v;
      e["params"] = std::move(p);
    }
    j["error"] = std::move(e);
  }
  return j;
}

Result Ok() { return Result{true, std::nullopt, std::nullopt}; }

Result Ok(Json data) { return Result{true, std::move(data), std::nullopt}; }

Result Fail(std::string code, const base::Error& err) {
  // The empty key makes ToJson leave "key" out.
  return Result{false, std::nullopt, ErrorBody{std::move(code), "", err.Message(), {}}};
}

Result FailKey(std::string code, std::string key, std::string message) {
  return Result{false, std::nullopt, ErrorBody{std::move(code), std::move(key), std::move(message), {}}};
}

Result FailKeyParams(std::string code, std::string key, std::string message,
                     std::map<std::string, std::string> params) {
  return Result{false, std::nullopt,
                ErrorBody{std::move(code), std::move(key), std::move(message), std::move(params)}};
}

// Four keys are written even at their zero values: a default RegState gives
// {"registered":false,"code":0,"reason":"","retrying":false}.
Json ToJson(const RegState& s) {
  Json j = Json::object();
  if (!s.AccountID.empty()) j["accountId"] = s.AccountID;
  j["registered"] = s.Registered;
  j["code"] = s.Code;
  j["reason"] = s.Reason;
  if (!s.ExpiresAt.empty()) j["expiresAt"] = s.ExpiresAt;
  j["retrying"] = s.Retrying;
  if (s.NoResponse) j["noResponse"] = true;
  if (s.Unconfigured) j["unconfigured"] = true;
  if (s.Disabled) j["disabled"] = true;
  if (!s.Refused.empty()) j["refused"] = s.Refused;
  return j;
}

std::string ArgError(std::size_t index, std::string_view want, const Json& got) {
  // Bind counts positions from 0, the message from 1. type_name() says "number" for whole and
  // fractional values alike, so 1.5 reads "want integer, got number".
  return fmt::format("argument {}: want {}, got {}", index + 1, want, got.type_name());
}

std::string ArityError(std::size_t want, std::size_t got) {
  return fmt::format("too many arguments: want at most {}, got {}", want, got);
}

// The closure owns its three texts and copies them on each call, so it can answer repeatedly. The
// name is only a view, and its characters must outlive the Op.
Op Unavailable(std::string_view name, std::string code, std::string key, std::string message) {
  return Op{name, [code = std::move(code), key = std::move(key), message = std::move(message)](
                      Core&, const Json&) -> std::expected<Result, std::string> {
              return FailKey(code, key, message);
            }};
}

}  // namespace tovu::uibridge
