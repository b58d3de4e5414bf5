/*
 * Checks ringing from the file to the device. WAV files are built byte by byte, written to a
 * directory of the test's own and read back through LoadRingWav, so both the accepted formats and
 * the exact refusal messages are pinned. RingGen is then driven directly, one buffer at a time,
 * and Ring runs on a fake audio backend whose streams show which device was opened and what it
 * would play. A recording log handler shows which failures were only warned about.
 */
#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

using ::testing::HasSubstr;

// Little-endian whatever the host's order, as WAV stores its numbers; a negative sample goes out
// in two's complement, so -2 becomes fe ff.
void Put16(std::string& b, int v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The defaults describe a file LoadRingWav takes without resampling or mixing, once data is set; a
// case changes just the field it is about.
struct WavSpec {
  int format = 1;
  int channels = 1;
  std::uint32_t rate = 8000;
  int bits = 16;
  std::string data;
  std::string before;  // raw chunks placed between "fmt " and "data"
  std::optional<std::uint32_t> dataLen;  // a claimed length other than the real one
};

WavSpec S(int format, int channels, std::uint32_t rate, int bits, std::string data) {
  WavSpec w;
  w.format = format;
  w.channels = channels;
  w.rate = rate;
  w.bits = bits;
  w.data = std::move(data);
  return w;
}
WavSpec Mono(std::string data) { return S(1, 1, 8000, 16, std::move(data)); }

// The body is built first because the RIFF header in front of it carries its length. No
// consistency is enforced: a zero channel count or a false data length goes into the file as
// given.
std::string Wav(const WavSpec& w) {
  std::string b = "RIFF";
  std::string body = "WAVE";
  body += "fmt ";
  Put32(body, 16);
  Put16(body, w.format);
  Put16(body, w.channels);
  Put32(body, w.rate);
  Put32(body, w.rate * static_cast<std::uint32_t>(w.channels * w.bits / 8));
  Put16(body, w.channels * w.bits / 8);
  Put16(body, w.bits);
  body += w.before;
  body += "data";
  // The claimed length goes into the header alone; the bytes that follow are still the real ones.
  Put32(body, w.dataLen.value_or(static_cast<std::uint32_t>(w.data.size())));
  body += w.data;
  Put32(b, static_cast<std::uint32_t>(body.size()));
  return b + body;
}

std::string Pcm(const std::vector<std::int16_t>& s) {
  std::string b;
  for (auto v : s) Put16(b, v);
  return b;
}

// The frequency of a tone: rising swings from below -1000 to above 1000
// (deaf to the filter's quiet start), counted between the first and the last.
double Frequency(const std::vector<std::int16_t>& s, int rate) {
  bool low = false;
  std::vector<std::size_t> rises;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < -1000) low = true;
    // A rise counts only after a dip below -1000, so several loud samples in one swing, or noise
    // around zero, add nothing.
    if (low && s[i] > 1000) {
      rises.push_back(i);
      low = false;
    }
  }
  if (rises.size() < 2) return 0;
  // The number of periods is one less than the number of rises: 5 rises spanning 80 samples at
  // 8000 Hz are 4 periods, which gives 400 Hz.
  return static_cast<double>(rises.size() - 1) * rate / static_cast<double>(rises.back() - rises.front());
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tovu-ring-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(base::MakeDirAll(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(std::string_view name, std::string_view bytes) {
    const auto p = dir_ / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, bytes));
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(RingTest, LoadRingWavAcceptsOnly16BitPcm) {
  // 44.1 kHz stereo: left 1000, right -200 at first, then a 441 Hz tone in both.
  std::vector<std::int16_t> stereo;
  // One second of sound at 100 samples per period, the same in both channels, so mixing down
  // leaves the tone unchanged.
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 441 * i / 44100.0));
    stereo.push_back(v);
    stereo.push_back(v);
  }
  // The length says 3, but 4 bytes follow it. A reader that does not skip the pad byte looks for
  // the next chunk one byte too early and misses "data".
  const std::string odd = std::string("LIST") + std::string("\x03\0\0\0abc\0", 8);  // odd length, padded
  WavSpec padded = Mono(Pcm({5, 6}));
  padded.before = odd;
  struct {
    std::string name;
    WavSpec spec;
    std::string raw;  // used instead of spec when set
    std::string err;  // empty: accepted
  } cases[] = {
      {"8k mono", Mono(Pcm({1, -2, 3})), "", ""},
      {"44.1k stereo", S(1, 2, 44100, 16, Pcm(stereo)), "", ""},
      {"padded chunk first", padded, "", ""},
      {"8-bit", S(1, 1, 8000, 8, "abcd"), "", "ring: unsupported WAV (bits=8 ch=1 rate=8000)"},
      {"24-bit", S(1, 2, 8000, 24, std::string(12, 'a')), "",
       "ring: unsupported WAV (bits=24 ch=2 rate=8000)"},
      {"float", S(3, 1, 8000, 32, std::string(8, 'a')), "", "ring: WAV format 3 unsupported (want PCM)"},
      {"extensible", S(0xFFFE, 1, 8000, 16, Pcm({1})), "", "ring: WAV format 65534 unsupported (want PCM)"},
      {"no channels", S(1, 0, 8000, 16, Pcm({1})), "", "ring: unsupported WAV (bits=16 ch=0 rate=8000)"},
      {"zero rate", S(1, 1, 0, 16, Pcm({1})), "", "ring: unsupported WAV (bits=16 ch=1 rate=0)"},
      {"absurd rate", S(1, 1, 1, 16, Pcm({1, 2})), "",
       "ring: resample: unsupported sample rate: input rate 1 Hz is outside 8000..192000 Hz"},
      {"half a frame", S(1, 2, 8000, 16, Pcm({1})), "", "ring: unsupported WAV (bits=16 ch=2 rate=8000)"},
      {"no data", Mono(""), "", "ring: unsupported WAV (bits=16 ch=1 rate=8000)"},
      {"mp3", {}, "ID3\x04\0\0\0\0\0\x21\xff\xfb\x90\x64" + std::string(64, '\0'), "ring: not a RIFF/WAVE file"},
      {"short", {}, "RIFF\0\0\0\0WAV", "ring: not a RIFF/WAVE file"},
      {"no fmt", {}, std::string("RIFF\x0c\0\0\0WAVEdata\x02\0\0\0\x01\0", 22),
       "ring: unsupported WAV (bits=0 ch=0 rate=0)"},
  };
  // The cases share one file name, each overwriting the last, so every load must read the file
  // anew.
  for (const auto& c : cases) {
    const auto path = File("t.wav", c.raw.empty() ? Wav(c.spec) : c.raw);
    auto r = LoadRingWav(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      // The whole message is compared, since StartRing puts it in its warning; the numbers in it
      // also prove which header fields were parsed before the refusal.
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    if (c.name == "8k mono") {
      EXPECT_EQ(*r, (std::vector<std::int16_t>{1, -2, 3}));
    }
    if (c.name == "padded chunk first") {
      EXPECT_EQ(*r, (std::vector<std::int16_t>{5, 6}));
    }
    if (c.name == "44.1k stereo") {
      // 44100 frames at 44.1 kHz should become about 8000 at 8 kHz; the 1 % margin leaves room for
      // the resampler's edges.
      EXPECT_NEAR(static_cast<double>(r->size()), 8000, 80);
      // The pitch must survive. Had the samples been kept and merely relabelled as 8 kHz, the tone
      // would measure 80 Hz.
      EXPECT_NEAR(Frequency(*r, 8000), 441, 5);
    }
  }
}

