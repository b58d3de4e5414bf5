// The device users against a private PulseAudio server: what they play into
// its null sink is captured from the sink's monitor and measured.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::Not;

// Records the null sink's monitor at 8000 Hz.
class Monitor {
 public:
  base::Status Start(AudioContext& ctx) {
    audio::StreamConfig cfg;
    cfg.Playback = false;
    cfg.Capture = true;
    cfg.CaptureKey = "pulse:tovu_null.monitor";
    auto s = ctx.OpenStarted(cfg, [this](std::span<std::int16_t>, std::span<const std::int16_t> in) {
      {
        std::lock_guard lock(mu_);
        pcm_.insert(pcm_.end(), in.begin(), in.end());
      }
      cv_.notify_all();
    });
    if (!s) return base::Fail(s.error());
    stream_ = std::move(*s);
    return {};
  }
  ~Monitor() {
    if (stream_) stream_->Close();
  }
  // Waits for sound, then for `seconds` more of captured audio; the part
  // from the sound on (empty when none came before the safety deadline).
  std::vector<std::int16_t> RecordFromSound(double seconds) {
    std::unique_lock lock(mu_);
    std::size_t from = 0, scanned = 0;
    const bool heard = cv_.wait_for(lock, 30s, [&] {
      for (; scanned < pcm_.size(); ++scanned) {
        if (std::abs(pcm_[scanned]) > 1000) {
          from = scanned + 1;
          return true;
        }
      }
      return false;
    });
    if (!heard) return {};
    const auto want = from + static_cast<std::size_t>(seconds * kRate);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds) + 30s, [&] { return pcm_.size() >= want; })) return {};
    return {pcm_.begin() + static_cast<std::ptrdiff_t>(from - 1), pcm_.begin() + static_cast<std::ptrdiff_t>(want)};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int16_t> pcm_;
  std::unique_ptr<audio::Stream> stream_;
};

// Lengths, in 10 ms blocks, of the runs of sound and silence: a block sounds
// when its peak passes 1000.
std::vector<int> BlockRuns(const std::vector<std::int16_t>& pcm) {
  std::vector<int> runs;
  bool on = true;
  int n = 0;
  for (std::size_t b = 0; b + 80 <= pcm.size(); b += 80) {
    int peak = 0;
    for (std::size_t i = b; i < b + 80; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    const bool sound = peak > 1000;
    if (sound == on) {
      ++n;
    } else {
      runs.push_back(n);
      on = sound;
      n = 1;
    }
  }
  // A drop-out of under 40 ms (a loaded machine missing the sink's clock)
  // splits a run in three: join them again. No cadence here is that short.
  std::vector<int> joined;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i] < 4 && !joined.empty() && i + 1 < runs.size()) {
      joined.back() += runs[i] + runs[i + 1];
      ++i;
    } else {
      joined.push_back(runs[i]);
    }
  }
  return joined;  // the last, unfinished run is left out
}

// The runs from `first` to `last` (inclusive) are `want` blocks long, give or
// take `slack`; one of them may be off, stretched by a drop-out.
::testing::AssertionResult RunsNear(const std::vector<int>& runs, std::size_t first, std::size_t last, int want,
                                    int slack) {
  if (runs.size() <= last) return ::testing::AssertionFailure() << "too few runs: " << ::testing::PrintToString(runs);
  int off = 0;
  for (std::size_t i = first; i <= last; ++i) off += std::abs(runs[i] - want) > slack ? 1 : 0;
  if (off > 1 || (off == 1 && last == first)) {
    return ::testing::AssertionFailure() << off << " runs not near " << want << ": " << ::testing::PrintToString(runs);
  }
  return ::testing::AssertionSuccess();
}

