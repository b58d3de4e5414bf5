// The state snapshot in three set-ups, and the mirrors and hooks it reads.
#include <algorithm>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace ts = testsupport;

// Drives the bridge's Snapshot operation and compares the JSON it answers with literal
// expectations. Each test fills a BridgeDeps, hands it to Start, feeds state in through the app,
// the registry, the voicemail and policy objects or the page's own calls, and then reads the
// result through Snap. Accounts are added before Start. Expected times are offsets from the fake
// clock's start, 2026-01-02T03:04:05Z. Some fields are handed over once and then vanish, so two of
// the tests read again to see them gone.
const std::string kA1 = ts::TestULID(1);
// These two ids are the ones TestAccount(1) and TestAccount(2) carry, which lets the expected JSON
// name the accounts without asking for them.
const std::string kA2 = ts::TestULID(2);

class SnapshotTest : public testing::BridgeFixture {
 protected:
  // Every call runs the operation again, so a test that checks several fields of one reading, or a
  // field given only once, must keep the result in a variable.
  Json Snap() { return Call("Snapshot")["data"]; }

  // Keys come out in the order the object iterates them. The check that uses this expects the
  // order of the wire, not the alphabet, so it holds only while Json keeps insertion order.
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
};

// With no account the registration says unconfigured and names no accountId, and the expected
// document has no voicemail, meetmeRooms or pendingDial key. The other sections are still there in
// full, so the page can read them without testing for their presence.
TEST_F(SnapshotTest, WithoutAnyAccount) {
  BridgeDeps b = Deps();
  b.MaxLines = 4;
  b.NotifyIncoming = true;
  b.RecDir = "/data/recordings";
  b.MediaConfig.RtpPortMin = 40000;
  b.MediaConfig.RtpPortMax = 40198;
  b.MediaConfig.Srtp = "disabled";
  b.MediaConfig.EchoCancel = true;
  b.MediaConfig.MicVolume = 100;
  b.Diagnostics.CrashAtStart = true;  // without a crash report it reads false
  // This one surfaces as redactTracePII under lgpd; sipTraceRedact under diagnostics is a separate
  // setting and stays false.
  b.Diagnostics.TracePII = true;
  b.MCP.Port = 8766;
  b.MCP.RequireToken = true;
  b.MCP.AllowedTargets = {"6005"};
  b.UI.Theme = "dark";
  b.UI.Availability = "ok";
  b.UI.Language = "auto";
  b.UI.CloseToTray = true;
  b.UI.SetupDone = true;  // not part of the page's mirror
  Start(std::move(b));

  // What was not filled in above shows its default: codecs pcmu and pcma, a manual recording mode
  // with beep, and a noAnswerTimeoutS of 20. The rest reads as zero, false or empty instead of
  // being left out.
  EXPECT_TRUE(SameJson(Snap(), R"({
    "account": "",
    "registration": {"registered": false, "code": 0, "reason": "", "retrying": false, "unconfigured": true},
    "calls": [],
    "accounts": [],
    "defaultAccountId": "",
    "policies": {"dnd": "off", "autoAnswer": false, "autoAnswerAfterSec": 0, "blocked": [],
                 "intercom": {"enabled": false, "trustedDomains": [], "muteMic": false},
                 "forward": {"always": "", "busy": "", "noAnswer": "", "noAnswerTimeoutS": 20}},
    "maxLines": 4,
    "maxInbound": 0,
    "notifications": {"incoming": true, "missed": false},
    "historyRev": 0, "chatRev": 0, "recRev": 0,
    "mediaConfig": {"rtpPortMin": 40000, "rtpPortMax": 40198, "codecs": ["pcmu", "pcma"], "srtp": "disabled",
                    "dtmfMode": "", "echoCancel": true, "denoise": false, "agc": false,
                    "micVolume": 100, "voiceVolume": 0, "ringVolume": 0},
    "diagnostics": {"sipTraceEnabled": false, "sipTraceRedact": false, "mediaDebug": false, "lastCrashAt": "",
                    "crashAtThisStart": false, "logsFolder": false},
    "lgpd": {"redactTracePII": true},
    "mcp": {"enabled": false, "requireToken": true, "tls": false, "restApi": false, "confirmOutbound": false,
            "port": 8766, "rateLimitPerMin": 0, "tlsCert": "", "tlsKey": "", "tlsHost": "",
            "allowedTargets": ["6005"], "running": false, "endpoint": "", "token": ""},
    "recordingPolicy": {"mode": "manual", "beep": true, "beepIntervalSec": 0, "retentionDays": 0,
                        "dir": "/data/recordings", "consentAck": false},
    "ui": {"theme": "dark", "availability": "ok", "closeToTray": true, "language": "auto", "globalShortcuts": false}
  })"));
}

