// Offer and answer: the security decision table, roles, key selection and
// the codecs an answer may list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace tovu::sdputil {
namespace {

using ::testing::HasSubstr;
using Mode = call::SrtpMode;

// Opus stands for a codec with a dynamic number and a clock other than 8000; PCMU and PCMA cover
// static numbers that need no rtpmap.
const codec::Info kOpus{"opus", 111, 48000, 48000, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio};
const codec::Info kPcmu{"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio};
const codec::Info kPcma{"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio};
// The RTP clock of G.722 is 8000 although it samples at 16 kHz. Matching uses the 8000, so this
// entry would miss the offer if the two were swapped.
const codec::Info kG722{"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio};
// The order matters: the expected m= lines below follow it, not the order of the offers.
const std::vector<codec::Info> kOurs{kOpus, kPcmu, kPcma};
constexpr std::string_view kOurFingerprint = "0A:0B";

// A key that is recognisable by its fill value, so a test can tell which crypto line a result came
// from.
CryptoKey Filled(std::uint8_t v) {
  CryptoKey k;
  k.Key.fill(v);
  k.Salt.fill(v);
  return k;
}

// A peer's offer: PCMU with telephone-event, the given profile and lines.
std::string Offer(std::string_view profile, std::initializer_list<std::string_view> lines) {
  std::string out = "v=0\r\no=peer 5 5 IN IP4 10.1.1.1\r\ns=-\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n";
  out += fmt::format("m=audio 5000 {} 0 101\r\n", profile);
  out += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
  for (auto l : lines) out += fmt::format("{}\r\n", l);
  return out;
}

// The outcome expected for one pair of mode and offer. Refused pairs are checked by their reason
// text, the others by the fields that are filled and the profile written.
enum class Want { Plain, Sdes, Dtls, Refused };

TEST(NegotiateAnswer, DecisionTable) {
  const std::string crypto80 = CryptoAttr{1, std::string(kSuite80), Filled(7)}.Line();
  // A well-formed crypto line with a suite we do not accept. It must behave as though no crypto
  // line were there.
  const std::string crypto256 = "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + Filled(7).Inline();
  const std::string fp = "a=fingerprint:sha-256 AA:BB";
  struct OfferKind {
    const char* name;
    std::string sdp;
  };
  const OfferKind offers[] = {
      {"dtls", Offer("UDP/TLS/RTP/SAVP", {fp, "a=setup:actpass"})},
      {"sdes under RTP/AVP", Offer("RTP/AVP", {crypto80})},
      {"sdes under RTP/SAVP", Offer("RTP/SAVP", {crypto80})},
      {"RTP/SAVP without a usable crypto line", Offer("RTP/SAVP", {crypto256})},
      {"plain", Offer("RTP/AVP", {})},
      {"dtls profile without fingerprint", Offer("UDP/TLS/RTP/SAVP", {"a=setup:actpass", crypto256})},
  };
  struct Row {
    // One row per mode. Column i of want and reason belongs to offers[i], so a new offer needs a
    // new column in each row, in the same position.
    Mode mode;
    Want want[6];
    const char* reason[6];
  };
  // The reasons are compared as part of the full message, so they also pin which check fires first
  // when an offer fails more than one. RTP/SAVP in SdesRequired mode, for example, must report the
  // missing crypto line and not plain RTP.
  constexpr const char* kDtlsPeer = "peer requires DTLS-SRTP";
  constexpr const char* kSavp = "RTP/SAVP offer without a usable crypto line";
  constexpr const char* kPlainRtp = "srtp required but the peer offered plain RTP";
  constexpr const char* kNotDtls = "dtls-required but the offer is not DTLS-SRTP";
  const Row rows[] = {
      {Mode::Disabled,
       {Want::Refused, Want::Plain, Want::Refused, Want::Refused, Want::Plain, Want::Plain},
       {kDtlsPeer, "", kSavp, kSavp, "", ""}},
      {Mode::SdesOptional,
       {Want::Refused, Want::Sdes, Want::Sdes, Want::Refused, Want::Plain, Want::Plain},
       {kDtlsPeer, "", "", kSavp, "", ""}},
      {Mode::SdesRequired,
       {Want::Refused, Want::Sdes, Want::Sdes, Want::Refused, Want::Refused, Want::Refused},
       {kDtlsPeer, "", "", kSavp, kPlainRtp, kPlainRtp}},
      {Mode::DtlsRequired,
       {Want::Dtls, Want::Refused, Want::Refused, Want::Refused, Want::Refused, Want::Refused},
       {"", kNotDtls, kNotDtls, kNotDtls, kNotDtls, kNotDtls}},
      // Outside the known modes: treated as disabled.
      {static_cast<Mode>(9),
       {Want::Refused, Want::Plain, Want::Refused, Want::Refused, Want::Plain, Want::Plain},
       {kDtlsPeer, "", kSavp, kSavp, "", ""}},
  };
  for (const auto& row : rows) {
    // Each mode meets each offer: five modes and six offers make thirty combinations.
    for (std::size_t i = 0; i < std::size(offers); ++i) {
      // The mode and offer name go into each failure message, since all combinations share the
      // same assertions.
      const std::string what = fmt::format("{} / {}", row.mode, offers[i].name);
      auto got = NegotiateAnswer(offers[i].sdp, row.mode, "192.0.2.1", 40000, kOurs,
                                 row.mode == Mode::DtlsRequired ? kOurFingerprint : "");
      if (row.want[i] == Want::Refused) {
        ASSERT_FALSE(got.has_value()) << what;
        // Call control recognises the refusal by the ports' sentinel.
        EXPECT_TRUE(base::Is(got.error(), vorsa::port::ErrIncompatibleSdp)) << what;
        // The whole message is fixed, prefix included, so a changed sentinel text fails here as
        // well as a changed reason.
        EXPECT_EQ(got.error().Message(), fmt::format("media: incompatible session description: {}", row.reason[i]))
            << what;
        continue;
      }
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
      const auto& a = *got;
      // These four checks tie the result fields to the kind: SDES fills both key attributes, DTLS
      // fills role and fingerprint, and plain RTP leaves all of them empty.
      EXPECT_EQ(a.Ours.has_value(), row.want[i] == Want::Sdes) << what;
      EXPECT_EQ(a.Peer.has_value(), row.want[i] == Want::Sdes) << what;
      EXPECT_EQ(a.DtlsRole.empty(), row.want[i] != Want::Dtls) << what;
      EXPECT_EQ(a.PeerFingerprint.empty(), row.want[i] != Want::Dtls) << what;
      // The text must agree with the fields: one crypto line in the answer for SDES, even where
      // the peer could offer several, and none otherwise.
      EXPECT_EQ(ParseCryptoAll(a.SDP).size(), row.want[i] == Want::Sdes ? 1u : 0u) << what;
      EXPECT_EQ(ParseFingerprint(a.SDP).has_value(), row.want[i] == Want::Dtls) << what;
      switch (row.want[i]) {
        case Want::Plain:
          EXPECT_EQ(MediaProfile(a.SDP), "RTP/AVP") << what;
          break;
        case Want::Sdes:
          // The offer's own profile; the peer's tag and suite with a fresh key.
          EXPECT_EQ(MediaProfile(a.SDP), MediaProfile(offers[i].sdp)) << what;
          // The peer's key must come through unchanged, as it is needed to decrypt what the peer
          // sends.
          EXPECT_EQ(a.Peer->Key, Filled(7)) << what;
          EXPECT_EQ(a.Ours->Tag, 1) << what;
          EXPECT_EQ(a.Ours->Suite, kSuite80) << what;
          // Reusing the peer's key for our direction would fail here; the new key comes from
          // NewCryptoKey.
          EXPECT_NE(a.Ours->Key, a.Peer->Key) << what;
          // Also pins the position: the crypto line stands directly before the direction line,
          // which stays last for later rewriting.
          EXPECT_THAT(a.SDP, HasSubstr(a.Ours->Line() + "\r\na=sendrecv\r\n")) << what;
          break;
        case Want::Dtls:
          EXPECT_EQ(MediaProfile(a.SDP), "UDP/TLS/RTP/SAVP") << what;
          EXPECT_EQ(ParseFingerprint(a.SDP), std::string(kOurFingerprint)) << what;
          EXPECT_EQ(a.PeerFingerprint, "AA:BB") << what;
          break;
        case Want::Refused:
          break;
      }
      // Every answer reads back as an endpoint on our side.
      auto remote = ParseRemoteAudio(a.SDP);
      ASSERT_TRUE(remote.has_value()) << what;
      EXPECT_EQ(remote->Address, "192.0.2.1");
      EXPECT_EQ(remote->Port, 40000);
    }
  }
}

// Covers the choice between waiting and connecting. Only an offer of "active" makes us the server,
// and the answer's setup line must state the same role as the DtlsRole field.
TEST(NegotiateAnswer, DtlsRoles) {
  struct Case {
    const char* setup;  // offer's line, or null for none
    const char* role;
    const char* ourSetup;
  };
  const Case cases[] = {
      {"a=setup:actpass", "client", "active"},
      {"a=setup:active", "server", "passive"},
      {"a=setup:ACTIVE ", "server", "passive"},
      {"a=setup:passive", "client", "active"},
      {"a=setup:holdconn", "client", "active"},
      {nullptr, "client", "active"},
  };
  for (const auto& c : cases) {
    // The null case gets its own call, because a string_view must not be built from a null
    // pointer. The upper-case "SHA-256" checks that the hash name is matched without regard to
    // case.
    const auto offer = c.setup ? Offer("UDP/TLS/RTP/SAVP", {"a=fingerprint:SHA-256 AA:BB", c.setup})
                               : Offer("UDP/TLS/RTP/SAVP", {"a=fingerprint:SHA-256 AA:BB"});
    auto got = NegotiateAnswer(offer, Mode::DtlsRequired, "192.0.2.1", 40000, kOurs, kOurFingerprint);
    ASSERT_TRUE(got.has_value()) << (c.setup ? c.setup : "none");
    EXPECT_EQ(got->DtlsRole, c.role);
    EXPECT_EQ(ParseSetup(got->SDP), c.ourSetup);
  }
}

// The peer's order decides among usable lines, not the strength of the suite. Tag 1 is skipped for
// its suite, then tag 5 with the _32 suite wins over tag 6 with _80.
TEST(NegotiateAnswer, FirstUsableCryptoLine) {
  const auto offer = Offer("RTP/SAVP", {"a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + Filled(1).Inline(),
                                        CryptoAttr{5, std::string(kSuite32), Filled(2)}.Line(),
                                        CryptoAttr{6, std::string(kSuite80), Filled(3)}.Line()});
  auto got = NegotiateAnswer(offer, Mode::SdesOptional, "192.0.2.1", 40000, kOurs, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Peer, (CryptoAttr{5, std::string(kSuite32), Filled(2)}));
  EXPECT_EQ(got->Ours->Tag, 5);
  EXPECT_EQ(got->Ours->Suite, kSuite32);
  EXPECT_EQ(MediaProfile(got->SDP), "RTP/SAVP");
}

// The answer's formats (RFC 3264 section 6.1) and rtcp-mux (RFC 5761).
TEST(NegotiateAnswer, AnswerFormats) {
  // Each case replaces the audio section and our codec list, then checks the answer's m= line,
  // which shows codecs, order and numbers at once.
  struct Case {
    const char* name;
    std::string media;  // the offer's audio section
    std::vector<codec::Info> ours;
    std::string mline;  // of the answer, or "" when refused
    bool mux;
  };
  const Case cases[] = {
      {"PCMA first: our order, offer's formats only",
       "m=audio 5000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", kOurs,
       "m=audio 40000 RTP/AVP 0 8 101", false},
      {"dynamic opus under the offer's number, events at both rates, rtcp-mux echoed",
       "m=audio 5000 RTP/AVP 96 0 101 100\r\na=rtpmap:96 opus/48000/2\r\n"
       "a=rtpmap:101 telephone-event/48000\r\na=rtpmap:100 telephone-event/8000\r\na=rtcp-mux\r\n",
       kOurs, "m=audio 40000 RTP/AVP 96 0 101 100", true},
      {"telephone-event only where offered: none at 48000",
       "m=audio 5000 RTP/AVP 96 101\r\na=rtpmap:96 OPUS/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n",
       kOurs, "m=audio 40000 RTP/AVP 96", false},
      {"no telephone-event offered", "m=audio 5000 RTP/AVP 0\r\n", kOurs, "m=audio 40000 RTP/AVP 0", false},
      {"an rtpmap for a static number is what counts",
       "m=audio 5000 RTP/AVP 8 0\r\na=rtpmap:8 PCMU/8000\r\na=rtpmap:0 PCMA/8000\r\n", {kPcma},
       "m=audio 40000 RTP/AVP 0", false},
      {"G.722 without rtpmap by its static number, clock 8000", "m=audio 5000 RTP/AVP 9\r\n",
       {kOpus, kG722}, "m=audio 40000 RTP/AVP 9", false},
      {"session-level rtcp-mux is not the audio section's", "a=rtcp-mux\r\nm=audio 5000 RTP/AVP 0\r\n", kOurs,
       "m=audio 40000 RTP/AVP 0", false},
      {"no common codec", "m=audio 5000 RTP/AVP 18 101\r\na=rtpmap:101 telephone-event/8000\r\n", kOurs, "",
       false},
      {"clock rate must agree", "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 PCMU/16000\r\n", kOurs, "", false},
      {"no audio section", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", kOurs, "", false},
  };
  for (const auto& c : cases) {
    // The session part has no origin, name or time line, so these cases also rely on the parser
    // accepting such short texts.
    const std::string offer = "v=0\r\nc=IN IP4 10.1.1.1\r\n" + c.media;
    auto got = NegotiateAnswer(offer, Mode::Disabled, "192.0.2.1", 40000, c.ours, "");
    if (c.mline.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrIncompatibleSdp)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_THAT(got->SDP, HasSubstr(c.mline + "\r\n")) << c.name << "\n" << got->SDP;
    // Checks both directions: rtcp-mux must appear when offered and must be absent when not,
    // although AudioSection switches it on by default.
    EXPECT_EQ(got->SDP.find("a=rtcp-mux") != std::string::npos, c.mux) << c.name;
    EXPECT_TRUE(got->SDP.ends_with("a=sendrecv\r\n")) << c.name;
  }

  // The whole text for the common PCMA-first case.
  auto got = NegotiateAnswer(
      "v=0\r\nc=IN IP4 10.1.1.1\r\nm=audio 5000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
      Mode::Disabled, "192.0.2.1", 40000, kOurs, "");
  ASSERT_TRUE(got.has_value());
  // Fixes the exact bytes: line order, the line ends, the ptime default and the event range 0-16.
  // PCMU and PCMA get no fmtp line because theirs is empty.
  EXPECT_EQ(got->SDP,
            "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=Tovu Phone\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
            "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n");

  // The text lacks the version line, so parsing fails. The error must match both sentinels: the
  // outer one for callers that only ask about refusal, the inner one for those that want the
  // cause.
  auto unparsable = NegotiateAnswer("m=audio 5000 RTP/AVP 0\r\n", Mode::Disabled, "192.0.2.1", 40000, kOurs, "");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(base::Is(unparsable.error(), ErrIncompatibleSdp));
  EXPECT_TRUE(base::Is(unparsable.error(), ErrParseSdp));
}

TEST(SelectOfferKey, Matching) {
  // The fill values equal the tags, so comparing keys shows which of our entries was picked.
  const std::vector<CryptoAttr> offered{{1, std::string(kSuite80), Filled(1)},
                                        {2, std::string(kSuite32), Filled(2)}};
  struct Case {
    const char* name;
    std::string answer;
    std::optional<int> ourTag;
  };
  const Case cases[] = {
      {"tag and suite", CryptoAttr{2, std::string(kSuite32), Filled(9)}.Line(), 2},
      {"tag 2 with the _80 suite matches our tag 1", CryptoAttr{2, std::string(kSuite80), Filled(9)}.Line(), 1},
      {"first usable line only",
       CryptoAttr{1, std::string(kSuite32), Filled(9)}.Line() + "\r\n" +
           CryptoAttr{1, std::string(kSuite80), Filled(8)}.Line(),
       2},
      {"no crypto line", "a=sendrecv", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = SelectOfferKey(offered, "v=0\r\n" + c.answer + "\r\n");
    ASSERT_EQ(m.has_value(), c.ourTag.has_value()) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->Offered.Tag, *c.ourTag) << c.name;
    // Our tags are 1 and 2 in list order, so tag minus one is the index of the entry.
    EXPECT_EQ(m->Offered.Key, offered[static_cast<std::size_t>(*c.ourTag - 1)].Key) << c.name;
    EXPECT_EQ(m->Answer.Key, Filled(9)) << c.name;
  }
  // A suite we did not offer finds nothing.
  const std::vector<CryptoAttr> only80{{1, std::string(kSuite80), Filled(1)}};
  // Equal tags are not enough: the suite must agree, since both sides have to use the same
  // algorithm.
  EXPECT_FALSE(SelectOfferKey(only80, CryptoAttr{1, std::string(kSuite32), Filled(9)}.Line()).has_value());
}

TEST(SdpBuildOffer, ByMode) {
  struct Case {
    // The expected profile, number of keys and setup value for one mode.
    Mode mode;
    const char* profile;
    std::size_t keys;
    const char* setup;
  };
  const Case cases[] = {
      {Mode::Disabled, "RTP/AVP", 0, ""},
      {Mode::SdesOptional, "RTP/AVP", 2, ""},
      {Mode::SdesRequired, "RTP/SAVP", 2, ""},
      {Mode::DtlsRequired, "UDP/TLS/RTP/SAVP", 0, "actpass"},
  };
  for (const auto& c : cases) {
    auto got = BuildOffer(c.mode, "192.0.2.1", 40000, kOurs, kOurFingerprint);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(MediaProfile(got->SDP), c.profile) << call::String(c.mode);
    EXPECT_EQ(got->Offered.size(), c.keys) << call::String(c.mode);
    // Keys in the text and keys returned must be the same, in the same order. A difference would
    // leave us encrypting with a key the peer never received.
    EXPECT_EQ(ParseCryptoAll(got->SDP), got->Offered) << call::String(c.mode);
    EXPECT_EQ(ParseSetup(got->SDP), c.setup) << call::String(c.mode);
    EXPECT_EQ(ParseFingerprint(got->SDP).has_value(), c.mode == Mode::DtlsRequired) << call::String(c.mode);
    EXPECT_THAT(got->SDP, HasSubstr("a=rtcp-mux\r\n"));
  }
}

TEST(SdpCheckAnswer, ByMode) {
  const std::vector<CryptoAttr> offered{{1, std::string(kSuite80), Filled(1)},
                                        {2, std::string(kSuite32), Filled(2)}};
  // Tag 2 with the _80 suite matches no entry exactly, so these calls also go through the pass
  // that compares suites only.
  const std::string sdes = "v=0\r\nm=audio 5 RTP/AVP 0\r\n" + CryptoAttr{2, std::string(kSuite80), Filled(9)}.Line() + "\r\n";
  // Names the secure profile but has neither crypto line nor fingerprint, so it serves as the
  // failing answer in the SDES and the DTLS mode.
  const std::string plain = "v=0\r\nm=audio 5 RTP/SAVP 0\r\n";
  auto dtls = [](std::string_view setup) {
    // The fingerprint stands at session level, before the m= line, while the setup line follows it
    // at media level; both places must be read.
    return fmt::format("v=0\r\na=fingerprint:sha-256 CC:DD\r\nm=audio 5 RTP/AVP 0\r\n{}", setup);
  };

  // SDES: the answer's profile is not looked at; a match keys our tag 1.
  for (Mode m : {Mode::SdesOptional, Mode::SdesRequired}) {
    auto got = CheckAnswer(sdes, m, offered);
    ASSERT_TRUE(got.has_value() && got->Sdes.has_value()) << call::String(m);
    EXPECT_EQ(got->Sdes->Offered.Key, Filled(1));
    EXPECT_EQ(got->Sdes->Answer.Key, Filled(9));
  }
  // Optional mode takes an answer without keys as success with Sdes empty, and the caller must
  // look at that field before using SRTP.
  auto optionalPlain = CheckAnswer(plain, Mode::SdesOptional, offered);
  ASSERT_TRUE(optionalPlain.has_value());
  EXPECT_FALSE(optionalPlain->Sdes.has_value());
  auto requiredPlain = CheckAnswer(plain, Mode::SdesRequired, offered);
  ASSERT_FALSE(requiredPlain.has_value());
  EXPECT_TRUE(base::Is(requiredPlain.error(), ErrIncompatibleSdp));
  EXPECT_EQ(requiredPlain.error().Message(),
            "media: incompatible session description: srtp required but the answer has no crypto");

  // DTLS roles from the answer's setup.
  const std::pair<const char*, const char*> roles[] = {
      {"a=setup:passive\r\n", "client"}, {"a=setup:active\r\n", "server"},
      {"a=setup:actpass\r\n", "server"}, {"", "server"}};
  for (const auto& [setup, role] : roles) {
    auto got = CheckAnswer(dtls(setup), Mode::DtlsRequired, {});
    // The text names RTP/AVP and is still accepted, because the profile is not compared in this
    // step.
    ASSERT_TRUE(got.has_value()) << setup;
    EXPECT_EQ(got->DtlsRole, role) << setup;
    EXPECT_EQ(got->PeerFingerprint, "CC:DD");
    EXPECT_FALSE(got->Sdes.has_value());
  }
  auto noFp = CheckAnswer(plain, Mode::DtlsRequired, {});
  ASSERT_FALSE(noFp.has_value());
  EXPECT_EQ(noFp.error().Message(),
            "media: incompatible session description: dtls required but the answer has no fingerprint");

  // Disabled looks at nothing.
  auto off = CheckAnswer(sdes + dtls("a=setup:passive\r\n"), Mode::Disabled, offered);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Sdes.has_value());
  EXPECT_TRUE(off->DtlsRole.empty());
  EXPECT_TRUE(off->PeerFingerprint.empty());
}

// Our offer of "RTP/AVP 0 8 101" against the answers peers send: only a
// codec the offer carried is sent, under the answer's number, and only over
// the offer's transport.
TEST(ChooseSendFormat, AnswersToOurOffer) {
  // Two codecs at one clock rate give a single event format, hence the offer "0 8 101".
  const std::vector<codec::Info> g711{kPcmu, kPcma};
  const auto plain = BuildOffer(Mode::Disabled, "192.0.2.1", 40000, g711, "");
  const auto dtls = BuildOffer(Mode::DtlsRequired, "192.0.2.1", 40000, g711, kOurFingerprint);
  // Adds opus, so this offer has events at two rates: 101 for 48000 and 102 for 8000.
  const auto wide = BuildOffer(Mode::Disabled, "192.0.2.1", 40000, kOurs, "");
  // Must hold before the table below, which dereferences all three results while it is being
  // built.
  ASSERT_TRUE(plain && dtls && wide);
  const auto answer = [](std::string_view mline, std::initializer_list<std::string_view> lines) {
    std::string out = fmt::format("v=0\r\no=peer 1 1 IN IP4 10.1.1.1\r\ns=-\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 5000 {}\r\n", mline);
    for (auto l : lines) out += fmt::format("{}\r\n", l);
    return out;
  };
  struct Case {
    std::string name;
    std::string offer;
    std::string answer;
    std::optional<SendFormat> want;  // nullopt: refused
    std::string reason;
  } cases[] = {
      {"the first offered codec", plain->SDP, answer("RTP/AVP 0 101", {"a=rtpmap:101 telephone-event/8000"}),
       SendFormat{0, "pcmu", 8000, 101}, ""},
      {"the answer's order", plain->SDP, answer("RTP/AVP 8 0", {}), SendFormat{8, "pcma", 8000, 0}, ""},
      {"a renumbered codec", plain->SDP, answer("RTP/AVP 96", {"a=rtpmap:96 PCMA/8000"}), SendFormat{96, "pcma", 8000, 0},
       ""},
      {"a format not offered is passed over", plain->SDP, answer("RTP/AVP 9 8", {"a=rtpmap:9 G722/8000"}),
       SendFormat{8, "pcma", 8000, 0}, ""},
      {"SAVP to an AVP offer", plain->SDP, answer("RTP/SAVP 9", {}), std::nullopt,
       "answer profile \"RTP/SAVP\" was not offered (\"RTP/AVP\")"},
      {"SAVP with an offered codec", plain->SDP, answer("RTP/SAVP 0", {}), std::nullopt, "was not offered"},
      {"a static codec not offered", plain->SDP, answer("RTP/AVP 9", {}), std::nullopt, "no common codec"},
      {"a named codec not offered", plain->SDP, answer("RTP/AVP 9", {"a=rtpmap:9 G722/8000"}), std::nullopt,
       "no common codec"},
      {"an offered number naming another codec", plain->SDP, answer("RTP/AVP 8", {"a=rtpmap:8 G722/8000"}),
       std::nullopt, "no common codec"},
      {"telephone-event only", plain->SDP, answer("RTP/AVP 101", {"a=rtpmap:101 telephone-event/8000"}), std::nullopt,
       "no common codec"},
      {"DTLS with feedback", dtls->SDP, answer("UDP/TLS/RTP/SAVPF 0", {}), SendFormat{0, "pcmu", 8000, 0}, ""},
      {"AVP to a DTLS offer", dtls->SDP, answer("RTP/AVP 0", {}), std::nullopt, "was not offered"},
      {"opus at its own rate", wide->SDP,
       answer("RTP/AVP 111 101", {"a=rtpmap:111 opus/48000/2", "a=rtpmap:101 telephone-event/48000"}),
       SendFormat{111, "opus", 48000, 101}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseSendFormat(c.offer, c.answer);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrIncompatibleSdp));
      // Compared as a substring, so a case may give only the part of the reason that matters to
      // it.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace tovu::sdputil
