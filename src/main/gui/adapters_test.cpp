#include <gmock/gmock.h>

#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/contacts/fakes_test.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/usecase/testfixture.hpp"
#include "main/gui/gui_test.hpp"

namespace tovu::gui {
namespace {

using ::testing::ElementsAre;

// Before the adapter is stored every operation answers "not started yet"
// without reaching it (the account service then reports a line that did
// not start); afterwards every one reaches it.
TEST(LateSip, RefusesUntilTheAdapterIsStoredThenForwards) {
  ts::PortFakes f;
  auto late = std::make_shared<LateSip>();
  auto adapter = std::make_shared<FakeSipAdapter>();
  vport::AccountSnapshot snap;
  snap.AccountID = "A";
  const std::vector<std::function<base::Status()>> ops{
      [&] { return late->Register(kBg, snap); },
      [&] { return late->SubscribeMWI(kBg, snap); },
      [&] { return late->Unregister(kBg, "A"); },
      [&] { return late->WatchPresence(kBg, "A", {"sip:1@pbx"}); },
      [&] { return late->PublishPresence(kBg, "A", std::nullopt); },
  };
  for (const auto& op : ops) {
    auto st = op();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrAdapterNotStarted));
    EXPECT_EQ(st.error().Message(), "sip lines: the adapter is not started yet");
  }
  auto accounts = AccountService(f, late);
  auto made = accounts->Create(kBg, accounts::Input{.User = "alice", .Server = "pbx", .Password = "pw"});
  ASSERT_FALSE(made.Err.has_value());
  EXPECT_TRUE(base::Is(made.Err.error(), accounts::ErrLineNotStarted));
  EXPECT_TRUE(adapter->calls.All().empty());

  late->Set(adapter);
  for (const auto& op : ops) EXPECT_TRUE(op().has_value());
  EXPECT_THAT(adapter->calls.All(), ElementsAre("register A", "mwi A", "unregister A", "watch A", "publish A"));
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    mux.SetCalls(calls);
    vm = std::make_shared<usecase::VoicemailStatus>(f.Bus, f.Clock);
  }
  void Wire() {
    mux.SetBridge(bridge, [this](const vport::IncomingInvite& inv) { rung.push_back(inv.From); });
    mux.SetIcon(icon, [] { return std::string("Tovu Phone"); },
                [this](const vport::RegStateChange& c) { failures.push_back(c.AccountID); });
  }

  ts::PortFakes f;
  std::shared_ptr<usecase::VoicemailStatus> vm;
  std::shared_ptr<accounts::Service> accounts = AccountService(f, std::make_shared<accounts::testing::FakeLines>());
  std::shared_ptr<ts::FakeSipEventSink> calls = std::make_shared<ts::FakeSipEventSink>();
  MuxSink mux{nullptr, nullptr};
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::vector<std::string> rung;
  std::vector<std::string> failures;
};

// Only a call that call control lets ring raises the incoming notification;
// every decision comes back as call control gave it.
TEST_F(MuxTest, OnlyARingingInviteIsAnnounced) {
  Wire();
  const vport::InviteDecision decisions[] = {
      {vport::ActionRing, 0, "", 0},
      {vport::ActionAutoAnswer, 0, "", 2000},
      {vport::ActionReject, 603, "", 0},
      {vport::ActionRedirect, 0, "sip:fwd@pbx", 0},
  };
  for (const auto& want : decisions) {
    calls->SetDecision(want);
    vport::IncomingInvite invite;
    invite.From = vport::String(want.Action);
    const vport::InviteDecision got = mux.OnIncomingInvite(kBg, invite);
    EXPECT_EQ(got.Action, want.Action);
    EXPECT_EQ(got.RejectCode, want.RejectCode);
    EXPECT_EQ(got.RedirectTo, want.RedirectTo);
    EXPECT_EQ(got.AnswerAfterMs, want.AnswerAfterMs);
  }
  EXPECT_THAT(rung, ElementsAre("ring"));
  EXPECT_EQ(calls->Invites().size(), 4u);

  // Without call control an INVITE is refused and a REFER declined.
  MuxSink bare{nullptr, nullptr};
  const vport::InviteDecision refused = bare.OnIncomingInvite(kBg, {});
  EXPECT_EQ(refused.Action, vport::ActionReject);
  EXPECT_EQ(refused.RejectCode, 480);
  EXPECT_FALSE(bare.OnIncomingRefer(kBg, {}));
}