TEST_F(SnapshotTest, TwoAccountsWithVoicemail) {
  AddAccount(ts::TestAccount(1));
  // The second account gives up the default flag, so account 1 stays the default that the
  // top-level account and registration fields describe.
  AddAccount(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.Transport = "tcp";
    o.DefaultOutbound = false;
    // The page gets this proxy without its scheme but with its parameter: "proxy.example.com;lr".
    o.OutboundProxy = "sip:proxy.example.com;lr";
    o.VoicemailNumber = "*97";
  }));
  BridgeDeps b = Deps();
  // One hour before the clock's start reads 02:04:05Z. With a crash time present, CrashAtStart is
  // passed on as true, unlike in the test without an account.
  b.Diagnostics.LastCrashAt = ts::FakeClock::DefaultStart() - std::chrono::hours(1);
  b.Diagnostics.CrashAtStart = true;
  // The hook does no work here; having one at all is what turns logsFolder to true.
  b.OpenLogsDir = [] { return base::Status(); };
  Start(std::move(b));
  vorsa::port::RegStateChange reg;
  reg.AccountID = kA1;
  reg.Registered = true;
  reg.Code = 200;
  reg.Reason = "OK";
  // 300 seconds after 03:04:05 gives the expected expiresAt of 03:09:05Z. Account 2 sends no
  // report, so its state has code 0 and no expiresAt key.
  reg.ExpiresAt = ts::FakeClock::DefaultStart() + std::chrono::seconds(300);
  app->OnRegistrationStateChanged(reg);
  // Account 1 has one new message but says it is not waiting, and its own entry repeats that as
  // reported. The combined entry waits if one of the mailboxes does, and adds the counts: 1 + 3 =
  // 4 new, 2 + 0 = 2 old.
  voicemail->OnMwiNotify(base::Context::Background(), {kA1, false, 1, 2, 0, 0});
  voicemail->OnMwiNotify(base::Context::Background(), {kA2, true, 3, 0, 0, 0});
  app->SetMeetMeRooms({{"800", "Sala 800"}});
  app->SetMeetMeRooms({});  // an empty list keeps the rooms
  // Running, endpoint and token all come from this call, made after Start; without it the snapshot
  // reads false and two empty strings.
  app->SetMCPRuntime("https://127.0.0.1:8766/mcp", "tok-43-chars");

  const Json s = Snap();
  // Fixes both the set of keys and their order, so a field added to the snapshot has to be added
  // here too. Nothing in this set-up yields pendingDial, settingsSetAside or dataFolder.
  EXPECT_THAT(Keys(s), ElementsAre("account", "registration", "calls", "accounts", "defaultAccountId", "policies",
                                   "voicemail", "voicemailByAccount", "meetmeRooms", "maxLines", "maxInbound",
                                   "notifications", "historyRev", "chatRev", "recRev", "mediaConfig", "diagnostics",
                                   "lgpd", "mcp", "recordingPolicy", "ui"));
  EXPECT_EQ(s["account"], "alice@pbx.example.com");
  // The top-level registration is the default account's state, the same object that appears as
  // state in its entry under accounts.
  EXPECT_TRUE(SameJson(s["registration"], R"({"accountId":")" + kA1 +
                                              R"(","registered":true,"code":200,"reason":"OK","expiresAt":"2026-01-02T03:09:05Z","retrying":false})"));
  EXPECT_TRUE(SameJson(s["accounts"], R"([
    {"id": ")" + kA1 + R"(", "label": "alice@pbx.example.com", "aor": "sip:alice@pbx.example.com", "user": "alice",
     "registrar": "pbx.example.com", "authUser": "alice", "outboundProxy": "", "stunServer": "", "transport": "udp",
     "expiresSec": 300, "keepAliveSec": 0, "voicemailNumber": "", "enabled": true, "default": true,
     "state": {"accountId": ")" + kA1 + R"(", "registered": true, "code": 200, "reason": "OK",
               "expiresAt": "2026-01-02T03:09:05Z", "retrying": false}},
    {"id": ")" + kA2 + R"(", "label": "bob@pbx.example.com", "aor": "sip:bob@pbx.example.com", "user": "bob",
     "registrar": "pbx.example.com", "authUser": "bob", "outboundProxy": "proxy.example.com;lr", "stunServer": "",
     "transport": "tcp", "expiresSec": 300, "keepAliveSec": 0, "voicemailNumber": "*97", "enabled": true,
     "default": false, "state": {"accountId": ")" + kA2 + R"(", "registered": false, "code": 0, "reason": "",
                                 "retrying": false}}
  ])"));
  EXPECT_EQ(s["defaultAccountId"], kA1);
  EXPECT_TRUE(SameJson(s["voicemail"], R"({"waiting":true,"newCount":4,"oldCount":2})"));
  EXPECT_TRUE(SameJson(s["voicemailByAccount"], R"({")" + kA1 + R"(":{"waiting":false,"newCount":1,"oldCount":2},")" +
                                                    kA2 + R"(":{"waiting":true,"newCount":3,"oldCount":0}})"));
  EXPECT_TRUE(SameJson(s["meetmeRooms"], R"([{"code":"800","name":"Sala 800"}])"));
  EXPECT_TRUE(SameJson(s["diagnostics"], R"({"sipTraceEnabled":false,"sipTraceRedact":false,"mediaDebug":false,"lastCrashAt":"2026-01-02T02:04:05Z","crashAtThisStart":true,"logsFolder":true})"));
  EXPECT_EQ(s["mcp"]["running"], true);
  EXPECT_EQ(s["mcp"]["endpoint"], "https://127.0.0.1:8766/mcp");
  EXPECT_EQ(s["mcp"]["token"], "tok-43-chars");
}

