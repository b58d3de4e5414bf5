/*
 * Checks both laws against expansion tables held as plain numbers. The decoder is compared with
 * them code by code, and the compressor is then judged by the levels its codes expand to, over the
 * full 16-bit range. Most tests loop over one list of laws, so the two get the same checks. The
 * last test covers the coder objects: lengths, empty input and writing into the caller's buffer.
 */
#include "infrastructure/vorsa/media/codec/g711/g711.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace tovu::g711 {
namespace {

// The G.711 expansion tables, written out independently of the code under test.
constexpr std::int16_t kUlawGolden[256] = {
    -32124, -31100, -30076, -29052, -28028, -27004, -25980, -24956,
    -23932, -22908, -21884, -20860, -19836, -18812, -17788, -16764,
    -15996, -15484, -14972, -14460, -13948, -13436, -12924, -12412,
    -11900, -11388, -10876, -10364, -9852, -9340, -8828, -8316,
    -7932, -7676, -7420, -7164, -6908, -6652, -6396, -6140,
    -5884, -5628, -5372, -5116, -4860, -4604, -4348, -4092,
    -3900, -3772, -3644, -3516, -3388, -3260, -3132, -3004,
    -2876, -2748, -2620, -2492, -2364, -2236, -2108, -1980,
    -1884, -1820, -1756, -1692, -1628, -1564, -1500, -1436,
    -1372, -1308, -1244, -1180, -1116, -1052, -988, -924,
    -876, -844, -812, -780, -748, -716, -684, -652,
    -620, -588, -556, -524, -492, -460, -428, -396,
    -372, -356, -340, -324, -308, -292, -276, -260,
    -244, -228, -212, -196, -180, -164, -148, -132,
    -120, -112, -104, -96, -88, -80, -72, -64,
    -56, -48, -40, -32, -24, -16, -8, 0,
    32124, 31100, 30076, 29052, 28028, 27004, 25980, 24956,
    23932, 22908, 21884, 20860, 19836, 18812, 17788, 16764,
    15996, 15484, 14972, 14460, 13948, 13436, 12924, 12412,
    11900, 11388, 10876, 10364, 9852, 9340, 8828, 8316,
    7932, 7676, 7420, 7164, 6908, 6652, 6396, 6140,
    5884, 5628, 5372, 5116, 4860, 4604, 4348, 4092,
    3900, 3772, 3644, 3516, 3388, 3260, 3132, 3004,
    2876, 2748, 2620, 2492, 2364, 2236, 2108, 1980,
    1884, 1820, 1756, 1692, 1628, 1564, 1500, 1436,
    1372, 1308, 1244, 1180, 1116, 1052, 988, 924,
    876, 844, 812, 780, 748, 716, 684, 652,
    620, 588, 556, 524, 492, 460, 428, 396,
    372, 356, 340, 324, 308, 292, 276, 260,
    244, 228, 212, 196, 180, 164, 148, 132,
    120, 112, 104, 96, 88, 80, 72, 64,
    56, 48, 40, 32, 24, 16, 8, 0,
};

// The values jump about because A-law inverts every other bit of a code: the quietest negative
// level, -8, sits at 0x55 and not at either end. No entry is 0.
constexpr std::int16_t kAlawGolden[256] = {
    -5504, -5248, -6016, -5760, -4480, -4224, -4992, -4736,
    -7552, -7296, -8064, -7808, -6528, -6272, -7040, -6784,
    -2752, -2624, -3008, -2880, -2240, -2112, -2496, -2368,
    -3776, -3648, -4032, -3904, -3264, -3136, -3520, -3392,
    -22016, -20992, -24064, -23040, -17920, -16896, -19968, -18944,
    -30208, -29184, -32256, -31232, -26112, -25088, -28160, -27136,
    -11008, -10496, -12032, -11520, -8960, -8448, -9984, -9472,
    -15104, -14592, -16128, -15616, -13056, -12544, -14080, -13568,
    -344, -328, -376, -360, -280, -264, -312, -296,
    -472, -456, -504, -488, -408, -392, -440, -424,
    -88, -72, -120, -104, -24, -8, -56, -40,
    -216, -200, -248, -232, -152, -136, -184, -168,
    -1376, -1312, -1504, -1440, -1120, -1056, -1248, -1184,
    -1888, -1824, -2016, -1952, -1632, -1568, -1760, -1696,
    -688, -656, -752, -720, -560, -528, -624, -592,
    -944, -912, -1008, -976, -816, -784, -880, -848,
    5504, 5248, 6016, 5760, 4480, 4224, 4992, 4736,
    7552, 7296, 8064, 7808, 6528, 6272, 7040, 6784,
    2752, 2624, 3008, 2880, 2240, 2112, 2496, 2368,
    3776, 3648, 4032, 3904, 3264, 3136, 3520, 3392,
    22016, 20992, 24064, 23040, 17920, 16896, 19968, 18944,
    30208, 29184, 32256, 31232, 26112, 25088, 28160, 27136,
    11008, 10496, 12032, 11520, 8960, 8448, 9984, 9472,
    15104, 14592, 16128, 15616, 13056, 12544, 14080, 13568,
    344, 328, 376, 360, 280, 264, 312, 296,
    472, 456, 504, 488, 408, 392, 440, 424,
    88, 72, 120, 104, 24, 8, 56, 40,
    216, 200, 248, 232, 152, 136, 184, 168,
    1376, 1312, 1504, 1440, 1120, 1056, 1248, 1184,
    1888, 1824, 2016, 1952, 1632, 1568, 1760, 1696,
    688, 656, 752, 720, 560, 528, 624, 592,
    944, 912, 1008, 976, 816, 784, 880, 848,
};

// Bundles what a test needs for one law, as function pointers and a table, so that a loop can run
// the same checks on each.
struct Law {
  const char* name;
  const std::shared_ptr<const codec::AudioCodec>& (*codec)();
  const std::int16_t* golden;
  std::uint8_t (*compress)(std::int16_t);
  std::int16_t (*expand)(std::uint8_t);
};

const Law kLaws[] = {
    {"PCMU", &PCMU, kUlawGolden, &LinearToUlaw, &UlawToLinear},
    {"PCMA", &PCMA, kAlawGolden, &LinearToAlaw, &AlawToLinear},
};

TEST(G711, DecodesEveryCodeAsTheTable) {
  for (const auto& law : kLaws) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // The decoder is a temporary that lives until the end of this statement; the samples come back
    // by value and outlast it.
    const auto pcm = law.codec()->NewDecoder()->Decode(all);
    ASSERT_EQ(pcm.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(pcm[i], law.golden[i]) << law.name << " code " << i;
  }
}

TEST(G711, ExtremeAndSignEncodes) {
  struct Case {
    std::int16_t x;
    std::uint8_t ulaw, alaw;
  };
  // -1 compresses like 0 (ones'-complement magnitude), not like +1.
  const Case cases[] = {
      {0, 0xFF, 0xD5}, {-1, 0x7F, 0x55}, {1, 0xFF, 0xD5}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},
  };
  // The two extremes differ only in the sign bit, 0x80 against 0x00 and 0xAA against 0x2A, since
  // the ones' complement of -32768 is 32767 and does not overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(LinearToUlaw(c.x), c.ulaw) << c.x;
    EXPECT_EQ(LinearToAlaw(c.x), c.alaw) << c.x;
  }
  EXPECT_EQ(UlawToLinear(LinearToUlaw(0)), 0);
  // A-law has no zero level, so silence comes back as its smallest positive one.
  EXPECT_EQ(AlawToLinear(LinearToAlaw(0)), 8);
}

