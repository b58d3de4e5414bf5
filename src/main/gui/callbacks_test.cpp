// The callbacks the bridge and the icon are given, the bus handlers and the
// notifications, over fakes of the engine, the adapter and the settings.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "application/vorsa/contacts/fakes_test.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/testfixture.hpp"
#include "domain/vorsa/history/history.hpp"
#include "main/gui/gui_test.hpp"

namespace tovu::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string FieldText(const notify::Notification& n) {
  std::string out = n.Title;
  for (const auto& f : n.Fields) {
    if (!f.Value.empty()) out += "|" + f.Label + "=" + f.Value;  // empty ones are not shown
  }
  return out;
}

class CallbacksTest : public usecase::testing::DepsFixture {
 protected:
  CallbacksTest() {
    contacts::Deps cd;
    cd.Repo = book;
    cd.Groups = book;
    cd.Clock = f.Clock;
    cd.IDs = f.IDs;
    cd.Log = f.Log();
    people = std::make_shared<contacts::Service>(cd);
    contacts::Input ana;
    ana.Name = "Ana Souza";
    ana.Methods = {{"sip", "sip:6003@pbx"}};
    EXPECT_TRUE(people->Create(kBg, ana).has_value());
  }

  std::shared_ptr<Callbacks> Make(std::function<void(CallbackDeps&)> edit = {}) {
    CallbackDeps deps;
    deps.Settings = settings;
    deps.Translator = TestTranslator();
    deps.Media = media;
    deps.Sip = sip;
    deps.Calls = d;
    deps.Accounts = AccountService(f, std::make_shared<accounts::testing::FakeLines>(), secrets);
    deps.Secrets = secrets;
    deps.Contacts = people;
    deps.Dtmf = f.Dtmf;
    deps.Toasts = toasts;
    deps.Clock = f.Clock;
    deps.StartProcess = [this](const std::vector<std::string>& argv) -> base::Status {
      started.push_back(argv);
      return {};
    };
    deps.Log = f.Log();
    if (edit) edit(deps);
    auto cb = std::make_shared<Callbacks>(std::move(deps));
    cb->SetBridge(bridge);
    cb->SetIcon(icon);
    return cb;
  }

  shared::EventPtr Appended(call::Direction dir, history::Result result, std::string peer, std::string display) {
    history::CallLogInput in;
    in.ID = ts::TestULID(50);
    in.Direction = dir;
    in.Peer = std::move(peer);
    in.PeerDisplay = std::move(display);
    in.Result = result;
    in.StartTime = ts::FakeClock::DefaultStart();
    if (result == history::Result::Answered) in.AnsweredAt = in.StartTime;
    in.Context.QueueName = "Sales";
    return std::make_shared<history::EventHistoryAppended>(history::NewCallLogEntry(in).value(), *in.StartTime);
  }

  std::shared_ptr<contacts::testing::MemoryBook> book = std::make_shared<contacts::testing::MemoryBook>();
  std::shared_ptr<contacts::Service> people;
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<MapSecrets> secrets = std::make_shared<MapSecrets>();
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeSipAdapter> sip = std::make_shared<FakeSipAdapter>();
  std::shared_ptr<FakeToaster> toasts = std::make_shared<FakeToaster>();
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::vector<std::vector<std::string>> started;
};

