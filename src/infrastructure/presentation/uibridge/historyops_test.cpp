// The history, DTMF, conversation and recording operations over the real
// SQLite stores in a temporary folder, the conversation use cases and the
// recording use cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/vorsa/history/history.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/dtmfsqlite/dtmfsqlite.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"
#include "infrastructure/vorsa/messagesqlite/messagesqlite.hpp"
#include "infrastructure/vorsa/recordingsqlite/recordingsqlite.hpp"

namespace tovu::uibridge {
namespace {

using testing::SameJson;
namespace ts = testsupport;

// The account of every call entry these tests append, and the one an empty account id resolves to
// in the conversation test.
const std::string kAlice = ts::TestULID(1);

// A transport that answers every MESSAGE with the status it was given.
class AnsweringTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return code.load();
  }
  // Tests change this between sends: with 200 the message ends as "sent" with code 0, with 404 as
  // "failed" with code 404.
  std::atomic<int> code{200};
};

// Puts real history, DTMF and message stores on one database file, so a test can check an
// operation's answer through the bridge and then look at the stored rows directly. The bridge is
// not started by the constructor: a test fills the stores first and then calls Start.
class HistoryOpsTest : public testing::BridgeFixture {
 protected:
  HistoryOpsTest() {
    // The database has to be open before the stores are made, since all of them are built on this
    // one handle.
    auto opened = sqlitedb::Open(dir / "tovu.db");
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    db = *opened;
    history = std::shared_ptr<historysqlite::Store>(*historysqlite::Store::New(db, f.Bus, f.Clock, 0));
    dtmf = std::shared_ptr<dtmfsqlite::Store>(*dtmfsqlite::Store::New(db, f.Clock, 0));
    chats = std::make_shared<chat::Store>(std::make_shared<messagesqlite::Store>(db), f.Log());
    AddAccount(ts::TestAccount(1));
  }

  // The conversation service over the message table.
  chat::Deps ChatDeps() {
    chat::Deps cd;
    cd.IDs = f.IDs;
    cd.Clock = f.Clock;
    cd.Bus = f.Bus;
    cd.Transport = transport;
    cd.Chats = chats;
    cd.Log = f.Log();
    // Asked at the time of use, so it follows whatever the account service then holds as the
    // default.
    cd.DefaultAccount = [this] { return accountService->DefaultID(); };
    return cd;
  }

  // Hides the fixture's Deps and adds the three services to it. Tests that want a bridge without
  // them call BridgeFixture::Deps by its full name.
  BridgeDeps Deps() {
    BridgeDeps b = BridgeFixture::Deps();
    b.History = history;
    b.DtmfLog = dtmf;
    b.Chat = ChatDeps();
    return b;
  }
  App& Start() { return BridgeFixture::Start(Deps()); }

  // Writes one inbound call straight to the store, past the bridge. Only an answered call gets an
  // answer time, 3 seconds after the start, and a duration of 60 seconds. Every entry carries the
  // same call id, so entries are told apart by `id` alone.
  void Append(std::string id, std::string peer, history::Result result, Time start, double mos = 0) {
    history::CallLogInput in;
    in.ID = std::move(id);
    in.CallID = call::ID(ts::TestULID(50));
    in.AccountID = account::ID(kAlice);
    in.Direction = call::Direction::Inbound;
    in.Peer = std::move(peer);
    in.Result = result;
    in.StartTime = start;
    if (result == history::Result::Answered) {
      in.AnsweredAt = start + std::chrono::seconds(3);
      in.Duration = std::chrono::seconds(60);
    }
    // With the default of 0 the quality is left unset, which is how a test makes a call that was
    // never measured.
    if (mos > 0) in.Quality = {mos, mos, 40, 5, 0.5};
    auto e = history::NewCallLogEntry(in);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    ASSERT_TRUE(history->Append(base::Context::Background(), *e).has_value());
  }

  ts::TempDir dir{"uibridge-history"};
  std::shared_ptr<sqlitedb::Database> db;
  std::shared_ptr<historysqlite::Store> history;
  std::shared_ptr<dtmfsqlite::Store> dtmf;
  std::shared_ptr<chat::Store> chats;
  std::shared_ptr<AnsweringTransport> transport = std::make_shared<AnsweringTransport>();
};