// Every 16-bit sample lands within half a quantiser step of its level (one
// more for the ones' complement), and larger samples never give smaller
// levels. Samples beyond the outermost levels only need to clip.
TEST(G711, EveryLinearSampleQuantisesWithinHalfAStep) {
  for (const auto& law : kLaws) {
    std::vector<int> levels(law.golden, law.golden + 256);
    std::sort(levels.begin(), levels.end());
    // The µ-law table holds 0 twice, for codes 0x7F and 0xFF. Left in, the pair would look like
    // neighbouring levels with no gap between them.
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    int prev = std::numeric_limits<int>::min();
    // x is an int because a 16-bit counter could never pass 32767 to end the loop.
    for (int x = -32768; x <= 32767; ++x) {
      const int y = law.expand(law.compress(static_cast<std::int16_t>(x)));
      // Samples rise through the loop, so a level below the previous one would mean that two codes
      // are out of order.
      ASSERT_GE(y, prev) << law.name << " x=" << x;
      prev = y;
      const auto it = std::lower_bound(levels.begin(), levels.end(), y);
      // Makes sure that y is one of the levels before its neighbours are read through it.
      ASSERT_TRUE(it != levels.end() && *it == y);
      // An outermost level has a neighbour on one side only, so just that side is bounded. For
      // µ-law the top two levels are 32124 and 31100, so any x from 31612 up may land on the top
      // one, even 32767, which is 643 away.
      if (it == levels.begin() || it + 1 == levels.end()) {
        ASSERT_TRUE(it == levels.begin() ? x <= y + (it[1] - y) / 2 : x >= y - (y - it[-1]) / 2)
            << law.name << " x=" << x;
        continue;
      }
      // The gaps on the two sides differ where a segment ends, so the wider one counts: 924 in
      // µ-law has 876 below and 988 above, giving 64 and a limit of 33.
      const int step = std::max(y - it[-1], it[1] - y);
      ASSERT_LE(std::abs(y - x), step / 2 + 1) << law.name << " x=" << x;
    }
  }
}

