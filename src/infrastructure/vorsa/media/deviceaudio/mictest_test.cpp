/*
 * Checks the microphone test without a sound card: how loudness becomes a level, how captured
 * audio is played back, and which devices and errors result. The level is checked on plain sample
 * buffers; the other tests share a fixture whose fake backend hands out streams that the test
 * clocks itself, so captured input, played output and the level can be compared period by period.
 * Start comes first, since it opens the stream those periods run on, and Stop closes it and resets
 * the level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"

namespace tovu::deviceaudio {
namespace {

// The expected values lie on a line from -60 dBFS at 0 to full scale at 100: -30 dBFS gives 50 and
// -6 dBFS gives 90.
TEST(MicLevelTest, MapsDbfsOntoZeroToHundred) {
  auto square = [](int amp, std::size_t n = 160) {
    std::vector<std::int16_t> v(n);
    // Alternating the sign keeps the RMS equal to amp for any n.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i % 2 ? -amp : amp);
    return v;
  };
  std::vector<std::int16_t> full(160);
  // Uses both int16 extremes, which square() cannot produce because it mirrors one amplitude.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? -32768 : 32767;
  std::vector<std::int16_t> nearlySilent(160, 0);
  nearlySilent[0] = 12;  // RMS 0.95
  struct {
    std::string name;
    std::vector<std::int16_t> pcm;
    int want;
  } cases[] = {
      {"empty", {}, 0},
      {"silence", std::vector<std::int16_t>(160, 0), 0},
      {"RMS below 1", nearlySilent, 0},
      {"full-scale square", full, 100},
      {"RMS 1036 (-30 dBFS)", square(1036), 50},
      {"-60 dBFS", square(33), 0},
      {"-6 dBFS", square(16423), 90},
      {"one sample", {-1036}, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(MicLevel(c.pcm), c.want) << c.name;
}

class MicTestTest : public ::testing::Test {
 protected:
  // Declaration order matters: the context is built from the backend and the test from the
  // context.
  std::shared_ptr<audiotest::FakeBackend> backend_ = std::make_shared<audiotest::FakeBackend>();
  std::shared_ptr<AudioContext> ctx_ = std::make_shared<AudioContext>(backend_);
  MicTest mic_{ctx_};
};

TEST_F(MicTestTest, MeasuresAndLoopsBackWithoutReopening) {
  ASSERT_TRUE(mic_.Start(false));
  ASSERT_EQ(backend_->OpenStreams().size(), 1u);
  auto dev = backend_->OpenStreams()[0];
  // Playback is open even with loopback off, so the later Start(true) can reuse this stream.
  EXPECT_TRUE(dev->Config().Playback);
  EXPECT_TRUE(dev->Config().Capture);
  EXPECT_EQ(dev->Config().SampleRate, 8000);
  EXPECT_EQ(dev->Config().FramesPerPeriod, 160);

  const std::vector<std::int16_t> in(160, 1036);
  auto out = dev->Period(160, in);
  EXPECT_EQ(mic_.Level(), 50);
  // The input is measured but not played while loopback is off.
  EXPECT_EQ(out, std::vector<std::int16_t>(160, 0));

  ASSERT_TRUE(mic_.Start(true));
  EXPECT_EQ(backend_->Streams().size(), 1u);
  out = dev->Period(160, in);
  EXPECT_EQ(out, in);
  // A period longer than the capture: what was captured, then silence.
  std::vector<std::int16_t> shortIn(100, -7), longOut(160, 99);
  // The 99 prefill exposes samples left unwritten: 100 copied plus 60 zeros account for all 160.
  mic_.OnData(longOut, shortIn);
  EXPECT_EQ(std::count(longOut.begin(), longOut.end(), -7), 100);
  EXPECT_EQ(std::count(longOut.begin(), longOut.end(), 0), 60);

  mic_.Stop();
  EXPECT_EQ(mic_.Level(), 0);
  EXPECT_TRUE(dev->Closed());
  mic_.Stop();
  EXPECT_EQ(mic_.Level(), 0);
}

TEST_F(MicTestTest, OpensOnTheChosenDevicesEachElseTheDefault) {
  backend_->SetDevices({audio::DeviceInfo{"pulse:mic", "Mic", "pulse", false, true}}, {});
  ctx_->SetCaptureDevice(DeviceID("pulse:mic"));
  // This device is in neither list, so playback falls back to the default.
  ctx_->SetPlaybackDevice(DeviceID("pulse:gone"));
  ASSERT_TRUE(mic_.Start(false));
  EXPECT_EQ(backend_->OpenStreams()[0]->Config().CaptureKey, "pulse:mic");
  EXPECT_EQ(backend_->OpenStreams()[0]->Config().PlaybackKey, "");
  mic_.Stop();

  // Both sides are now listed, so the start error must come through unchanged, with no stream left
  // open.
  backend_->SetDevices({audio::DeviceInfo{"pulse:mic", "Mic", "pulse", false, true}},
                       {audio::DeviceInfo{"pulse:out", "Out", "pulse", true, false}});
  backend_->FailStart(base::Error("busy"));
  auto st = mic_.Start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "busy");
  EXPECT_TRUE(backend_->OpenStreams().empty());
}

// A device that does not open where the system lists none of a side the
// test needs says which is missing, the microphone first.
TEST_F(MicTestTest, AFailureWithoutADeviceOfASideSaysWhichIsMissing) {
  const audio::DeviceInfo mic{"pulse:mic", "Mic", "pulse", true, true};
  const audio::DeviceInfo out{"pulse:out", "Out", "pulse", true, false};
  struct Case {
    const char* name;
    std::vector<audio::DeviceInfo> capture, playback;
    // Null skips the check for a wanted sentinel.
    const base::Sentinel* want;
  } cases[] = {
      {"none at all", {}, {}, &vorsa::port::ErrNoMicrophone},
      {"no microphone", {}, {out}, &vorsa::port::ErrNoMicrophone},
      {"no speaker", {mic}, {}, &vorsa::port::ErrNoSpeaker},
      {"both", {mic}, {out}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->SetDevices(c.capture, c.playback);
    backend_->FailOpen(base::Error("audio: no default capture device"));
    auto st = mic_.Start(false);
    ASSERT_FALSE(st);
    // Text may be put before the backend's message, but not after it.
    EXPECT_TRUE(st.error().Message().ends_with("audio: no default capture device")) << st.error().Message();
    EXPECT_EQ(c.want != nullptr && base::Is(st.error(), *c.want), c.want != nullptr) << st.error().Message();
    // With no devices at all, only the microphone may be named.
    EXPECT_FALSE(base::Is(st.error(), c.want == &vorsa::port::ErrNoSpeaker ? vorsa::port::ErrNoMicrophone
                                                                            : vorsa::port::ErrNoSpeaker));
  }
}

}  // namespace
}  // namespace tovu::deviceaudio
