/*
 * Checks the media values and the session built from them: what the builders accept, the exact
 * text of each refusal, and how a session behaves when opened, answered, measured and closed. The
 * helpers below supply valid parts, so a test changes only the part it is about. Session tests
 * look at the state after a refusal as well as at the error, because a refused call must leave the
 * session as it was.
 */
#include "domain/vorsa/media/media.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tovu::media {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time{} + 1'700'000'000s;
// The two ids differ only in their last character, so a session id and a call id swapped inside an
// event would show.
constexpr std::string_view kSessionID = "01HZX3Q7K8M9N0P1Q2R3S4T5V6";
constexpr std::string_view kCallID = "01HZX3Q7K8M9N0P1Q2R3S4T5V7";

// Dereferences without a check, as does Ep below, so both are only for arguments known to be
// valid.
Codec Pcmu() { return *NewCodec("PCMU", 0, 8000, 1, ""); }
RtpEndpoint Ep(std::string_view ip, int port) { return *NewRtpEndpoint(ip, port); }

MediaSession OpenSession(call::SrtpMode mode = call::SrtpMode::Disabled) {
  auto s = MediaSession::Open(*ParseID(kSessionID), call::ID(std::string(kCallID)),
                              Ep("10.0.0.5", 4000), mode, Pcmu());
  // EXPECT, not ASSERT: a failing ASSERT returns without a value and so cannot stand in a function
  // that returns one.
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(MediaIDTest, Parse) {
  auto id = ParseID(kSessionID);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), kSessionID);

  auto bad = ParseID("not-a-ulid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
  // Only the start of the message is fixed; what follows the last colon is the ULID parser's own
  // text.
  EXPECT_TRUE(bad.error().Message().starts_with("media: validation: media session id \"not-a-ulid\": "))
      << bad.error().Message();
}

TEST(MediaCodecTest, Checks) {
  struct Case {
    std::string_view name;
    unsigned pt;
    std::uint32_t rate;
    std::uint8_t ch;
    const char* want;  // empty: valid
  };
  // 127 is the last payload type taken and 128 the first refused. The blank name comes with a bad
  // payload type, clock rate and channel count, yet the name must be the fault reported.
  const Case cases[] = {
      {"  PCMU ", 0, 8000, 1, ""},
      {"opus", 127, 48000, 2, ""},
      {"pcmu", 128, 8000, 1, "media: validation: payload type 128 (want 0..127)"},
      {"  ", 200, 0, 0, "media: validation: empty codec name"},  // name first
      {"g722", 9, 0, 1, "media: validation: zero clock rate"},
      {"g722", 9, 8000, 0, "media: validation: zero channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codec = NewCodec(c.name, c.pt, c.rate, c.ch, " a=b ");
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(codec.has_value()) << codec.error().Message();
      EXPECT_FALSE(codec->IsZero());
    } else {
      ASSERT_FALSE(codec.has_value());
      EXPECT_EQ(codec.error().Message(), c.want);
      EXPECT_TRUE(base::Is(codec.error(), ErrValidation));
    }
  }
  const Codec p = Pcmu();
  EXPECT_EQ(p.Name(), "pcmu");
  EXPECT_EQ(p.ClockRate(), 8000u);
  EXPECT_EQ(NewCodec("x", 1, 1, 1, "  mode=30 \t")->Fmtp(), "mode=30");
  EXPECT_TRUE(Codec{}.IsZero());
}

