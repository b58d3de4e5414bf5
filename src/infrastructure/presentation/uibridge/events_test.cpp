// Wire events: the payload of every domain event type, and how the
// forwarding orders, counts and names them.
#include <chrono>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/media/media.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "domain/vorsa/presence/presence.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "domain/vorsa/voicemail/voicemail.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace ts = testsupport;

// One fixed instant lets the expected payloads spell out their times as literal text.
const Time kAt = ts::FakeClock::DefaultStart();  // 2026-01-02T03:04:05Z, 1767323045000 ms
const call::ID kCall{"01HZ00000000000000000000C1"};
const account::ID kAccount{"01HZ00000000000000000000A1"};
// The one address the fixture's resolver knows, so payloads with it as "peer" are expected to gain
// contact keys.
constexpr const char* kBob = "sip:bob@pbx.example.com";

// For records that are filled field by field instead of through a constructor. T must be named at
// the call, because it cannot be deduced from a lambda passed as a std::function.
template <class T>
std::shared_ptr<T> Make(const std::function<void(T&)>& fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return e;
}

// Builds the two extremes of a history entry: one with every context field filled, and a bare one
// that shows what the defaults look like on the wire. Ids, direction and peer are the same in
// both, so both get Bob's contact keys.
history::CallLogEntry Entry(bool withContext) {
  history::CallLogInput in;
  in.ID = "01HZ00000000000000000000H1";
  in.CallID = kCall;
  in.AccountID = kAccount;
  in.Direction = call::Direction::Inbound;
  in.Peer = kBob;
  in.PeerDisplay = "Bob";
  if (withContext) {
    in.Result = history::Result::Answered;
    in.StartTime = kAt;
    in.AnsweredAt = kAt + std::chrono::seconds(2);
    // Set on its own rather than worked out from the times above, and expected back as durationMs
    // 61500.
    in.Duration = std::chrono::milliseconds(61'500);
    // The first two values come back as mosMin 3.5 and mosAvg 4.0.
    in.Quality = {3.5, 4.0, 80, 12, 1.5};
    // Copies the values just set, so it has to come after them.
    in.Detail.Summary = in.Quality;
    in.Detail.PacketLoss.Hit = true;  // score 25 x 3 - 15 = 60: verdict 3
    // Every context text from here on is different, so two fields swapped in AddContext would show
    // up as a mismatch.
    in.Context.ContactID = "cid";
    in.Context.HistoryID = "hid";
    in.Context.ProtocolID = "P-7";
    in.Context.QueueID = "q1";
    in.Context.QueueName = "Support";
    in.Context.GroupID = "g1";
    in.Context.GroupName = "Team";
    in.Context.Name = "Bob Client";
    in.Context.Phone = "+5511999";
    in.Context.Email = "bob@example.com";
    in.Context.Document = "123";
    in.Context.ExternalCode = "ext";
    in.Context.ExternalOrder = "ord";
    in.Context.DID = "did";
    in.Context.TID = "tid";
    in.Context.RID = "rid";
    in.Context.MID = "mid";
    in.Context.WID = "wid";
    in.Context.NID = "nid";
    in.Context.IdentID = "ident";
    in.Context.Type = "sale";
    in.Context.Class = "vip";
    // A set optional is expected as {"k":"v"}. The bare entry leaves it empty and expects null.
    in.Context.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  } else {
    in.Result = history::Result::Missed;
    in.StartTime = Time{};  // the zero time is still written
  }
  // The result is dereferenced without a check, so both variants have to remain input that
  // NewCallLogEntry accepts.
  return *history::NewCallLogEntry(in);
}

// A record type the bridge has no rule for.
struct EventForTestOnly final : shared::DomainEvent {
  // The name differs from the type's name on purpose of the check: the event must travel as
  // "test:unknown" while its payload says "EventForTestOnly". It also matches none of the revision
  // prefixes.
  std::string_view EventName() const override { return "test:unknown"; }
  Time OccurredAt() const override { return kAt; }
};

class EventsTest : public testing::BridgeFixture {
 protected:
  // Runs before each test body, so the lookup is ready when the bridge starts. Peers such as
  // "6002" or Carol are not added and must pass without contact keys.
  EventsTest() { resolver->Add(kBob, {"01HZ00000000000000000000K1", "Bob Bones"}); }
};

// Each row is published on the bus and followed to the shell, so it covers the whole of
// Core::emit: the naming, the folding of contact events and the contact lookup, not just
// EventPayload. A new event type needs a row here as well as a rule.
TEST_F(EventsTest, EveryDomainEventTypeHasItsPayload) {
  // Has to come before the first Publish, since events are dropped while there is no window.
  Start();
  // The type text only labels failures. The wire name is given apart from it because several types
  // share one name, such as the three behind "message:statusChanged".
  struct Row {
    const char* type;
    shared::EventPtr event;
    const char* wire;
    const char* payload;
  };
  const Row rows[] = {
      {"account created", std::make_shared<account::EventAccountCreated>(kAccount, kAt), "account:created",
       R"({"accountId":"01HZ00000000000000000000A1"})"},
      {"account updated", std::make_shared<account::EventAccountUpdated>(kAccount, kAt), "account:updated",
       R"({"accountId":"01HZ00000000000000000000A1"})"},
      {"account registered", std::make_shared<account::EventAccountRegistered>(kAccount, kAt + std::chrono::minutes(5), kAt),
       "account:registered", R"({"accountId":"01HZ00000000000000000000A1","expiresAt":"2026-01-02T03:09:05Z"})"},
      {"account registered, no expiry", std::make_shared<account::EventAccountRegistered>(kAccount, Time{}, kAt),
       "account:registered", R"({"accountId":"01HZ00000000000000000000A1"})"},
      {"registration failed",
       std::make_shared<account::EventAccountRegistrationFailed>(kAccount, 403, "Forbidden", kAt + std::chrono::seconds(30), kAt),
       "account:registrationFailed",
       R"({"accountId":"01HZ00000000000000000000A1","code":403,"reason":"Forbidden","retryAt":"2026-01-02T03:04:35Z"})"},
      {"registration failed, no retry",
       std::make_shared<account::EventAccountRegistrationFailed>(kAccount, 0, "timeout", std::nullopt, kAt),
       "account:registrationFailed", R"({"accountId":"01HZ00000000000000000000A1","code":0,"reason":"timeout"})"},
      {"account unregistered", std::make_shared<account::EventAccountUnregistered>(kAccount, kAt),
       "account:unregistered", R"({"accountId":"01HZ00000000000000000000A1"})"},
      {"call created", Make<call::EventCallCreated>([](auto& e) {
         e.CallID = kCall;
         e.AccountID = kAccount;
         // Outbound leaves the window alone; the raising for inbound calls has its own test below.
         e.Direction = call::Direction::Outbound;
         // Travels as "peer" and is therefore looked up, which is where contactId and contactName
         // in the expected payload come from.
         e.Remote = kBob;
         e.RemoteDisplay = "Bob";
         e.At = kAt;
       }),
       "call:created",
       R"({"callId":"01HZ00000000000000000000C1","accountId":"01HZ00000000000000000000A1","direction":"outbound","peer":"sip:bob@pbx.example.com","peerDisplay":"Bob","contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"ringing", std::make_shared<call::EventCallRinging>(kCall, kAt), "call:ringing", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"early media", std::make_shared<call::EventCallEarlyMedia>(kCall, kAt), "call:earlyMedia", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"answered", std::make_shared<call::EventCallAnswered>(kCall, kAt), "call:answered", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"held", std::make_shared<call::EventCallHeld>(kCall, kAt), "call:held", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"resumed", std::make_shared<call::EventCallResumed>(kCall, kAt), "call:resumed", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"muted", std::make_shared<call::EventCallMuted>(kCall, kAt), "call:muted", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"unmuted", std::make_shared<call::EventCallUnmuted>(kCall, kAt), "call:unmuted", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"remote hold", std::make_shared<call::EventCallRemoteHold>(kCall, true, kAt), "call:remoteHold",
       R"({"callId":"01HZ00000000000000000000C1","held":true})"},
      {"peer changed", Make<call::EventCallPeerChanged>([](auto& e) {
         e.CallID = kCall;
         // The new remote side is looked up afresh, so the contact keys follow the changed peer.
         e.Remote = kBob;
         e.Display = "Bob";
         e.At = kAt;
       }),
       "call:peerChanged",
       R"({"callId":"01HZ00000000000000000000C1","peer":"sip:bob@pbx.example.com","peerDisplay":"Bob","contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"ended", Make<call::EventCallEnded>([](auto& e) {
         e.CallID = kCall;
         // One cause is split in two on the wire: the kind as the text "failed" and the code as
         // the number 503.
         e.Cause = call::TerminationCause(call::CauseKind::Failed, 503);
         // 1234.999 ms must arrive as 1234; rounding would give 1235.
         e.Duration = std::chrono::milliseconds(1234) + std::chrono::microseconds(999);
         e.Remote = kBob;  // not sent: no contact naming either
         e.Display = "Bob";
         e.At = kAt;
       }),
       "call:ended", R"({"callId":"01HZ00000000000000000000C1","cause":"failed","code":503,"durationMs":1234})"},
      {"transferring", Make<call::EventCallTransferring>([](auto& e) {
         e.CallID = kCall;
         // Sent under "target" and not "peer", so no contact lookup takes place for it.
         e.Target = "6002";
         e.At = kAt;
       }),
       "call:transferring", R"({"callId":"01HZ00000000000000000000C1","target":"6002"})"},
      {"transfer progress", std::make_shared<call::EventCallTransferProgress>(kCall, 180, kAt), "call:transferProgress",
       R"({"callId":"01HZ00000000000000000000C1","code":180})"},
      {"transfer failed", std::make_shared<call::EventCallTransferFailed>(kCall, 603, kAt), "call:transferFailed",
       R"({"callId":"01HZ00000000000000000000C1","code":603})"},
      {"joined", std::make_shared<call::EventCallJoined>(kCall, call::ID("01HZ00000000000000000000C2"), kAt), "call:joined",
       R"({"callId":"01HZ00000000000000000000C1","with":"01HZ00000000000000000000C2"})"},
      {"unjoined", std::make_shared<call::EventCallUnjoined>(kCall, kAt), "call:unjoined", R"({"callId":"01HZ00000000000000000000C1"})"},
      {"dtmf sent", std::make_shared<call::EventDtmfSent>(kCall, U'#', kAt), "call:dtmfSent",
       R"({"callId":"01HZ00000000000000000000C1","digit":"#","direction":"sent","atMs":1767323045000})"},
      {"dtmf received", std::make_shared<call::EventDtmfReceived>(kCall, U'7', kAt + std::chrono::milliseconds(250)),
       "call:dtmfReceived",
       R"({"callId":"01HZ00000000000000000000C1","digit":"7","direction":"received","atMs":1767323045250})"},
      {"policy changed", Make<call::EventCallPolicyChanged>([](auto& e) {
         // The values differ from the defaults, apart from the one empty forward target, so a
         // setting that is not copied would be noticed. The two waiting times, 5 and 30 seconds,
         // are different so that they cannot stand in for each other.
         e.Dnd = "reject486";
         e.AutoAnswer = true;
         e.AutoAnswerAfterSecs = 5;
         e.Blocked = {"900*", "6666"};
         e.Intercom = true;
         e.IntercomDomains = {"pbx.example.com"};
         e.IntercomMuteMic = true;
         // An unset target has to arrive as "" and not be missing.
         e.FwdAlways = "";
         e.FwdBusy = "6003";
         e.FwdNoAnswer = "6004";
         e.FwdNoAnswerSecs = 30;
         e.At = kAt;
       }),
       "call:policyChanged",
       R"({"dnd":"reject486","autoAnswer":true,"autoAnswerAfterSec":5,"blocked":["900*","6666"],"intercom":{"enabled":true,"trustedDomains":["pbx.example.com"],"muteMic":true},"forward":{"always":"","busy":"6003","noAnswer":"6004","noAnswerTimeoutS":30}})"},
      {"rejected by policy", Make<call::EventCallRejectedByPolicy>([](auto& e) {
         // The rejected caller goes out as "peer" and gets its contact keys, while the forward
         // target below is passed on without a lookup.
         e.From = kBob;
         e.FromDisplay = "Bob";
         e.Code = 302;
         e.Why = "forwardAlways";
         e.Target = "sip:6005@pbx.example.com";
         e.At = kAt;
       }),
       "call:rejectedByPolicy",
       R"({"peer":"sip:bob@pbx.example.com","peerDisplay":"Bob","code":302,"why":"forwardAlways","target":"sip:6005@pbx.example.com","contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"quality stats", Make<call::EventCallQualityStats>([](auto& e) {
         e.CallID = kCall;
         // 12.5, 0.25, 80 and 4.25 are all exact in binary, so they can be compared without a
         // tolerance.
         e.JitterMs = 12.5;
         e.LossPct = 0.25;
         e.RttMs = 80;
         e.Mos = 4.25;
         // True here and false in the media row that follows, although both rows arrive as
         // "call:qualityStats" with the same figures.
         e.Secure = true;
         e.At = kAt;
       }),
       "call:qualityStats",
       R"({"callId":"01HZ00000000000000000000C1","jitterMs":12.5,"lossPct":0.25,"rttMs":80.0,"mos":4.25,"secure":true})"},
      {"media quality sample",
       std::make_shared<media::EventQualityStatsUpdated>(*media::ParseID("01HZ00000000000000000000M1"), kCall, *media::NewQualityStats(12.5, 3, 0.25, 80, 4.25), kAt),
       "call:qualityStats",
       R"({"callId":"01HZ00000000000000000000C1","jitterMs":12.5,"lossPct":0.25,"rttMs":80.0,"mos":4.25,"secure":false})"},
      {"quality detail", Make<call::EventCallQualityDetail>([](auto& e) {
         e.CallID = kCall;
         e.Score = 60;
         e.Verdict = 3;
         // Only two of the flags are set, and the others stay at their default. A flag copied to a
         // wrong key would therefore turn one expected false into true.
         e.PacketLoss = true;
         e.Clipping = true;
         e.SnrDb = 21.5;
         e.ClippingPct = 0.5;
         e.SilenceRatio = 0.25;
         // A negative level checks that the sign survives.
         e.SpeechDbfs = -24.5;
         e.At = kAt;
       }),
       "call:qualityDetail",
       R"({"callId":"01HZ00000000000000000000C1","score":60,"verdict":3,"packetLoss":true,"robotization":false,"oneWay":false,"clipping":true,"callDrop":false,"snrDb":21.5,"clippingPct":0.5,"silenceRatio":0.25,"speechDbfs":-24.5})"},
      {"call context", Make<call::EventCallContext>([](auto& e) {
         e.CallID = kCall;
         // Only a few fields are filled. The rest must still be present as "", because the page is
         // promised every context key.
         e.ContactID = "cid";
         e.ProtocolID = "P-7";
         e.QueueName = "Support";
         e.Class = "vip";
         // A plain map in this record, expected as an object next to the context keys.
         e.Metadata = {{"k", "v"}};
         e.At = kAt;
       }),
       "call:context",
       R"({"callId":"01HZ00000000000000000000C1","cid":"cid","hid":"","protocolId":"P-7","qid":"","queueName":"Support","gid":"","gnm":"","name":"","phone":"","email":"","document":"","externalCode":"","externalOrder":"","did":"","tid":"","rid":"","mid":"","wid":"","nid":"","identId":"","type":"","class":"vip","metadata":{"k":"v"}})"},
      {"recording started", std::make_shared<recording::EventRecordingStarted>("R1", kCall, "/rec/a.wav", kAt),
       "call:recordingStarted", R"({"callId":"01HZ00000000000000000000C1","recordingId":"R1","path":"/rec/a.wav"})"},
      {"recording stopped", std::make_shared<recording::EventRecordingStopped>("R1", kCall, "/data/rec/a.wav", 5000, 80044, kAt),
       "call:recordingStopped",
       R"({"callId":"01HZ00000000000000000000C1","recordingId":"R1","path":"/data/rec/a.wav","url":"/rec/R1.wav","durationMs":5000,"sizeBytes":80044})"},
      {"recording failed", std::make_shared<recording::EventRecordingFailed>("R1", kCall, "disk full", kAt),
       "call:recordingFailed", R"({"callId":"01HZ00000000000000000000C1","recordingId":"R1","reason":"disk full"})"},
      {"history appended", std::make_shared<history::EventHistoryAppended>(Entry(true), kAt), "history:appended",
       R"({"id":"01HZ00000000000000000000H1","callId":"01HZ00000000000000000000C1","accountId":"01HZ00000000000000000000A1","direction":"inbound","peer":"sip:bob@pbx.example.com","peerDisplay":"Bob","result":"answered","startedAt":"2026-01-02T03:04:05Z","durationMs":61500,"mosMin":3.5,"mosAvg":4.0,"qVerdict":3,"qScore":60,"qPacketLoss":true,"qRobotization":false,"qOneWay":false,"qClipping":false,"qCallDrop":false,"cid":"cid","hid":"hid","protocolId":"P-7","qid":"q1","queueName":"Support","gid":"g1","gnm":"Team","name":"Bob Client","phone":"+5511999","email":"bob@example.com","document":"123","externalCode":"ext","externalOrder":"ord","did":"did","tid":"tid","rid":"rid","mid":"mid","wid":"wid","nid":"nid","identId":"ident","type":"sale","class":"vip","metadata":{"k":"v"},"contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"history appended, bare", std::make_shared<history::EventHistoryAppended>(Entry(false), kAt), "history:appended",
       R"({"id":"01HZ00000000000000000000H1","callId":"01HZ00000000000000000000C1","accountId":"01HZ00000000000000000000A1","direction":"inbound","peer":"sip:bob@pbx.example.com","peerDisplay":"Bob","result":"missed","startedAt":"1970-01-01T00:00:00Z","durationMs":0,"mosMin":0.0,"mosAvg":0.0,"qVerdict":0,"qScore":0,"qPacketLoss":false,"qRobotization":false,"qOneWay":false,"qClipping":false,"qCallDrop":false,"cid":"","hid":"","protocolId":"","qid":"","queueName":"","gid":"","gnm":"","name":"","phone":"","email":"","document":"","externalCode":"","externalOrder":"","did":"","tid":"","rid":"","mid":"","wid":"","nid":"","identId":"","type":"","class":"","metadata":null,"contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"message received", std::make_shared<messaging::EventMessageReceived>("A1", kBob, "M1", "<b>hi</b>", kAt),
       "message:received",
       R"({"accountId":"A1","peer":"sip:bob@pbx.example.com","messageId":"M1","body":"<b>hi</b>","at":"2026-01-02T03:04:05Z","contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"message queued", std::make_shared<messaging::EventMessageQueued>("A1", "6002", "M2", kAt), "message:statusChanged",
       R"({"accountId":"A1","peer":"6002","messageId":"M2","status":"pending"})"},
      {"message sent", std::make_shared<messaging::EventMessageSent>("A1", "6002", "M2", kAt), "message:statusChanged",
       R"({"accountId":"A1","peer":"6002","messageId":"M2","status":"sent"})"},
      {"message failed", std::make_shared<messaging::EventMessageSendFailed>("A1", "6002", "M2", 488, kAt),
       "message:statusChanged", R"({"accountId":"A1","peer":"6002","messageId":"M2","status":"failed","code":488})"},
      {"conversation read", std::make_shared<messaging::EventConversationRead>("A1", kBob, kAt),
       "message:conversationRead",
       R"({"accountId":"A1","peer":"sip:bob@pbx.example.com","contactId":"01HZ00000000000000000000K1","contactName":"Bob Bones"})"},
      {"presence changed", std::make_shared<domain::presence::EventPresenceChanged>("K1", "busy", kAt), "presence:changed",
       R"({"contactId":"K1","state":"busy"})"},
      {"own presence", std::make_shared<domain::presence::EventOwnPresenceChanged>("away", "idle", "accepted", 200, kAt),
       "presence:own", R"({"availability":"away","state":"idle","published":"accepted","code":200})"},
      {"voicemail", std::make_shared<voicemail::EventMailboxStatusChanged>(kAccount, true, 3, 1, kAt), "voicemail:changed",
       R"({"accountId":"01HZ00000000000000000000A1","waiting":true,"newCount":3,"oldCount":1})"},
      {"contact created", std::make_shared<contact::EventContactCreated>(contact::ID("K1"), kAt), "contact:changed",
       R"({"op":"create","contactId":"K1"})"},
      {"contact updated", std::make_shared<contact::EventContactUpdated>(contact::ID("K1"), kAt), "contact:changed",
       R"({"op":"update","contactId":"K1"})"},
      {"contact deleted", std::make_shared<contact::EventContactDeleted>(contact::ID("K1"), kAt), "contact:changed",
       R"({"op":"delete","contactId":"K1"})"},
      {"contacts imported", std::make_shared<contact::EventContactsImported>(4, 2, "vcard", kAt), "contact:changed",
       R"({"op":"import","created":4,"updated":2})"},
      {"groups changed", std::make_shared<contact::EventGroupsChanged>(contact::GroupID("G1"), kAt), "contact:changed",
       R"({"op":"groups"})"},
      {"no rule", std::make_shared<EventForTestOnly>(), "test:unknown", R"({"event":"EventForTestOnly"})"},
  };
  for (const Row& r : rows) {
    // Drops what earlier rows left behind, so the count below belongs to this row alone.
    shell->Clear();
    // The shell is read straight after this, so the test relies on the bus delivering before
    // Publish returns.
    f.Bus->Publish(r.event);
    auto events = shell->Events();
    // Stops the test on a wrong count, because the next lines index the first event. The label
    // tells which row failed.
    ASSERT_EQ(events.size(), 1u) << r.type;
    EXPECT_EQ(events[0].Name, r.wire) << r.type;
    // The payload is parsed before the comparison, so spacing in the emitted text does not matter.
    EXPECT_TRUE(SameJson(Json::parse(events[0].Payload), r.payload)) << r.type;
  }
}

// Covers each way of reaching the page that the bridge offers here, bus events as well as direct
// calls, while there is no window yet.
TEST_F(EventsTest, NothingReachesThePageBeforeStartupAndNothingIsCounted) {
  // Built but not started, so it has no window to send to.
  app = std::make_unique<App>(Deps());
  // Would move historyRev to 1 if the missing window were noticed only after the counting.
  f.Bus->Publish(std::make_shared<history::EventHistoryAppended>(Entry(false), kAt));
  app->OnUcNotify({});
  app->EmitDeviceChange();
  // The argument is a valid dial target, so only the missing window can keep a prefill from going
  // out.
  app->FocusFromSecondInstance({"sip:6001@pbx"});
  // Comes last to show that the earlier events were dropped and not held back: a replay at startup
  // would fill the shell's log.
  app->Startup(base::Context::Background(), shell);
  EXPECT_TRUE(shell->Log().empty());
  // Still zero, so the page does not start with a revision for an event it was not told of.
  EXPECT_EQ(Call("Snapshot")["data"]["historyRev"], 0);
  // A second launch that comes too early leaves no log record either.
  EXPECT_TRUE(f.LogRecords.WithMessage("second instance folded into this one").empty());
}

TEST_F(EventsTest, AnInboundCallRaisesTheWindowBeforeThePageHearsOfIt) {
  Start();
  // The two events differ only in direction, so the raised window can have no other cause. Carol
  // is unknown to the resolver, which plays no part here.
  auto created = [](call::Direction dir) {
    return Make<call::EventCallCreated>([dir](auto& e) {
      e.CallID = kCall;
      e.Direction = dir;
      e.Remote = "sip:carol@pbx.example.com";
      e.At = kAt;
    });
  };
  // Goes first so that its lone event, with no window steps before it, stands at the head of the
  // log.
  f.Bus->Publish(created(call::Direction::Outbound));
  f.Bus->Publish(created(call::Direction::Inbound));
  // The shell logs window steps and events in one list, which is what makes their order visible.
  // The window is put on top and released again at once, so it comes forward without staying above
  // other windows.
  EXPECT_THAT(shell->Log(), ElementsAre("event call:created", "unminimise", "show", "keepAbove on", "keepAbove off",
                                        "event call:created"));
}

TEST_F(EventsTest, RevisionsMoveBeforeTheirEventLeaves) {
  // The page reloads its list on the event: the snapshot it asks for then
  // must already carry the new revision.
  std::vector<std::string> seen;
  // Calls back from inside EmitEvent, the very moment the event leaves. Reading the revisions
  // after Publish had returned would not show whether they moved before or after the event.
  struct SnapshotOnEvent final : Shell {
    std::function<void(std::string_view)> on;
    void EmitEvent(std::string_view name, std::string_view) override { on(name); }
    void Unminimise() override {}
    void Show() override {}
    void SetKeepAbove(bool) override {}
    void Quit() override {}
  };
  auto probe = std::make_shared<SnapshotOnEvent>();
  // The callback re-enters the bridge while Core::emit is still on the stack, as a page may do. A
  // lock held by emit across the shell call and also needed by Snapshot would block here.
  probe->on = [&](std::string_view name) {
    Json s = Call("Snapshot")["data"];
    // The three numbers after the name are the history, chat and recording revisions, in that
    // order.
    seen.push_back(fmt::format("{} {} {} {}", name, s["historyRev"].get<int>(), s["chatRev"].get<int>(),
                               s["recRev"].get<int>()));
  };
  // Needs an App of its own, started with the probe in place of the fixture's shell, so that all
  // revisions begin at zero.
  app = std::make_unique<App>(Deps());
  app->Startup(base::Context::Background(), probe);
  // Moves the first number only, from 0 to 1.
  f.Bus->Publish(std::make_shared<history::EventHistoryAppended>(Entry(false), kAt));
  // The chat revision becomes 1 here and 2 on the next event, since a read conversation also
  // changes what the page's list shows.
  f.Bus->Publish(std::make_shared<messaging::EventMessageSent>("A1", "6002", "M2", kAt));
  f.Bus->Publish(std::make_shared<messaging::EventConversationRead>("A1", "6002", kAt));
  // The name begins with "call:recording", so the last number becomes 1.
  f.Bus->Publish(std::make_shared<recording::EventRecordingStarted>("R1", kCall, "/rec/a.wav", kAt));
  // Matches no counted name: the numbers must stay at 1 2 1, which proves that an ordinary call
  // event moves none of them.
  f.Bus->Publish(std::make_shared<call::EventCallHeld>(kCall, kAt));
  EXPECT_THAT(seen, ElementsAre("history:appended 1 0 0", "message:statusChanged 1 1 0",
                                "message:conversationRead 1 2 0", "call:recordingStarted 1 2 1", "call:held 1 2 1"));
}

TEST_F(EventsTest, UnifiedCommunicationsNoticeKeepsItsActionsInOrder) {
  Start();
  vorsa::port::UcEvent ev;
  // Absent from the expected payload below: the account is held back from the page.
  ev.AccountID = "not sent";
  ev.Type = "queue";
  ev.Message = "You joined Support";
  ev.Level = "info";
  ev.Correlation = {{"queue", "7"}};
  // Sent before actions and payload are filled, so that the page is seen to get [] and {} instead
  // of null or missing keys.
  app->OnUcNotify(ev);
  // The same record is reused with two actions, which must arrive in this order. The second has no
  // target, and its key must still be there as "".
  ev.Actions = {{"leave", "Leave", "sip:leave@pbx"}, {"pause", "Pause", ""}};
  ev.Payload = {{"b", "2"}, {"a", "1"}};
  app->OnUcNotify(ev);
  auto p = shell->Payloads("uc:event");
  // Guards the two index accesses that follow.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(SameJson(p[0], R"({"type":"queue","message":"You joined Support","level":"info","correlation":{"queue":"7"},"payload":{},"actions":[]})"));
  EXPECT_TRUE(SameJson(p[1]["actions"], R"([{"id":"leave","label":"Leave","target":"sip:leave@pbx"},{"id":"pause","label":"Pause","target":""}])"));
}

TEST_F(EventsTest, SecondLaunchPrefillsTheDialerOnlyWithATarget) {
  Start();
  // A flag is no dial target, so this launch only brings the window forward.
  app->FocusFromSecondInstance({"--minimized"});
  // The flag is passed over, and the target loses its blanks and its "tel:" prefix.
  app->FocusFromSecondInstance({"--minimized", " tel:+5511999 "});
  // Each launch raises the window, and the prefill follows the raising, so the dialer is already
  // in view when it is filled.
  EXPECT_THAT(shell->Log(), ElementsAre("unminimise", "show", "keepAbove on", "keepAbove off",  //
                                        "unminimise", "show", "keepAbove on", "keepAbove off", "event dial:prefill"));
  EXPECT_TRUE(SameJson(shell->Payloads("dial:prefill").at(0), R"({"target":"+5511999"})"));
  auto logged = f.LogRecords.WithMessage("second instance folded into this one");
  // Both launches are logged, with or without a target.
  ASSERT_EQ(logged.size(), 2u);
  // Only the number of arguments is recorded: the flag and the target make 2, and the dialled
  // number stays out of this attribute.
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[1], "args"), "2");
}

// The scheme is matched in either case. A sip: target is kept whole with its own spelling, while
// tel: is stripped down to the number.
TEST(DialArgTest, TakesTheFirstSipOrTelTarget) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // The empty list and the sips: address both give "", the value for no target. In the last row
  // "bob" has no scheme and is skipped, and the sip: address wins over the later tel: one because
  // it comes first.
  const Case cases[] = {
      {{}, ""},
      {{"  SIP:Bob@Example.com  "}, "SIP:Bob@Example.com"},
      {{"--flag", "tel:+5511999"}, "+5511999"},
      {{"sips:bob@example.com"}, ""},
      {{"tel:", "sip:bob@example.com"}, ""},  // the search stops at the first tel:
      {{"bob", "sip:a@x", "tel:1"}, "sip:a@x"},
  };
  // The arguments are joined into the failure text, as the cases carry no labels.
  for (const Case& c : cases) EXPECT_EQ(FirstDialArg(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
}

}  // namespace
}  // namespace tovu::uibridge
