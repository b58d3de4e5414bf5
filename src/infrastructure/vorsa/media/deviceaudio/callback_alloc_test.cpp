// The device callback must not allocate: this binary's operator new counts
// the allocations made while a thread has said it is inside the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "platform/audio/audiotest/audiotest.hpp"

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

TEST(EngineCallback, MovesAudioWithoutAllocating) {
  const base::Context bg = base::Context::Background();
  auto make = [](std::shared_ptr<audiotest::FakeBackend> dev, bool dsp) {
    Config cfg;
    cfg.LocalIP = "127.0.0.1";
    cfg.PortMin = 47000;
    cfg.PortMax = 47998;
    cfg.Audio = std::make_shared<AudioContext>(std::move(dev));
    cfg.DSP = {.EchoCancel = dsp, .Denoise = dsp, .AGC = false};
    return *Engine::New(std::move(cfg));  // with its transmit worker
  };
  auto devA = std::make_shared<audiotest::FakeBackend>(), devB = std::make_shared<audiotest::FakeBackend>();
  auto a = make(devA, true), b = make(devB, false);
  vorsa::port::SessionSpec spec;
  auto off = a->CreateSession(bg, spec);
  spec.RemoteOffer = off->Local.SDP;
  auto ans = b->CreateSession(bg, spec);
  ASSERT_TRUE(b->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP}));
  ASSERT_TRUE(a->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP}));

  // The counting itself works.
  inCallback = true;
  escaped = new std::vector<int>(4);
  inCallback = false;
  delete escaped;
  ASSERT_EQ(callbackAllocations.exchange(0), 2);

  std::vector<std::int16_t> mic(160, 3000), out(160);
  for (int p = 0; p < 100; ++p) {
    for (auto& x : mic) x = static_cast<std::int16_t>(-x);
    devB->OpenStreams().front()->Period(160, mic);
    inCallback = true;
    a->OnMix(out, mic);
    inCallback = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(callbackAllocations.load(), 0);
  EXPECT_TRUE((*a->Get(off->Handle))->Jitter().Snapshot().Primed);  // audio did flow
  EXPECT_GT((*b->Get(ans->Handle))->Net().Stats().Counters.RxPackets, 50u);
}

}  // namespace
}  // namespace tovu::deviceaudio
