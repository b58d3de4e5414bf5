/*
 * Checks the tone tables, the samples written by Tones and its handling of the playback stream,
 * all on a fake audio backend. The fixture reaches the samples in two ways: Play calls OnData
 * directly and collects the output, while the stream tests pull periods through the stream that
 * StartTone opened. CheckCadence then compares long recordings with the expected burst and gap
 * lengths, and another test compares one recording sample by sample with a sine computed beside
 * it. Tone state carries over between calls, so the order of StartTone, Play and StopTone matters
 * within a test.
 */
#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"

namespace tovu::deviceaudio {
namespace {

using vorsa::port::ToneBusy;
using vorsa::port::ToneNotice;
using vorsa::port::ToneRingback;
using vorsa::port::ToneTest;

// The last row covers the fallbacks: an unknown profile gets the 425 Hz busy tone with 0.25 s
// steps, and kind 9, which has no case of its own, is treated as ringback of the given profile.
TEST(CadenceTest, TableOfProfilesAndKinds) {
  struct {
    ToneKind kind;
    std::string_view profile;
    Cadence want;
  } cases[] = {
      {ToneRingback, "br", {425, 1, 4}},      {ToneBusy, "br", {425, 0.25, 0.25}},
      {ToneRingback, "eu", {425, 1, 4}},      {ToneBusy, "eu", {425, 0.5, 0.5}},
      {ToneRingback, "na", {440, 2, 4}},      {ToneBusy, "na", {480, 0.5, 0.5}},
      {ToneRingback, "uk", {400, 0.4, 2}},    {ToneBusy, "uk", {400, 0.375, 0.375}},
      {ToneNotice, "uk", {1000, 0.2, 0.8}},   {ToneTest, "na", {1000, 1, 0}},
      {ToneBusy, "xx", {425, 0.25, 0.25}},    {static_cast<ToneKind>(9), "na", {440, 2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(CadenceOf(c.kind, c.profile), c.want) << vorsa::port::String(c.kind) << " " << c.profile;
}

// Lower-case d must give the same pair as D, while E and the zero character are not keys; the
// terminator of the key string must not count as a match.
TEST(DtmfPairTest, RowsAndColumns) {
  struct {
    char32_t key;
    std::optional<DtmfFrequencies> want;
  } cases[] = {
      {U'1', DtmfFrequencies{697, 1209}}, {U'5', DtmfFrequencies{770, 1336}}, {U'9', DtmfFrequencies{852, 1477}},
      {U'*', DtmfFrequencies{941, 1209}}, {U'0', DtmfFrequencies{941, 1336}}, {U'#', DtmfFrequencies{941, 1477}},
      {U'A', DtmfFrequencies{697, 1633}}, {U'd', DtmfFrequencies{941, 1633}}, {U'x', std::nullopt},
      {U'E', std::nullopt},               {U'\0', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DtmfPair(c.key), c.want) << static_cast<int>(c.key);
}

class TonesTest : public ::testing::Test {
 protected:
  // Plays `seconds` of the selected tone through onData in 160-frame periods.
  std::vector<std::int16_t> Play(double seconds) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> period(kPeriodFrames);
    for (int i = 0; i < static_cast<int>(seconds * kRate) / kPeriodFrames; ++i) {
      // The same buffer is overwritten for each period, so its content is copied out before the
      // next call.
      tones_.OnData(period);
      out.insert(out.end(), period.begin(), period.end());
    }
    return out;
  }
  // Members are constructed in this order: the context needs the backend and the tones need the
  // context.
  std::shared_ptr<audiotest::FakeBackend> backend_ = std::make_shared<audiotest::FakeBackend>();
  std::shared_ptr<AudioContext> ctx_ = std::make_shared<AudioContext>(backend_);
  Tones tones_{ctx_};
};

// Checks that pcm repeats `on` samples of tone and `off` samples of silence
// from its start: every gap sample is 0, and each burst has sound within 4
// samples of both its ends (a sine crosses zero now and then) and nowhere a
// run of more than 4 zeros. Empty when it does; else what differs.
std::string CheckCadence(const std::vector<std::int16_t>& pcm, int on, int off) {
  const std::size_t period = static_cast<std::size_t>(on + off);
  for (std::size_t start = 0; start < pcm.size(); start += period) {
    const std::size_t burstEnd = std::min(pcm.size(), start + static_cast<std::size_t>(on));
    int zeros = 0;
    // These start values are the wrong way round on purpose, so a burst without any sound cannot
    // pass the span check below.
    std::size_t first = burstEnd, last = start;
    for (std::size_t i = start; i < burstEnd; ++i) {
      // Truncation to an integer turns sine values between -1 and 1 into 0, so short runs of zeros
      // are normal near a crossing.
      zeros = pcm[i] == 0 ? zeros + 1 : 0;
      if (zeros > 4) return fmt::format("silence inside the burst at sample {}", i);
      if (pcm[i] != 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    // The end is checked only for a burst that the recording holds in full. Ten and a half seconds
    // of 1 s on and 4 s off, for example, stop 4000 samples into the third burst.
    if (first > start + 4 || (burstEnd == start + static_cast<std::size_t>(on) && last + 4 < burstEnd)) {
      return fmt::format("burst at {} spans {}..{}", start, first, last);
    }
    // With no gap, as for the test tone, burstEnd is already the end of the period and the loop
    // does nothing.
    for (std::size_t i = burstEnd; i < std::min(pcm.size(), start + period); ++i) {
      if (pcm[i] != 0) return fmt::format("sound in the gap at sample {}", i);
    }
  }
  return "";
}

// The expected lengths are the seconds of the cadence times 8000: 0.375 s makes 3000 samples and
// 0.4 s makes 3200.
TEST_F(TonesTest, CadenceSampleCounts) {
  struct {
    std::string_view profile;
    ToneKind kind;
    double seconds;
    int on, off;  // samples
  } cases[] = {
      {"br", ToneRingback, 10.5, 8000, 32000}, {"br", ToneBusy, 1.2, 2000, 2000},
      {"eu", ToneBusy, 2.2, 4000, 4000},       {"na", ToneRingback, 12.5, 16000, 32000},
      {"uk", ToneRingback, 5, 3200, 16000},    {"uk", ToneBusy, 1.6, 3000, 3000},
      {"uk", ToneNotice, 2.2, 1600, 6400},     {"br", ToneTest, 3, 8000, 0},
      {"zz", ToneBusy, 1.2, 2000, 2000},
  };
  // Setting br before each profile means that a refused name, such as zz, is measured against br
  // and not against the profile of the previous case.
  for (const auto& c : cases) {
    (void)ctx_->SetToneProfile("br");
    (void)ctx_->SetToneProfile(c.profile);
    ASSERT_TRUE(tones_.StartTone(c.kind));
    ASSERT_TRUE(tones_.StartTone(ToneKind(-1)));  // force a restart of the cadence below
    ASSERT_TRUE(tones_.StartTone(c.kind));
    const auto pcm = Play(c.seconds);
    EXPECT_EQ(CheckCadence(pcm, c.on, c.off), "") << c.profile << " " << vorsa::port::String(c.kind);
    // Closes the stream, so the next case opens a new one.
    tones_.StopTone();
  }
}

TEST_F(TonesTest, SamplesAreTheTruncatedSineAndBurstsContinueThePhase) {
  ASSERT_TRUE(ctx_->SetToneProfile("br"));
  ASSERT_TRUE(tones_.StartTone(ToneBusy));
  // 4800 samples hold a burst of 2000, a gap of 2000 and the first 800 of the next burst.
  const auto pcm = Play(0.6);
  const double step = 2 * std::numbers::pi * 425 / 8000;
  double phase = 0;
  for (int i = 0; i < 4000; ++i) {
    if (i >= 2000 && i < 4000) {
      EXPECT_EQ(pcm[static_cast<std::size_t>(i)], 0);
      continue;
    }
    ASSERT_EQ(pcm[static_cast<std::size_t>(i)], static_cast<std::int16_t>(std::sin(phase) * 7864.08)) << i;
    // Must advance and wrap exactly as OnData does, because the truncated samples are compared for
    // equality; the gap skips this step, as the phase stands still there.
    phase += step;
    if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
  }
  // The second burst goes on where the first stopped.
  EXPECT_EQ(pcm[4000], static_cast<std::int16_t>(std::sin(phase) * 7864.08));
  EXPECT_LE(*std::max_element(pcm.begin(), pcm.end()), 7864);
  // A refused profile leaves the current one in place.
  EXPECT_FALSE(ctx_->SetToneProfile("de"));
  EXPECT_EQ(ctx_->ToneProfile(), "br");
}

TEST_F(TonesTest, AnotherKindRestartsTheCadenceTheSameKindDoesNot) {
  ASSERT_TRUE(tones_.StartTone(ToneRingback));
  ASSERT_EQ(backend_->OpenStreams().size(), 1u);
  auto stream = backend_->OpenStreams()[0];
  EXPECT_TRUE(stream->Started());
  EXPECT_EQ(stream->Config().SampleRate, 8000);
  EXPECT_EQ(stream->Config().FramesPerPeriod, 160);
  EXPECT_TRUE(stream->Config().Playback);
  EXPECT_FALSE(stream->Config().Capture);

  (void)stream->Period(1650);  // into the ringback burst, off its phase-0 points
  // At 425 Hz, sample 1650 lies 87.66 cycles in, so it is not 0. Sample 1600 would be exactly 85
  // cycles in and could not be told from a restart.
  ASSERT_TRUE(tones_.StartTone(ToneRingback));
  auto same = stream->Period(160);
  EXPECT_NE(same[0], 0);  // still mid-burst: no restart
  ASSERT_TRUE(tones_.StartTone(ToneBusy));
  // Long enough for the whole burst of 2000 samples and 400 of the gap.
  auto busy = stream->Period(2400);
  EXPECT_EQ(busy[0], 0);  // sin(0): the cadence and phase restarted
  EXPECT_NE(busy[1], 0);
  EXPECT_EQ(busy[2000], 0);  // the busy gap comes after 0.25 s
  EXPECT_EQ(busy[2399], 0);
  EXPECT_EQ(backend_->Streams().size(), 1u);  // one device throughout

  tones_.StopTone();
  // The second call finds no stream and must do nothing.
  tones_.StopTone();
  EXPECT_TRUE(stream->Closed());
}

TEST_F(TonesTest, OpensOnTheChosenDeviceElseTheDefaultAndReportsFailures) {
  backend_->SetDevices({}, {audio::DeviceInfo{"pulse:usb", "USB", "pulse", false, false}});
  ctx_->SetPlaybackDevice(DeviceID("pulse:usb"));
  ASSERT_TRUE(tones_.StartTone(ToneTest));
  EXPECT_EQ(backend_->Streams().back()->Config().PlaybackKey, "pulse:usb");
  tones_.StopTone();
  // This key is not in the device list, so the stream is opened with an empty key instead of
  // failing.
  ctx_->SetPlaybackDevice(DeviceID("pulse:unplugged"));
  ASSERT_TRUE(tones_.StartTone(ToneTest));
  EXPECT_EQ(backend_->Streams().back()->Config().PlaybackKey, "");
  tones_.StopTone();

  // Here the stream opens but does not start; it must be closed again, not left behind.
  backend_->FailStart(base::Error("device busy"));
  auto st = tones_.StartTone(ToneTest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "device busy");
  EXPECT_TRUE(backend_->Streams().back()->Closed());
  backend_->FailOpen(base::Error("no device"));
  // Reaches the open call only because the failed start left no stream in tones_.
  st = tones_.StartTone(ToneTest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no device");
  // An output is still listed, so the backend's own error is passed on.
  EXPECT_FALSE(base::Is(st.error(), vorsa::port::ErrNoSpeaker));
  EXPECT_TRUE(backend_->OpenStreams().empty());
  // Where the system lists no output at all, that is the reason.
  backend_->SetDevices({}, {});
  st = tones_.StartTone(ToneTest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), vorsa::port::ErrNoSpeaker)) << st.error().Message();
}

TEST_F(TonesTest, KeyFeedbackGoesToTheEnginesSessionHook) {
  tones_.FeedbackDtmf("s1", U'5');  // nothing installed: nothing happens
  std::vector<std::pair<std::string, char32_t>> got;
  ctx_->SetKeyFeedback([&](const MediaSessionHandle& h, char32_t k) { got.emplace_back(h, k); });
  tones_.FeedbackDtmf("s1", U'5');
  // Neither the session nor the key is checked on the way: x is no keypad key and still arrives,
  // so judging them is left to the hook.
  tones_.FeedbackDtmf("gone", U'x');
  EXPECT_EQ(got, (std::vector<std::pair<std::string, char32_t>>{{"s1", U'5'}, {"gone", U'x'}}));
}

}  // namespace
}  // namespace tovu::deviceaudio