TEST(MediaRtpEndpointTest, IPLiteralsOnly) {
  struct Case {
    std::string_view ip;
    int port;
    const char* want;  // text form, or the error
    bool ok;
  };
  const Case cases[] = {
      {"2001:db8::1", 4000, "[2001:db8::1]:4000", true},
      {"10.0.0.5", 0, "10.0.0.5:0", true},
      {" 192.168.1.10\t", 65535, "192.168.1.10:65535", true},
      {"::ffff:10.0.0.1", 1, "[::ffff:10.0.0.1]:1", true},
      {"pbx.example.com", 4000, "media: validation: ip \"pbx.example.com\"", false},
      {"localhost", 4000, "media: validation: ip \"localhost\"", false},
      {"", 4000, "media: validation: ip \"\"", false},
      {"10.0.0.256", 4000, "media: validation: ip \"10.0.0.256\"", false},
      {"[2001:db8::1]", 4000, "media: validation: ip \"[2001:db8::1]\"", false},
      {"10.0.0.5", 65536, "media: validation: port 65536 (want 0..65535)", false},
      {"10.0.0.5", -1, "media: validation: port -1 (want 0..65535)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ep = NewRtpEndpoint(c.ip, c.port);
    if (c.ok) {
      ASSERT_TRUE(ep.has_value()) << ep.error().Message();
      EXPECT_EQ(ep->String(), c.want);
      EXPECT_EQ(ep->Declined(), c.port == 0);
    } else {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().Message(), c.want);
      EXPECT_TRUE(base::Is(ep.error(), ErrValidation));
    }
  }
}

TEST(MediaQualityStatsTest, Bounds) {
  struct Case {
    double rx, tx, loss, rtt, mos;
    const char* want;
  };
  // Both ends of the ranges are accepted: loss 0 and 100, mos 0 and 5.
  const Case cases[] = {
      {0, 0, 100, 0, 5, ""},
      {1, 2, 0, 30, 0, ""},
      {1, 2, 100.5, 30, 4, "media: validation: loss 100.50% (want 0..100)"},
      {1, 2, 101, -1, 4, "media: validation: negative jitter/rtt"},  // rtt before loss
      {-0.1, 0, 0, 0, 4, "media: validation: negative jitter/rtt"},
      {0, -3, 0, 0, 4, "media: validation: negative jitter/rtt"},
      {0, 0, -1, 0, 4, "media: validation: loss -1.00% (want 0..100)"},
      {0, 0, 0, 0, 5.01, "media: validation: mos 5.01 (want 0..5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto q = NewQualityStats(c.rx, c.tx, c.loss, c.rtt, c.mos);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(q.has_value()) << q.error().Message();
      EXPECT_DOUBLE_EQ(q->LossPercent(), c.loss);
      EXPECT_DOUBLE_EQ(q->MosEstimate(), c.mos);
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().Message(), c.want);
    }
  }
  // NaN compares false with every number, so a plain "below 0 or above 100" test would let it
  // through; these two lines guard the negated form of the checks.
  EXPECT_FALSE(NewQualityStats(0, 0, std::nan(""), 0, 4).has_value());
  EXPECT_FALSE(NewQualityStats(std::nan(""), 0, 0, 0, 4).has_value());
  EXPECT_TRUE(QualityStats{}.IsZero());
  EXPECT_FALSE(NewQualityStats(0, 0, 0, 0, 1)->IsZero());
}