// Registration outcomes reach the bridge, the account service and the
// tooltip; only a failure (a final status of 300 or more, or a retry
// planned) raises the failure hook, never an orderly unregistration.
TEST_F(MuxTest, RegistrationFailuresWorthANotification) {
  MuxSink sink{vm, accounts};
  sink.SetBridge(bridge, {});
  sink.SetIcon(icon, [] { return std::string("Tovu Phone"); },
               [this](const vport::RegStateChange& c) { failures.push_back(c.AccountID); });
  const Time retry = f.Clock->Now() + std::chrono::seconds(30);
  struct Case {
    std::string id;
    vport::RegStateChange change;
    bool notified;
  };
  const Case cases[] = {
      {"unregistered", {"unregistered", false, 0, "unregistered", std::nullopt, std::nullopt}, false},
      {"retrying", {"retrying", false, 0, "network error", std::nullopt, retry}, true},
      {"forbidden", {"forbidden", false, 403, "Forbidden", std::nullopt, std::nullopt}, true},
      {"zero retry", {"zero retry", false, 0, "", std::nullopt, Time{}}, false},
      {"registered", {"registered", true, 200, "OK", retry, std::nullopt}, false},
  };
  for (const auto& c : cases) sink.OnRegistrationStateChanged(kBg, c.change);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.notified) want.push_back(c.id);
  }
  EXPECT_EQ(failures, want);
  EXPECT_EQ(bridge->calls.All().size(), std::size(cases));
  EXPECT_EQ(icon->calls.All().size(), std::size(cases));
  EXPECT_EQ(icon->calls.All().front(), "tooltip Tovu Phone");
}

// Until the bridge and the icon exist a registration change still updates
// the account service, and nothing else is told.
TEST_F(MuxTest, BeforeTheBridgeOnlyTheAccountServiceHears) {
  f.Accounts->Put(ts::TestAccount());
  accounts->Refresh(kBg);
  MuxSink sink{vm, accounts};
  const std::string id = ts::TestULID(1);
  sink.OnRegistrationStateChanged(kBg, {id, false, 403, "Forbidden", std::nullopt, f.Clock->Now()});
  vport::UcEvent uc;
  uc.AccountID = id;
  uc.Type = "queue";
  sink.OnUcNotify(kBg, uc);
  EXPECT_EQ(f.Bus->Count("account:registrationFailed"), 1u);
  EXPECT_TRUE(failures.empty());

  sink.SetBridge(bridge, {});
  sink.OnUcNotify(kBg, uc);
  EXPECT_THAT(bridge->calls.All(), ElementsAre("uc queue"));
}