TEST_F(RingTest, LoadRingWavDownmixesTruncatesAndCaps) {
  // Mean of the channels, toward zero: (1 + -4) / 2 = -1, (7 + 8) / 2 = 7.
  auto r = LoadRingWav(File("mix.wav", Wav(S(1, 2, 8000, 16, Pcm({1, -4, 7, 8, 9})))));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::int16_t>{-1, 7}));  // the partial last frame is ignored

  // A data chunk claiming more than the file holds plays what is there.
  WavSpec claimed = Mono(Pcm({4, 5, 6}));
  claimed.dataLen = 1000000;
  r = LoadRingWav(File("cut.wav", Wav(claimed)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::int16_t>{4, 5, 6}));

  // The sound alone fills the cap, so the 44 header bytes push the file over it.
  std::string big = Wav(Mono(std::string(kMaxRingtoneBytes, '\0')));
  r = LoadRingWav(File("big.wav", big));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("ring: ringtone file larger than 10485760 bytes"));
  // Exactly at the cap is still accepted. The cut also leaves the data chunk 44 bytes short of its
  // claimed length, which the reader tolerates.
  big.resize(kMaxRingtoneBytes);
  EXPECT_TRUE(LoadRingWav(File("at-cap.wav", big)));

  r = LoadRingWav(dir_ / "missing.wav");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("No such file"));
}