TEST_F(HistoryOpsTest, TheCallLogNewestFirstNamedAndDeletedByTrimmedId) {
  const Time t0 = f.Clock->Now();
  // Bob's call is the older by an hour but is appended first, so the order of the list has to come
  // from the start times if Carol's is to be first.
  Append(ts::TestULID(11), "sip:bob@pbx.example.com", history::Result::Answered, t0 - std::chrono::hours(2), 4.2);
  Append(ts::TestULID(12), "sip:carol@pbx.example.com", history::Result::Missed, t0 - std::chrono::hours(1));
  // Only Bob is known to the resolver; Carol's entry must then have no contactId at all, not an
  // empty one.
  resolver->Add("sip:bob@pbx.example.com", {"c-bob", "Bob Builder"});
  Start();

  Json list = Call("HistoryList")["data"];
  // The two appends were made before the start and leave the revision at 0.
  EXPECT_EQ(list["rev"], 0);
  ASSERT_EQ(list["entries"].size(), 2u);
  EXPECT_EQ(list["entries"][0]["id"], ts::TestULID(12));
  EXPECT_EQ(list["entries"][0]["mosMin"], 0);  // nothing measured
  EXPECT_EQ(list["entries"][0]["qVerdict"], 0);
  EXPECT_FALSE(list["entries"][0].contains("contactId"));
  EXPECT_EQ(list["entries"][1]["contactId"], "c-bob");
  EXPECT_EQ(list["entries"][1]["contactName"], "Bob Builder");

  // The id has spaces before it and a JSON-escaped tab after it, and must still match the stored
  // one.
  EXPECT_TRUE(SameJson(Call("DeleteHistoryEntry", "[\"  " + ts::TestULID(12) + "\\t\"]"), R"({"ok":true})"));
  // Deleting the same id again is not an error: an entry that is already gone answers ok.
  EXPECT_TRUE(SameJson(Call("DeleteHistoryEntry", "[\"" + ts::TestULID(12) + "\"]"), R"({"ok":true})"));
  list = Call("HistoryList")["data"];
  // Two delete calls were made, and the revision stands at 2 although only the first had a row to
  // remove.
  EXPECT_EQ(list["rev"], 2);
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["id"], ts::TestULID(11));
  EXPECT_EQ(history->List(base::Context::Background(), 0).size(), 1u);  // gone from the table too

  // The statistics over the same table: one answered call with a MOS.
  Json q = Call("QualityStats")["data"];
  // Carol's missed call was deleted above, so Bob's answered one is all that is left to count.
  EXPECT_EQ(q["total"], 1);
  EXPECT_EQ(q["answered"], 1);
  EXPECT_EQ(q["missed"], 0);
  ASSERT_EQ(q["trend"].size(), 1u);
  EXPECT_EQ(q["trend"][0]["mos"], 4.2);
  // The volume has a fixed 14 rows however few calls there are, unlike the trend, which has one
  // row here for the one measured call.
  EXPECT_EQ(q["volume"].size(), 14u);

  // Without a history log: empty reads, the delete unavailable.
  BridgeDeps b = BridgeFixture::Deps();
  // Starting again replaces the bridge with one that has no history, DTMF or chat service, while
  // the database keeps its rows; the empty answers below therefore come from the missing services.
  BridgeFixture::Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("HistoryList"), R"({"ok":true,"data":{"entries":[],"rev":0}})"));
  // The statistics answer null for their lists here, where HistoryList answers an empty array; the
  // page has to cope with both.
  EXPECT_TRUE(SameJson(Call("QualityStats"), R"({"ok":true,"data":{"total":0,"answered":0,"missed":0,)"
                                             R"("mosBands":null,"volume":null,"trend":null,"detections":null}})"));
  EXPECT_EQ(Call("DeleteHistoryEntry", R"(["x"])")["error"]["code"], "HISTORY_UNAVAILABLE");
  EXPECT_TRUE(SameJson(Call("CallDtmf", R"(["c1"])"), R"({"ok":true,"data":{"entries":[]}})"));
}

// An answered call without a MOS counts as a call but not as a measurement: the trend is null, and
// any bands and detections listed must count 0.
TEST_F(HistoryOpsTest, QualityWithoutAnyMeasuredCallHasNoTrend) {
  Append(ts::TestULID(11), "sip:bob@pbx.example.com", history::Result::Answered, f.Clock->Now());
  Start();
  Json q = Call("QualityStats")["data"];
  EXPECT_TRUE(q["trend"].is_null());
  for (const Json& band : q["mosBands"]) EXPECT_EQ(band["count"], 0) << band;
  for (const Json& d : q["detections"]) EXPECT_EQ(d["count"], 0) << d;
}

