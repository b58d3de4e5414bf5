#include "platform/audio/audio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio/audiotest/audiotest.hpp"

namespace tovu::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

StreamConfig Cfg(bool playback, bool capture, std::string playKey = "", std::string capKey = "") {
  StreamConfig c;
  c.Playback = playback;
  c.Capture = capture;
  c.PlaybackKey = std::move(playKey);
  c.CaptureKey = std::move(capKey);
  return c;
}

TEST(PulseAlsaNameTest, PassesOnlyPlainServerNames) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "pulse:DEVICE=\"alsa_output.pci-0000_00_1f.3.analog-stereo\""},
      {"bluez_sink.00:11:22:33:44:55.a2dp_sink", "pulse:DEVICE=\"bluez_sink.00:11:22:33:44:55.a2dp_sink\""},
      {"tovu_null.monitor", "pulse:DEVICE=\"tovu_null.monitor\""},
      {"", ""},
      {"a\"b", ""},
      {"x} pcm.evil {", ""},
      {"with space", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PulseAlsaName(c.in), c.want) << c.in;
}

// The real backend against a private PulseAudio server: the list follows the
// server's sinks, and what is played into the null sink comes back from its
// monitor.
class SystemBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pulse_ = audiotest::PrivatePulse::Start(&why);
    if (!pulse_) GTEST_SKIP() << why;
    auto b = NewSystemBackend();
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = *b;
  }
  std::unique_ptr<audiotest::PrivatePulse> pulse_;
  std::shared_ptr<Backend> backend_;
};

TEST_F(SystemBackendTest, ListsTheServersSinksAndSources) {
  auto play = backend_->Devices(false);
  ASSERT_TRUE(play) << play.error().Message();
  EXPECT_THAT(*play, Contains(DeviceInfo{"pulse:tovu_null", "TovuNull", "pulse", true, false}));
  auto cap = backend_->Devices(true);
  ASSERT_TRUE(cap);
  EXPECT_THAT(*cap, Contains(DeviceInfo{"pulse:tovu_null.monitor", "Monitor of TovuNull", "pulse", true, true}));

  std::string module;
  ASSERT_EQ(pulse_->Pactl({"load-module", "module-null-sink", "sink_name=tovu_extra"}, &module), 0);
  EXPECT_THAT(backend_->Devices(false).value(), Contains(Field(&DeviceInfo::Key, "pulse:tovu_extra")));
  ASSERT_EQ(pulse_->Pactl({"unload-module", std::string(module.substr(0, module.find('\n')))}), 0);
  EXPECT_THAT(backend_->Devices(false).value(), ::testing::Not(Contains(Field(&DeviceInfo::Key, "pulse:tovu_extra"))));
}

// The listing's connection outlives one listing; a server that went away
// meanwhile is reached again (here a new one in its place).
TEST_F(SystemBackendTest, ListsAgainAfterTheServerRestarts) {
  ASSERT_TRUE(backend_->Devices(false));
  pulse_.reset();
  std::string why;
  pulse_ = audiotest::PrivatePulse::Start(&why);
  ASSERT_TRUE(pulse_) << why;
  ASSERT_EQ(pulse_->Pactl({"load-module", "module-null-sink", "sink_name=tovu_second"}), 0);
  for (const bool capture : {false, true}) {
    auto got = backend_->Devices(capture);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, Contains(Field(&DeviceInfo::Key, capture ? "pulse:tovu_second.monitor" : "pulse:tovu_second")));
  }
}

TEST_F(SystemBackendTest, PlaybackComesBackThroughTheMonitor) {
  std::mutex mu;
  std::vector<std::int16_t> captured;
  const StreamConfig capCfg = Cfg(false, true, "", "pulse:tovu_null.monitor");
  auto cap = backend_->Open(capCfg, [&](std::span<std::int16_t> out, std::span<const std::int16_t> in) {
    EXPECT_TRUE(out.empty());
    std::lock_guard lock(mu);
    captured.insert(captured.end(), in.begin(), in.end());
  });
  ASSERT_TRUE(cap) << cap.error().Message();
  double phase = 0;
  const StreamConfig playCfg = Cfg(true, false, "pulse:tovu_null");
  auto play = backend_->Open(playCfg, [&](std::span<std::int16_t> out, std::span<const std::int16_t> in) {
    EXPECT_TRUE(in.empty());
    for (auto& s : out) {
      s = static_cast<std::int16_t>(8000 * std::sin(phase));
      phase += 2 * M_PI * 500 / 8000;
    }
  });
  ASSERT_TRUE(play) << play.error().Message();
  ASSERT_TRUE((*cap)->Start());
  ASSERT_TRUE((*play)->Start());
  // ALSA's pulse plugin takes a second or two before the first period.
  int loud = 0;
  for (int i = 0; i < 100 && loud < 4000; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    loud = static_cast<int>(std::count_if(captured.begin(), captured.end(), [](std::int16_t s) { return std::abs(s) > 2000; }));
  }
  (*play)->Close();
  (*cap)->Close();
  (*cap)->Close();  // idempotent
  EXPECT_GE(loud, 4000);
}