// Somewhere after the first run, `window` runs in a row are `want` blocks
// long, give or take `slack`: a loaded machine may break a run or two of a
// recording, but a wrong cadence matches nowhere.
::testing::AssertionResult CadenceSomewhere(const std::vector<int>& runs, std::size_t window, int want, int slack) {
  for (std::size_t start = 1; start + window <= runs.size(); ++start) {
    bool all = true;
    for (std::size_t i = start; i < start + window && all; ++i) all = std::abs(runs[i] - want) <= slack;
    if (all) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no " << window << " runs in a row near " << want << ": "
                                       << ::testing::PrintToString(runs);
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pulse_ = audiotest::PrivatePulse::Start(&why);
    if (!pulse_) GTEST_SKIP() << why;
    auto ctx = NewAudioContext();
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = *ctx;
  }
  std::unique_ptr<audiotest::PrivatePulse> pulse_;
  std::shared_ptr<AudioContext> ctx_;
};

// The watch's listings are driven by hand: each Advance lists the server's
// devices once, so every change is seen by exactly one listing.
TEST_F(PulseTest, WatchSeesASinkComeAndGo) {
  testsupport::ManualScheduler sched;
  Devices devices(ctx_, sched, 200ms);
  auto list = devices.List(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, Contains(AudioDevice{DeviceID("pulse:tovu_null"), "TovuNull", "pulse", true, false}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = devices.Watch(ctx).value();
  sched.Advance(0ms);  // the first listing is recorded, not reported
  auto listOnce = [&]() {
    sched.Advance(200ms);
    auto [wait, c] = base::WithTimeout(ctx, 1ms);
    return q->Pop(wait);
  };
  // A listing the loaded server does not answer in time is skipped, so a
  // change is waited for over as many listings as it takes.
  auto next = [&]() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto got = listOnce();
    while (!got && std::chrono::steady_clock::now() < deadline) got = listOnce();
    return got;
  };
  EXPECT_FALSE(listOnce()) << "nothing changed yet";

  std::string module;
  ASSERT_EQ(pulse_->Pactl({"load-module", "module-null-sink", "sink_name=tovu_headset"}, &module), 0);
  auto added = next();
  ASSERT_TRUE(added);
  EXPECT_THAT(added->Devices, Contains(Field(&AudioDevice::ID, DeviceID("pulse:tovu_headset"))));
  EXPECT_THAT(added->Devices, Contains(Field(&AudioDevice::ID, DeviceID("pulse:tovu_headset.monitor"))));

  // Only the default moving counts as a change as well.
  ASSERT_EQ(pulse_->Pactl({"set-default-sink", "tovu_headset"}), 0);
  auto moved = next();
  ASSERT_TRUE(moved);
  EXPECT_THAT(moved->Devices, Contains(AudioDevice{DeviceID("pulse:tovu_headset"), "Null Output", "pulse", true, false}));
  ASSERT_EQ(pulse_->Pactl({"set-default-sink", "tovu_null"}), 0);
  ASSERT_TRUE(next());

  ASSERT_EQ(pulse_->Pactl({"unload-module", module.substr(0, module.find('\n'))}), 0);
  auto removed = next();
  ASSERT_TRUE(removed);
  EXPECT_THAT(removed->Devices, Not(Contains(Field(&AudioDevice::ID, DeviceID("pulse:tovu_headset")))));
  cancel();
  EXPECT_EQ(q->Pop(base::Context::Background()), std::nullopt);
}

TEST_F(PulseTest, BusyToneCadenceReachesTheSink) {
  Monitor mon;
  ASSERT_TRUE(mon.Start(*ctx_));
  Tones tones(ctx_);
  ASSERT_TRUE(ctx_->SetToneProfile("eu"));  // 0.5 s on, 0.5 s off
  ASSERT_TRUE(tones.StartTone(vorsa::port::ToneBusy));
  const auto pcm = mon.RecordFromSound(5.2);
  tones.StopTone();
  const auto runs = BlockRuns(pcm);
  // Two bursts and their pauses; the first burst may have begun before the
  // monitor heard it.
  EXPECT_TRUE(CadenceSomewhere(runs, 4, 50, 2));
}

TEST_F(PulseTest, RingtoneLoopsIntoTheSink) {
  // 0.25 s of 1 kHz and 0.25 s of silence at 16 kHz stereo: the ringer
  // converts it and loops it.
  std::string data;
  for (int i = 0; i < 8000; ++i) {
    const auto v = i < 4000 ? static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0))
                            : std::int16_t{0};
    for (int ch = 0; ch < 2; ++ch) {
      data.push_back(static_cast<char>(v & 0xff));
      data.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  std::string wav = "RIFF";
  auto put32 = [](std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(wav, static_cast<std::uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  wav += std::string("\x01\x00\x02\x00", 4);
  put32(wav, 16000);
  put32(wav, 64000);
  wav += std::string("\x04\x00\x10\x00", 4);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(data.size()));
  wav += data;
  const auto path = std::filesystem::temp_directory_path() / ("tovu-ringtone-" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(base::WriteFileAtomic(path, wav));

  Monitor mon;
  ASSERT_TRUE(mon.Start(*ctx_));
  Ring ring(ctx_);
  ASSERT_TRUE(ring.StartRing(base::Context::Background(), {path.string(), "", false}));
  const auto pcm = mon.RecordFromSound(2.2);
  ring.StopRing();
  std::filesystem::remove(path);
  const auto runs = BlockRuns(pcm);
  EXPECT_TRUE(RunsNear(runs, 1, 6, 25, 2));
}

TEST_F(PulseTest, GeneratedRingCadenceAndVolumeReachTheSink) {
  ctx_->SetRingGain(50);
  Monitor mon;
  ASSERT_TRUE(mon.Start(*ctx_));
  Ring ring(ctx_);
  ASSERT_TRUE(ring.StartRing(base::Context::Background(), {}));
  const auto pcm = mon.RecordFromSound(11.5);
  ring.StopRing();
  // 1 s of 425 Hz, 4 s of silence: the first burst may be cut, and a
  // drop-out of a loaded machine may split or stretch a run, so a gap, burst
  // and gap in a row, one of them stretched at most, must show somewhere.
  const auto runs = BlockRuns(pcm);
  ASSERT_GE(runs.size(), 4u) << ::testing::PrintToString(runs);
  const int want[] = {400, 100, 400};
  int fewestOff = 3;
  for (std::size_t start = 1; start + 3 <= runs.size(); start += 2) {
    int off = 0;
    for (std::size_t i = 0; i < 3; ++i) off += std::abs(runs[start + i] - want[i]) > 3 ? 1 : 0;
    fewestOff = std::min(fewestOff, off);
  }
  EXPECT_LE(fewestOff, 1) << ::testing::PrintToString(runs);
  // Half the ring's 0.28 of full scale.
  const auto peak = std::abs(*std::max_element(pcm.begin(), pcm.end(), [](std::int16_t a, std::int16_t b) {
    return std::abs(static_cast<int>(a)) < std::abs(static_cast<int>(b));
  }));
  EXPECT_NEAR(peak, 4587, 400);
}

TEST_F(PulseTest, MicTestHearsTheTestTone) {
  // The default source is the null sink's monitor: the microphone hears
  // the steady test tone (0.24 of full scale, -15.4 dBFS: level 74).
  Tones tones(ctx_);
  ASSERT_TRUE(tones.StartTone(vorsa::port::ToneTest));
  MicTest mic(ctx_);
  ASSERT_TRUE(mic.Start(false));
  int level = 0;
  for (int i = 0; i < 100 && level < 60; ++i) {
    std::this_thread::sleep_for(100ms);
    level = mic.Level();
  }
  std::this_thread::sleep_for(300ms);
  level = mic.Level();
  mic.Stop();
  tones.StopTone();
  EXPECT_NEAR(level, 74, 4);
  EXPECT_EQ(mic.Level(), 0);
}

}  // namespace
}  // namespace tovu::deviceaudio
