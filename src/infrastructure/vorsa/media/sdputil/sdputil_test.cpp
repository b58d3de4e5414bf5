// The plain audio description: writer, rewriters, model and readers.
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovu::sdputil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The writer tests read these values back out of the text: two channels give the "/2" suffix on
// the rtpmap line, while one channel gives none. The last string becomes the fmtp line, and an
// empty one leaves that line out.
codec::Info Opus() { return {"opus", 111, 48000, 48000, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio}; }
// The fourth value is 0 here, yet the expected rtpmap line still says 8000, so the writer must not
// print that zero.
codec::Info Pcmu() { return {"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio}; }
codec::Info Pcma() { return {"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio}; }

// Joins lines with CR LF, each line ended.
std::string Sdp(std::initializer_list<std::string_view> lines) {
  // The result ends in CR LF as well, which matters because the writer and rewriter tests compare
  // whole texts byte for byte.
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// Pins the complete offer, line order included. Events get one payload type per distinct clock
// rate, in the order the rates first appear: Opus brings 48000 and takes 101, PCMU brings 8000 and
// takes 102, and PCMA shares 102 because its rate has been seen. The m= line lists the codecs
// first and the event types after them.
TEST(BuildSDP, AudioOfferGolden) {
  const std::vector<codec::Info> codecs{Opus(), Pcmu(), Pcma()};
  EXPECT_EQ(BuildAudioOffer("192.0.2.10", 40000, codecs),
            Sdp({"v=0", "o=- 1 1 IN IP4 192.0.2.10", "s=Tovu Phone", "c=IN IP4 192.0.2.10", "t=0 0",
                 "m=audio 40000 RTP/AVP 111 0 8 101 102", "a=rtpmap:111 opus/48000/2",
                 "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/48000", "a=fmtp:101 0-16",
                 "a=rtpmap:102 telephone-event/8000", "a=fmtp:102 0-16", "a=ptime:20", "a=rtcp-mux",
                 "a=sendrecv"}));
}

// Drives BuildSDP with a single hand-made section, to show what each field adds and what is left
// out when a field keeps its default.
TEST(BuildSDP, SectionFields) {
  // The 90000 clock would ask for an event format of its own if video counted, so this entry shows
  // that it doesn't.
  codec::Info video{"VP8", 96, 90000, 0, 0, "", codec::Kind::Video};
  // A rate of 0 still gets an rtpmap line, "X/0", but no event format.
  codec::Info rateless{"X", 97, 0, 0, 0, "", codec::Kind::Audio};
  // The session part depends only on the address, which is the same in each case, so it is checked
  // once here and the cases list just what follows.
  constexpr std::string_view kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Tovu Phone\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
  struct Case {
    const char* name;
    MediaSection section;
    std::string body;  // after the session lines
  };
  // In the second case the formats keep the order of Codecs, 0 96 97 8, and 110 follows once
  // because PCMU and PCMA share 8000. The first case expects "RTP/AVP " with its trailing blank,
  // since an empty format list still leaves the separator. Fields left unset come out as audio,
  // RTP/AVP and sendrecv, with no ptime or rtcp-mux line.
  const Case cases[] = {
      {"no codecs, no events: empty format list", MediaSection{.Port = 40000},
       Sdp({"m=audio 40000 RTP/AVP ", "a=sendrecv"})},
      {"one event format per rate; video and rate 0 skipped",
       MediaSection{.Port = 5, .Codecs = {Pcmu(), video, rateless, Pcma()}, .TelephoneEventPT = 110},
       Sdp({"m=audio 5 RTP/AVP 0 96 97 8 110", "a=rtpmap:0 PCMU/8000", "a=rtpmap:96 VP8/90000",
            "a=rtpmap:97 X/0", "a=rtpmap:8 PCMA/8000", "a=rtpmap:110 telephone-event/8000",
            "a=fmtp:110 0-16", "a=sendrecv"})},
      {"profile, extras, direction, no ptime or mux",
       MediaSection{.MediaKind = codec::Kind::Video, .Port = 7, .Codecs = {video}, .DirAttr = "inactive",
                    .TransportProfile = "RTP/SAVP", .Extra = {"a=x-one", "a=x-two:2"}},
       Sdp({"m=video 7 RTP/SAVP 96", "a=rtpmap:96 VP8/90000", "a=x-one", "a=x-two:2", "a=inactive"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildSDP("10.0.0.1", std::span(&c.section, 1)), std::string(kHead) + c.body) << c.name;
  }
}

// Compares the whole RemoteAudio, so a case also fails when a fact it isn't named after changes.
// The values are address, port, voice payload type, codec name, event payload type and rtcp-mux.
// The name stays empty when the chosen format has no rtpmap line.
TEST(ParseRemoteAudio, Facts) {
  struct Case {
    const char* name;
    std::string sdp;
    RemoteAudio want;
  };
  // The first two cases differ by one line: with formats "9 0 101" the reader takes 0 when 9 has
  // no rtpmap, and 9 as "g722" when it has one. With "128 96 0" the search ends at 128, so the
  // mapped 96 is not taken and the payload type is 0 without a name. With "101 96 0" the event
  // format is recorded apart and the voice choice moves on to 96.
  const Case cases[] = {
      {"static 9 without rtpmap is passed over",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 9 0 101",
            "a=rtpmap:101 telephone-event/8000"}),
       {"10.0.0.9", 4000, 0, "", 101, false}},
      {"9 with rtpmap is the voice format",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 9 0 101", "a=rtpmap:9 G722/8000",
            "a=rtpmap:101 telephone-event/8000"}),
       {"10.0.0.9", 4000, 9, "g722", 101, false}},
      {"media c= wins over session c=; media rtcp-mux counts",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 8", "c=IN IP4 10.0.0.10", "a=rtcp-mux"}),
       {"10.0.0.10", 4000, 8, "", 0, true}},
      {"only a media-level c=",
       Sdp({"v=0", "m=audio 4000 RTP/AVP 0", "c=IN IP4 10.0.0.10/127"}),
       {"10.0.0.10", 4000, 0, "", 0, false}},
      {"session-level rtcp-mux does not count",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "a=rtcp-mux", "m=audio 4000 RTP/AVP 0"}),
       {"10.0.0.9", 4000, 0, "", 0, false}},
      {"a dynamic format above 127 stops the voice search",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 128 96 0", "a=rtpmap:128 opus/48000/2",
            "a=rtpmap:96 opus/48000/2"}),
       {"10.0.0.9", 4000, 0, "", 0, false}},
      {"first dynamic voice format, name lower-cased; telephone-event in any case",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 101 96 0", "a=rtpmap:96 OPUS/48000/2",
            "a=rtpmap:101 Telephone-Event/8000"}),
       {"10.0.0.9", 4000, 96, "opus", 101, false}},
      {"later audio sections are ignored",
       Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=video 5000 RTP/AVP 96", "m=audio 4000 RTP/AVP 8",
            "m=audio 4002 RTP/AVP 0 a=rtcp-mux", "a=rtcp-mux"}),
       {"10.0.0.9", 4000, 8, "", 0, false}},
      {"LF line ends, trailing blanks", "v=0\nc=IN IP4 10.0.0.9 \nm=audio 4000 RTP/AVP 0\n\n",
       {"10.0.0.9", 4000, 0, "", 0, false}},
  };
  for (const auto& c : cases) {
    auto got = ParseRemoteAudio(c.sdp);
    // The value is read below, so a failed parse has to end the test here. The streamed error is
    // evaluated only on failure, when there is one to read.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// These texts are well formed but name no place to send audio, so they must give
// ErrNoAudioEndpoint and not the parse error that the Refusals test expects. Callers can then tell
// a peer without audio from a broken description.
TEST(ParseRemoteAudio, NoEndpoint) {
  // Port 0 on the first audio section settles the matter: the reader doesn't go on to the section
  // at port 4000.
  const std::string cases[] = {
      // A refused first audio stream, even with a usable later one.
      Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 0 RTP/AVP 0", "m=audio 4000 RTP/AVP 0"}),
      Sdp({"v=0", "m=audio 4000 RTP/AVP 0"}),                      // no address
      Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=video 4000 RTP/AVP 96"}),  // no audio
      Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=Audio 4000 RTP/AVP 0"}),   // name is exact
  };
  for (const auto& sdp : cases) {
    auto got = ParseRemoteAudio(sdp);
    ASSERT_FALSE(got.has_value()) << sdp;
    EXPECT_TRUE(base::Is(got.error(), ErrNoAudioEndpoint)) << sdp;
    // The full text is compared, so rewording the message breaks this test even if the error kind
    // stays the same.
    EXPECT_EQ(got.error().Message(), "sdputil: sdp has no audio endpoint");
  }
}

// What the parser refuses, and that the refusal reaches callers wrapped.
TEST(SdpParse, Refusals) {
  // The reason is only a part of the expected message, which leaves the parser free to add details
  // such as a position.
  struct Case {
    const char* name;
    std::string sdp;
    const char* reason;
  };
  // Several cases sit right at a limit: 65536 is one above the largest port, the oversized text
  // has kMaxSdpBytes characters after its five-byte first line, and the long line exceeds
  // kMaxSdpLineBytes by its "a=". The NUL case passes its length, 12, because a string built from
  // the bare literal would end at the NUL and lose the byte under test.
  const Case cases[] = {
      {"empty", "", "empty description"},
      {"blank only", "\r\n\r\n", "empty description"},
      {"no v=0 first", Sdp({"o=- 1 1 IN IP4 1.2.3.4", "v=0"}), "must begin with v=0"},
      {"version 1", Sdp({"v=1"}), "must begin with v=0"},
      {"not type=value", Sdp({"v=0", "hello"}), "want <type>=<value>"},
      {"upper-case type", Sdp({"v=0", "M=audio 4000 RTP/AVP 0"}), "want <type>=<value>"},
      {"leading blank", Sdp({"v=0", " m=audio 4000 RTP/AVP 0"}), "want <type>=<value>"},
      {"NUL inside", std::string("v=0\r\na=x\0y\r\n", 12), "control character"},
      {"lone CR inside", Sdp({"v=0", "a=x\ry"}), "control character"},
      {"c= without address", Sdp({"v=0", "c=IN IP4"}), "want c=IN"},
      {"c= not IN", Sdp({"v=0", "c=XX IP4 1.2.3.4"}), "want c=IN"},
      {"m= too short", Sdp({"v=0", "m=audio 4000"}), "want m=<media>"},
      {"m= port not a number", Sdp({"v=0", "m=audio x RTP/AVP 0"}), "bad port"},
      {"m= port too large", Sdp({"v=0", "m=audio 65536 RTP/AVP 0"}), "bad port"},
      {"m= negative port", Sdp({"v=0", "m=audio -1 RTP/AVP 0"}), "bad port"},
      {"m= bad port count", Sdp({"v=0", "m=audio 4000/0 RTP/AVP 0"}), "bad port"},
      {"attribute without name", Sdp({"v=0", "a=:x"}), "bad attribute name"},
      {"attribute name with blank", Sdp({"v=0", "a= rtcp-mux"}), "bad attribute name"},
      {"too large", "v=0\r\n" + std::string(kMaxSdpBytes, 'a'), "exceeds"},
      {"line too long", "v=0\r\na=" + std::string(kMaxSdpLineBytes, 'x') + "\r\n", "longer than"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.sdp);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.reason)) << c.name;
    // The same text goes through the public reader, which must keep the parser's reason and put
    // its own prefix in front, while base::Is still finds ErrParseSdp.
    auto remote = ParseRemoteAudio(c.sdp);
    ASSERT_FALSE(remote.has_value()) << c.name;
    EXPECT_TRUE(base::Is(remote.error(), ErrParseSdp)) << c.name;
    EXPECT_TRUE(remote.error().Message().starts_with("sdputil: parse sdp: sdp: ")) << c.name;
  }

  // A refused line that carries keys is named, its key never quoted.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
  // Each line is refused for a different reason: a control character at the end, an upper-case
  // type, and a length over the limit. Withholding must therefore work on each of these error
  // paths, and also for "A=CRYPTO", which is not a valid attribute line at all.
  for (const std::string& keyed : {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\x01",
                                   "A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 inline:" + key,
                                   "k=base64:" + key + std::string(kMaxSdpLineBytes, 'A')}) {
    auto got = Parse(Sdp({"v=0", keyed}));
    ASSERT_FALSE(got.has_value()) << keyed.substr(0, 20);
    EXPECT_THAT(got.error().Message(), HasSubstr("key material withheld"));
    // Searching for only the first eight characters also catches a message that quotes a shortened
    // key.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr(key.substr(0, 8))));
  }

  std::string many = "v=0\r\n";
  // The v=0 line counts too, so kMaxSdpLines further lines make the text one line too long. The
  // lines are kept very short so that the line count is what gets refused.
  for (std::size_t i = 0; i < kMaxSdpLines; ++i) many += "a=x\r\n";
  auto got = Parse(many);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("more than"));
}

