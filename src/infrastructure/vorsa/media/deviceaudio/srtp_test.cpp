/*
 * Runs the SRTP helpers against real contexts and a real loopback socket. Two context pairs built
 * with swapped keys play the two ends of a call: what one protects the other must open once, and
 * the sender's own inbound context must refuse it. The DSCP part reads the option back from the
 * system, then uses a failing setter to count calls and warnings.
 */
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"

#include <gtest/gtest.h>

#include "platform/rtp/rtp.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SrtpContexts, SuiteNames) {
  struct Case {
    std::string_view suite;
    std::optional<srtp::Profile> want;
  };
  const Case cases[] = {
      {"AES_CM_128_HMAC_SHA1_80", srtp::Profile::Aes128CmSha1_80},
      {"AES_CM_128_HMAC_SHA1_32", srtp::Profile::Aes128CmSha1_32},
      {"aes_cm_128_hmac_sha1_80", std::nullopt},
      {"AES_256_CM_HMAC_SHA1_80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = SuiteProfile(c.suite);
    if (c.want) {
      ASSERT_TRUE(p) << c.suite;
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p) << c.suite;
      EXPECT_EQ(p.error().Message(), "srtp: unsupported suite \"" + std::string(c.suite) + "\"");
    }
  }
}

TEST(SrtpContexts, OurKeyProtectsThePeersKeyUnprotects) {
  const Bytes ourKey(16, 1), ourSalt(14, 2), peerKey(16, 3), peerSalt(14, 4);
  for (auto profile : {srtp::Profile::Aes128CmSha1_80, srtp::Profile::Aes128CmSha1_32}) {
    auto us = NewSrtpContexts(ourKey, ourSalt, profile, peerKey, peerSalt);
    // The same keys with the roles exchanged, so their inbound matches our outbound.
    auto them = NewSrtpContexts(peerKey, peerSalt, profile, ourKey, ourSalt);
    ASSERT_TRUE(us && them);
    Bytes pkt = rtp::Marshal(rtp::Header{false, 0, 1, 160, 42}, Bytes(160, 0x7E));
    const std::size_t plain = pkt.size();
    // ProtectRtp works in place and makes the packet longer, so the buffer gets room first and is
    // cut to the returned length afterwards.
    pkt.resize(plain + srtp::kMaxTrailer);
    auto n = (*us)->Out->ProtectRtp(pkt, plain);
    ASSERT_TRUE(n);
    pkt.resize(*n);
    // Copied before UnprotectRTP changes pkt in place; the copy is still the protected packet and
    // must fail as a replay.
    Bytes replay = pkt;
    auto back = UnprotectRTP(*(*them)->In, pkt);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
    auto again = UnprotectRTP(*(*them)->In, replay);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), srtp::ErrReplay));
    // Our own inbound context cannot read what we sent.
    Bytes own = rtp::Marshal(rtp::Header{false, 0, 2, 320, 42}, Bytes(160, 0x7E));
    own.resize(own.size() + srtp::kMaxTrailer);
    // 172 is the 12-byte RTP header plus 160 bytes of payload, the length before the resize.
    auto m = (*us)->Out->ProtectRtp(own, 172);
    ASSERT_TRUE(m);
    own.resize(*m);
    EXPECT_FALSE(UnprotectRTP(*(*us)->In, own));
  }
  // One byte short of the 16-byte key. The outbound side is created first, so its prefix appears.
  auto bad = NewSrtpContexts(Bytes(15), ourSalt, srtp::Profile::Aes128CmSha1_80, peerKey, peerSalt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("srtp out: "));
  // Our side is valid here, so the failure can only come from the peer's 3-byte salt.
  bad = NewSrtpContexts(ourKey, ourSalt, srtp::Profile::Aes128CmSha1_80, peerKey, Bytes(3));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("srtp in: "));

  auto ctx = NewSrtpContexts(ourKey, ourSalt, srtp::Profile::Aes128CmSha1_80, peerKey, peerSalt);
  // The top two bits of 0x40 give RTP version 1, which the header check refuses before any
  // decryption.
  Bytes v1(40, 0x40);
  auto r = UnprotectRTP(*(*ctx)->In, v1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), rtp::ErrMalformed));
}

TEST(Dscp, MarksTosAndWarnsOncePerProcess) {
  auto sock = udp::Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sock);
  testsupport::RecordingHandler h;
  MarkDSCP(&*sock, kDefaultDscp, h.Logger());
  MarkDSCP(nullptr, kDefaultDscp, h.Logger());
  int tos = 0;
  socklen_t len = sizeof tos;
  ASSERT_EQ(getsockopt(sock->Fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 184);
  // Neither the success nor the null socket logged, so the process-wide warning is still unused
  // for the part below.
  EXPECT_TRUE(h.Records().empty());

  std::vector<int> asked;
  const auto refuse = [&](int t) -> base::Status {
    asked.push_back(t);
    return base::Fail(base::Error("set IP_TOS: operation not permitted"));
  };
  MarkDSCPWith(refuse, 46, h.Logger());
  // The setter is asked again, with 10 * 4 = 40, although the second failure is not logged. The
  // count of one holds only if no earlier test in this process failed to mark.
  MarkDSCPWith(refuse, 10, h.Logger());
  EXPECT_EQ(asked, (std::vector<int>{184, 40}));
  const auto warned = h.WithMessage("deviceaudio: DSCP marking unavailable -- media unmarked (best-effort, §13.10)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warned[0], "err"), "set IP_TOS: operation not permitted");
}

}  // namespace
}  // namespace tovu::deviceaudio
