/*
 * Checks the RTP and RTCP codecs with byte arrays written by hand and with round trips through the
 * encoder. Round trips show that both directions agree; the fixed bytes are what tie them to the
 * wire layout, since a mistake made the same way in both directions would pass a round trip. The
 * refusal tests start from a packet that parses and damages it, so that most rows differ from a
 * good packet in one respect.
 */
#include "platform/rtp/rtp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovu::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, MarshalThenParseKeepsEveryField) {
  // The sequence number is the highest there is, and the bytes of the other two words all differ,
  // so a swapped byte order would show.
  const Header h{true, 101, 65535, 0xDEADBEEF, 0x01020304};
  const Bytes payload{1, 2, 3};
  const Bytes wire = Marshal(h, payload);
  // The second byte joins the marker, 0x80, with type 101, 0x65.
  EXPECT_EQ(wire, (Bytes{0x80, 0xE5, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 1, 2, 3}));

  auto p = Parse(wire);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->H.Marker);
  EXPECT_EQ(p->H.PayloadType, 101);
  EXPECT_EQ(p->H.Seq, 65535);
  EXPECT_EQ(p->H.Timestamp, 0xDEADBEEF);
  EXPECT_EQ(p->H.SSRC, 0x01020304u);
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), payload);

  // A header-only packet is valid (an empty encoder frame still goes out).
  auto empty = Parse(Marshal(Header{}, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());

  // One byte short of the 15 needed: a 12-byte header and a 3-byte payload.
  std::array<std::uint8_t, 14> small{};
  EXPECT_EQ(Marshal(h, payload, small), 0u);
}

TEST(RtpPacket, ParseSkipsCsrcExtensionAndPadding) {
  // CC=1, X=1, P=1: header, one CSRC, a one-word extension, payload AB CD,
  // two bytes of padding.
  const Bytes wire{0xB1, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9,
                   0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 0xAB, 0xCD, 0, 2};
  // The payload starts at 12 + 4 + 8 = 24 and ends at 28 - 2 = 26, leaving two bytes.
  auto p = Parse(wire);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), (Bytes{0xAB, 0xCD}));
}

TEST(RtpPacket, RefusesBadPackets) {
  // 172 bytes in all, with no padding, CSRC or extension; the damaged copies below come from it.
  const Bytes good = Marshal(Header{false, 0, 1, 2, 3}, Bytes(160, 0xFF));
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes v1 = good;
  v1[0] = 0x40;
  Bytes padTooBig = good;
  padTooBig[0] |= 0x20;
  // More than the 160 payload bytes, though less than the whole packet plus its limit, so the
  // count must be compared with the payload.
  padTooBig.back() = 200;
  Bytes padZero = good;
  padZero[0] |= 0x20;
  padZero.back() = 0;
  // Sixteen bytes have room for one CSRC entry, but the header claims two and would need 20.
  Bytes csrcPast(good.begin(), good.begin() + 16);
  csrcPast[0] = 0x82;
  Bytes extPast(good.begin(), good.begin() + 16);
  extPast[0] = 0x90;
  // The extension header just fits at 12..15. Its length is 0x10FF words, since the low byte is
  // still the 0xFF of the payload, far past the end.
  extPast[14] = 0x10;
  // The oversized row is 12 + 1500 = 1512 bytes: the limit applies to the whole packet, not to its
  // payload.
  const Case cases[] = {
      {"empty", {}},
      {"truncated header", Bytes(good.begin(), good.begin() + 11)},
      {"version 1", v1},
      {"padding longer than the payload", padTooBig},
      {"zero padding count", padZero},
      {"csrc list past the end", csrcPast},
      {"extension past the end", extPast},
      {"oversized", Marshal(Header{}, Bytes(kMaxPacket, 0))},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.data);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(base::Is(p.error(), ErrMalformed)) << c.name;
  }
}

// The rows sit on the edges of the ranges: 20 and 63 for DTLS, 64 just above it, and types 95 and
// 96 on either side of the RTCP limit.
TEST(RtpPacket, ClassifyDemultiplexesOnePort) {
  struct Case {
    Bytes data;
    bool mux;
    Kind want;
  };
  const Case cases[] = {
      {{22, 0xFE}, true, Kind::Dtls},   // DTLS handshake record
      {{20}, false, Kind::Dtls},
      {{63}, false, Kind::Dtls},
      {{0x80, 200}, true, Kind::Rtcp},  // SR
      {{0x81, 201}, true, Kind::Rtcp},  // RR
      {{0x80, 200}, false, Kind::Rtp},  // without mux the RTCP port decides
      {{0x80, 0x00}, true, Kind::Rtp},  // PCMU
      {{0x80, 0xE5}, true, Kind::Rtp},  // marker + 101
      {{0x80, 0xE0}, true, Kind::Rtp},  // marker + PT 96 stays RTP
      {{0x80, 0xDF}, true, Kind::Rtcp}, // marker + PT 95 is in the RTCP range
      {{0}, true, Kind::Unknown},       // STUN range
      {{64}, true, Kind::Unknown},
      {{}, true, Kind::Unknown},
  };
  // The rows have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Classify(cases[i].data, cases[i].mux), cases[i].want) << i;
  }
}

