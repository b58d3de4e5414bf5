// Encode and decode cost of one 20 ms frame per codec. spandsp's G.722 runs
// beside ours on the same signal as the speed reference; g722-instructions
// beside this file counts both with callgrind and gives the ratios.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/codec/g722/state.hpp"
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"

namespace {

using tovu::codec::AudioCodec;

// Speech returns one second of samples and a frame is a fiftieth of that, so 50 frames use the
// signal exactly: at 8000, 50 times 160. A larger count would index past its end.
constexpr int kFrames = 50;  // one second of frames, cycled

// A voiced, gliding tone with harmonics and some noise, at `rate`.
std::vector<std::int16_t> Speech(int rate) {
  // The fixed seed gives benchmarks at the same rate the same samples, which the comparison with
  // spandsp needs.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 300);
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate));
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The pitch moves between 70 and 170 Hz, so the phase is summed step by step. Over the whole
    // second the sine term cancels and 120 full cycles remain, so the tone runs on smoothly when
    // the benchmarks wrap from frame 49 to frame 0.
    phase += 2 * std::numbers::pi * (120 + 50 * std::sin(2 * std::numbers::pi * t)) / rate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    // Converting a double outside the int16 range is undefined, hence the clamp. The harmonics
    // alone stay under about 13,000, so only extreme noise could reach it.
    out[i] = static_cast<std::int16_t>(std::clamp(7000 * v + noise(rng), -32768.0, 32767.0));
  }
  return out;
}

// The numbers are the benchmark argument and go together with DenseRange(0, 3) below. Anything but
// 0 to 2 falls to Opus, so a new codec needs its own case and a wider range.
const AudioCodec& CodecAt(int which) {
  switch (which) {
    case 0: return *tovu::g711::PCMU();
    case 1: return *tovu::g711::PCMA();
    case 2: return *tovu::g722::G722();
    default: return *tovu::opus::Opus();
  }
}

void BM_Encode(benchmark::State& state) {
  const AudioCodec& c = CodecAt(static_cast<int>(state.range(0)));
  const auto info = c.Info();
  state.SetLabel(info.Name);
  const std::size_t frame = info.PCMRate() / 50;
  const auto pcm = Speech(static_cast<int>(info.PCMRate()));
  // One encoder serves the whole run: its creation stays untimed and its state carries from frame
  // to frame, as in a stream.
  const auto enc = c.NewEncoder();
  std::size_t i = 0;
  for (auto _ : state) {
    auto bytes = enc->Encode(std::span(pcm).subspan((i++ % kFrames) * frame, frame));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const AudioCodec& c = CodecAt(static_cast<int>(state.range(0)));
  const auto info = c.Info();
  state.SetLabel(info.Name);
  const std::size_t frame = info.PCMRate() / 50;
  const auto pcm = Speech(static_cast<int>(info.PCMRate()));
  const auto enc = c.NewEncoder();
  std::vector<std::vector<std::uint8_t>> packets;
  // The packets are made before the timing, in order by one encoder, and kept apart because their
  // lengths may differ.
  for (int f = 0; f < kFrames; ++f) packets.push_back(enc->Encode(std::span(pcm).subspan(f * frame, frame)));
  const auto dec = c.NewDecoder();
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = dec->Decode(packets[i++ % kFrames]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Encode)->DenseRange(0, 3)->ArgName("codec");
BENCHMARK(BM_Decode)->DenseRange(0, 3)->ArgName("codec");

// spandsp's G.722 (64 kbit/s, 16 kHz) on the same frames, for the ratio.
void BM_SpandspG722Encode(benchmark::State& state) {
  const auto pcm = Speech(16000);
  g722_encode_state_t* st = g722_encode_init(nullptr, 64000, 0);
  // 64 kbit/s for 20 ms is 1,280 bits, or 160 bytes: one byte for two of the 320 samples.
  std::vector<std::uint8_t> out(160);
  std::size_t i = 0;
  for (auto _ : state) {
    g722_encode(st, out.data(), pcm.data() + (i++ % kFrames) * 320, 320);
    benchmark::DoNotOptimize(out.data());
  }
  g722_encode_free(st);
  state.SetItemsProcessed(state.iterations());
}

void BM_SpandspG722Decode(benchmark::State& state) {
  const auto pcm = Speech(16000);
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  std::vector<std::uint8_t> bytes(160 * kFrames);
  // One call codes the whole second: 16,000 samples fill the 8,000 bytes exactly, and the loop
  // then takes them 160 at a time.
  g722_encode(enc, bytes.data(), pcm.data(), static_cast<int>(pcm.size()));
  g722_encode_free(enc);
  g722_decode_state_t* st = g722_decode_init(nullptr, 64000, 0);
  std::vector<std::int16_t> out(320);
  std::size_t i = 0;
  for (auto _ : state) {
    g722_decode(st, out.data(), bytes.data() + (i++ % kFrames) * 160, 160);
    benchmark::DoNotOptimize(out.data());
  }
  g722_decode_free(st);
  state.SetItemsProcessed(state.iterations());
}

// Our G.722 core into caller buffers, like spandsp's API: no allocation or
// virtual call, so the two differ only in the arithmetic.
void BM_G722CoreEncode(benchmark::State& state) {
  const auto pcm = Speech(16000);
  tovu::g722::State st;
  std::vector<std::uint8_t> out(160);
  std::size_t i = 0;
  for (auto _ : state) {
    tovu::g722::Encode(st, std::span(pcm).subspan((i++ % kFrames) * 320, 320), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_G722CoreDecode(benchmark::State& state) {
  const auto pcm = Speech(16000);
  tovu::g722::State enc;
  std::vector<std::uint8_t> bytes(160 * kFrames);
  tovu::g722::Encode(enc, pcm, bytes.data());
  tovu::g722::State st;
  std::vector<std::int16_t> out(320);
  std::size_t i = 0;
  for (auto _ : state) {
    // A frame of 160 bytes yields 320 samples, the size of out. The core gets a bare pointer, so
    // the buffer must be that large.
    tovu::g722::Decode(st, std::span(bytes).subspan((i++ % kFrames) * 160, 160), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_G722CoreEncode);
BENCHMARK(BM_SpandspG722Encode);
BENCHMARK(BM_G722CoreDecode);
BENCHMARK(BM_SpandspG722Decode);

}  // namespace