// Checks where each line lands. Attributes before the first m= belong to the session, and later
// ones to the section above them. The b= and i= lines are accepted without any check on what
// becomes of them.
TEST(SdpParse, Model) {
  auto sd = Parse(Sdp({"v=0", "o=- 7 8 IN IP4 10.0.0.1", "s=x", "c=IN IP6 2001:db8::1", "a=group:BUNDLE 0",
                       "b=AS:64", "m=audio 4000/2 RTP/AVP 0 8 101", "i=info", "a=rtcp-mux",
                       "a=rtpmap:0 PCMU/8000", "m=video 0 RTP/AVP 96"}));
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  EXPECT_EQ(sd->Origin, "- 7 8 IN IP4 10.0.0.1");
  EXPECT_EQ(sd->SessionName, "x");
  EXPECT_EQ(sd->ConnectionAddress, "2001:db8::1");
  // A count of one shows that the attributes below the m= lines have not leaked into the session's
  // list.
  ASSERT_EQ(sd->Attributes.size(), 1u);
  EXPECT_EQ(sd->Attributes[0].Key, "group");
  // The split is at the first colon, so "group:BUNDLE 0" gives the key "group" and keeps the rest,
  // blank included, as the value.
  EXPECT_EQ(sd->Attributes[0].Value, "BUNDLE 0");
  ASSERT_EQ(sd->Media.size(), 2u);
  const auto& a = sd->Media[0];
  EXPECT_EQ(a.Media, "audio");
  EXPECT_EQ(a.Port, 4000);
  // The port field "4000/2" is split into the port 4000 and the count 2.
  EXPECT_EQ(a.PortCount, 2);
  EXPECT_EQ(a.Proto, "RTP/AVP");
  EXPECT_THAT(a.Formats, ElementsAre("0", "8", "101"));
  // Find returns a pointer that is null for an absent name, so it is tested before the next line
  // follows it. An attribute without a colon is found with an empty value.
  ASSERT_NE(a.Find("rtcp-mux"), nullptr);
  EXPECT_EQ(a.Find("rtcp-mux")->Value, "");
  EXPECT_EQ(a.Find("rtpmap")->Value, "0 PCMU/8000");
  EXPECT_EQ(a.Find("ptime"), nullptr);
  // The model keeps a section with port 0. Treating it as refused is left to ParseRemoteAudio.
  EXPECT_EQ(sd->Media[1].Port, 0);
}

