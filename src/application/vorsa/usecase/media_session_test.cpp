/*
 * Checks the media record that Deps keeps beside a call in the registry, calling the Deps methods
 * directly on d. A test opens the record with AttachMedia or openMediaSession, answers it with
 * applyNegotiatedMedia, feeds it quality samples or closes it, and looks at a copy taken by
 * Record. The parameterized tests cover secure media being required when the engine accepted less:
 * the call must end towards the peer first, then locally, and the caller gets an error.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"
#include "domain/vorsa/media/media.hpp"

namespace tovu::usecase {
namespace {

using testing::DepsFixture;
namespace ts = testsupport;

// Address and codec are the same in both; only the two trailing flags, Secure and
// KeysConfidential, differ, so a different outcome for the same mode comes from the secure-media
// rule.
const vport::NegotiatedMedia kPlain{{"192.0.2.10", 40000}, {"PCMU", 0, 8000, 1}, false, false};
const vport::NegotiatedMedia kSecure{{"192.0.2.10", 40000}, {"PCMU", 0, 8000, 1}, true, true};

class MediaSessionRecord : public DepsFixture {
 protected:
  // The result stays empty when WithSession finds no record to hand to the callback. What comes
  // back is a copy, so a test has to call this again after a change.
  std::optional<media::MediaSession> Record(const call::ID& id) {
    std::optional<media::MediaSession> out;
    registry->WithSession(id, [&](media::MediaSession& s) { out = s; });
    return out;
  }
};

TEST_F(MediaSessionRecord, OpenRecordsTheLocalSide) {
  auto t = Outgoing(call::State::Dialing, false);
  AttachMedia(t, "sdes-optional");
  auto rec = Record(t.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->CallID(), t.ID);
  EXPECT_EQ(rec->SrtpMode(), call::SrtpMode::SdesOptional);
  EXPECT_EQ(rec->AudioCodec().Name(), "pcmu");
  EXPECT_EQ(rec->LocalRTP().IP(), "127.0.0.1");
  EXPECT_FALSE(rec->Answered());
}

TEST_F(MediaSessionRecord, OpenFailuresLeaveTheCallWithoutARecord) {
  struct Case {
    const char* name;
    std::string id;
    vport::LocalSdp local;
    const char* log;
  };
  const vport::LocalSdp good{"v=0", {"127.0.0.1", 4000}, {"PCMU", 0, 8000, 1}, "nonsense"};
  vport::LocalSdp badAddr = good;
  badAddr.Addr.IP = "pbx.example.com";
  vport::LocalSdp badCodec = good;
  badCodec.Codec.Name = "";
  // The steps run in this order, and a failure returns before SetSession, so nothing half-built is
  // stored. The first row scripts the id generator; the others fail at a host name, which is no IP
  // address, and at a blank codec name.
  const Case cases[] = {
      {"id", "not-a-ulid", good, "media session: id"},
      {"endpoint", "", badAddr, "media session: local endpoint"},
      {"codec", "", badCodec, "media session: offered codec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Outgoing(call::State::Dialing, false);
    if (!c.id.empty()) f.IDs->Script({c.id});
    d.openMediaSession(t.ID, c.local);
    EXPECT_FALSE(Record(t.ID));
    auto logged = f.LogRecords.WithMessage(c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), t.ID.String());
  }
  // An unknown SRTP text is taken as disabled.
  auto t = Outgoing(call::State::Dialing, false);
  d.openMediaSession(t.ID, good);
  ASSERT_TRUE(Record(t.ID));
  EXPECT_EQ(Record(t.ID)->SrtpMode(), call::SrtpMode::Disabled);
}

TEST_F(MediaSessionRecord, NegotiatedMediaAnswersTheRecordOnce) {
  auto t = Outgoing(call::State::Established);
  // A blank address with port 0 means that nothing was negotiated: the method returns success
  // before it touches the record.
  ASSERT_TRUE(d.applyNegotiatedMedia(Context::Background(), t.ID, vport::NegotiatedMedia{}, PeerLeg::Confirmed));
  EXPECT_FALSE(Record(t.ID)->Answered());

  ASSERT_TRUE(d.applyNegotiatedMedia(Context::Background(), t.ID, kPlain, PeerLeg::Confirmed));
  EXPECT_TRUE(Record(t.ID)->Answered());
  EXPECT_EQ(Record(t.ID)->RemoteRTP().String(), "192.0.2.10:40000");

  vport::NegotiatedMedia later = kPlain;
  later.Remote.Port = 50000;
  // The first answer stands. The record is already answered, so port 50000 is ignored without an
  // error and 40000 remains.
  ASSERT_TRUE(d.applyNegotiatedMedia(Context::Background(), t.ID, later, PeerLeg::Confirmed));
  EXPECT_EQ(Record(t.ID)->RemoteRTP().Port(), 40000);
}

TEST_F(MediaSessionRecord, UnusableNegotiatedMediaIsLoggedAndTheCallGoesOn) {
  auto t = Outgoing(call::State::Established);
  vport::NegotiatedMedia badAddr = kPlain;
  badAddr.Remote.IP = "peer.example.com";
  vport::NegotiatedMedia badCodec = kPlain;
  badCodec.Codec.Name = "";
  // Both faults are found before the record is touched, so it stays unanswered and a usable answer
  // can still be applied later. Success is returned because the caller is not meant to end the
  // call over this.
  EXPECT_TRUE(d.applyNegotiatedMedia(Context::Background(), t.ID, badAddr, PeerLeg::Confirmed));
  EXPECT_TRUE(d.applyNegotiatedMedia(Context::Background(), t.ID, badCodec, PeerLeg::Confirmed));
  EXPECT_EQ(f.LogRecords.WithMessage("media session: remote endpoint").size(), 1u);
  EXPECT_EQ(f.LogRecords.WithMessage("media session: negotiated codec").size(), 1u);
  EXPECT_FALSE(Record(t.ID)->Answered());
  EXPECT_EQ(StateOf(t.ID), call::State::Established);
}

// A call whose policy requires secure media must not go on in the clear once
// the engine has accepted insecure media: it is ended towards the peer in the
// way its leg allows and locally with failed(488).
struct InsecureCase {
  const char* name;
  PeerLeg leg;
  const char* mode;
  const char* sip;  // method of the request sent, plus code for a response
};

class InsecureAnswer : public DepsFixture, public ::testing::WithParamInterface<InsecureCase> {};

TEST_P(InsecureAnswer, EndsTheCall) {
  const InsecureCase& tc = GetParam();
  TestCall t;
  // Each leg needs a call at the stage where its request fits: 488 for an offer not yet answered,
  // CANCEL for an outgoing call before its final answer, BYE for a confirmed dialog. Media is
  // attached afterwards so that the record carries the row's mode.
  switch (tc.leg) {
    case PeerLeg::IncomingOffer:
      t = Incoming();
      break;
    case PeerLeg::OutgoingEarly:
      t = Outgoing(call::State::EarlyMedia, false);
      break;
    case PeerLeg::Confirmed:
      t = Outgoing(call::State::Proceeding, false);
      break;
  }
  AttachMedia(t, tc.mode);
  // Leaves only what the refusal itself causes, so that exactly one SIP entry can be demanded.
  f.Journal->Clear();

  auto st = d.applyNegotiatedMedia(Context::Background(), t.ID, kPlain, tc.leg);

  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), media::ErrSecureMediaRequired));
  auto logged =
      f.LogRecords.WithMessage("media session: §13.3 divergence -- engine accepted insecure media the domain forbids");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::Level::Error);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "mode"), tc.mode);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), t.ID.String());

  const std::string sent = fmt::format("sip: {} {}", tc.sip, t.Dialog);
  const std::vector<std::string> sip = f.Journal->With("sip: ");
  ASSERT_EQ(sip.size(), 1u);
  EXPECT_THAT(sip[0], ::testing::StartsWith(sent));
  if (tc.leg == PeerLeg::IncomingOffer) {
    auto r = f.Sip->Last(ts::FakeSip::kRespond);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 488);
    EXPECT_EQ(r->Reason, "Not Acceptable Here");
  }
  // The peer is told before the local teardown.
  EXPECT_LT(f.Journal->IndexOf(sip[0]), f.Journal->IndexOf("media: Close " + t.Media));
  EXPECT_EQ(registry->Len(), 0);
  auto ended = f.Bus->Last<call::EventCallEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Cause, call::TerminationCause(call::CauseKind::Failed, 488));
  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result(), history::Result::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Deps, InsecureAnswer,
    ::testing::Values(InsecureCase{"IncomingOffer", PeerLeg::IncomingOffer, "sdes-required", "RESPOND"},
                      InsecureCase{"OutgoingEarly", PeerLeg::OutgoingEarly, "sdes-required", "CANCEL"},
                      InsecureCase{"Confirmed", PeerLeg::Confirmed, "dtls-required", "BYE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways past the rule: a required mode with secure media, and an optional mode with plain
// media. Neither may send a SIP request or remove the call.
TEST_F(MediaSessionRecord, SecureOrOptionalMediaKeepsTheCall) {
  auto required = Outgoing(call::State::Proceeding, false);
  AttachMedia(required, "sdes-required");
  EXPECT_TRUE(d.applyNegotiatedMedia(Context::Background(), required.ID, kSecure, PeerLeg::Confirmed));
  EXPECT_TRUE(Record(required.ID)->Answered());

  auto optional = Outgoing(call::State::Proceeding, false);
  AttachMedia(optional, "sdes-optional");
  EXPECT_TRUE(d.applyNegotiatedMedia(Context::Background(), optional.ID, kPlain, PeerLeg::Confirmed));
  EXPECT_TRUE(Record(optional.ID)->Answered());

  EXPECT_EQ(registry->Len(), 2);
  EXPECT_EQ(f.Sip->Requests().size(), 0u);
}

TEST_F(MediaSessionRecord, FoldQualityKeepsTheSampleWithoutPublishing) {
  auto t = Outgoing(call::State::Established);
  vport::QualityStats stats;
  stats.RxJitterMs = 4;
  stats.TxJitterMs = 5;
  stats.LossPercent = 1;
  stats.RttMs = 80;
  stats.MosEstimate = 4.1;
  d.foldQuality(t.ID, stats);
  EXPECT_DOUBLE_EQ(Record(t.ID)->Quality().MosEstimate(), 4.1);
  EXPECT_DOUBLE_EQ(Record(t.ID)->Quality().RttMs(), 80);
  // NewQualityStats rejects the negative jitter and foldQuality returns early, so the earlier
  // value of 4 survives.
  stats.RxJitterMs = -1;  // not a valid sample: dropped
  d.foldQuality(t.ID, stats);
  EXPECT_DOUBLE_EQ(Record(t.ID)->Quality().RxJitterMs(), 4);
  EXPECT_TRUE(f.Bus->Events().empty());

  d.closeMediaSession(t.ID);
  // Closing marks the record inactive but does not remove it from the registry.
  EXPECT_FALSE(Record(t.ID)->Active());
}

}  // namespace
}  // namespace tovu::usecase