// Full duplex on the null sink and its monitor: the callback hears, a little
// later, what it played itself.
TEST_F(SystemBackendTest, DuplexCallbackHearsItsOwnPlayback) {
  std::atomic<int> loud{0}, periods{0};
  double phase = 0;
  auto s = backend_->Open(Cfg(true, true, "pulse:tovu_null", "pulse:tovu_null.monitor"),
                          [&](std::span<std::int16_t> out, std::span<const std::int16_t> in) {
                            EXPECT_EQ(in.size(), out.size());
                            EXPECT_EQ(out.size(), 160u);  // whole periods, as asked
                            ++periods;
                            for (const auto v : in) loud += std::abs(v) > 2000 ? 1 : 0;
                            for (auto& v : out) {
                              v = static_cast<std::int16_t>(8000 * std::sin(phase));
                              phase += 2 * M_PI * 700 / 8000;
                            }
                          });
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Start());
  for (int i = 0; i < 100 && loud.load() < 4000; ++i) std::this_thread::sleep_for(100ms);
  (*s)->Close();
  EXPECT_GE(loud.load(), 4000);
  const int after = periods.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(periods.load(), after);  // closed: no more callbacks
}

// A call's duplex device looped back through the null sink: every period
// played carries its number, so what the callback hears tells whether whole
// periods reached the sink in order, without a gap, and how many periods lie
// between playing one and hearing it. A callback that stalls makes the
// capture arrive in a burst; the periods written for it must not stay in the
// queue as added delay.
TEST_F(SystemBackendTest, DuplexPlaysWholePeriodsInOrderAndKeepsItsDepth) {
  constexpr int kRate = 48000, kFrames = 960, kMarks = 250, kStallAt = 60, kEnd = kStallAt + 150;
  const auto markOf = [](std::int16_t s) { return (s + 50) / 100; };  // 0: silence, else number % kMarks + 1
  struct Run {
    int mark;
    std::size_t length;
  };
  std::vector<Run> runs;        // what was heard, as runs of one mark
  std::vector<long> delay;      // per period: periods between playing and hearing
  long played = 0, heard = -1;  // heard: the number of the latest period heard
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  StreamConfig cfg = Cfg(true, true, "pulse:tovu_null", "pulse:tovu_null.monitor");
  cfg.SampleRate = kRate;
  cfg.FramesPerPeriod = kFrames;
  auto s = backend_->Open(cfg, [&](std::span<std::int16_t> out, std::span<const std::int16_t> in) {
    for (const std::int16_t v : in) {
      const int mark = markOf(v);
      if (!runs.empty() && runs.back().mark == mark) {
        ++runs.back().length;
        continue;
      }
      runs.push_back({mark, 1});
      if (mark > 0) heard = heard < 0 ? mark - 1 : heard + (mark - 1 - heard % kMarks + kMarks) % kMarks;
    }
    delay.push_back(heard < 0 ? -1 : played - heard);
    std::fill(out.begin(), out.end(), static_cast<std::int16_t>((played % kMarks + 1) * 100));
    if (++played == kStallAt) std::this_thread::sleep_for(200ms);
    if (played == kEnd) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
  });
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Start());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; })) << "periods played: " << played;
  }
  (*s)->Close();

  // Before the stall: one run per period, each whole, numbers one apart.
  std::size_t i = 0;
  while (i < runs.size() && runs[i].mark == 0) ++i;
  ASSERT_LT(i, runs.size()) << "nothing heard";
  int checked = 0;
  for (std::size_t j = i + 1; j + 1 < runs.size() && runs[j].mark != 0 && runs[j].mark < kStallAt - 5; ++j) {
    ASSERT_EQ(runs[j].mark, runs[j - 1].mark + 1) << "run " << j;
    ASSERT_EQ(runs[j].length, static_cast<std::size_t>(kFrames)) << "period " << runs[j].mark - 1;
    ++checked;
  }
  EXPECT_GE(checked, 20);
  // After the burst the delay returns to what it was.
  const long before = *std::max_element(delay.begin() + kStallAt - 20, delay.begin() + kStallAt);
  const long after = *std::max_element(delay.end() - 25, delay.end());
  EXPECT_GT(before, 0);
  EXPECT_LE(before, 6);
  EXPECT_LE(after, before + 1) << "delay before the stall " << before;
}

TEST_F(SystemBackendTest, OpenRefusesUnknownDevices) {
  const std::pair<StreamConfig, std::string> cases[] = {
      {Cfg(true, false, "ALSA:no such device"), "audio: no playback device \"ALSA:no such device\""},
      {Cfg(false, true, "", "pulse:bad name"), "audio: unusable device name"},
      {Cfg(false, false), "audio: a stream needs a direction"},
      {Cfg(true, true, "pulse:no_such_sink", "pulse:tovu_null.monitor"), "audio: open: "},
      {Cfg(true, true, "pulse:tovu_null", "pulse:bad name"), "audio: unusable device name"},
  };
  for (const auto& [cfg, want] : cases) {
    auto s = backend_->Open(cfg, [](std::span<std::int16_t>, std::span<const std::int16_t>) {});
    ASSERT_FALSE(s) << want;
    EXPECT_THAT(s.error().Message(), HasSubstr(want));
  }
}

TEST(SystemBackendNoServerTest, FallsBackToPortAudiosList) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tovu/native", 1);
  auto b = NewSystemBackend();
  ASSERT_TRUE(b);
  auto play = (*b)->Devices(false);
  if (old) {
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  ASSERT_TRUE(play) << play.error().Message();
  for (const auto& d : *play) {
    EXPECT_NE(d.HostApi, "pulse");
    EXPECT_EQ(d.Key, d.HostApi + ":" + d.Name);
  }
}

}  // namespace
}  // namespace tovu::audio