// Of the formats 96 0 101 8 9 200 x 97, the list drops 101 because its rtpmap says
// telephone-event, 200 because it is out of range, and x because it is no number. The others keep
// their order. Unlike ParseRemoteAudio, this reader reports 9 without an rtpmap line, with an
// empty name. Format 18 belongs to a second audio section and is not read.
TEST(OfferedAudioCodecs, OrderAndNames) {
  const auto sdp = Sdp({"v=0", "c=IN IP4 10.0.0.9", "m=audio 4000 RTP/AVP 96 0 101 8 9 200 x 97",
                        "a=rtpmap:96 Opus/48000/2", "a=rtpmap:101 telephone-event/8000",
                        "a=rtpmap:97 speex/16000", "m=audio 4002 RTP/AVP 18"});
  EXPECT_THAT(OfferedAudioCodecs(sdp),
              ElementsAre(OfferedAudioCodec{96, "opus"}, OfferedAudioCodec{0, ""}, OfferedAudioCodec{8, ""},
                          OfferedAudioCodec{9, ""}, OfferedAudioCodec{97, "speex"}));
  // A text that can't be parsed gives an empty list, the same as one without audio, so callers
  // can't tell the two apart from this result.
  EXPECT_TRUE(OfferedAudioCodecs("not sdp").empty());
  EXPECT_TRUE(OfferedAudioCodecs(Sdp({"v=0", "m=video 4 RTP/AVP 96"})).empty());
}

