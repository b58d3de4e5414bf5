// SRTP cost per 20 ms voice packet: protect alone, and protect followed by
// unprotect on the peer's context (the unprotect cost is the difference).
// Arguments: protection profile (1 = _80, 2 = _32), payload bytes (160 for
// G.711 at 20 ms, 60 for Opus at 24 kbit/s), primitives (0 = libsrtp's own,
// as the distribution builds it; 1 = ours on OpenSSL EVP, what the program
// uses).
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/rtp/rtp.hpp"
#include "platform/srtp/builtin_crypto.hpp"
#include "platform/srtp/srtp.hpp"

namespace {

using namespace tovu;

struct Ends {
  std::unique_ptr<srtp::Context> out, in;
};

Ends Make(const benchmark::State& state) {
  const auto p = static_cast<srtp::Profile>(state.range(0));
  const std::vector<std::uint8_t> key(16, 0x42), salt(14, 0x24);
  auto make = [&] {
    return Ends{std::move(*srtp::Context::Create(p, srtp::Direction::Outbound, key, salt)),
                std::move(*srtp::Context::Create(p, srtp::Direction::Inbound, key, salt))};
  };
  Ends e = make();  // also initialises libsrtp
  if (state.range(2) == 0) {
    srtp::evp::ScopedBuiltInCrypto builtIn;
    e = make();
  }
  return e;
}

void BM_Protect(benchmark::State& state) {
  Ends e = Make(state);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(1)), 0x55);
  std::array<std::uint8_t, rtp::kMaxPacket + srtp::kMaxTrailer> buf{};
  rtp::Header h{false, 0, 0, 0, 0x1234};
  for (auto _ : state) {
    ++h.Seq;
    h.Timestamp += 160;
    const std::size_t n = rtp::Marshal(h, payload, buf);
    benchmark::DoNotOptimize(e.out->ProtectRtp(buf, n));
  }
}

void BM_ProtectUnprotect(benchmark::State& state) {
  Ends e = Make(state);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(1)), 0x55);
  std::array<std::uint8_t, rtp::kMaxPacket + srtp::kMaxTrailer> buf{};
  rtp::Header h{false, 0, 0, 0, 0x1234};
  for (auto _ : state) {
    ++h.Seq;
    h.Timestamp += 160;
    const std::size_t n = rtp::Marshal(h, payload, buf);
    auto m = e.out->ProtectRtp(buf, n);
    auto back = e.in->UnprotectRtp(std::span(buf).first(*m));
    if (!back) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(back);
  }
}

BENCHMARK(BM_Protect)->ArgsProduct({{1, 2}, {160, 60}, {0, 1}})->ArgNames({"profile", "payload", "evp"});
BENCHMARK(BM_ProtectUnprotect)
    ->ArgsProduct({{1, 2}, {160, 60}, {0, 1}})
    ->ArgNames({"profile", "payload", "evp"});

}  // namespace
