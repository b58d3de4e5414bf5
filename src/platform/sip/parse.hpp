// Reading messages off the wire: one message per datagram (UDP), or messages
// framed by Content-Length on a byte stream (TCP, TLS).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/sip/message.hpp"

namespace tovu::platform::sip {

struct Limits {
  std::size_t max_message = 64 * 1024;  // start line, headers and body
  std::size_t max_headers = 256;        // header fields
  std::size_t max_line = 8 * 1024;      // one physical line
};

// Reads one message from a datagram. Accepts LF-only line ends, folded
// header lines, blanks around the colon and leading empty lines. A body
// longer than Content-Length is cut to it; without Content-Length the body is
// the rest of the datagram. The message must carry the headers every request
// or response needs (see Validate). Errors wrap ErrMalformed, ErrTooLarge,
// ErrInvalidUri (Request-URI) or ErrBadHeader, and carry a Refusal. A
// Request-URI of another scheme than sip or sips is kept as an opaque URI.
base::Result<AnyMessage> ParseMessage(std::string_view data, const Limits& limits = {});

// Carried by the error of a message the parsers refused (base::As<Refusal>):
// the answer a user agent owes its sender (RFC 3261 §8.2, §18.3) and the head
// of the message as far as it could be read.
struct Refusal {
  int status = 400;    // 400, 505 (another SIP version), 513 (too large)
  std::string reason;  // names the fault: "Duplicate Call-ID", "Bad CSeq", ...
  std::optional<AnyMessage> message;  // start line and headers read loosely; no body
};

// The response to send for a refused message: the refusal's status and
// reason with the request's Via, From, To, Call-ID and CSeq (the first of
// each single one), its transport and its source as the destination when the
// caller stamped them. nullopt when nothing may be answered: a response, an
// ACK, a message without a readable top Via, or no head at all.
std::optional<Response> AnswerFor(const base::Error& err);

// Checks what every message must carry (RFC 3261 §8.1.1): a readable top
// Via, From, To, Call-ID and CSeq, none of the single ones twice (RFC 4475
// §3.3.8); for a request a CSeq method equal to the
// request's method and, when present, a numeric Max-Forwards.
base::Status Validate(const AnyMessage& msg);

// Frames messages on a byte stream. Feed the bytes as they arrive, then call
// Next until it gives no message. A framing fault (unreadable header
// section, missing or bad Content-Length, over the size limit) leaves the
// stream unusable: Next keeps returning that error and the connection should
// be closed. A message that is framed correctly but fails Validate is
// reported once and skipped, so the stream goes on.
class StreamParser {
 public:
  explicit StreamParser(Limits limits = {}) : limits_(limits) {}

  void Feed(std::string_view bytes);
  // A complete message, nullopt when more bytes are needed, or an error.
  base::Result<std::optional<AnyMessage>> Next();
  // True once a framing fault has made the stream unusable.
  bool Failed() const { return failed_.has_value(); }
  // Bytes held that do not yet form a message.
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  Limits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already consumed
  std::size_t scan_ = 0;   // where the search for the empty line resumes
  // A header section read while its body is still arriving.
  std::optional<AnyMessage> pending_;
  std::size_t body_start_ = 0;  // from start_
  std::size_t need_ = 0;        // bytes from start_ to the end of the body
  std::optional<base::Error> failed_;
};

}  // namespace tovu::platform::sip
