// The request side of HTTP/1.1 as the endpoint reads it off the wire: the
// header section and chunked bodies, parsed from bytes as they arrive and
// bounded in size, so a request is judged on its head before any body is
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::mcp::wire {

enum class BodyKind { None, Sized, Chunked };

struct RequestHead {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  BodyKind Body = BodyKind::None;
  std::uint64_t Length = 0;  // of a sized body
  bool KeepAlive = true;     // HTTP/1.1 without "Connection: close"
  bool ExpectContinue = false;
};

struct HeadLimits {
  std::size_t MaxBytes = 32 * 1024;  // the whole section, request line included
  std::size_t MaxFields = 100;
};

// A parsed head and the bytes it took, or the status that refuses the
// request (400 malformed, 417 unknown expectation, 431 too large, 501
// unknown transfer coding, 505 other versions).
struct HeadResult {
  int Status = 0;  // 0: parsed
  RequestHead Head;
  std::size_t Used = 0;
};

// Parses the header section at the start of `in`; nullopt while it is
// incomplete and within the limits. `scanned` carries how far earlier calls
// looked for its end (start at 0), so bytes arriving one by one cost linear
// time.
std::optional<HeadResult> ParseHead(std::string_view in, const HeadLimits& limits, std::size_t& scanned);

// Decodes a chunked body fed in pieces; the decoded data and the bytes
// sent for it (framing and trailers included) are bounded.
class ChunkedBody {
 public:
  enum class State { More, Done, Bad, TooLarge };

  explicit ChunkedBody(std::size_t maxBody);
  // Consumes what it can of `in` (the count in `used`), appending data to
  // `body`.
  State Feed(std::string_view in, std::size_t& used, std::string& body);

 private:
  enum class Step { Size, Data, DataEnd, Trailer, Done };
  State Line(std::string_view in, std::size_t& at, std::string& line, bool& complete);

  std::size_t maxBody_;
  std::size_t maxWire_;
  std::size_t wire_ = 0;  // bytes consumed so far
  Step step_ = Step::Size;
  std::uint64_t left_ = 0;  // of the current chunk
  std::string line_;
};

}  // namespace tovu::mcp::wire
