// Offers as common SIP peers send them (testdata/): read and answered.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace tovu::sdputil {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Mode = call::SrtpMode;

// The order is our preference and sets the order of an answer: baresip offers G722 second (96, 9,
// 0, 8), yet the answers below read 96 0 8 9. The numbers here count only in our own offers; opus
// is 111 in this list but is answered as 96 when the peer numbered it so.
const std::vector<codec::Info> kPeerCodecs{
    {"opus", 111, 48000, 48000, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio},
    {"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio},
    {"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio},
    {"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio},
};

// Binary mode keeps the CR LF line ends of the captured text. A file that can't be opened gives an
// empty string, not an error, and the path is relative to the working directory.
std::string Fixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SdpPeers, OffersReadAndAnswered) {
  struct Case {
    const char* file;
    // In the order Address, Port, VoicePT, VoiceCodec, TelephoneEventPT, RtcpMux. VoiceCodec stays
    // empty for formats 0 and 8 even where the offer names them, as with sipp_uac_pcap.sdp.
    RemoteAudio remote;
    // In the peer's order, before any matching with kPeerCodecs. An empty name means the offer has
    // no rtpmap for that number, as for linphone's 0, 8 and 18.
    std::vector<OfferedAudioCodec> offered;
    Mode mode;
    std::string mline;  // of our answer
    bool mux;
    // Whether the answer carries a key of ours; when true, exactly one usable crypto line is
    // expected.
    bool crypto;
    // Our DTLS role; the empty string stands for a call without DTLS-SRTP.
    const char* role;
  };
  // In the linphone rows 97, 98 and 18 drop out of the answer because kPeerCodecs has neither
  // speex nor 18. Their trailing 101 100 are two telephone-event formats, since the codecs
  // answered run at two clock rates, 48000 and 8000. baresip_plain.sdp shows that sdes-optional
  // accepts an offer without keys and answers it as plain RTP/AVP.
  const Case cases[] = {
      {"sipp_uac.sdp", {"127.0.0.1", 6000, 0, "", 0, false}, {{0, "pcmu"}}, Mode::Disabled,
       "m=audio 40000 RTP/AVP 0", false, false, ""},
      {"sipp_uac_pcap.sdp", {"127.0.0.1", 6002, 8, "", 101, false}, {{8, "pcma"}}, Mode::SdesOptional,
       "m=audio 40000 RTP/AVP 8 101", false, false, ""},
      {"baresip_plain.sdp",
       {"127.0.0.1", 10108, 96, "opus", 101, false},
       {{96, "opus"}, {9, "g722"}, {0, "pcmu"}, {8, "pcma"}},
       Mode::SdesOptional,
       "m=audio 40000 RTP/AVP 96 0 8 9 101",
       false,
       false,
       ""},
      {"baresip_sdes.sdp",
       {"127.0.0.1", 10100, 96, "opus", 101, false},
       {{96, "opus"}, {9, "g722"}, {0, "pcmu"}, {8, "pcma"}},
       Mode::SdesRequired,
       "m=audio 40000 RTP/SAVP 96 0 8 9 101",
       false,
       true,
       ""},
      {"baresip_dtls.sdp",
       {"127.0.0.1", 10116, 96, "opus", 101, false},
       {{96, "opus"}, {9, "g722"}, {0, "pcmu"}, {8, "pcma"}},
       Mode::DtlsRequired,
       "m=audio 40000 UDP/TLS/RTP/SAVPF 96 0 8 9 101",
       false,
       false,
       "client"},
      {"linphone_plain.sdp",
       {"192.168.56.20", 7078, 96, "opus", 101, false},
       {{96, "opus"}, {97, "speex"}, {98, "speex"}, {0, ""}, {8, ""}, {18, ""}},
       Mode::Disabled,
       "m=audio 40000 RTP/AVP 96 0 8 101 100",
       false,
       false,
       ""},
      {"linphone_sdes.sdp",
       {"192.168.56.20", 7078, 96, "opus", 101, false},
       {{96, "opus"}, {97, "speex"}, {98, "speex"}, {0, ""}, {8, ""}, {18, ""}},
       Mode::SdesOptional,
       "m=audio 40000 RTP/SAVP 96 0 8 101 100",
       false,
       true,
       ""},
      {"linphone_dtls.sdp",
       {"192.168.56.20", 7078, 96, "opus", 101, true},
       {{96, "opus"}, {97, "speex"}, {98, "speex"}, {0, ""}, {8, ""}, {18, ""}},
       Mode::DtlsRequired,
       "m=audio 40000 UDP/TLS/RTP/SAVP 96 0 8 101 100",
       true,
       false,
       "client"},
  };
  for (const auto& c : cases) {
    const std::string offer = Fixture(c.file);
    // Catches a missing fixture here, before it shows up as a confusing parser error. ASSERT
    // leaves the whole test, so the remaining cases don't run after a failure.
    ASSERT_FALSE(offer.empty()) << c.file;

    auto remote = ParseRemoteAudio(offer);
    ASSERT_TRUE(remote.has_value()) << c.file << ": " << remote.error().Message();
    EXPECT_EQ(*remote, c.remote) << c.file;
    EXPECT_EQ(OfferedAudioCodecs(offer), c.offered) << c.file;
    EXPECT_EQ(Direction(offer), "sendrecv") << c.file;

    auto answer = NegotiateAnswer(offer, c.mode, "192.0.2.1", 40000, kPeerCodecs, "AA:BB");
    ASSERT_TRUE(answer.has_value()) << c.file << ": " << answer.error().Message();
    const std::string& sdp = answer->SDP;
    // The appended line end makes the match reach the end of the m= line: without it "RTP/AVP 0"
    // would also be found in "RTP/AVP 0 8".
    EXPECT_THAT(sdp, HasSubstr(c.mline + "\r\n")) << c.file << "\n" << sdp;
    EXPECT_EQ(sdp.find("a=rtcp-mux") != std::string::npos, c.mux) << c.file;
    // ParseCryptoAll skips lines it can't use, so a count of one also shows that our key was
    // written in a readable form.
    EXPECT_EQ(ParseCryptoAll(sdp).size(), c.crypto ? 1u : 0u) << c.file;
    EXPECT_EQ(answer->DtlsRole, c.role) << c.file;
    // Tests the first character, so this block runs for the DTLS rows only. The "client" role must
    // go with "active" in the answer, because the active side opens the handshake.
    if (*c.role != '\0') {
      EXPECT_EQ(answer->PeerFingerprint, *ParseFingerprint(offer)) << c.file;
      EXPECT_EQ(ParseSetup(sdp), "active") << c.file;
    }

    // The offer's first voice format, which the engine sends, is in the answer.
    auto model = Parse(sdp);
    // The size check has to come first and has to be an ASSERT, as Media[0] is read next.
    ASSERT_TRUE(model.has_value() && model->Media.size() == 1) << c.file;
    EXPECT_THAT(model->Media[0].Formats, Contains(std::to_string(remote->VoicePT))) << c.file;
  }
}

// A peer's answers to our own offers (of BuildOffer's form): keyed and read.
TEST(SdpPeers, AnswersToOurOffers) {
  // The fills differ so that the comparison with k80 below can tell which offered key was matched;
  // equal keys would hide a mix-up of the tags.
  CryptoKey k80, k32;
  k80.Key.fill(1);
  k32.Key.fill(2);
  const std::vector<CryptoAttr> offered{{1, std::string(kSuite80), k80}, {2, std::string(kSuite32), k32}};
  struct Case {
    const char* file;
    Mode mode;
    // Tag of the offered key that the answer accepted; empty when no SDES keys are agreed.
    std::optional<int> keyedTag;
    const char* role;
    int port;
  };
  // Both SDES rows expect tag 1, the _80 suite. The DTLS row expects "server": our offers say
  // actpass, which leaves the choice to the peer, and here the peer takes the active side.
  const Case cases[] = {
      {"baresip_answer_plain.sdp", Mode::Disabled, std::nullopt, "", 10108},
      {"baresip_answer_sdes_optional.sdp", Mode::SdesOptional, 1, "", 10106},
      {"baresip_answer_sdes_required.sdp", Mode::SdesRequired, 1, "", 10108},
      {"baresip_answer_dtls.sdp", Mode::DtlsRequired, std::nullopt, "server", 10104},
  };
  for (const auto& c : cases) {
    const std::string answer = Fixture(c.file);
    auto sec = CheckAnswer(answer, c.mode, offered);
    ASSERT_TRUE(sec.has_value()) << c.file << ": " << sec.error().Message();
    // Must stop the test on a difference: the block below dereferences keyedTag after testing only
    // sec->Sdes.
    ASSERT_EQ(sec->Sdes.has_value(), c.keyedTag.has_value()) << c.file;
    if (sec->Sdes) {
      EXPECT_EQ(sec->Sdes->Offered.Tag, *c.keyedTag) << c.file;
      EXPECT_EQ(sec->Sdes->Offered.Key, k80) << c.file;
    }
    EXPECT_EQ(sec->DtlsRole, c.role) << c.file;
    // A SHA-256 fingerprint is 32 hex pairs joined by 31 colons: 64 + 31 = 95 characters.
    EXPECT_EQ(sec->PeerFingerprint.size(), *c.role ? 95u : 0u) << c.file;

    auto remote = ParseRemoteAudio(answer);
    ASSERT_TRUE(remote.has_value()) << c.file;
    // The parentheses keep the macro from splitting the braced list at its commas. Here 111 and
    // 102 are the numbers of our own offer, which the peer kept.
    EXPECT_EQ(*remote, (RemoteAudio{"127.0.0.1", c.port, 111, "opus", 102, false})) << c.file;

    // Built anew for each mode because ChooseSendFormat requires the answer's transport to be that
    // of the offer. Keys in this offer play no part; the key match above used the fixed ones in
    // offered.
    auto ours = BuildOffer(c.mode, "192.0.2.1", 40000, kPeerCodecs, "AA:BB");
    ASSERT_TRUE(ours.has_value());
    auto send = ChooseSendFormat(ours->SDP, answer);
    ASSERT_TRUE(send.has_value()) << c.file << ": " << send.error().Message();
    EXPECT_EQ(*send, (SendFormat{111, "opus", 48000, 102})) << c.file;
  }
  // A plain answer to an SDES-required offer fails the call.
  auto refused = CheckAnswer(Fixture("baresip_answer_plain.sdp"), Mode::SdesRequired, offered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrIncompatibleSdp));
}

// The same offers refused where the mode cannot serve them.
TEST(SdpPeers, Refusals) {
  struct Case {
    const char* file;
    Mode mode;
    const char* reason;
  };
  // Each fixture is accepted by OffersReadAndAnswered under another mode, so the mode alone causes
  // the refusal. baresip_sdes.sdp, for instance, is answered under SdesRequired, but under
  // Disabled its crypto lines don't count as usable.
  const Case cases[] = {
      {"baresip_plain.sdp", Mode::SdesRequired, "srtp required but the peer offered plain RTP"},
      {"baresip_sdes.sdp", Mode::Disabled, "RTP/SAVP offer without a usable crypto line"},
      {"baresip_dtls.sdp", Mode::SdesOptional, "peer requires DTLS-SRTP"},
      {"linphone_dtls.sdp", Mode::Disabled, "peer requires DTLS-SRTP"},
      {"sipp_uac.sdp", Mode::DtlsRequired, "dtls-required but the offer is not DTLS-SRTP"},
  };
  for (const auto& c : cases) {
    auto got = NegotiateAnswer(Fixture(c.file), c.mode, "192.0.2.1", 40000, kPeerCodecs, "AA:BB");
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_TRUE(base::Is(got.error(), ErrIncompatibleSdp)) << c.file;
    // All these refusals wrap the same sentinel, so only the text shows that the expected rule
    // refused the offer.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.reason)) << c.file;
  }
}

}  // namespace
}  // namespace tovu::sdputil