// A missed inbound call sets the badge and, with the switch on, toasts the
// contact's name, else the display name, else the address; an outbound
// unanswered call does neither.
TEST_F(CallbacksTest, MissedCallsBadgeAndToastAsTheSwitchSays) {
  auto cb = Make();
  struct Case {
    std::string name;
    call::Direction dir;
    history::Result result;
    std::string peer, display;
    bool switchOn;
    bool badge;
    std::string toast;  // empty: none
  };
  using call::Direction;
  using history::Result;
  const Case cases[] = {
      {"contact", Direction::Inbound, Result::Missed, "sip:6003@pbx", "Desk", true, true,
       "Missed call|Name=Ana Souza|Contact=sip:6003@pbx|Queue=Sales"},
      {"display name", Direction::Inbound, Result::Missed, "sip:7000@pbx", "Front desk", true, true,
       "Missed call|Name=Front desk|Contact=sip:7000@pbx|Queue=Sales"},
      {"address", Direction::Inbound, Result::Missed, "sip:7000@pbx", "", true, true,
       "Missed call|Name=sip:7000@pbx|Contact=sip:7000@pbx|Queue=Sales"},
      {"switch off", Direction::Inbound, Result::Missed, "sip:7000@pbx", "", false, true, ""},
      {"outbound", Direction::Outbound, Result::Missed, "sip:7000@pbx", "", true, false, ""},
      {"answered", Direction::Inbound, Result::Answered, "sip:7000@pbx", "", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icon->calls.Clear();
    const std::size_t before = toasts->All().size();
    bridge->notifyMissed = c.switchOn;
    cb->OnHistoryAppended(Appended(c.dir, c.result, c.peer, c.display));
    if (c.badge) {
      EXPECT_THAT(icon->calls.All(), ElementsAre("missed true"));
    } else {
      EXPECT_THAT(icon->calls.All(), IsEmpty());
    }
    const auto all = toasts->All();
    if (c.toast.empty()) {
      EXPECT_EQ(all.size(), before);
    } else {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(FieldText(all.back().N), c.toast);
      EXPECT_EQ(all.back().FailMsg, "notify: missed popup failed");
    }
  }
}

TEST_F(CallbacksTest, IncomingCallOnAQueueAndTheSwitch) {
  auto cb = Make();
  vport::IncomingInvite inv;
  inv.From = "sip:6003@pbx";
  inv.FromDisplay = "Desk";
  inv.Context.QueueName = "Sales";
  cb->NotifyIncomingCall(inv);
  bridge->notifyIncoming = false;
  cb->NotifyIncomingCall(inv);
  const auto all = toasts->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(FieldText(all[0].N), "Call in Sales|Name=Ana Souza|Contact=sip:6003@pbx|Queue=Sales");
  EXPECT_EQ(all[0].FailMsg, "notify: incoming popup failed");
}

// One notification per account per 5 minutes, suppressed ones not pushing
// the window back; the reason, the code's text or a refused password said
// in words; the account's label.
TEST_F(CallbacksTest, RegistrationFailuresAreThrottledPerAccount) {
  auto cb = Make();
  const std::string label = f.Accounts->ByID(kBg, account::ID(ts::TestULID(1)))->Label();
  auto fail = [&](std::string account, int code, std::string reason) {
    vport::RegStateChange ch;
    ch.AccountID = std::move(account);
    ch.Code = code;
    ch.Reason = std::move(reason);
    cb->NotifyRegistrationFailure(ch);
  };
  fail(ts::TestULID(1), 503, "");
  f.Clock->Advance(std::chrono::minutes(4));
  fail(ts::TestULID(1), 403, "Forbidden");  // suppressed
  fail("other", 403, "Forbidden");          // another account has its own window
  f.Clock->Advance(std::chrono::minutes(2));
  fail(ts::TestULID(1), 403, "Forbidden");  // 6 minutes after the first
  const auto all = toasts->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(FieldText(all[0].N), "Registration|Account=" + label + "|State=failed|Reason=SIP 503");
  EXPECT_EQ(FieldText(all[1].N), "Registration|Account=other|State=failed|Reason=credentials refused: 403");
  EXPECT_EQ(FieldText(all[2].N), "Registration|Account=" + label + "|State=failed|Reason=credentials refused: 403");
  EXPECT_EQ(all[0].FailMsg, "notify: reg-failure popup failed");
  EXPECT_EQ(all[0].OkMsg, "");
}

TEST_F(CallbacksTest, VolumesAndMediaConfiguration) {
  auto cb = Make([](CallbackDeps& deps) { deps.SignalsOverTLS = true; });
  ASSERT_TRUE(cb->SetVolumes(150, -5, 70).has_value());
  EXPECT_THAT(media->calls.All(), ElementsAre("volumes 100 0 70"));
  EXPECT_EQ(settings->Get().Media.MicVolume, 150);
  EXPECT_EQ(settings->Get().Media.VoiceVolume, -5);
  EXPECT_EQ(settings->Get().Media.RingVolume, 70);

  media->calls.Clear();
  sport::MediaConfig mc = settings->Get().Media;
  mc.Srtp = "sdes-optional";
  mc.Codecs = {"opus", "pcmu", "g722"};
  mc.Codec = "opus";
  mc.RtpPortMin = 20000;
  mc.RtpPortMax = 20100;
  mc.MicVolume = 1;  // the stored volumes stay
  ASSERT_TRUE(cb->ApplyMediaConfig(mc).has_value());
  EXPECT_THAT(media->calls.All(),
              ElementsAre("rtp 20000-20100", "codecs opus,pcmu,g722", "codec opus", ::testing::StartsWith("dsp "),
                          "srtp sdes-required"));
  EXPECT_EQ(settings->Get().Media.Srtp, "sdes-optional");
  EXPECT_EQ(settings->Get().Media.Codec, "opus");
  EXPECT_EQ(settings->Get().Media.MicVolume, 150);

  // A mode that does not parse leaves the engine's as it is; a failed write is answered.
  media->calls.Clear();
  mc.Srtp = "bogus";
  settings->fail = true;
  EXPECT_FALSE(cb->ApplyMediaConfig(mc).has_value());
  for (const auto& call : media->calls.All()) EXPECT_FALSE(call.starts_with("srtp")) << call;
}

// The form's password, else the stored one; the adapter's own TLS
// configuration unless the registrar is another TLS server.
TEST_F(CallbacksTest, SipTestPasswordAndTls) {
  auto cb = Make([](CallbackDeps& deps) {
    deps.TLSServerName = "PBX.example.com";
    deps.TlsCaFile = "/ca.pem";
  });
  sport::SipConfig form;
  form.User = "alice";
  form.Registrar = "pbx.example.com:5061";
  form.Transport = "tls";

  auto none = cb->SipTest(kBg, ts::TestULID(1), form, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "password not given and absent from the vault");
  EXPECT_FALSE(cb->SipTest(kBg, ts::TestULID(9), form, "").has_value());  // no such account

  ASSERT_TRUE(secrets->Put(ts::kTestSecretRef, "stored").has_value());
  ASSERT_TRUE(cb->SipTest(kBg, ts::TestULID(1), form, "").has_value());
  ASSERT_TRUE(cb->SipTest(kBg, ts::TestULID(1), form, "typed").has_value());
  form.Registrar = "other.example.com";
  ASSERT_TRUE(cb->SipTest(kBg, ts::TestULID(1), form, "typed").has_value());
  form.OutboundProxy = "sip:[bad";
  EXPECT_FALSE(cb->SipTest(kBg, ts::TestULID(1), form, "typed").has_value());

  ASSERT_EQ(sip->probes.size(), 3u);
  EXPECT_EQ(sip->probes[0].Password, "stored");
  EXPECT_FALSE(sip->probes[0].Tls.has_value());
  EXPECT_EQ(sip->probes[1].Password, "typed");
  ASSERT_TRUE(sip->probes[2].Tls.has_value());
  EXPECT_EQ(*sip->probes[2].Tls, (TlsFiles{"/ca.pem", "", "", "other.example.com"}));
}

TEST_F(CallbacksTest, TraceExportWritesWhatTheTraceHolds) {
  ts::TempDir tmp("gui-trace");
  EXPECT_EQ(Make([&](CallbackDeps& deps) { deps.DiagnosticsDir = tmp / "diag"; })->ExportTrace().error().Message(),
            "SIP trace unavailable");
  sip->trace = std::make_shared<FakeTrace>();
  EXPECT_EQ(Make()->ExportTrace().error().Message(), "SIP trace unavailable");

  sip->trace->entries = {"INVITE sip:1@pbx", "SIP/2.0 200 OK"};  // recorded before it was switched off
  auto cb = Make([&](CallbackDeps& deps) { deps.DiagnosticsDir = tmp / "diag"; });
  cb->SetSipTrace(false, true);
  EXPECT_THAT(sip->trace->calls.All(), ElementsAre("redact true", "enabled false"));
  auto out = cb->ExportTrace();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Count, 2);
  EXPECT_EQ(out->Path.parent_path(), tmp / "diag");
  EXPECT_THAT(out->Path.filename().string(), ::testing::MatchesRegex("sip-trace-[0-9]{8}-[0-9]{6}\\.txt"));
  std::ifstream in(out->Path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "# trace\nINVITE sip:1@pbx\nSIP/2.0 200 OK\n");
  struct stat st {};
  ASSERT_EQ(::stat(out->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), (tmp / "diag").string());
}