TEST(G711, CodersKeepLengthAndInfo) {
  for (const auto& law : kLaws) {
    const auto enc = law.codec()->NewEncoder();
    const auto dec = law.codec()->NewDecoder();
    // An odd length, so a coder that worked in pairs or fixed blocks would show.
    std::vector<std::int16_t> pcm(161);
    // The sum is unsigned and the cast keeps its low 16 bits: i = 0 gives -30000, and i = 160
    // gives 33520, which wraps to -32016. The ramp therefore covers both signs.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 397 - 30000);
    const auto bytes = enc->Encode(pcm);
    ASSERT_EQ(bytes.size(), 161u);
    // Ties the coder to the free function, whose results the tests above have checked.
    for (std::size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(bytes[i], law.compress(pcm[i]));
    EXPECT_EQ(dec->Decode(bytes).size(), 161u);
    // Empty input is no error and gives empty output in both directions.
    EXPECT_TRUE(enc->Encode({}).empty());
    EXPECT_TRUE(dec->Decode({}).empty());
    // Into the caller's room: the same bytes; room too small gives nothing.
    std::vector<std::uint8_t> room(200, 0xEE);
    // The result is the number of bytes written, not the 200 the buffer could hold.
    ASSERT_EQ(enc->EncodeInto(pcm, room), 161u);
    EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + 161), bytes);
    // One byte short of the 161 needed, the smallest shortage there can be.
    EXPECT_EQ(enc->EncodeInto(pcm, std::span(room).first(160)), 0u);
  }
  // Spelled out in full, as the payload types 0 and 8 are the static ones RTP assigns to these
  // codecs.
  EXPECT_EQ(PCMU()->Info(), (codec::Info{"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio}));
  EXPECT_EQ(PCMA()->Info(), (codec::Info{"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio}));
  EXPECT_EQ(PCMA()->Info().RtpmapValue(), "PCMA/8000");
}

}  // namespace
}  // namespace tovu::g711
