/*
 * Drives real libsrtp sessions in outbound and inbound pairs, checking packet lengths, refusals
 * and use from two threads. The packet helpers return buffers that already include kMaxTrailer
 * spare bytes, so each protect call passes the plain length separately: 172 for RTP and 28 for the
 * sender report. Transforms work in place, which is why tests copy a sealed packet before opening
 * it more than once.
 */
#include "platform/srtp/srtp.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/rtp/rtp.hpp"

namespace tovu::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kKey(16, 0x11);
const Bytes kSalt(14, 0x22);

struct Pair {
  std::unique_ptr<Context> out, in;
};

// inKey changes the receiving end alone, which gives a pair whose keys disagree.
Pair MakePair(Profile p, const Bytes& inKey = kKey) {
  auto out = Context::Create(p, Direction::Outbound, kKey, kSalt);
  auto in = Context::Create(p, Direction::Inbound, inKey, kSalt);
  EXPECT_TRUE(out && in);
  return {std::move(*out), std::move(*in)};
}

// With the default payload the packet is 12 + 160 = 172 bytes in a buffer of 320.
Bytes RtpPacket(std::uint16_t seq, std::size_t payload = 160) {
  Bytes b = rtp::Marshal(rtp::Header{false, 0, seq, 160u * seq, 0xCAFE}, Bytes(payload, 0x55));
  b.resize(b.size() + kMaxTrailer);
  return b;
}

// A sender report without report blocks takes 28 bytes: 4 of header, 4 of SSRC and 20 of sender
// information.
Bytes Sr() {
  auto wire = rtp::EncodeCompound(std::vector<rtp::RtcpPacket>{rtp::SenderReport{0xCAFE, 1, 2, 3, 4, {}}});
  Bytes b = *wire;
  b.resize(b.size() + kMaxTrailer);
  return b;
}

TEST(Srtp, RoundTripAndTagLengthPerProfile) {
  struct Case {
    Profile p;
    std::size_t rtpTag, rtcpTrailer;
  };
  // An 80-bit tag is 10 bytes, so 172 becomes 182; the 32-bit one gives 176.
  for (const Case c : {Case{Profile::Aes128CmSha1_80, 10, 14}, Case{Profile::Aes128CmSha1_32, 4, 14}}) {
    Pair pair = MakePair(c.p);
    Bytes pkt = RtpPacket(1);
    const std::size_t plainLen = 12 + 160;
    auto n = pair.out->ProtectRtp(pkt, plainLen);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, plainLen + c.rtpTag);
    // The payload is no longer in the clear.
    EXPECT_NE(Bytes(pkt.begin() + 12, pkt.begin() + 172), Bytes(160, 0x55));
    auto back = pair.in->UnprotectRtp(std::span(pkt).first(*n));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plainLen);
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.begin() + 172), Bytes(160, 0x55));

    // SRTCP carries an 80-bit tag under both profiles, plus the index word.
    Bytes sr = Sr();
    const std::size_t srLen = 28;
    auto m = pair.out->ProtectRtcp(sr, srLen);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, srLen + c.rtcpTrailer);
    auto srBack = pair.in->UnprotectRtcp(std::span(sr).first(*m));
    ASSERT_TRUE(srBack) << srBack.error().Message();
    EXPECT_TRUE(rtp::DecodeCompound(std::span(sr).first(*srBack)));
  }
}

TEST(Srtp, TamperedReplayedAndWrongKeyPacketsAreRefused) {
  Pair pair = MakePair(Profile::Aes128CmSha1_80);
  Bytes pkt = RtpPacket(7);
  auto n = pair.out->ProtectRtp(pkt, 172);
  ASSERT_TRUE(n);
  const Bytes sealed(pkt.begin(), pkt.begin() + *n);

  // The offsets hit the sequence number, the encrypted payload and the tag: the header is
  // authenticated although it is sent in the clear.
  for (std::size_t at : {std::size_t{2}, std::size_t{20}, sealed.size() - 1}) {
    Bytes t = sealed;
    t[at] ^= 0x01;
    auto r = pair.in->UnprotectRtp(t);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(base::Is(r.error(), ErrAuth)) << at;
  }
  // The genuine packet must still open after the forged ones, so a failed tag may not mark its
  // index as seen.
  Bytes first = sealed;
  ASSERT_TRUE(pair.in->UnprotectRtp(first));
  Bytes again = sealed;
  auto replay = pair.in->UnprotectRtp(again);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(base::Is(replay.error(), ErrReplay));

  // The authentication key is derived from the master key, so a wrong key shows up as a bad tag
  // and not as a garbled payload.
  Pair other = MakePair(Profile::Aes128CmSha1_80, Bytes(16, 0x99));
  Bytes copy = sealed;
  auto wrong = other.in->UnprotectRtp(copy);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrAuth));

  // Eight bytes cannot hold the 12-byte RTP header; only the refusal is checked, not its kind.
  Bytes truncated(sealed.begin(), sealed.begin() + 8);
  EXPECT_FALSE(pair.in->UnprotectRtp(truncated));
}

TEST(Srtp, RefusesBadArguments) {
  EXPECT_FALSE(Context::Create(Profile::Aes128CmSha1_80, Direction::Outbound, Bytes(15), kSalt));
  EXPECT_FALSE(Context::Create(Profile::Aes128CmSha1_80, Direction::Outbound, kKey, Bytes(16)));
  EXPECT_FALSE(Context::Create(static_cast<Profile>(7), Direction::Outbound, kKey, kSalt));
  Pair pair = MakePair(Profile::Aes128CmSha1_80);
  Bytes tight = rtp::Marshal(rtp::Header{}, Bytes(10));
  EXPECT_FALSE(pair.out->ProtectRtp(tight, tight.size()));  // no trailer room
  Bytes pkt = RtpPacket(1);
  EXPECT_FALSE(pair.in->ProtectRtp(pkt, 172));  // wrong direction
}

// RTP and RTCP share each context from two tasks; the lock keeps them apart.
TEST(Srtp, ConcurrentRtpAndRtcpOnOneContext) {
  Pair pair = MakePair(Profile::Aes128CmSha1_32);
  constexpr int kN = 300;
  // Sized up front, so each thread writes its own elements and nothing is reallocated.
  std::vector<Bytes> rtpOut(kN), rtcpOut(kN);
  std::thread a([&] {
    for (int i = 0; i < kN; ++i) {
      Bytes p = RtpPacket(static_cast<std::uint16_t>(i + 1));
      auto n = pair.out->ProtectRtp(p, 172);
      ASSERT_TRUE(n);
      p.resize(*n);
      rtpOut[i] = std::move(p);
    }
  });
  // The same report can be sent 300 times because libsrtp gives each SRTCP packet a new index.
  std::thread b([&] {
    for (int i = 0; i < kN; ++i) {
      Bytes p = Sr();
      auto n = pair.out->ProtectRtcp(p, 28);
      ASSERT_TRUE(n);
      p.resize(*n);
      rtcpOut[i] = std::move(p);
    }
  });
  // The openers read what these threads write, so both must finish first.
  a.join();
  b.join();
  // Opening in sending order keeps 300 packets from falling behind the 128-index window.
  std::thread c([&] {
    for (auto& p : rtpOut) EXPECT_TRUE(pair.in->UnprotectRtp(p));
  });
  std::thread d([&] {
    for (auto& p : rtcpOut) EXPECT_TRUE(pair.in->UnprotectRtcp(p));
  });
  c.join();
  d.join();
}

}  // namespace
}  // namespace tovu::srtp