// A failed write is logged and the live change stands.
TEST_F(CallbacksTest, PersistFailuresKeepTheLiveChange) {
  auto cb = Make();
  const bool stored = settings->Get().UI.CloseToTray;
  settings->fail = true;
  cb->SetCloseToTray(!stored);
  EXPECT_EQ(cb->CloseToTrayOn(), !stored);
  EXPECT_THAT(icon->calls.All(), ElementsAre(fmt::format("closeToTray {}", !stored)));
  EXPECT_EQ(f.LogRecords.WithMessage("settings: close-to-tray persist failed").size(), 1u);
  settings->fail = false;
  cb->SetNotifyMissed(false);
  cb->SetRecordingPolicy("always", true, 15, 30);
  const auto s = settings->Get();
  EXPECT_FALSE(s.Vorsa.NotifyMissed);
  EXPECT_EQ(s.Vorsa.RecordMode, "always");
  EXPECT_EQ(s.Vorsa.RecordRetentionDays, 30);
  EXPECT_EQ(s.UI.CloseToTray, stored);  // the failed write did not land
}

// The window closes for good unless close-to-tray is on and Quit was not
// chosen. Kept open, it hides only behind an icon a host shows: with no
// host, or no icon at all, nothing would bring it back, so it is minimised.
TEST_F(CallbacksTest, BeforeCloseHidesOnlyBehindAShownIcon) {
  enum class Tray { Shown, NoHost, None };
  struct Case {
    bool closeToTray, quit;
    Tray tray;
    const char* want;  // "close", "hide" or "minimise"
  };
  for (const Case c : {Case{false, false, Tray::Shown, "close"}, Case{true, false, Tray::Shown, "hide"},
                       Case{true, true, Tray::Shown, "close"}, Case{true, false, Tray::NoHost, "minimise"},
                       Case{true, false, Tray::None, "minimise"}, Case{false, false, Tray::NoHost, "close"}}) {
    auto cb = Make([&](CallbackDeps& deps) { deps.CloseToTray = c.closeToTray; });
    icon->shown = c.tray == Tray::Shown;
    if (c.tray == Tray::None) cb->SetIcon(nullptr);
    if (c.quit) cb->QuitFromIcon();
    std::vector<std::string> done;
    const bool open = cb->OnWindowBeforeClose([&] { done.push_back("hide"); }, [&] { done.push_back("minimise"); });
    const std::string got = open ? (done.size() == 1 ? done[0] : "kept open by " + std::to_string(done.size())) : "close";
    EXPECT_EQ(got, c.want) << c.closeToTray << c.quit << static_cast<int>(c.tray);
    if (!open) {
      EXPECT_TRUE(done.empty());
    }
  }
  EXPECT_THAT(bridge->calls.All(), ElementsAre("quit"));
}