TEST_F(HistoryOpsTest, TheDtmfTimelineInLoggedOrder) {
  const Time at = f.Clock->Now();
  ASSERT_TRUE(dtmf->Append("call-1", *call::NewDtmfSignal(U'5', call::DtmfDirection::Sent, at)).has_value());
  // The second digit comes 250 ms later and in the other direction, so order, direction and time
  // can each be told apart in the answer.
  ASSERT_TRUE(dtmf->Append("call-1", *call::NewDtmfSignal(U'#', call::DtmfDirection::Received,
                                                          at + std::chrono::milliseconds(250)))
                  .has_value());
  // A digit of another call at the same moment, which must not show up in the timeline of call-1.
  ASSERT_TRUE(dtmf->Append("call-2", *call::NewDtmfSignal(U'1', call::DtmfDirection::Sent, at)).has_value());
  Start();
  // The page gets times as milliseconds since the epoch, so the expected JSON is built from the
  // same clock value.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  EXPECT_TRUE(SameJson(Call("CallDtmf", R"(["call-1"])"),
                       R"({"ok":true,"data":{"entries":[{"digit":"5","direction":"sent","atMs":)" + std::to_string(ms) +
                           R"(},{"digit":"#","direction":"received","atMs":)" + std::to_string(ms + 250) + "}]}}"));
  // An empty call id is answered with an empty timeline, not an error.
  EXPECT_TRUE(SameJson(Call("CallDtmf", R"([""])"), R"({"ok":true,"data":{"entries":[]}})"));
}

TEST_F(HistoryOpsTest, ConversationsThroughTheUseCasesAndTheMessageTable) {
  Start();
  // The account is left empty and the peer is a full SIP address, while the second message below
  // names the account and uses the bare number. Both must land in one thread.
  const Json sent = Call("ChatSend", R"(["", "sip:6002@pbx.example.com", "hello"])");
  ASSERT_EQ(sent["ok"], true) << sent;
  const std::string first = sent["data"]["messageId"];
  // Set after the first send, so only the second message meets the refusal.
  transport->code = 404;
  const Json failed = Call("ChatSend", "[\"" + kAlice + R"(", "6002", "again"])");
  ASSERT_EQ(failed["ok"], true) << failed;  // stored first: the failure travels as a status

  // The empty account is the default one; the peer is matched canonically.
  Json thread = Call("ChatThread", R"(["", "<sip:6002@pbx.example.com>"])")["data"];
  ASSERT_EQ(thread["messages"].size(), 2u) << thread;
  EXPECT_EQ(thread["messages"][0]["id"], first);
  EXPECT_EQ(thread["messages"][0]["direction"], "out");
  EXPECT_EQ(thread["messages"][0]["status"], "sent");
  // A delivered message reports code 0, not the transport's 200; the code is filled only for the
  // failed one below.
  EXPECT_EQ(thread["messages"][0]["code"], 0);
  EXPECT_EQ(thread["messages"][1]["status"], "failed");
  EXPECT_EQ(thread["messages"][1]["code"], 404);
  // A peer without messages still answers with the same revision as the thread above, so the
  // number is not counted per thread.
  EXPECT_TRUE(SameJson(Call("ChatThread", R"(["", "nobody"])"),
                       R"({"ok":true,"data":{"messages":[],"unread":0,"rev":)" + std::to_string(thread["rev"].get<int>()) +
                           "}}"));

  resolver->Add("6002", {"c-6002", "Desk 2"});
  // A thread that holds no message yet is listed with empty last fields.
  ASSERT_TRUE(chats->With(kAlice, "7000", [](messaging::Conversation&) { return base::Status{}; }).has_value());
  Json threads = Call("ChatThreads")["data"]["threads"];
  ASSERT_EQ(threads.size(), 2u);
  // The thread without messages comes after the one that has some. It also has no contactName, as
  // the resolver knows only 6002.
  EXPECT_TRUE(SameJson(threads[1], R"({"accountId":")" + kAlice +
                                       R"(","peer":"7000","unread":0,"lastBody":"","lastAt":""})"));
  EXPECT_EQ(threads[0]["accountId"], kAlice);
  EXPECT_EQ(threads[0]["peer"], "6002");
  EXPECT_EQ(threads[0]["lastBody"], "again");
  EXPECT_EQ(threads[0]["contactName"], "Desk 2");
  EXPECT_FALSE(threads[0]["lastAt"].get<std::string>().empty());
  EXPECT_TRUE(SameJson(Call("ChatMarkRead", R"(["", "6002"])"), R"({"ok":true})"));

  // What was sent is in the table: a fresh store reads it back.
  chat::Store reread(std::make_shared<messagesqlite::Store>(db), f.Log());
  reread.Load();
  EXPECT_EQ(reread.Thread(kAlice, "6002").Messages.size(), 2u);

  // Without the conversation service.
  BridgeDeps b = BridgeFixture::Deps();
  BridgeFixture::Start(std::move(b));
  // Only sending is refused without the service; listing threads and marking them read answer ok,
  // so a page can call them in every build.
  EXPECT_TRUE(SameJson(Call("ChatSend", R"(["", "6002", "x"])"),
                       R"({"ok":false,"error":{"code":"chat_disabled","key":"error.chat.unavailable",)"
                       R"("message":"chat unavailable in this build"}})"));
  EXPECT_TRUE(SameJson(Call("ChatThreads"), R"({"ok":true,"data":{"threads":[]}})"));
  EXPECT_TRUE(SameJson(Call("ChatMarkRead", R"(["", "6002"])"), R"({"ok":true})"));
}