// The rewriter takes out direction lines wherever they stand, appends a single one at the end and
// writes CR LF throughout. The version in the o= line goes up by one only when the direction
// really changes.
TEST(WithDirection, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    const char* dir;
    std::string want;
  };
  // The second case goes from sendonly to recvonly, so version 5 becomes 6; the blank after
  // "a=ptime:20" survives because only direction lines are matched without their trailing blanks.
  // In the two-section case the session's own "a=inactive" goes as well. The LF case stays at
  // version 9, since new line ends alone are no change.
  const Case cases[] = {
      {"no direction line: one is appended, version raised",
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0"}), "sendonly",
       Sdp({"v=0", "o=- 1 2 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0", "a=sendonly"})},
      {"a direction line with a trailing blank goes like a bare one; blank lines vanish",
       "v=0\r\no=- 1 5 IN IP4 10.0.0.1\r\n\r\na=sendonly \r\n  \nm=audio 4 RTP/AVP 0\na=ptime:20 \r\n",
       "recvonly",
       Sdp({"v=0", "o=- 1 6 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0", "a=ptime:20 ", "a=recvonly"})},
      {"two sections: the one line ends up after the second",
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "a=inactive", "m=audio 4 RTP/AVP 0", "a=sendonly",
            "m=video 6 RTP/AVP 96", "a=recvonly"}),
       "sendrecv",
       Sdp({"v=0", "o=- 1 2 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0", "m=video 6 RTP/AVP 96", "a=sendrecv"})},
      {"unchanged state keeps the version",
       Sdp({"v=0", "o=- 1 9 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0", "a=sendrecv"}), "sendrecv",
       Sdp({"v=0", "o=- 1 9 IN IP4 10.0.0.1", "m=audio 4 RTP/AVP 0", "a=sendrecv"})},
      {"LF input, unchanged apart from line ends",
       "v=0\no=- 1 9 IN IP4 10.0.0.1\na=sendonly\n", "sendonly",
       Sdp({"v=0", "o=- 1 9 IN IP4 10.0.0.1", "a=sendonly"})},
      {"empty text", "", "inactive", Sdp({"a=inactive"})},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDirection(c.in, c.dir), c.want) << c.name;

  // Hold then resume gives two successive versions.
  const std::vector<codec::Info> codecs{Pcmu()};
  const auto offer = BuildAudioOffer("10.0.0.1", 4000, codecs);
  const auto held = WithDirection(offer, "sendonly");
  // Resuming starts from the held text and not from the offer. The offer is already sendrecv, so
  // rewriting it would count as no change and leave the version at 1 instead of 3.
  const auto resumed = WithDirection(held, "sendrecv");
  EXPECT_THAT(held, HasSubstr("o=- 1 2 IN IP4 10.0.0.1\r\n"));
  EXPECT_THAT(resumed, HasSubstr("o=- 1 3 IN IP4 10.0.0.1\r\n"));
  EXPECT_EQ(Direction(held), "sendonly");
  EXPECT_EQ(Direction(resumed), "sendrecv");
}