TEST(MediaSessionTest, OpenChecks) {
  const auto id = *ParseID(kSessionID);
  const call::ID cid{std::string(kCallID)};
  struct Case {
    const char* name;
    media::ID id;
    call::ID call;
    RtpEndpoint local;
    Codec codec;
    const char* want;
  };
  // The first row leaves everything empty and must name the session id; the second adds only that
  // id and must name the call id. The declined endpoint has an address, so its port of 0 is the
  // reason for the refusal.
  const Case cases[] = {
      {"empty id", media::ID{}, call::ID{}, RtpEndpoint{}, Codec{},
       "media: validation: empty session id"},
      {"empty call", id, call::ID{}, RtpEndpoint{}, Codec{}, "media: validation: empty call id"},
      {"no local", id, cid, RtpEndpoint{}, Pcmu(),
       "media: validation: local endpoint unset or declined"},
      {"declined local", id, cid, Ep("10.0.0.5", 0), Pcmu(),
       "media: validation: local endpoint unset or declined"},
      {"no codec", id, cid, Ep("10.0.0.5", 4000), Codec{}, "media: validation: audio codec unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MediaSession::Open(c.id, c.call, c.local, call::SrtpMode::Disabled, c.codec);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(base::Is(s.error(), ErrValidation));
  }

  // A newly opened session knows only its own side: no remote endpoint, no video, no answer, and
  // no event waiting, since Open records none.
  MediaSession s = OpenSession(call::SrtpMode::SdesOptional);
  EXPECT_TRUE(s.Active());
  EXPECT_FALSE(s.Answered());
  EXPECT_FALSE(s.HasVideo());
  EXPECT_FALSE(s.VideoCodec().second);
  EXPECT_TRUE(s.RemoteRTP().IsZero());
  EXPECT_EQ(s.SrtpMode(), call::SrtpMode::SdesOptional);
  EXPECT_TRUE(s.DrainEvents().empty());
}

// The secure-media rule: a session that required security must not accept an
// answer that is not both encrypted and keyed confidentially.
TEST(MediaSessionTest, SecureMediaRule) {
  struct Case {
    call::SrtpMode mode;
    bool secure, confidential;
    bool accepted;
  };
  using M = call::SrtpMode;
  // The required modes accept an answer only when both flags are true; one alone is refused. The
  // disabled and optional modes take an answer even with both false.
  const Case cases[] = {
      {M::Disabled, false, false, true},     {M::SdesOptional, false, false, true},
      {M::SdesOptional, true, false, true},  {M::SdesRequired, false, false, false},
      {M::SdesRequired, true, false, false}, {M::SdesRequired, false, true, false},
      {M::SdesRequired, true, true, true},   {M::DtlsRequired, true, false, false},
      {M::DtlsRequired, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << call::String(c.mode) << " secure=" << c.secure
                                    << " confidential=" << c.confidential);
    MediaSession s = OpenSession(c.mode);
    // The session opens with pcmu, so opus in the answer tells afterwards whether the codec was
    // replaced or left alone.
    const auto opus = *NewCodec("opus", 111, 48000, 2, "");
    auto st = s.ApplyAnswer(Ep("10.0.0.9", 5000), opus, c.secure, c.confidential);
    if (c.accepted) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(s.Answered());
      EXPECT_EQ(s.RemoteRTP().String(), "10.0.0.9:5000");
      EXPECT_EQ(s.AudioCodec().Name(), "opus");
      EXPECT_EQ(s.LockConfidential(), c.secure && c.confidential);
    } else {
      ASSERT_FALSE(st.has_value());
      // The bare sentinel, not a wrapping message.
      EXPECT_EQ(st.error().Identity(), &ErrSecureMediaRequired);
      EXPECT_EQ(st.error().Message(), "media: required secure media not negotiated");
      // A refusal must leave no trace: state, endpoint, codec and security flag are as Open left
      // them.
      EXPECT_FALSE(s.Answered());
      EXPECT_TRUE(s.RemoteRTP().IsZero());
      EXPECT_EQ(s.AudioCodec().Name(), "pcmu");
      EXPECT_FALSE(s.Secure());
    }
  }
}

TEST(MediaSessionTest, ApplyAnswerChecksAndOverwrite) {
  MediaSession s = OpenSession();
  auto noRemote = s.ApplyAnswer(RtpEndpoint{}, Pcmu(), false, false);
  ASSERT_FALSE(noRemote.has_value());
  EXPECT_EQ(noRemote.error().Message(), "media: validation: remote endpoint unset");
  auto noCodec = s.ApplyAnswer(Ep("10.0.0.9", 5000), Codec{}, false, false);
  ASSERT_FALSE(noCodec.has_value());
  EXPECT_EQ(noCodec.error().Message(), "media: validation: negotiated audio codec unset");

  ASSERT_TRUE(s.ApplyAnswer(Ep("10.0.0.9", 0), Pcmu(), false, false).has_value());  // declined ok
  EXPECT_TRUE(s.RemoteRTP().Declined());
  // A second answer replaces the first as a whole, including the security flags, which go from
  // false to true here.
  ASSERT_TRUE(s.ApplyAnswer(Ep("10.0.0.10", 6000), Pcmu(), true, true).has_value());
  EXPECT_EQ(s.RemoteRTP().String(), "10.0.0.10:6000");
  EXPECT_TRUE(s.LockConfidential());

  s.Close();
  s.Close();  // idempotent
  EXPECT_FALSE(s.Active());
  auto closed = s.ApplyAnswer(RtpEndpoint{}, Codec{}, false, false);  // state checked first
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "media: invalid state: session closed");
  EXPECT_TRUE(base::Is(closed.error(), ErrInvalidState));
  EXPECT_EQ(s.RemoteRTP().String(), "10.0.0.10:6000");  // data kept after close
}

