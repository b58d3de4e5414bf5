// The call-log entry of ended calls and refused INVITEs.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using testing::DepsFixture;
namespace ts = testsupport;

using K = call::CauseKind;
using R = history::Result;

struct ResultCase {
  const char* name;
  bool answered;
  call::TerminationCause cause;
  R result;
};

class CauseToResult : public DepsFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CauseToResult, Table) {
  const ResultCase& tc = GetParam();
  // Established gives the call an answer time and Proceeding leaves it unset, which is the fact
  // ResultOf looks at before the cause.
  TestCall t = Outgoing(tc.answered ? call::State::Established : call::State::Proceeding);
  d.terminate(t.ID, tc.cause);
  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result(), tc.result);
  EXPECT_EQ(entries[0].AnsweredAt().has_value(), tc.answered);
}

// The number in a cause is its SIP code, which matters only for an unanswered Failed: 486 and 603
// are refined to Busy and Declined, while 404 stays Failed. The last four rows all reach the
// default branch of ResultOf.
const ResultCase kResults[] = {
    // An answered call is answered whatever ended it.
    {"AnsweredNormal", true, {K::Normal, 0}, R::Answered},
    {"AnsweredNetworkError", true, {K::NetworkError, 0}, R::Answered},
    {"AnsweredFailed", true, {K::Failed, 500}, R::Answered},
    {"Busy", false, {K::Busy, 0}, R::Busy},
    {"Declined", false, {K::Declined, 0}, R::Declined},
    {"NoAnswer", false, {K::NoAnswer, 0}, R::Missed},
    {"Canceled", false, {K::Canceled, 0}, R::Missed},
    {"Failed486", false, {K::Failed, 486}, R::Busy},
    {"Failed603", false, {K::Failed, 603}, R::Declined},
    {"Failed404", false, {K::Failed, 404}, R::Failed},
    {"Forwarded", false, {K::Forwarded, 0}, R::Forwarded},
    {"Normal", false, {K::Normal, 0}, R::Failed},
    {"NetworkError", false, {K::NetworkError, 0}, R::Failed},
    {"Transferred", false, {K::Transferred, 0}, R::Failed},
    {"UnknownKind", false, {static_cast<K>(42), 0}, R::Failed},
};
// The case name becomes part of the test name, so GoogleTest needs it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Causes, CauseToResult, ::testing::ValuesIn(kResults),
                         [](const auto& info) { return std::string(info.param.name); });

class CallLogTest : public DepsFixture {
 protected:
  // Two seconds of samples and the latest signal figures.
  void Measure(const call::ID& id, history::SignalMetrics sig = {}) {
    // The two samples average to a MOS of (4.0 + 3.0) / 2 = 3.5 with a minimum of 3.0, and a round
    // trip of (40 + 60) / 2 = 50 ms; EntryOfAnAnsweredCall relies on these figures.
    registry->NoteQuality(id, 4.0, 10, 40, 1);
    registry->NoteQuality(id, 3.0, 20, 60, 3);
    registry->NoteSignal(id, sig);
  }
};

