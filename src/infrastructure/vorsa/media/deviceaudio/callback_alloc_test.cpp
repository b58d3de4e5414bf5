// The device callback must not allocate: this binary's operator new counts
// the allocations made while a thread has said it is inside the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "testsupport/testsupport.hpp"

namespace {
thread_local bool inCallback = false;
std::atomic<int> callbackAllocations{0};
std::vector<int>* volatile escaped = nullptr;  // keeps the probe from being optimised away
}  // namespace

// The counting functions hand malloc's memory to free; GCC cannot see that
// they are a matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (inCallback) callbackAllocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tovu::deviceaudio {
namespace {

// Counts the recorded blocks and keeps nothing, so that only the engine's
// own allocations are counted.
class FixedSink final : public vorsa::port::WriteCloser {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    blocks_.fetch_add(1);
    return bytes.size();
  }
  base::Status Close() override { return {}; }
  int Blocks() const { return blocks_.load(); }

 private:
  std::atomic<int> blocks_{0};
};

// Both device rates, with voice processing on one side and the recording tap
// (which resamples to 8000 Hz at the high rate) attached on the other. The
// callback also encodes and sends the period's frame, so that path is
// counted too.
TEST(EngineCallback, MovesAudioWithoutAllocating) {
  const base::Context bg = base::Context::Background();
  // The counting itself works.
  inCallback = true;
  escaped = new std::vector<int>(4);
  inCallback = false;
  delete escaped;
  ASSERT_EQ(callbackAllocations.exchange(0), 2);

  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "48000 Hz" : "8000 Hz");
    const int frames = wide ? 960 : 160;
    auto make = [wide](std::shared_ptr<audiotest::FakeBackend> dev, bool dsp) {
      Config cfg;
      cfg.LocalIP = "127.0.0.1";
      cfg.PortMin = 47000;
      cfg.PortMax = 47998;
      cfg.Audio = std::make_shared<AudioContext>(std::move(dev));
      cfg.DSP = {.EchoCancel = dsp, .Denoise = dsp, .AGC = false};
      cfg.Media48k = wide;
      return *Engine::New(std::move(cfg));
    };
    auto devA = std::make_shared<audiotest::FakeBackend>(), devB = std::make_shared<audiotest::FakeBackend>();
    auto a = make(devA, true), b = make(devB, false);
    vorsa::port::SessionSpec spec;
    auto off = a->CreateSession(bg, spec);
    spec.RemoteOffer = off->Local.SDP;
    auto ans = b->CreateSession(bg, spec);
    ASSERT_TRUE(b->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP}));
    ASSERT_TRUE(a->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP}));
    auto sink = std::make_shared<FixedSink>();
    ASSERT_TRUE(a->StartRecording(off->Handle, sink));

    std::vector<std::int16_t> mic(static_cast<std::size_t>(frames), 3000), out(static_cast<std::size_t>(frames));
    for (int p = 0; p < 100; ++p) {
      for (auto& x : mic) x = static_cast<std::int16_t>(-x);
      devB->OpenStreams().front()->Period(frames, mic);
      inCallback = true;
      a->OnMix(out, mic);
      inCallback = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(callbackAllocations.exchange(0), 0);
    EXPECT_EQ(sink->Blocks(), 100);  // the tap did run
    // Each period's frame left within its callback.
    EXPECT_EQ((*a->Get(off->Handle))->Net().Stats().Counters.TxPackets, 100u);
    // Audio did flow both ways; the receive side runs on its own thread.
    const auto flowed = [&] {
      return (*a->Get(off->Handle))->Jitter().Snapshot().Primed &&
             (*b->Get(ans->Handle))->Net().Stats().Counters.RxPackets > 50u;
    };
    testsupport::PollUntil(flowed);
    EXPECT_TRUE((*a->Get(off->Handle))->Jitter().Snapshot().Primed);
    EXPECT_GT((*b->Get(ans->Handle))->Net().Stats().Counters.RxPackets, 50u);
  }
}

}  // namespace
}  // namespace tovu::deviceaudio