TEST(MediaSessionTest, EnableVideo) {
  // Left unanswered: video can be enabled before ApplyAnswer has run.
  MediaSession s = OpenSession();
  auto none = s.EnableVideo(Codec{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "media: validation: video codec unset");
  const auto h264 = *NewCodec("H264", 96, 90000, 1, "");
  ASSERT_TRUE(s.EnableVideo(h264).has_value());
  EXPECT_TRUE(s.HasVideo());
  EXPECT_EQ(s.VideoCodec(), std::make_pair(h264, true));
  s.Close();
  auto closed = s.EnableVideo(h264);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrInvalidState));
}

// At most one "call:qualityStats" a second; exactly one second later is due.
TEST(MediaSessionTest, QualityThrottle) {
  // One session serves all the steps, because the interval runs from the last recorded event: 1900
  // and 1999 ms are 900 and 999 ms after the one at 1000 ms and are held back, while 2000 ms is
  // due. The unrecorded sample at 500 ms does not delay the one at 1000 ms.
  MediaSession s = OpenSession();
  struct Step {
    std::chrono::milliseconds at;
    double mos;
    bool recorded;
  };
  const Step steps[] = {
      {0ms, 4.1, true}, {500ms, 4.2, false}, {1000ms, 4.3, true}, {1900ms, 4.4, false},
      {1999ms, 4.0, false}, {2000ms, 3.9, true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    const auto q = *NewQualityStats(1, 2, 0, 30, st.mos);
    EXPECT_EQ(s.UpdateQuality(q, kT0 + st.at), st.recorded);
    EXPECT_EQ(s.Quality(), q);  // the latest sample is always kept
  }
  const auto events = s.DrainEvents();
  // Has to stop the test on a mismatch: the loop runs over the events but also indexes wantAt and
  // wantMos, which hold three entries.
  ASSERT_EQ(events.size(), 3u);
  const std::chrono::milliseconds wantAt[] = {0ms, 1000ms, 2000ms};
  // Each event carries the sample that triggered it; the values held back, 4.2, 4.4 and 4.0,
  // appear in none.
  const double wantMos[] = {4.1, 4.3, 3.9};
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The queue holds events by their base type; the cast gives null if one of another kind was
    // recorded.
    auto ev = std::dynamic_pointer_cast<const EventQualityStatsUpdated>(events[i]);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->EventName(), "call:qualityStats");
    EXPECT_EQ(ev->OccurredAt(), kT0 + wantAt[i]);
    EXPECT_EQ(ev->SessionID.String(), kSessionID);
    EXPECT_EQ(ev->CallID.String(), kCallID);
    EXPECT_DOUBLE_EQ(ev->Stats.MosEstimate(), wantMos[i]);
  }
  EXPECT_TRUE(s.DrainEvents().empty());
}

TEST(MediaSessionTest, QualityIgnoredWithoutTimeOrWhenClosed) {
  MediaSession s = OpenSession();
  const auto first = *NewQualityStats(1, 1, 0, 10, 4);
  ASSERT_TRUE(s.UpdateQuality(first, kT0));
  // Without a time the sample is dropped altogether, unlike a throttled one, which still replaces
  // the stored sample.
  EXPECT_FALSE(s.UpdateQuality(*NewQualityStats(9, 9, 9, 90, 2), std::nullopt));
  EXPECT_EQ(s.Quality(), first);
  s.Close();
  // Five seconds on, the one-second limit has passed, so closing is the only reason left for the
  // refusal.
  EXPECT_FALSE(s.UpdateQuality(*NewQualityStats(9, 9, 9, 90, 2), kT0 + 5s));
  EXPECT_EQ(s.Quality(), first);
  // Closing does not discard events: the one recorded at kT0 can still be drained.
  EXPECT_EQ(s.DrainEvents().size(), 1u);
}

}  // namespace
}  // namespace tovu::media