TEST_F(HistoryOpsTest, RecordingsStartStopListAndRefusals) {
  // This repository is kept apart from the store in front of it so the test can later count the
  // saved rows directly.
  auto repo = std::shared_ptr<recordingsqlite::Store>(*recordingsqlite::Store::New(db, 0, f.Clock->Now()));
  recordings = std::make_shared<callrec::Store>(repo, f.Log());
  d.Recordings = recordings;
  // Set through the use case and not the bridge, so it does not reach the hook that fills `stored`
  // below. Recording has to be started by hand under this policy.
  ASSERT_TRUE(usecase::SetRecordingPolicy{d}.Execute(base::Context::Background(), {"manual", false, 0, 0}).has_value());
  std::vector<std::string> stored;
  BridgeDeps b = Deps();
  b.OnRecordingPolicy = [&](const std::string& mode, bool beep, int interval, int days) {
    stored.push_back(fmt::format("{} {} {} {}", mode, beep, interval, days));
  };
  BridgeFixture::Start(std::move(b));
  auto c = Outgoing();

  Json started = Call("StartRecording", "[\"" + c.ID.String() + "\"]");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string recID = started["data"]["recordingId"];
  EXPECT_EQ(started["data"]["path"], "/recordings/" + recID + ".wav");
  // The first recording is still running, and a call can have only one at a time.
  EXPECT_EQ(Call("StartRecording", "[\"" + c.ID.String() + "\"]")["error"]["code"], "rec_start");  // already
  EXPECT_TRUE(SameJson(Call("RecordingList")["data"]["recordings"], "[]"));  // running: not listed yet
  // The test clock moves only when told to, which makes the duration checked below exactly 1500
  // ms.
  f.Clock->Advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(SameJson(Call("StopRecording", "[\"" + c.ID.String() + "\"]"), R"({"ok":true})"));
  // The first stop ended the recording, so there is nothing left to stop.
  EXPECT_EQ(Call("StopRecording", "[\"" + c.ID.String() + "\"]")["error"]["code"], "rec_stop");

  Json list = Call("RecordingList")["data"]["recordings"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], recID);
  EXPECT_EQ(list[0]["callId"], c.ID.String());
  EXPECT_EQ(list[0]["url"], "/rec/" + recID + ".wav");
  EXPECT_EQ(list[0]["durationMs"], 1500);
  EXPECT_EQ(repo->List(base::Context::Background())->size(), 1u);  // and in the table

  // The call module's two refusals have codes of their own.
  d.Access = f.Access;
  BridgeFixture::Start(Deps());
  f.Access->Deny("record");
  EXPECT_EQ(Call("StartRecording", "[\"" + c.ID.String() + "\"]")["error"]["code"], "permission_denied");
  f.Access->Allow("record");
  f.Access->SetEnabled(false);
  EXPECT_EQ(Call("StartRecording", "[\"" + c.ID.String() + "\"]")["error"]["code"], "module_disabled");
  // Both refusals are lifted again, so the next failure can only come from the unknown call id and
  // gets the general code.
  f.Access->SetEnabled(true);
  EXPECT_EQ(Call("StartRecording", R"(["nope"])")["error"]["code"], "rec_start");

  // The policy reaches the settings only when the use case took it.
  b = Deps();
  b.OnRecordingPolicy = [&](const std::string& mode, bool beep, int interval, int days) {
    stored.push_back(fmt::format("{} {} {} {}", mode, beep, interval, days));
  };
  BridgeFixture::Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("SetRecordingPolicy", R"(["always", true, 30, 7])"), R"({"ok":true})"));
  EXPECT_EQ(Call("SetRecordingPolicy", R"(["sometimes", false, 0, 0])")["error"]["code"], "rec_policy");
  // One entry in all: "always" was accepted and passed on with its beep, interval and days, while
  // "sometimes" was refused before the hook was called.
  EXPECT_THAT(stored, ::testing::ElementsAre("always true 30 7"));
}

}  // namespace
}  // namespace tovu::uibridge