TEST_F(SnapshotTest, HeldRemoteHeldAndDialingCallsAndADialTarget) {
  AddAccount(ts::TestAccount(1));
  // All three calls go to this address, so each is expected with contact K1 and its name, while
  // display stays empty.
  resolver->Add("sip:bob@pbx.example.com", {"K1", "Bob Bones"});
  BridgeDeps b = Deps();
  // The tel: address becomes the pending dial without its scheme, and the switch before it is not
  // taken for a target.
  b.Args = {"--minimized", "tel:+5511999"};
  Start(std::move(b));
  TestCall held = Outgoing(call::State::OnHold);
  // A hold by the far end leaves the state at established and sets only remoteHeld; a local hold
  // changes the state to onHold and sets held.
  TestCall remoteHeld = Outgoing(call::State::Established);
  (void)registry->With(remoteHeld.ID, [&](call::Call& c) { return c.SetRemoteHeld(true, d.now()); });
  TestCall dialing = Outgoing(call::State::Dialing);

  Json s = Snap();
  EXPECT_EQ(s["pendingDial"], "+5511999");
  std::vector<Json> calls(s["calls"].begin(), s["calls"].end());
  // Sorting by id makes the check independent of the order in the snapshot. The indexes below then
  // rely on ids that rise in the order the calls were made.
  std::sort(calls.begin(), calls.end(), [](const Json& a, const Json& b) { return a["callId"] < b["callId"]; });
  // Doubled braces are literal ones for fmt. A call that was never answered passes an empty
  // answeredAt, and the key is still present.
  auto want = [](const TestCall& t, std::string_view state, bool held, bool remote, std::string_view answeredAt) {
    return fmt::format(
        R"({{"callId":"{}","accountId":"{}","direction":"outbound","state":"{}","remote":"sip:bob@pbx.example.com","display":"","muted":false,"held":{},"remoteHeld":{},"answeredAt":"{}","contactId":"K1","contactName":"Bob Bones"}})",
        t.ID.String(), kA1, state, held, remote, answeredAt);
  };
  // Stops the test here on a wrong count, since the lines below index up to 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(SameJson(calls[0], want(held, "onHold", true, false, "2026-01-02T03:04:05Z")));
  EXPECT_TRUE(SameJson(calls[1], want(remoteHeld, "established", false, true, "2026-01-02T03:04:05Z")));
  EXPECT_TRUE(SameJson(calls[2], want(dialing, "dialing", false, false, "")));

  // The dial target is handed over once.
  EXPECT_FALSE(Snap().contains("pendingDial"));
}