TEST_F(CallLogTest, EntryOfAnAnsweredCall) {
  TestCall t = Outgoing(call::State::Dialing);
  const call::Time created = d.now();
  // Three seconds before the answer keep creation and answer times apart, so the duration check
  // can tell 42 s of talk from 45 s since dialing.
  f.Clock->Advance(std::chrono::seconds(3));
  Advance(t.ID, call::State::Established);
  const call::Time answered = d.now();
  vport::CallContext cc;
  cc.ContactID = "cid-1";
  cc.QueueName = "sales";
  cc.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  registry->StashContext(t.ID, cc);
  Measure(t.ID);
  f.Clock->Advance(std::chrono::seconds(42));

  d.terminate(t.ID, call::TerminationCause(K::Normal, 0));

  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  const history::CallLogEntry& e = entries[0];
  EXPECT_EQ(e.CallID(), t.ID);
  EXPECT_EQ(e.AccountID().String(), ts::TestULID(1));
  EXPECT_EQ(e.Direction(), call::Direction::Outbound);
  EXPECT_EQ(e.Peer(), "sip:bob@pbx.example.com");
  EXPECT_EQ(e.StartTime(), created);
  EXPECT_EQ(e.AnsweredAt(), answered);
  EXPECT_EQ(e.Duration(), std::chrono::seconds(42));
  EXPECT_EQ(e.Context().ContactID, "cid-1");
  EXPECT_EQ(e.QueueName(), "sales");
  EXPECT_EQ(e.Context().Metadata, cc.Metadata);
  EXPECT_DOUBLE_EQ(e.MosAvg(), 3.5);
  EXPECT_DOUBLE_EQ(e.MosMin(), 3.0);
  EXPECT_DOUBLE_EQ(e.Quality().AvgRttMs, 50);
  EXPECT_EQ(e.Detail().Summary, e.Quality());
  // Appended inside a transaction when a unit of work is wired.
  EXPECT_EQ(f.History->AppendedInTx(), std::vector<bool>{true});
}

// Ends with NetworkError on purpose: even a dropped call gets no call-drop finding when no sample
// was taken, because MosAvg is zero and the analysis is skipped.
TEST_F(CallLogTest, UnmeasuredCallHasNoDetailAndNoEvent) {
  TestCall t = Outgoing();
  d.terminate(t.ID, call::TerminationCause(K::NetworkError, 0));
  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Quality(), history::QualitySummary{});
  EXPECT_EQ(entries[0].Detail(), history::QualityDetail{});
  EXPECT_EQ(f.Bus->Count("call:qualityDetail"), 0u);
}

TEST_F(CallLogTest, DroppedMeasuredCallGetsTheCallDropDetection) {
  TestCall t = Outgoing();
  history::SignalMetrics sig;
  sig.SnrDb = 25;
  sig.ClippingPct = 0.5;
  sig.SilenceRatio = 0.3;
  sig.SpeechDbfs = -20;
  sig.RxSpeechPct = 0.4;
  sig.TxSpeechPct = 0.4;
  // The samples matter as well as the signal: without a positive MOS average sealQualityDetail
  // would return before analysing anything.
  Measure(t.ID, sig);
  d.terminate(t.ID, call::TerminationCause(K::NetworkError, 0));

  const history::QualityDetail detail = f.History->Entries().at(0).Detail();
  EXPECT_TRUE(detail.CallDrop.Hit);
  auto ev = f.Bus->Last<call::EventCallQualityDetail>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->CallID, t.ID);
  EXPECT_TRUE(ev->CallDrop);
  EXPECT_FALSE(ev->PacketLoss);
  EXPECT_EQ(ev->Score, detail.Score());
  EXPECT_EQ(ev->Verdict, static_cast<int>(detail.Verdict()));
  EXPECT_DOUBLE_EQ(ev->SnrDb, 25);
  EXPECT_DOUBLE_EQ(ev->SpeechDbfs, -20);
  EXPECT_EQ(ev->At, d.now());
}

TEST_F(CallLogTest, WithoutAHistoryLogTheDetailIsStillPublished) {
  // Only the pointer in d is cleared; f.History still refers to the fake, so the test can check
  // that it stayed empty.
  d.History = nullptr;
  TestCall t = Outgoing();
  Measure(t.ID);
  d.terminate(t.ID, call::TerminationCause(K::Normal, 0));
  EXPECT_EQ(f.Bus->Count("call:qualityDetail"), 1u);
  EXPECT_TRUE(f.History->Entries().empty());
}

