// The SIP trace: the last 500 SIP messages the adapter sent or received, kept
// in memory for diagnosis, redacted as they are captured. It is fed by the
// adapter's logger: debug records whose message begins "sip trace:" and that
// carry the message text in the attribute "wire". The same redaction is
// applied to the record before the session log sees it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tovu::vorsa::sip {

inline constexpr std::size_t kTraceRing = 500;
inline constexpr std::string_view kTracePrefix = "sip trace:";

struct TraceEntry {
  std::chrono::system_clock::time_point At;
  std::string Label;
  std::string Wire;

  bool operator==(const TraceEntry&) const = default;
};

class Tracer {
 public:
  // `log` receives the warnings given when a redaction is switched off.
  explicit Tracer(base::Logger log = {});

  void SetEnabled(bool on) { enabled_.store(on); }
  // Switching either redaction off logs one warning: secrets or customer
  // identity will from then on be written in clear.
  void SetRedact(bool on);
  void SetRedactPII(bool on);
  bool Enabled() const { return enabled_.load(); }
  bool Redacting() const { return redact_.load(); }
  bool RedactingPII() const { return redact_pii_.load(); }

  // Stores one message (redacted with the switches as they are now) when
  // capture is on; the oldest goes once the ring is full.
  void Capture(std::chrono::system_clock::time_point at, std::string_view label, std::string_view wire);
  // The entries, oldest first.
  std::vector<TraceEntry> Snapshot() const;
  void Clear();
  // The trace as a text file; times are written in UTC.
  std::string ExportText(std::chrono::system_clock::time_point exported) const;
  // `wire` after the redactions that are switched on.
  std::string RedactForOutput(std::string_view wire) const;

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> redact_{true};
  std::atomic<bool> redact_pii_{true};
  base::Logger log_;
  mutable std::mutex mu_;
  std::vector<TraceEntry> ring_;  // kTraceRing entries, allocated once
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

// The pure pieces of redaction.
struct SplitWire {
  std::string_view head;
  std::string_view separator;  // "\r\n\r\n", "\n\n" or empty
  std::string_view body;
};
SplitWire SplitMessage(std::string_view msg);
// Authorization values, non-SDP bodies and SDES keys.
std::string RedactWire(std::string_view msg);
// The calling platform's customer-identity headers.
std::string RedactPII(std::string_view msg);
std::string RedactBody(std::string_view body, std::string_view content_type);
std::string RedactHeaderValue(std::string_view line);
std::string RedactCryptoLine(std::string_view line);

// Wraps the session log's handler: captures trace records into the tracer
// and passes every record on with its wire text redacted.
class TracingHandler final : public base::Handler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  TracingHandler(std::shared_ptr<base::Handler> base, std::shared_ptr<Tracer> tracer, Clock now = {});

  bool Enabled(base::Level level) const override;
  void Handle(const base::Record& record) override;
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr> attrs) const override;

 private:
  std::shared_ptr<base::Handler> base_;
  std::shared_ptr<Tracer> tracer_;
  Clock now_;
};

}  // namespace tovu::vorsa::sip