// Messages go to the conversations (with or without a database), summaries
// to the voicemail status, REFERs and dialog changes to call control.
TEST_F(MuxTest, EachEventReachesItsOwner) {
  MuxSink sink{vm, accounts};
  sink.SetCalls(calls);
  const vport::IncomingMessage msg{"A", "sip:6001@pbx", "hello", f.Clock->Now()};
  sink.OnIncomingMessage(kBg, msg);  // no conversation service yet: dropped

  auto chats = std::make_shared<chat::Store>(nullptr, f.Log());
  sink.SetChat(std::make_shared<chat::Inbound>(chat::Deps{.IDs = f.IDs,
                                                          .Clock = f.Clock,
                                                          .Bus = f.Bus,
                                                          .Transport = nullptr,
                                                          .Chats = chats,
                                                          .Log = f.Log(),
                                                          .DefaultAccount = {}}));
  sink.OnIncomingMessage(kBg, msg);
  const chat::ThreadView thread = chats->Thread("A", "sip:6001@pbx");
  ASSERT_TRUE(thread.Found);
  ASSERT_EQ(thread.Messages.size(), 1u);
  EXPECT_EQ(thread.Messages[0].Body(), "hello");

  sink.OnMwiNotify(kBg, {.AccountID = ts::TestULID(3), .Waiting = true, .NewCount = 2});
  ASSERT_TRUE(vm->Status(ts::TestULID(3)).has_value());
  EXPECT_EQ(vm->Status(ts::TestULID(3))->NewCount(), 2);

  calls->SetAcceptRefer(true);
  EXPECT_TRUE(sink.OnIncomingRefer(kBg, vport::IncomingRefer{"A", "in-1", "sip:7@pbx", "", ""}));
  vport::DialogStateChange change;
  change.Dialog = "out-1";
  change.Kind = vport::DialogProceeding;
  change.Code = 180;
  sink.OnDialogStateChanged(kBg, change);
  EXPECT_EQ(calls->DialogChanges().size(), 1u);
  EXPECT_TRUE(calls->Messages().empty());  // call control never sees them
  EXPECT_TRUE(calls->MwiSummaries().empty());
}

// A MESSAGE goes out only for an account that exists and is enabled; the
// adapter's status (a refusal included) comes back as it is.
TEST(ChatTransport, SendsOnlyForAnEnabledAccount) {
  ts::PortFakes f;
  f.Accounts->Put(ts::TestAccount());
  f.Accounts->Put(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.Enabled = false;
  }));
  auto sip = std::make_shared<FakeSipAdapter>();
  ChatTransport transport(sip, AccountService(f, std::make_shared<accounts::testing::FakeLines>()));

  auto unknown = transport.Send(kBg, ts::TestULID(9), "sip:6001@pbx", "hi");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), sport::ErrNotFound));
  auto disabled = transport.Send(kBg, ts::TestULID(2), "sip:6001@pbx", "hi");
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Message(), "vorsa: account disabled");
  EXPECT_TRUE(sip->sent.empty());

  sip->messageResult = {403, "Forbidden"};
  auto refused = transport.Send(kBg, ts::TestULID(1), "sip:6001@pbx", "hi");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, 403);
  ASSERT_EQ(sip->sent.size(), 1u);
  EXPECT_EQ(sip->sent[0].Account, vport::SnapshotOf(ts::TestAccount()));
  EXPECT_EQ(sip->sent[0].Body, "hi");

  sip->messageError = base::Error("transport down");
  auto failed = transport.Send(kBg, ts::TestULID(1), "sip:6001@pbx", "hi");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "transport down");
}

class ShortcutCommandsTest : public usecase::testing::DepsFixture {};

// The hot keys answer a ringing call (200 with the answer) and hang up a
// ringing one with 486; the live calls they pick from are the registry's.
TEST_F(ShortcutCommandsTest, AnswerAndHangUpThroughCallControl) {
  ShortcutCommands commands(d);
  RegistryCalls live(registry);
  auto first = Incoming();
  auto second = Incoming();
  EXPECT_EQ(live.Glances().size(), 2u);

  ASSERT_TRUE(commands.Hangup(kBg, second.ID.String()).has_value());
  auto rejected = f.Sip->Responses(second.Dialog);
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(rejected.back().Code, 486);

  auto st = commands.Answer(kBg, first.ID.String());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto answered = f.Sip->Responses(first.Dialog);
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back().Code, 200);

  auto unknown = commands.Hangup(kBg, ts::TestULID(99));
  EXPECT_FALSE(unknown.has_value());
}

