// The readers of the headers a calling platform adds to an INVITE (intercom
// request, call context with its JSON metadata, 100rel). Kept apart from the
// INVITE handler so the fuzz target compiles this file alone instead of the
// whole adapter.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"

namespace tovu::vorsa::sip {
namespace {

// All or nothing: one bad member discards the whole object, and `why` then holds the reason for
// the caller's log. Size and nesting are checked on the raw text, before the parser builds
// anything from it.
std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view text, std::string& why) {
  if (text.size() > kMaxMetadataBytes) {
    why = "larger than 8 KiB";
    return std::nullopt;
  }
  if (JsonDepth(text, kMaxMetadataDepth) > kMaxMetadataDepth) {
    why = "nested too deeply";
    return std::nullopt;
  }
  // With exceptions off, malformed text yields a discarded value, which the next check catches.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      why = "a member is not a string";
      return std::nullopt;
    }
    out[k] = v.get<std::string>();
  }
  // An empty object counts as no metadata, so a returned map has at least one entry.
  if (out.empty()) {
    why = "no member";
    return std::nullopt;
  }
  return out;
}

}  // namespace

Intercom ParseIntercom(const psip::Request& req) {
  Intercom out;
  for (std::string_view v : req.headers.All("Call-Info")) {
    std::string low = base::ToLowerAscii(v);
    std::size_t at = low.find("answer-after");
    if (at == std::string::npos) continue;
    out.requested = true;
    // 12 is the length of "answer-after". From "answer-after = 5" the rest is "= 5", which gives
    // 5000 ms.
    std::string_view rest = base::TrimSpace(std::string_view(low).substr(at + 12));
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    int secs = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    // Parsing stops at the first non-digit, so trailing parameters do no harm. The limit of 86400
    // seconds keeps the product within an int. A bad value leaves the delay unset, but the
    // intercom request stands.
    if (ec == std::errc() && ptr != rest.data() && secs >= 0 && secs <= 86400) out.after_ms = secs * 1000;
  }
  for (std::string_view v : req.headers.All("Alert-Info")) {
    std::string low = base::ToLowerAscii(v);
    if (low.find("alert-autoanswer") != std::string::npos || low.find("auto answer") != std::string::npos ||
        low.find("auto-answer") != std::string::npos) {
      out.requested = true;
    }
  }
  return out;
}

// A missing header becomes an empty string. Bad metadata is logged and dropped without losing the
// other fields.
port::CallContext ParseCallContext(const psip::Request& req, const base::Logger& log) {
  port::CallContext c;
  for (const auto& h : port::kCallContextHeaders) {
    c.*(h.Field) = std::string(base::TrimSpace(req.headers.Get(h.Header).value_or("")));
  }
  if (auto meta = req.headers.Get(port::kCallMetadataHeader)) {
    std::string why;
    c.Metadata = ParseMetadata(base::TrimSpace(*meta), why);
    if (!c.Metadata) {
      log.Warn("sip: X-Call-Metadata ignored", {{"why", why}, {"call-id", req.headers.Get("Call-ID").value_or("")}});
    }
  }
  return c;
}

bool Requires100rel(const psip::Request& req) {
  for (std::string_view v : req.headers.Values("Require")) {
    // The whole trimmed value must match, ignoring case.
    if (base::ToLowerAscii(base::TrimSpace(v)) == "100rel") return true;
  }
  return false;
}

}  // namespace tovu::vorsa::sip