TEST(RingGenTest, GeneratedRingCadenceAndGain) {
  std::atomic<int> gain{100};
  RingGen gen(nullptr, &gain);
  // Six seconds, one cycle and the burst of the next, so the restart after the pause is checked
  // too.
  std::vector<std::int16_t> out(5 * 8000 + 8000);
  // Fed in pieces of 160 samples, so phase and cadence have to carry over from call to call.
  for (std::size_t off = 0; off < out.size(); off += 160) gen.OnData(std::span(out).subspan(off, 160));
  double phase = 0;
  const double step = 2 * std::numbers::pi * 425 / 8000;
  EXPECT_DOUBLE_EQ(step, 0.3337942194439155);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t inCycle = i % 40000;
    if (inCycle >= 8000) {
      ASSERT_EQ(out[i], 0) << i;
      continue;
    }
    // The expected phase moves only while the tone sounds, as in the generator; letting it run on
    // through the pause would drift from the output by rounding.
    ASSERT_EQ(out[i], static_cast<std::int16_t>(std::sin(phase) * 9174.76)) << i;
    phase += step;
    if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
  }

  // Gain applies per period: g x sample / 100, toward zero; 0 is silence.
  RingGen a(nullptr, nullptr), b(nullptr, &gain);
  std::vector<std::int16_t> full(160), half(160);
  gain = 37;
  a.OnData(full);
  b.OnData(half);
  for (std::size_t i = 0; i < 160; ++i) EXPECT_EQ(half[i], static_cast<std::int16_t>(37 * full[i] / 100)) << i;
  gain = 0;
  b.OnData(half);
  EXPECT_TRUE(std::all_of(half.begin(), half.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(RingGenTest, RingtoneLoopsWithoutAGapAndFollowsTheGain) {
  auto samples = std::make_shared<const std::vector<std::int16_t>>(std::vector<std::int16_t>{100, -100, 7});
  std::atomic<int> gain{100};
  RingGen gen(samples, &gain);
  // Four samples out of a tone of three: the last is already the first of the next round.
  std::vector<std::int16_t> out(4);
  gen.OnData(out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{100, -100, 7, 100}));
  gain = 50;
  gen.OnData(out);
  // Starts at -100, where the previous call stopped. At gain 50 the 7 becomes 350 / 100 = 3, cut
  // toward zero.
  EXPECT_EQ(out, (std::vector<std::int16_t>{-50, 3, 50, -50}));
  gain = 0;
  gen.OnData(out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 0}));
}

// The order of the fields matters: ctx_ is built from backend_, and ring_ from ctx_ and the logger
// of logs_, so ring_ comes after them and is destroyed before them.
class RingerTest : public RingTest {
 protected:
  std::shared_ptr<audiotest::FakeBackend> backend_ = std::make_shared<audiotest::FakeBackend>();
  std::shared_ptr<AudioContext> ctx_ = std::make_shared<AudioContext>(backend_);
  testsupport::RecordingHandler logs_;
  Ring ring_{ctx_, logs_.Logger()};
  const base::Context bg_ = base::Context::Background();
};

TEST_F(RingerTest, UnusableRingtoneFallsBackToTheGeneratedRingWithOneWarning) {
  const auto mp3 = File("song.mp3", "ID3\x04\0\0\0\0\0\x21" + std::string(100, 'x'));
  ring_.SetRingtone(mp3, false);
  ASSERT_TRUE(ring_.StartRing(bg_, {}));
  const auto warnings = logs_.WithMessage("deviceaudio: ringtone file unusable -- using the generated tone");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warnings[0], "path"), mp3);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warnings[0], "err"), "ring: not a RIFF/WAVE file");
  ASSERT_EQ(backend_->OpenStreams().size(), 1u);
  auto pcm = backend_->OpenStreams()[0]->Period(160);
  // Sample 0 is sin(0) = 0 and would prove nothing; sample 1 is the first that tells the generated
  // tone from silence.
  EXPECT_EQ(pcm[1], static_cast<std::int16_t>(std::sin(0.3337942194439155) * 9174.76));

  ASSERT_TRUE(ring_.StartRing(bg_, {}));  // already ringing: nothing new
  // Streams rather than OpenStreams is counted here, so a stream opened and closed again would
  // also show.
  EXPECT_EQ(backend_->Streams().size(), 1u);
  ring_.StopRing();
  // Stopping twice is allowed; the second call has no streams to close.
  ring_.StopRing();
  EXPECT_TRUE(backend_->OpenStreams().empty());
}

