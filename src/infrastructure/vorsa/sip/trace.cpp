/*
 * Keeps the latest SIP messages in a fixed-size ring and hides credentials and customer data in
 * them before they are stored or logged. TracingHandler sits in front of another log handler: from
 * a record with the trace prefix it takes the "wire" attribute, hands it to the Tracer and passes
 * on a redacted copy of the record. The redaction functions split a message into head and body and
 * rewrite it line by line, leaving line ends as they were. Two independent switches in the Tracer
 * choose what is hidden, both for the ring and for the log.
 */
#include "infrastructure/vorsa/sip/trace.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "base/text.hpp"

namespace tovu::vorsa::sip {
namespace {

// Kept in lower case because they are compared with what HeaderName returns; an entry with a
// capital letter would never match.
constexpr std::string_view kPiiHeaders[] = {
    "x-call-name",         "x-call-phone",         "x-call-email",    "x-call-document",
    "x-call-externalcode", "x-call-externalorder", "x-call-metadata",
};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Calls fn on every line of `text` (split at "\n") with its trailing "\r"
// taken off, and joins what fn returns, putting each "\r" back.
template <class Fn>
std::string MapLines(std::string_view text, Fn fn) {
  // "a\r\nb" calls fn with "a" and "b" and keeps the "\r\n" between them. Text that ends in "\n"
  // gives one last call with an empty line, and empty text gives a single such call, so fn must
  // accept "".
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    out += fn(line);
    if (cr) out += '\r';
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The lower-cased header name of a head line (text before its first colon),
// or "" when there is no colon.
std::string HeaderName(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return base::ToLowerAscii(base::TrimSpace(line.substr(0, colon)));
}

// The time is given in UTC. A result that does not fit the buffer comes back as an empty string,
// since strftime then returns 0.
std::string FormatClock(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// The parts are views into msg, which must outlive them. "\r\n\r\n" is looked for first in the
// whole text, and "\n\n" only if it is absent. Without a blank line everything is head, and the
// empty separator tells callers that there is no body.
SplitWire SplitMessage(std::string_view msg) {
  for (std::string_view sep : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    std::size_t at = msg.find(sep);
    if (at != std::string_view::npos)
      return {msg.substr(0, at), msg.substr(at, sep.size()), msg.substr(at + sep.size())};
  }
  return {msg, {}, {}};
}

// "Authorization: Digest abc" becomes "Authorization: <redacted>". Without a colon, npos + 1 wraps
// to 0 and nothing of the line is kept.
std::string RedactHeaderValue(std::string_view line) {
  std::size_t colon = line.find(':');
  return std::string(line.substr(0, colon + 1)) + " <redacted>";
}

std::string RedactCryptoLine(std::string_view line) {
  bool cr = !line.empty() && line.back() == '\r';
  std::size_t at = line.find("inline:");
  if (at == std::string_view::npos) return std::string(line);
  // The 7 is the length of "inline:". All that follows is cut, so "inline:KEY|2^31" leaves
  // "inline:<redacted>", while the tag and the cipher suite before it stay readable.
  std::string out(line.substr(0, at + 7));
  out += "<redacted>";
  if (cr) out += '\r';
  return out;
}

std::string RedactBody(std::string_view body, std::string_view content_type) {
  // The search is case-sensitive, so the caller passes the type in lower case, as RedactWire does.
  // A type with parameters still matches; an empty or unknown type counts as not SDP, and the body
  // is then hidden whole.
  if (content_type.find("application/sdp") == std::string_view::npos) {
    // Only line ends at the very end survive: "Hi\r\n" gives k = 2 and "<redacted 2 bytes>\r\n". A
    // body of nothing but line ends is returned as it is.
    std::size_t k = body.find_last_not_of("\r\n");
    k = k == std::string_view::npos ? 0 : k + 1;
    if (k == 0) return std::string(body);
    return fmt::format("<redacted {} bytes>{}", k, body.substr(k));
  }
  return MapLines(body, [](std::string_view line) -> std::string {
    if (StartsWith(base::ToLowerAscii(base::TrimSpace(line)), "a=crypto:")) return RedactCryptoLine(line);
    return std::string(line);
  });
}

// The head is rewritten first because that pass also finds the content type, which decides how the
// body is treated.
std::string RedactWire(std::string_view msg) {
  SplitWire parts = SplitMessage(msg);
  std::string content_type;
  bool in_credentials = false;
  std::string out = MapLines(parts.head, [&](std::string_view line) -> std::string {
    // A folded continuation of a credentials header is just as secret.
    if (in_credentials && !line.empty() && (line.front() == ' ' || line.front() == '\t')) return " <redacted>";
    // Reached only by a line that does not continue a credentials header, so the state ends here
    // and is set again just below if this line opens another.
    in_credentials = false;
    std::string name = HeaderName(line);
    if (name == "authorization" || name == "proxy-authorization") {
      in_credentials = true;
      return RedactHeaderValue(line);
    }
    std::string lower = base::ToLowerAscii(line);
    if (StartsWith(lower, "content-type:")) {
      // 13 is the length of "content-type:". If no line matches, content_type stays empty and
      // RedactBody hides the whole body, the stricter of its two ways.
      content_type = base::TrimSpace(std::string_view(lower).substr(13));
    }
    return std::string(line);
  });
  if (!parts.separator.empty()) {
    out += parts.separator;
    out += RedactBody(parts.body, content_type);
  }
  return out;
}

// Works on the head alone and copies the body unchanged. "X-Call-Name: Ana" becomes "X-Call-Name:
// <redacted-pii>", with the name's own spelling kept.
std::string RedactPII(std::string_view msg) {
  SplitWire parts = SplitMessage(msg);
  std::string out = MapLines(parts.head, [](std::string_view line) -> std::string {
    std::string name = HeaderName(line);
    for (std::string_view pii : kPiiHeaders) {
      if (name == pii) return std::string(line.substr(0, line.find(':') + 1)) + " <redacted-pii>";
    }
    return std::string(line);
  });
  out += parts.separator;
  out += parts.body;
  return out;
}

// The ring gets its full size here, so Capture can assign to any slot without growing it.
Tracer::Tracer(base::Logger log) : log_(std::move(log)), ring_(kTraceRing) {}

void Tracer::SetRedact(bool on) {
  // exchange returns the old value, so the warning comes only on a real change from on to off, not
  // on repeated calls. Switching on is silent.
  if (!on && redact_.exchange(false)) {
    log_.Warn(
        "sip: trace credential redaction switched off -- passwords' digests, SRTP keys and message bodies "
        "will be written in clear");
  }
  if (on) redact_.store(true);
}

void Tracer::SetRedactPII(bool on) {
  if (!on && redact_pii_.exchange(false)) {
    log_.Warn("sip: trace PII redaction switched off -- customer identity headers will be written in clear");
  }
  if (on) redact_pii_.store(true);
}

std::string Tracer::RedactForOutput(std::string_view wire) const {
  std::string out = redact_.load() ? RedactWire(wire) : std::string(wire);
  if (redact_pii_.load()) out = RedactPII(out);
  return out;
}

// The entry is redacted before it is stored, so a later change of the switches does not alter what
// the ring holds. That work is done before the lock is taken, which keeps the locked part short.
void Tracer::Capture(std::chrono::system_clock::time_point at, std::string_view label, std::string_view wire) {
  if (!enabled_.load()) return;
  TraceEntry entry{at, std::string(base::TrimSpace(label)), RedactForOutput(wire)};
  std::lock_guard lock(mu_);
  // head_ is the slot to write next. Once n_ has reached kTraceRing, that slot holds the oldest
  // entry, which is overwritten.
  ring_[head_] = std::move(entry);
  head_ = (head_ + 1) % kTraceRing;
  if (n_ < kTraceRing) ++n_;
}

std::vector<TraceEntry> Tracer::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TraceEntry> out;
  out.reserve(n_);
  // Finds the oldest entry. With 5 slots, head_ 2 and n_ 2, it is (2 + 5 - 2) % 5 = 0; with n_ 5
  // it is 2, the slot due to be overwritten. Adding kTraceRing first keeps the unsigned
  // subtraction from wrapping.
  std::size_t start = (head_ + kTraceRing - n_) % kTraceRing;
  for (std::size_t i = 0; i < n_; ++i) out.push_back(ring_[(start + i) % kTraceRing]);
  return out;
}

void Tracer::Clear() {
  std::lock_guard lock(mu_);
  head_ = 0;
  n_ = 0;
}

std::string Tracer::ExportText(std::chrono::system_clock::time_point exported) const {
  // Works on a copy, so the lock is not held while the text is built and messages can still be
  // captured.
  std::vector<TraceEntry> entries = Snapshot();
  std::string mode = Redacting() ? "redacted" : "RAW -- credential redaction disabled";
  if (!RedactingPII()) mode += "; PII NOT redacted (LGPD -- contains customer identity)";
  std::string out = fmt::format("# Tovu Phone -- SIP trace ({}) -- {} message(s) -- exported {}\n", mode,
                                entries.size(), FormatClock(exported, "%Y-%m-%d %H:%M:%S"));
  for (const TraceEntry& e : entries) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.At.time_since_epoch()).count() % 1000;
    // A time before the epoch leaves a negative remainder: -250 becomes 750, which keeps the field
    // within 000 to 999.
    if (ms < 0) ms += 1000;
    std::string_view wire = e.Wire;
    // For a wire of nothing but line ends the search gives npos; min turns that into the full
    // size, and the entry is printed empty.
    wire.remove_prefix(std::min(wire.find_first_not_of("\r\n"), wire.size()));
    out += fmt::format("\n[{}.{:03}] {}\n{}\n", FormatClock(e.At, "%H:%M:%S"), ms, e.Label, wire);
  }
  return out;
}

TracingHandler::TracingHandler(std::shared_ptr<base::Handler> base, std::shared_ptr<Tracer> tracer, Clock now)
    : base_(std::move(base)), tracer_(std::move(tracer)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// While the tracer is on, Debug is reported as enabled even if base_ would refuse it; otherwise a
// caller that asks first would never send the trace records.
bool TracingHandler::Enabled(base::Level level) const {
  if (level == base::Level::Debug && tracer_->Enabled()) return true;
  return base_->Enabled(level);
}

void TracingHandler::Handle(const base::Record& record) {
  const base::Record* out = &record;
  // Declared outside the loop because `out` may point to it until the last line of the method.
  base::Record rebuilt;
  if (StartsWith(record.message, kTracePrefix)) {
    std::string_view label = std::string_view(record.message).substr(kTracePrefix.size());
    for (const base::Attr& a : record.attrs) {
      if (a.key != "wire") continue;
      std::string wire = base::LogValueText(a.value);
      if (!wire.empty()) {
        // Capture gets the raw text, as it redacts for itself. The copy for the log is redacted
        // separately, and also when the tracer is off and Capture stores nothing.
        tracer_->Capture(now_(), label, wire);
        std::string redacted = tracer_->RedactForOutput(wire);
        // When redaction changes nothing, the original record goes on and no copy is made.
        if (redacted != wire) {
          rebuilt = base::Record{record.time, record.level, record.message, {}};
          rebuilt.attrs.reserve(record.attrs.size());
          for (const base::Attr& b : record.attrs) {
            rebuilt.attrs.push_back(b.key == "wire" ? base::Attr(b.key, redacted) : b);
          }
          out = &rebuilt;
        }
      }
      break;
    }
  }
  // base_ is asked again here, since Enabled may have let a Debug record through for the tracer
  // alone.
  if (base_->Enabled(out->level)) base_->Handle(*out);
}

// The new handler shares the tracer, so loggers derived with attributes fill the same ring and
// obey the same switches.
std::shared_ptr<base::Handler> TracingHandler::WithAttrs(std::vector<base::Attr> attrs) const {
  return std::make_shared<TracingHandler>(base_->WithAttrs(std::move(attrs)), tracer_, now_);
}

}  // namespace tovu::vorsa::sip