// Each case moves to 10.0.0.2. The address is replaced in the o= line and in the IPv4 c= lines,
// and the version is raised where it is a number.
TEST(WithConnectionAddress, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // An origin needs six fields to be rewritten, so the one with five comes back untouched. The
  // version 18446744073709551615 is the largest unsigned 64-bit value; adding one would wrap it to
  // 0 and make the new description look older than the last, so it stays.
  const Case cases[] = {
      {"origin moved and version raised", Sdp({"o=- 1 7 IN IP4 10.0.0.1"}), Sdp({"o=- 1 8 IN IP4 10.0.0.2"})},
      {"non-numeric version kept, address moved", Sdp({"o=- 1 v7 IN IP4 10.0.0.1"}),
       Sdp({"o=- 1 v7 IN IP4 10.0.0.2"})},
      {"five fields unchanged", Sdp({"o=- 1 7 IN IP4"}), Sdp({"o=- 1 7 IN IP4"})},
      {"runs of blanks joined by one", Sdp({"o=alice  1\t7 IN IP4 10.0.0.1"}),
       Sdp({"o=alice 1 8 IN IP4 10.0.0.2"})},
      {"c= lines lose a TTL, IPv6 stays, blank lines go",
       "v=0\nc=IN IP4 10.0.0.1/127\n\nm=audio 4 RTP/AVP 0\nc=IN IP4 10.0.0.1\nc=IN IP6 ::1\n",
       Sdp({"v=0", "c=IN IP4 10.0.0.2", "m=audio 4 RTP/AVP 0", "c=IN IP4 10.0.0.2", "c=IN IP6 ::1"})},
      {"the largest version does not wrap", Sdp({"o=- 1 18446744073709551615 IN IP4 10.0.0.1"}),
       Sdp({"o=- 1 18446744073709551615 IN IP4 10.0.0.2"})},
  };
  for (const auto& c : cases) EXPECT_EQ(WithConnectionAddress(c.in, "10.0.0.2"), c.want) << c.name;
}