TEST_F(CallLogTest, AppendFailureIsLoggedAndTheTeardownGoesOn) {
  d.UoW = nullptr;
  TestCall t = Outgoing();
  f.History->FailAppend(base::Error("disk full"));
  d.terminate(t.ID, call::TerminationCause(K::Normal, 0));
  // The call has left the registry although its entry was lost.
  EXPECT_EQ(registry->Len(), 0);
  auto warn = f.LogRecords.WithMessage("history: append failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(warn[0], "call"), t.ID.String());
  EXPECT_EQ(ts::RecordingHandler::AttrText(warn[0], "err"), "disk full");
}

TEST_F(CallLogTest, RefusedEntryIsLoggedAndTheTeardownGoesOn) {
  TestCall t = Outgoing();
  // Scripted after the call exists, so the blank ID goes to the entry, and NewCallLogEntry refuses
  // it.
  f.IDs->Script({" "});  // the entry's ID
  d.terminate(t.ID, call::TerminationCause(K::Normal, 0));
  EXPECT_TRUE(f.History->Entries().empty());
  auto warn = f.LogRecords.WithMessage("history: entry rejected");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(warn[0], "call"), t.ID.String());
  EXPECT_EQ(registry->Len(), 0);
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
}

TEST_F(CallLogTest, UnknownCallWritesNothing) {
  // Calls logTerminated directly with an ID the registry does not hold, so the visitor does not
  // run and known stays false.
  d.logTerminated(call::ID(ts::TestULID(99)), call::TerminationCause(K::Normal, 0));
  EXPECT_TRUE(f.History->Entries().empty());
}

// ---------------------------------------------------------------- refused INVITEs

vport::IncomingInvite Invite() {
  // Context.Name stays empty, so the display name falls back to FromDisplay unless a test sets it.
  vport::IncomingInvite in;
  in.AccountID = ts::TestULID(1);
  in.From = "sip:mallory@example.net";
  in.FromDisplay = "Mallory";
  return in;
}

TEST_F(CallLogTest, RejectedOfferEntry) {
  vport::IncomingInvite in = Invite();
  in.Context.Name = "Mallory from the platform";
  in.Context.ProtocolID = "p-9";
  d.logRejectedOffer(R::Blocked, in);

  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  const history::CallLogEntry& e = entries[0];
  // A refused INVITE never became a call, so the entry must be accepted without a call ID.
  EXPECT_TRUE(e.CallID().IsZero());
  EXPECT_EQ(e.AccountID().String(), ts::TestULID(1));
  EXPECT_EQ(e.Direction(), call::Direction::Inbound);
  EXPECT_EQ(e.Peer(), "sip:mallory@example.net");
  EXPECT_EQ(e.PeerDisplay(), "Mallory from the platform");
  EXPECT_EQ(e.Result(), R::Blocked);
  EXPECT_EQ(e.StartTime(), d.now());
  EXPECT_FALSE(e.AnsweredAt().has_value());
  EXPECT_EQ(e.ProtocolID(), "p-9");
  // Appended on its own even with a unit of work wired.
  EXPECT_EQ(f.History->AppendedInTx(), std::vector<bool>{false});
}

TEST_F(CallLogTest, RejectedOfferWithoutContextNameOrParsableAccount) {
  vport::IncomingInvite in = Invite();
  // Parsing fails, so the account is left unset and the entry is still written.
  in.AccountID = "not-an-account";
  d.logRejectedOffer(R::Busy, in);
  const history::CallLogEntry e = f.History->Entries().at(0);
  EXPECT_EQ(e.PeerDisplay(), "Mallory");
  EXPECT_TRUE(e.AccountID().String().empty());
}

TEST_F(CallLogTest, InvalidRejectedOfferIsLoggedNotAppended) {
  vport::IncomingInvite in = Invite();
  // A blank peer makes NewCallLogEntry refuse the entry before anything is appended.
  in.From = " ";
  d.logRejectedOffer(R::Declined, in);
  EXPECT_TRUE(f.History->Entries().empty());
  EXPECT_EQ(f.LogRecords.WithMessage("history: rejected-offer entry invalid").size(), 1u);

  d.History = nullptr;
  d.logRejectedOffer(R::Declined, Invite());  // nothing to write to: no effect
}

}  // namespace
}  // namespace tovu::usecase
