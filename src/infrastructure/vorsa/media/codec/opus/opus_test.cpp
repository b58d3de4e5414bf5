/*
 * Checks the Opus codec against the real libopus: its SDP description, which frame lengths encode,
 * a one-second round trip, and the silent coders used when libopus refuses a state. Generated sine
 * tones are the input throughout. The silent-coder test calls the factories directly with bad
 * parameters, since the codec value itself always asks for valid ones.
 */
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/codec/opus/binding.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::opus {
namespace {

// A sine with peak 8000 at 48000 Hz, so its RMS is about 5657; the round trip's energy threshold
// of 3000 rests on that level.
std::vector<std::int16_t> Tone(std::size_t n, double hz) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  return out;
}

TEST(Opus, InfoIsTheSdpForm) {
  const auto info = Opus()->Info();
  EXPECT_EQ(info, (codec::Info{"opus", 111, 48000, 0, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio}));
  EXPECT_EQ(info.RtpmapValue(), "opus/48000/2");
  EXPECT_EQ(info.PCMRate(), 48000u);
}

TEST(Opus, FrameSizes) {
  const auto enc = Opus()->NewEncoder();
  struct Case {
    std::size_t samples;
    bool encodes;
  };
  // At 48 samples per millisecond, 120, 960 and 2880 are frames of 2.5, 20 and 60 ms. 961 and 100
  // match no Opus duration, and 5761 is one sample over the codec's own limit.
  for (const Case c : {Case{960, true}, Case{120, true}, Case{2880, true}, Case{961, false}, Case{0, false},
                       Case{100, false}, Case{5761, false}, Case{100000, false}}) {
    const auto bytes = enc->Encode(Tone(c.samples, 440));
    std::vector<std::uint8_t> room(4000);
    // The same encoder codes the tone a second time with its state moved on, so the two packet
    // sizes need not be equal and are checked separately.
    const std::size_t into = enc->EncodeInto(Tone(c.samples, 440), room);  // into the caller's room
    if (c.encodes) {
      EXPECT_GE(bytes.size(), 1u) << c.samples;
      EXPECT_LE(bytes.size(), 4000u) << c.samples;
      EXPECT_GE(into, 1u) << c.samples;
    } else {
      EXPECT_TRUE(bytes.empty()) << c.samples;
      EXPECT_EQ(into, 0u) << c.samples;
    }
  }
}

TEST(Opus, RoundTripOfTwentyMillisecondPackets) {
  const auto enc = Opus()->NewEncoder();
  const auto dec = Opus()->NewDecoder();
  // Fifty packets of 960 samples make one second of sound.
  const auto pcm = Tone(960 * 50, 440);
  std::vector<std::int16_t> out;
  std::size_t total_bytes = 0;
  for (std::size_t off = 0; off < pcm.size(); off += 960) {
    const auto bytes = enc->Encode(std::span(pcm).subspan(off, 960));
    ASSERT_FALSE(bytes.empty());
    total_bytes += bytes.size();
    const auto frame = dec->Decode(bytes);
    ASSERT_EQ(frame.size(), 960u);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  // About 24 kbit/s: 60 bytes per 20 ms; allow VBR swing.
  EXPECT_LT(total_bytes / 50, 120u);
  // The tone is heard: the last half second carries energy near its level.
  double sum = 0;
  // Only the last 24000 of 48000 samples count, which leaves the codec's start-up out of the
  // measurement.
  for (std::size_t i = out.size() - 24000; i < out.size(); ++i) sum += static_cast<double>(out[i]) * out[i];
  EXPECT_GT(std::sqrt(sum / 24000), 3000.0);

  EXPECT_TRUE(dec->Decode({}).empty());
  // The second byte asks for 63 frames of 20 ms each, 1260 ms in all, where a packet may hold at
  // most 120 ms.
  const std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF};  // code-3 packet with an impossible count
  EXPECT_TRUE(dec->Decode(junk).empty());
}

TEST(Opus, RefusedStateGivesSilentCoderAndOneWarning) {
  testsupport::RecordingHandler rec;
  const auto log = rec.Logger();
  // The decoder is made first, so its warning is the first record below.
  const auto dec = MakeDecoder(12345, 1, log);  // libopus refuses this rate
  const auto enc = MakeEncoder(48000, 3, log);  // and this channel count
  ASSERT_NE(dec, nullptr);
  ASSERT_NE(enc, nullptr);

  const auto packet = Opus()->NewEncoder()->Encode(Tone(960, 440));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(dec->Decode(packet).empty());
    EXPECT_TRUE(enc->Encode(Tone(960, 440)).empty());
  }
  const auto records = rec.Records();
  // Ten calls on the silent coders added nothing: the warning belongs to creation, not to use.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, base::Level::Warn);
  EXPECT_EQ(records[0].message, "opus: cannot create decoder, codec is silent");
  EXPECT_EQ(records[1].message, "opus: cannot create encoder, codec is silent");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(records[0], "err"), "invalid argument");

  // A working codec logs nothing.
  rec.Clear();
  NewCodec(log)->NewEncoder();
  NewCodec(log)->NewDecoder();
  EXPECT_TRUE(rec.Records().empty());
}

}  // namespace
}  // namespace tovu::opus