TEST_F(RingerTest, ProfileOverridesAndTheRingtonePlays) {
  backend_->SetDevices({}, {audio::DeviceInfo{"pulse:usb", "USB", "pulse", false, false}});
  // This device is not in the list. Were it used instead of the profile's, the key below would be
  // empty, not "pulse:usb".
  ring_.SetRingDevice(DeviceID("pulse:gone"));
  const auto wav = File("ring.wav", Wav(Mono(Pcm({9, 8, 7}))));
  ASSERT_TRUE(ring_.StartRing(bg_, {.RingtonePath = wav, .DeviceID = DeviceID("pulse:usb"), .AlsoDefaultDevice = false}));
  ASSERT_EQ(backend_->OpenStreams().size(), 1u);
  EXPECT_EQ(backend_->OpenStreams()[0]->Config().PlaybackKey, "pulse:usb");
  EXPECT_EQ(backend_->OpenStreams()[0]->Period(4), (std::vector<std::int16_t>{9, 8, 7, 9}));
  // An empty log shows that the ringtone was used without the fallback warning.
  EXPECT_TRUE(logs_.Records().empty());
  ring_.StopRing();

  // The configured device has gone: the default rings.
  ASSERT_TRUE(ring_.StartRing(bg_, {}));
  EXPECT_EQ(backend_->OpenStreams()[0]->Config().PlaybackKey, "");
}

TEST_F(RingerTest, RingOnBoth) {
  backend_->SetDevices({}, {audio::DeviceInfo{"pulse:usb", "USB", "pulse", false, false}});
  struct {
    std::string name;
    std::string device;
    bool configured, profile;
    // The keys in the order of opening: the ring device first, then "" for the default.
    std::vector<std::string> keys;
  } cases[] = {
      {"configured flag", DeviceID("pulse:usb"), true, false, {"pulse:usb", ""}},
      {"profile flag", DeviceID("pulse:usb"), false, true, {"pulse:usb", ""}},
      {"no ring device", "", true, true, {""}},
      {"neither flag", DeviceID("pulse:usb"), false, false, {"pulse:usb"}},
  };
  for (const auto& c : cases) {
    ring_.SetRingDevice(c.device);
    ring_.SetRingtone("", c.configured);
    ASSERT_TRUE(ring_.StartRing(bg_, {.RingtonePath = "", .DeviceID = "", .AlsoDefaultDevice = c.profile})) << c.name;
    std::vector<std::string> keys;
    for (const auto& s : backend_->OpenStreams()) keys.push_back(s->Config().PlaybackKey);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Needed between cases, because StartRing does nothing while devices are still open.
    ring_.StopRing();
    EXPECT_TRUE(backend_->OpenStreams().empty()) << c.name;
  }
}

TEST_F(RingerTest, OnlyTheFirstDevicesFailureIsReturned) {
  backend_->SetDevices({}, {audio::DeviceInfo{"pulse:usb", "USB", "pulse", false, false}});
  ring_.SetRingDevice(DeviceID("pulse:usb"));
  ring_.SetRingtone("", true);
  // The first open succeeds and the second, the default device, fails; the ring must go on with
  // the one it has.
  backend_->FailOpen(base::Error("default busy"), 1);
  ASSERT_TRUE(ring_.StartRing(bg_, {}));
  EXPECT_EQ(ring_.OpenDevices(), 1u);
  const auto w = logs_.WithMessage("deviceaudio: ring-on-both: default device unavailable");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(w[0], "err"), "default busy");
  ring_.StopRing();

  // Now the first open fails. That is an error for the caller, and nothing is kept, so a later
  // StartRing tries again.
  backend_->FailOpen(base::Error("no device"));
  auto st = ring_.StartRing(bg_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no device");
  EXPECT_EQ(ring_.OpenDevices(), 0u);
  // Opening has to work again for the start failure to be reached.
  backend_->FailOpen(std::nullopt);
  backend_->FailStart(base::Error("cannot start"));
  st = ring_.StartRing(bg_, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(backend_->OpenStreams().empty());  // the device that did not start was closed
}

}  // namespace
}  // namespace tovu::deviceaudio