// A window hidden behind the icon would be out of reach once the host that
// showed the icon goes away: it comes back, minimised. A host that comes
// changes nothing.
TEST_F(CallbacksTest, TheHostGoingAwayShowsTheHiddenWindowAgain) {
  auto cb = Make([&](CallbackDeps& deps) { deps.CloseToTray = true; });
  std::vector<std::string> done;
  cb->OnIconHostChanged(false);  // nothing to show yet: no window
  cb->SetRevealHidden([&] { done.push_back("reveal"); });
  auto config = cb->IconConfig("Tovu Phone", false);
  config.OnShown(true);
  EXPECT_TRUE(done.empty());
  config.OnShown(false);
  EXPECT_THAT(done, ElementsAre("reveal"));
}

TEST_F(CallbacksTest, PolicyAndDtmfEventsArePersisted) {
  auto cb = Make();
  auto policy = std::make_shared<call::EventCallPolicyChanged>();
  policy->Dnd = "reject486";
  policy->FwdBusy = "sip:200@pbx";
  policy->FwdNoAnswerSecs = 25;
  cb->PersistCallPolicy(policy);
  policy = std::make_shared<call::EventCallPolicyChanged>();
  policy->Dnd = "off";
  cb->PersistCallPolicy(policy);
  EXPECT_THAT(icon->calls.All(), ElementsAre("dnd true", "dnd false"));
  EXPECT_EQ(settings->Get().Vorsa.DndMode, "off");
  EXPECT_EQ(settings->Get().Vorsa.FwdBusy, "");

  const call::ID id(ts::TestULID(60));
  const Time at = ts::FakeClock::DefaultStart();
  cb->PersistDtmfSent(std::make_shared<call::EventDtmfSent>(id, U'5', at));
  cb->PersistDtmfSent(std::make_shared<call::EventDtmfSent>(id, U'x', at));          // not a key: dropped
  cb->PersistDtmfSent(std::make_shared<call::EventDtmfReceived>(id, U'7', at));      // the other handler's
  cb->PersistDtmfReceived(std::make_shared<call::EventDtmfReceived>(id, U'#', at));
  auto kept = f.Dtmf->ByCall(id.String());
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].Direction(), call::DtmfDirection::Sent);
  EXPECT_EQ((*kept)[1].Direction(), call::DtmfDirection::Received);
}

