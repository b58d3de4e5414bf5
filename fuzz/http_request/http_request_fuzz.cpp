// Requests off the agent endpoint's wire: any bytes, in any pieces. A head
// parses the same whole as byte by byte and never claims more bytes than it
// had; a chunked body decodes the same in pieces as whole, within its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/presentation/mcp/wire.hpp"

namespace wire = tovu::mcp::wire;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::optional<wire::HeadResult> ByteByByte(std::string_view in, const wire::HeadLimits& limits) {
  std::size_t scanned = 0;
  for (std::size_t n = 1; n <= in.size(); ++n) {
    if (auto r = wire::ParseHead(in.substr(0, n), limits, scanned)) return r;
  }
  return std::nullopt;
}

// The body decoded from `in` fed `piece` bytes at a time.
std::pair<wire::ChunkedBody::State, std::string> Decode(std::string_view in, std::size_t piece) {
  wire::ChunkedBody decoder(512);
  std::string out, rest;
  auto st = wire::ChunkedBody::State::More;
  for (std::size_t at = 0; at < in.size() && st == wire::ChunkedBody::State::More; at += piece) {
    std::string chunk = rest + std::string(in.substr(at, piece));
    std::size_t used = 0;
    st = decoder.Feed(chunk, used, out);
    Check(used <= chunk.size());
    rest = chunk.substr(used);
  }
  return {st, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const wire::HeadLimits limits{1024, 20};
  std::size_t scanned = 0;
  const auto whole = wire::ParseHead(in, limits, scanned);
  const auto pieces = ByteByByte(in, limits);
  Check(whole.has_value() == pieces.has_value());
  if (whole) {
    Check(whole->Status == pieces->Status && whole->Used == pieces->Used);
    Check(whole->Status != 0 || (whole->Used <= in.size() && whole->Used <= limits.MaxBytes + 1));
    Check(whole->Head.Headers.size() <= limits.MaxFields);
  }
  const auto [st, body] = Decode(in, in.size() == 0 ? 1 : in.size());
  const auto [st1, body1] = Decode(in, 1);
  const auto [st7, body7] = Decode(in, 7);
  Check(body.size() <= 512);
  if (st == wire::ChunkedBody::State::Done) Check(st1 == st && st7 == st && body1 == body && body7 == body);
  return 0;
}