// The contact and account services as the presence service's sources:
// favourites in book order with their SIP addresses, the default account and
// the enabled ones; contact changes that leave the favourites as they were
// send no new watch.
TEST(PresenceSources, ContactAndAccountServicesFeedTheWatches) {
  ts::PortFakes f;
  auto book = std::make_shared<contacts::testing::MemoryBook>();
  contacts::Deps cd;
  cd.Repo = book;
  cd.Groups = book;
  cd.Clock = f.Clock;
  cd.IDs = f.IDs;
  cd.Log = f.Log();
  auto people = std::make_shared<contacts::Service>(cd);
  auto person = [&](std::string name, bool favourite, std::vector<contacts::MethodInput> methods) {
    contacts::Input in;
    in.Name = std::move(name);
    in.Favorite = favourite;
    in.Methods = std::move(methods);
    return people->Create(kBg, in).value_or("");
  };
  const std::string ann = person("Ann", true, {{"tel", "100"}, {"sip", "sip:6001@pbx"}, {"sip", "sip:6002@pbx"}});
  const std::string bob = person("Bob", false, {{"sip", "sip:7001@pbx"}});
  const std::string cy = person("Cy", true, {{"email", "cy@example.com"}});
  ASSERT_FALSE(ann.empty() || bob.empty() || cy.empty());

  auto favourites = ContactFavourites(people).Favourites(kBg);
  ASSERT_TRUE(favourites.has_value()) << favourites.error().Message();
  ASSERT_EQ(favourites->size(), 2u);
  EXPECT_EQ((*favourites)[0].ID, ann);
  EXPECT_EQ((*favourites)[0].SipAddresses, (std::vector<std::string>{"sip:6001@pbx", "sip:6002@pbx"}));
  EXPECT_EQ((*favourites)[1].ID, cy);
  EXPECT_TRUE((*favourites)[1].SipAddresses.empty());

  auto accs = AccountService(f, std::make_shared<accounts::testing::FakeLines>());
  std::vector<std::string> ids;
  for (const char* user : {"alice", "bob", "carol"}) {
    auto made = accs->Create(kBg, accounts::Input{.User = user, .Server = "pbx.example.com", .Password = "pw"});
    ASSERT_TRUE(made.Err.has_value()) << made.Err.error().Message();
    ids.push_back(made.ID);
  }
  ASSERT_TRUE(accs->SetEnabled(kBg, ids[1], false).has_value());
  ASSERT_TRUE(accs->SetDefault(kBg, ids[2]).has_value());
  auto sources = std::make_shared<ServiceAccounts>(accs);
  EXPECT_EQ(sources->DefaultID(), ids[2]);
  auto enabled = sources->EnabledIDs(kBg);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(*enabled, (std::vector<std::string>{ids[0], ids[2]}));

  // The presence service reaches the SIP adapter through the late adapter.
  auto late = std::make_shared<LateSip>();
  auto adapter = std::make_shared<FakeSipAdapter>();
  late->Set(adapter);
  application::presence::Service svc{
      {std::make_shared<ContactFavourites>(people), sources, late, f.Bus, f.Clock, f.Log(), false, ""}};
  for (int i = 0; i < 100; ++i) {
    contacts::Input renamed;
    renamed.Name = "Bob " + std::to_string(i);
    renamed.Methods = {{"sip", "sip:7001@pbx"}};
    ASSERT_TRUE(people->Update(kBg, bob, renamed).has_value());
    svc.Refresh(kBg);
  }
  ASSERT_EQ(adapter->watches.size(), 1u);
  EXPECT_EQ(adapter->watches[0].Account, ids[2]);
  EXPECT_EQ(adapter->watches[0].Targets, (std::vector<std::string>{"sip:6001@pbx", "sip:6002@pbx"}));

  ASSERT_TRUE(people->SetFavorite(kBg, bob, true).has_value());
  svc.Refresh(kBg);
  ASSERT_EQ(adapter->watches.size(), 2u);
  EXPECT_EQ(adapter->watches[1].Targets, (std::vector<std::string>{"sip:6001@pbx", "sip:6002@pbx", "sip:7001@pbx"}));
}

}  // namespace
}  // namespace tovu::gui
