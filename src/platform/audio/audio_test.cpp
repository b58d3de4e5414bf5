#include "platform/audio/audio.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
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