// The icon's menu: open brings the window up and clears the badge; the
// close-to-tray switch reaches the flag, the page and the settings; DND
// goes through call control (the icon's mark follows its policy event).
TEST_F(CallbacksTest, IconMenuAndBridgeHooks) {
  auto cb = Make();
  const tray::Config config = cb->IconConfig("Tovu Phone", false);
  config.OnOpen();
  EXPECT_THAT(bridge->calls.All(), ElementsAre("front"));
  EXPECT_THAT(icon->calls.All(), ElementsAre("missed false"));

  const bool stored = settings->Get().UI.CloseToTray;
  config.OnToggleCloseToTray(!stored);
  EXPECT_EQ(cb->CloseToTrayOn(), !stored);
  EXPECT_EQ(settings->Get().UI.CloseToTray, !stored);
  EXPECT_EQ(bridge->calls.All().back(), fmt::format("closeToTray {}", !stored));

  config.OnToggleDnd(true);  // without a policy store it fails, logged
  EXPECT_EQ(f.LogRecords.WithMessage("tray: dnd toggle failed").size(), 1u);
  d.Policies = std::make_shared<usecase::PolicyStore>();
  cb = Make();
  cb->IconConfig("Tovu Phone", false).OnToggleDnd(true);
  auto policy = f.Bus->Last<call::EventCallPolicyChanged>();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->Dnd, "reject486");
  EXPECT_EQ(config.Text("notify.missedTitle"), "Missed call");

  icon->calls.Clear();
  cb->SetLanguage("pt-BR");
  EXPECT_THAT(icon->calls.All(), ElementsAre("relabel"));

  // The levels of a call with media come from the engine; others have none.
  auto live = Outgoing();
  media->stats.TxLevel = 12;
  media->stats.RxLevel = 34;
  auto levels = cb->AudioLevels(live.ID.String());
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->Tx, 12);
  EXPECT_EQ(levels->Rx, 34);
  EXPECT_FALSE(cb->AudioLevels(ts::TestULID(77)).has_value());
  EXPECT_FALSE(cb->AudioLevels("not-an-id").has_value());

  cb->IconConfig("Tovu Phone", false).OnQuit();
  EXPECT_TRUE(cb->Quitting());
  EXPECT_EQ(bridge->calls.All().back(), "quit");
}

// The recordings folder is shown only when it is known; a file manager
// that does not start is logged.
TEST_F(CallbacksTest, OpeningTheRecordingsFolder) {
  Make()->OpenRecordingsDir();
  EXPECT_THAT(started, IsEmpty());
  auto cb = Make([](CallbackDeps& deps) { deps.RecordingsDir = "/data/recordings"; });
  cb->OpenRecordingsDir();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), "/data/recordings");
  cb = Make([](CallbackDeps& deps) {
    deps.RecordingsDir = "/data/recordings";
    deps.StartProcess = [](const std::vector<std::string>&) -> base::Status {
      return base::Fail(base::Error("xdg-open: not found"));
    };
  });
  cb->OpenRecordingsDir();
  EXPECT_EQ(f.LogRecords.WithMessage("recordings: open folder failed").size(), 1u);
}

TEST_F(CallbacksTest, ClearDataWithoutADatabase) {
  auto st = Make()->ClearData();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrInMemory));
}

}  // namespace
}  // namespace tovu::gui