// A freshly built description starts again with its own origin. This function puts the previous
// origin back and raises its version only if something outside the o= line differs.
TEST(FollowingVersion, KeepsTheSessionAndRaisesOnChange) {
  struct Case {
    const char* name;
    std::string previous, next, want;
  };
  // Session 7 at version 4 differs from the "1 1" of the new texts, so the expected origin shows
  // which side it was taken from: "7 4" for no change, "7 5" for a change.
  const auto before = Sdp({"v=0", "o=- 7 4 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 0", "a=sendrecv"});
  // In the last case there is no origin to carry on, so the new text keeps "1 1" even though its
  // codec differs.
  const Case cases[] = {
      {"same body under another origin: previous origin as it was", before,
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 0", "a=sendrecv"}), before},
      {"blank lines and LF line ends are no change", before,
       "v=0\n\no=- 1 1 IN IP4 10.0.0.1\nm=audio 4000 RTP/AVP 0\na=sendrecv\n", before},
      {"another codec raises the version", before,
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 9", "a=sendrecv"}),
       Sdp({"v=0", "o=- 7 5 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 9", "a=sendrecv"})},
      {"another port raises it", before,
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4002 RTP/AVP 0", "a=sendrecv"}),
       Sdp({"v=0", "o=- 7 5 IN IP4 10.0.0.1", "m=audio 4002 RTP/AVP 0", "a=sendrecv"})},
      {"a line more raises it", before,
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 0", "a=sendrecv", "a=ptime:20"}),
       Sdp({"v=0", "o=- 7 5 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 0", "a=sendrecv", "a=ptime:20"})},
      {"no origin before: next as is", Sdp({"v=0", "m=audio 4000 RTP/AVP 0"}),
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 9"}),
       Sdp({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "m=audio 4000 RTP/AVP 9"})},
  };
  for (const auto& c : cases) EXPECT_EQ(FollowingVersion(c.previous, c.next), c.want) << c.name;
}

// The result depends on a fixed ranking and not on line order: sendonly beats recvonly, which
// beats inactive. Thus "a=recvonly" followed by "a=sendonly" gives sendonly. Without a direction
// line the answer is sendrecv, the default in SDP.
TEST(SdpDirection, SubstringOrder) {
  struct Case {
    std::string sdp;
    const char* want;
  };
  const Case cases[] = {
      {Sdp({"a=recvonly", "a=sendonly"}), "sendonly"},
      {Sdp({"a=inactive", "a=recvonly"}), "recvonly"},
      {Sdp({"a=inactive"}), "inactive"},
      {Sdp({"a=sendrecv"}), "sendrecv"},
      {"", "sendrecv"},
  };
  for (const auto& c : cases) EXPECT_EQ(Direction(c.sdp), c.want) << c.sdp;
}

// Whatever the writers produce, the readers take back.
TEST(ParseRemoteAudio, ReadsOurOwnDescriptions) {
  const std::vector<codec::Info> codecs{Opus(), Pcmu(), Pcma()};
  // These keys come from the real random source, so the SDES text differs from run to run. That
  // does no harm here, since only the facts read back are compared.
  auto keys = NewOfferCryptos();
  ASSERT_TRUE(keys.has_value());
  const std::string texts[] = {
      BuildAudioOffer("192.0.2.10", 40000, codecs),
      BuildSdesOffer("192.0.2.10", 40000, codecs, true, *keys),
      BuildDtlsOffer("192.0.2.10", 40000, codecs, "AB:CD"),
      BuildDtlsAnswer("192.0.2.10", 40000, codecs, "AB:CD", "passive"),
      WithDirection(BuildAudioOffer("192.0.2.10", 40000, codecs), "sendonly"),
      WithConnectionAddress(BuildAudioOffer("10.9.9.9", 40000, codecs), "192.0.2.10"),
  };
  for (const auto& t : texts) {
    auto got = ParseRemoteAudio(t);
    ASSERT_TRUE(got.has_value()) << t;
    // The offer carries two event formats, 101 at 48000 and 102 at 8000, and the reader reports
    // the first.
    EXPECT_EQ(*got, (RemoteAudio{"192.0.2.10", 40000, 111, "opus", 101, true})) << t;
  }
  std::vector<codec::Info> none;
  // Without codecs the m= line ends after its profile. The parser has to accept that, although it
  // refuses an m= line that lacks the profile itself.
  EXPECT_TRUE(Parse(BuildAudioOffer("192.0.2.10", 40000, none)).has_value());
}

}  // namespace
}  // namespace tovu::sdputil