// A settings file set aside is told in the first snapshot only; a data
// folder that cannot be written, in each, as the key of its sentence.
TEST_F(SnapshotTest, TheSetAsideSettingsComeOnceAndTheDataFolderProblemEachTime) {
  // Pairs the word the start notices use for a problem with the message key the page must receive
  // for it.
  struct Case {
    const char* problem;
    const char* key;
  } cases[] = {{"permission", "error.dataDir.permission"},
               {"readOnly", "error.dataDir.readOnly"},
               {"notFolder", "error.dataDir.notFolder"},
               {"other", "error.dataDir.other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    BridgeDeps b = Deps();
    // The hook answers the same notices whenever it is asked, so a settingsSetAside missing from
    // the second snapshot is the bridge's doing.
    b.Notices = [&c] { return StartNotices{"/d/settings.json.bad", "/d", c.problem, "why"}; };
    // Each round starts a new app, which is why the set-aside file shows up again in its first
    // snapshot.
    Start(std::move(b));
    const std::string folder = fmt::format(R"({{"key":"{}","path":"/d","reason":"why"}})", c.key);
    Json s = Snap();
    EXPECT_EQ(s["settingsSetAside"], "/d/settings.json.bad");
    EXPECT_TRUE(SameJson(s["dataFolder"], folder)) << s["dataFolder"];
    s = Snap();
    EXPECT_FALSE(s.contains("settingsSetAside"));
    EXPECT_TRUE(SameJson(s["dataFolder"], folder)) << s["dataFolder"];
  }
  BridgeDeps b = Deps();
  // Empty notices leave both keys out altogether instead of sending empty values.
  b.Notices = [] { return StartNotices{}; };
  Start(std::move(b));
  Json s = Snap();
  EXPECT_FALSE(s.contains("settingsSetAside") || s.contains("dataFolder"));
}

TEST_F(SnapshotTest, PoliciesReadInWholeSecondsAndTheRecordingPolicyAsStored) {
  Start();
  // The arguments travel as one JSON array in parameter order, as the page's script sends them.
  EXPECT_TRUE(SameJson(Call("SetForwardRules", R"(["", "6003", "6004", 30])"), R"({"ok":true})"));
  EXPECT_TRUE(SameJson(Call("SetAutoAnswer", "[true, 7]"), R"({"ok":true})"));
  // Stored directly in the policy object, past the page's operations. The result is dereferenced
  // unchecked, so the four values must be ones the constructor accepts.
  policies->SetRecording(*recording::NewRecordingPolicy(recording::RecordingMode::Always, false, 60, 30));
  const Json s = Snap();
  EXPECT_EQ(s["policies"]["forward"]["noAnswerTimeoutS"], 30);
  EXPECT_EQ(s["policies"]["autoAnswerAfterSec"], 7);
  // The interval of 60 survives although the beep is off: the policy is shown as stored. dir is
  // empty because this set-up gives no RecDir.
  EXPECT_TRUE(SameJson(s["recordingPolicy"], R"({"mode":"always","beep":false,"beepIntervalSec":60,"retentionDays":30,"dir":"","consentAck":false})"));
}

TEST_F(SnapshotTest, RegistrationStatesFollowTheAccountAndItsReports) {
  AddAccount(ts::TestAccount(1));
  AddAccount(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.Enabled = false;
  }));
  std::vector<bool> trayMarks;
  BridgeDeps b = Deps();
  b.OnDefaultRegistered = [&](bool registered) { trayMarks.push_back(registered); };
  // The deps hold only its address and the app belongs to the fixture, which outlives the test
  // body; hence static.
  static const base::Sentinel kWrongServer{"sip adapter: wrong TLS server"};
  b.TLSServerNameRefusal = &kWrongServer;
  Start(std::move(b));

  vorsa::port::RegStateChange failed;
  failed.AccountID = kA1;
  failed.Code = 403;
  failed.Reason = "Forbidden";
  // A retry time shows only as retrying true; the time itself is not in the JSON.
  failed.RetryAt = ts::FakeClock::DefaultStart() + std::chrono::seconds(30);
  app->OnRegistrationStateChanged(failed);
  failed.AccountID = kA2;  // a report for a disabled account does not show
  app->OnRegistrationStateChanged(failed);
  EXPECT_TRUE(SameJson(Snap()["registration"], R"({"accountId":")" + kA1 +
                                                   R"(","registered":false,"code":403,"reason":"Forbidden","retrying":true})"));
  EXPECT_TRUE(SameJson(Snap()["accounts"][1]["state"], R"({"accountId":")" + kA2 +
                                                           R"(","registered":false,"code":0,"reason":"","retrying":false,"disabled":true})"));

  // The refusal replaces the 403 state as a whole: code returns to 0 and retrying to false. The
  // error carries the sentinel set in the deps, which selects the specific message key.
  app->OnLineRefused(kA1, base::Errorf("register: {}", kWrongServer));
  EXPECT_TRUE(SameJson(Snap()["registration"], R"({"accountId":")" + kA1 +
                                                   R"(","registered":false,"code":0,"reason":"","retrying":false,"refused":"error.sip.tlsServerName"})"));
  // An error without the sentinel falls back to the general key.
  app->OnLineRefused(kA1, base::Error("transport not supported"));
  EXPECT_EQ(Snap()["registration"]["refused"], "error.sip.lineNotStarted");

  EXPECT_THAT(trayMarks, ElementsAre(false));  // only the default account's reports, never a refusal
  auto changes = shell->Payloads("account:registrationChanged");
  // Two reports and two refusals make four events, the one for the disabled account included, so
  // index 2 is the first refusal.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[2]["refused"], "error.sip.tlsServerName");
}

}  // namespace
}  // namespace tovu::uibridge