TEST(Rtcp, CompoundRoundTrip) {
  // The two halves of the NTP value differ, which would reveal them being swapped.
  SenderReport sr{0x11223344, 0xE0000000'80000000ULL, 160, 50, 8000, {}};
  // The loss of 0x123456 is below the clamp at 0x7FFFFF, so it returns unchanged.
  sr.Reports.push_back({0x55667788, 51, 0x123456, 70000, 20, 0xABCD0001, 65536});
  const SourceDescription sd{{{0x11223344, "qiv-0000abcd@127.0.0.1"}}};
  const ReceiverReport rr{0x99, {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}}};
  const std::vector<RtcpPacket> in{sr, rr, sd};

  auto wire = EncodeCompound(in);
  ASSERT_TRUE(wire) << wire.error().Message();
  EXPECT_EQ(wire->size() % 4, 0u);
  auto out = DecodeCompound(*wire);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, in);

  // CNAMEs whose end-of-items byte lands on every alignment.
  for (std::size_t n = 0; n < 8; ++n) {
    // The second chunk is there to catch wrong padding after the first: if encoder and decoder
    // disagreed on where the first one ends, the second would be read from the wrong place.
    const std::vector<RtcpPacket> one{SourceDescription{{{7, std::string(n, 'x')}, {8, "y"}}}};
    auto w = EncodeCompound(one);
    ASSERT_TRUE(w);
    auto back = DecodeCompound(*w);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, one);
  }
}

TEST(Rtcp, CumulativeLostIsClampedTo24BitsPositive) {
  SenderReport sr;
  // All 32 bits are set, so without the clamp the value would also overwrite the fraction lost,
  // which is 0 here.
  sr.Reports.push_back({1, 0, 0xFFFFFFFF, 0, 0, 0, 0});
  auto wire = EncodeCompound(std::vector<RtcpPacket>{sr});
  ASSERT_TRUE(wire);
  auto out = DecodeCompound(*wire);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<SenderReport>(out->at(0)).Reports.at(0).CumulativeLost, 0x7FFFFFu);
}

TEST(Rtcp, ForeignTypesAreSkippedByLength) {
  // The first byte's low five bits are no block count for the feedback types, so decoding must go
  // by the length alone. A length of 2 means (2 + 1) * 4 = 12 bytes.
  const Bytes wire{
      0x80, 201, 0, 1, 0, 0, 0, 5,              // RR, no blocks
      0x81, 203, 0, 1, 0, 0, 0, 5,              // BYE
      0x80, 204, 0, 2, 0, 0, 0, 5, 'n', 'a', 'm', 'e',  // APP
      0x81, 205, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6,  // RTPFB (NACK header)
      0x81, 206, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6,  // PSFB (PLI)
  };
  auto out = DecodeCompound(wire);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ(std::get<ReceiverReport>(out->at(0)).SSRC, 5u);
  EXPECT_EQ(std::get<OtherPacket>(out->at(1)).Type, kTypeBYE);
  EXPECT_EQ(std::get<OtherPacket>(out->at(4)).Type, kTypePSFB);
}

TEST(Rtcp, RefusesMalformedCompounds) {
  // One receiver report with one block: 4 + 4 + 24 = 32 bytes, hence the length of 7.
  const Bytes rr{0x81, 201, 0, 7, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                 17, 18, 19, 20, 21, 22, 23, 24};
  // The untouched packet must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(DecodeCompound(rr));
  // Returns a copy with one byte replaced, leaving the original for the next row.
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = rr;
    b[i] = v;
    return b;
  };
  Bytes padded = rr;
  padded[0] |= 0x20;
  // The limit is the packet less its header, 32 - 4 = 28.
  padded.back() = 40;
  Bytes paddedFirst = padded;
  // A count of 4 would be valid in a last packet, so it is the position that gets this one
  // refused.
  paddedFirst.back() = 4;
  paddedFirst.insert(paddedFirst.end(), rr.begin(), rr.end());
  Bytes trailing = rr;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes data;
  };
  // With a length of 8 the packet claims 36 bytes but has 32. In the first sdes row the item would
  // end at 4 + 2 + 9 = 15 of 8 available bytes; in the second it ends exactly at 8, with no room
  // for the closing zero.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(rr.begin(), rr.end() - 4)},
      {"version 1", with(0, 0x41)},
      {"length past the end", with(3, 8)},
      {"two blocks claimed, one present", with(0, 0x82)},
      {"padding longer than the packet", padded},
      {"padding before the last packet", paddedFirst},
      {"trailing bytes", trailing},
      {"short sender report", Bytes{0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"sdes item past the end", Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"sdes without end of items", Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"oversized", [] { Bytes b(kMaxPacket + 4, 0); b[0] = 0x80; b[1] = 204; b[2] = 1; b[3] = 0x78; return b; }()},
  };
  for (const auto& c : cases) {
    auto out = DecodeCompound(c.data);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(base::Is(out.error(), ErrMalformedRtcp)) << c.name;
  }
}

TEST(Rtcp, NtpTime) {
  using namespace std::chrono;
  const system_clock::time_point unixEpoch{};
  EXPECT_EQ(NtpTime(unixEpoch), 2208988800ULL << 32);
  const auto t = unixEpoch + seconds(1) + milliseconds(500);
  // Half a second is half of 2^32 in the fraction.
  EXPECT_EQ(NtpTime(t), (2208988801ULL << 32) | 0x80000000ULL);
  // The compact form keeps the low 16 bits of the seconds and the high 16 bits of the fraction.
  EXPECT_EQ(NtpCompact(NtpTime(t)), ((2208988801U & 0xFFFF) << 16) | 0x8000U);
}

}  // namespace
}  // namespace tovu::rtp
