#include "application/vorsa/presence/presence.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testsupport/fakes.hpp"

namespace tovu::application::presence {
namespace {

using vorsa::port::PresenceReport;

class FakeFavourites final : public FavouriteSource {
 public:
  base::Result<std::vector<Favourite>> Favourites(const base::Context&) override {
    if (fail) return base::Fail(base::Error("db closed"));
    return list;
  }
  std::vector<Favourite> list;
  bool fail = false;
};

class FakeAccounts final : public AccountSource {
 public:
  std::string DefaultID() const override { return id; }
  base::Result<std::vector<std::string>> EnabledIDs(const base::Context&) override { return enabled; }
  std::string id = "acc";
  std::vector<std::string> enabled = {"acc"};
};

class RecordingSipPresence final : public vorsa::port::SipPresence {
 public:
  base::Status PublishPresence(const base::Context&, std::string_view accountID,
                               const std::optional<dp::Publication>& pub) override {
    std::lock_guard lock(mu);
    publishes.push_back({std::string(accountID), pub});
    return {};
  }
  struct Publish {
    std::string Account;
    std::optional<dp::Publication> Doc;
  };
  std::vector<Publish> publishes;
  base::Status WatchPresence(const base::Context&, std::string_view accountID,
                             const std::vector<std::string>& targets) override {
    // The call is recorded before the failure switch is looked at, so failed attempts count in
    // watches as well.
    std::lock_guard lock(mu);
    watches.push_back({std::string(accountID), targets});
    if (fail) return base::Fail(base::Error("transport down"));
    return {};
  }
  struct Watch {
    std::string Account;
    std::vector<std::string> Targets;
  };
  std::mutex mu;
  std::vector<Watch> watches;
  bool fail = false;
};

struct PresenceFixture : ::testing::Test {
  testsupport::PortFakes f;
  std::shared_ptr<FakeFavourites> favs = std::make_shared<FakeFavourites>();
  std::shared_ptr<FakeAccounts> account = std::make_shared<FakeAccounts>();
  std::shared_ptr<RecordingSipPresence> sip = std::make_shared<RecordingSipPresence>();
  // Declared after the fakes because its initializer copies their pointers; members are
  // initialized in declaration order.
  Service svc{Deps{favs, account, sip, f.Bus, f.Clock, f.Log(), false, ""}};
  base::Context ctx = base::Context::Background();

  void Report(std::string target, std::string pkg, dp::Basic b, dp::Call c, dp::Activity a = dp::Activity::None,
              bool served = true, std::string acc = "acc") {
    // The report's fields are in another order than the parameters here: served comes before the
    // three states and the activity last.
    svc.OnPresence(ctx, PresenceReport{std::move(acc), std::move(target), std::move(pkg), served, b, c, a});
  }
  std::vector<std::pair<std::string, std::string>> Changed() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : f.Bus->OfType<dp::EventPresenceChanged>()) out.emplace_back(e->ContactID, e->State);
    return out;
  }
};

TEST_F(PresenceFixture, WatchesTheFirstFiftyAddresses) {
  // Yields sip:0@pbx to sip:59@pbx. The first fifty end at sip:49@pbx, so the report for
  // sip:55@pbx concerns an unwatched address and must be dropped.
  for (int i = 0; i < 60; ++i) favs->list.push_back({"c" + std::to_string(100 + i), {"sip:" + std::to_string(i) + "@pbx"}});
  svc.Refresh(ctx);
  ASSERT_EQ(sip->watches.size(), 1u);
  ASSERT_EQ(sip->watches[0].Targets.size(), kMaxWatched);
  EXPECT_EQ(sip->watches[0].Targets.back(), "sip:49@pbx");
  Report("sip:55@pbx", "presence", dp::Basic::Open, dp::Call::Unknown);
  EXPECT_TRUE(svc.States().empty());
}

TEST_F(PresenceFixture, ContactShowsItsHighestStateAndSharedAddressesFeedBoth) {
  favs->list = {{"a", {"sip:1@pbx", "sip:2@pbx"}}, {"b", {"sip:2@pbx"}}};
  svc.Refresh(ctx);
  Report("sip:1@pbx", "presence", dp::Basic::Open, dp::Call::Unknown);
  Report("sip:2@pbx", "dialog", dp::Basic::Unknown, dp::Call::Confirmed);
  // Contact a is idle through its first address and busy through its second, and busy outranks
  // idle. Contact b has only the shared address.
  EXPECT_EQ(svc.States(), (std::map<std::string, dp::State>{{"a", "busy"}, {"b", "busy"}}));

  // Unserved dialog clears only the call part; the open basic stays.
  Report("sip:2@pbx", "dialog", dp::Basic::Unknown, dp::Call::Unknown, dp::Activity::None, false);
  // The shared address has no known state left, so a falls back to the idle of its first address
  // and b disappears from the result.
  EXPECT_EQ(svc.States(), (std::map<std::string, dp::State>{{"a", "idle"}}));
  // Another account's report and an unknown package change nothing.
  Report("sip:1@pbx", "presence", dp::Basic::Closed, dp::Call::Unknown, dp::Activity::None, true, "other");
  Report("sip:1@pbx", "message-summary", dp::Basic::Closed, dp::Call::Unknown);
  EXPECT_EQ(svc.States().at("a"), "idle");
  // Events of one batch are ascending by contact, and b losing its state is announced as an empty
  // one. The two ignored reports add nothing.
  EXPECT_EQ(Changed(), (std::vector<std::pair<std::string, std::string>>{
                           {"a", "idle"}, {"a", "busy"}, {"b", "busy"}, {"a", "idle"}, {"b", ""}}));
}

TEST_F(PresenceFixture, UnchangedRefreshesSendNoNewWatches) {
  favs->list = {{"a", {"sip:1@pbx"}}};
  for (int i = 0; i < 100; ++i) svc.Refresh(ctx);
  EXPECT_EQ(sip->watches.size(), 1u);

  favs->list.push_back({"b", {"sip:2@pbx"}});
  svc.Refresh(ctx);
  ASSERT_EQ(sip->watches.size(), 2u);
  // A changed list is handed over whole, not as the difference from the last one.
  EXPECT_EQ(sip->watches[1].Targets, (std::vector<std::string>{"sip:1@pbx", "sip:2@pbx"}));

  // A failed watch is asked again on the next refresh, once.
  favs->list.pop_back();
  // The shorter list causes the third watch, which fails. The next refresh repeats it as the
  // fourth, and the one after that stays quiet because the repeat succeeded.
  sip->fail = true;
  svc.Refresh(ctx);
  sip->fail = false;
  svc.Refresh(ctx);
  svc.Refresh(ctx);
  EXPECT_EQ(sip->watches.size(), 4u);
  EXPECT_EQ(f.LogRecords.WithMessage("presence: watching failed").size(), 1u);

  // When the favourites cannot be read, the refresh stops before it reaches the SIP layer, so the
  // count remains at four.
  favs->fail = true;
  svc.Refresh(ctx);
  EXPECT_EQ(sip->watches.size(), 4u);
  EXPECT_EQ(f.LogRecords.WithMessage("presence: the favorites could not be read").size(), 1u);
}

TEST_F(PresenceFixture, NewDefaultAccountEndsOldWatchesAndClearsStates) {
  // Listed as b before a on purpose: the events further down must come sorted by identifier, not
  // in list order.
  favs->list = {{"b", {"sip:2@pbx"}}, {"a", {"sip:1@pbx"}}};
  svc.Refresh(ctx);
  Report("sip:1@pbx", "presence", dp::Basic::Open, dp::Call::Unknown);
  Report("sip:2@pbx", "presence", dp::Basic::Closed, dp::Call::Unknown);
  // Drops the events of the setup so that only those caused by the account switch are compared.
  f.Bus->Clear();

  account->id = "acc2";
  svc.Refresh(ctx);
  // The first watch, then an empty one that ends it on acc, then the new one on acc2.
  ASSERT_EQ(sip->watches.size(), 3u);
  EXPECT_EQ(sip->watches[1].Account, "acc");
  EXPECT_TRUE(sip->watches[1].Targets.empty());
  EXPECT_EQ(sip->watches[2].Account, "acc2");
  EXPECT_EQ(Changed(), (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", ""}}));
  EXPECT_TRUE(svc.States().empty());
}

TEST_F(PresenceFixture, OwnDocumentFollowsCallsAndAvailability) {
  svc.SetAvailability(ctx, "away");
  svc.CallStarted(ctx, "call-1");
  ASSERT_EQ(sip->publishes.size(), 2u);
  // A running call takes precedence over the chosen availability, which shows again once the call
  // has ended.
  EXPECT_EQ(sip->publishes[1].Doc->Note, "On the phone");
  svc.CallEnded(ctx, "call-1");
  EXPECT_EQ(sip->publishes.back().Doc->Note, "Away");
  // Still pending because no verdict was reported to the service in this test.
  EXPECT_EQ(svc.Own(), (OwnStatus{"away", "unavailable", "pending", 0}));
  svc.SetDoNotDisturb(ctx, true);
  // Do-not-disturb wins over the away setting, which is still in force.
  EXPECT_EQ(sip->publishes.back().Doc->Note, "Busy");
}

TEST_F(PresenceFixture, OnlyNewOrLeavingAccountsAreTouchedWhenTheDocumentStands) {
  svc.RefreshOwn(ctx);
  svc.OnPresencePublish(ctx, {"acc", true, 200});
  // Counted after the verdict, since that announces an event of its own.
  const auto events = f.Bus->Count("presence:own");
  svc.RefreshOwn(ctx);
  EXPECT_EQ(sip->publishes.size(), 1u);
  EXPECT_EQ(f.Bus->Count("presence:own"), events);

  account->enabled = {"acc", "acc2"};
  svc.RefreshOwn(ctx);
  ASSERT_EQ(sip->publishes.size(), 2u);
  EXPECT_EQ(sip->publishes[1].Account, "acc2");
  // Only acc2 was sent the unchanged document, so the earlier verdict is kept instead of returning
  // to pending.
  EXPECT_EQ(f.Bus->Last<dp::EventOwnPresenceChanged>()->Published, "accepted");

  account->enabled = {"acc2"};
  svc.RefreshOwn(ctx);
  ASSERT_EQ(sip->publishes.size(), 3u);
  EXPECT_EQ(sip->publishes[2].Account, "acc");
  // The account that left gets a withdrawal, and acc2, which already holds the document, gets
  // nothing.
  EXPECT_FALSE(sip->publishes[2].Doc.has_value());

  account->enabled.clear();
  svc.RefreshOwn(ctx);
  // With no enabled account there is no publication a verdict could apply to.
  EXPECT_EQ(svc.Own().Published, "");
}

TEST_F(PresenceFixture, EqualVerdictsAnnounceOnce) {
  svc.OnPresencePublish(ctx, {"acc", true, 200});
  // A different account but the same outcome and code, so no second event follows.
  svc.OnPresencePublish(ctx, {"other", true, 200});
  EXPECT_EQ(f.Bus->Count("presence:own"), 1u);
  svc.OnPresencePublish(ctx, {"acc", false, 403});
  EXPECT_EQ(f.Bus->Count("presence:own"), 2u);
  EXPECT_EQ(svc.Own().Code, 403);
}

TEST_F(PresenceFixture, StartFollowsTheBus) {
  favs->list = {{"a", {"sip:1@pbx"}}};
  auto end = svc.Start(ctx);
  // Start itself runs both refreshes, giving one watch and one publication before any event
  // arrives.
  ASSERT_EQ(sip->watches.size(), 1u);
  ASSERT_EQ(sip->publishes.size(), 1u);

  auto created = std::make_shared<call::EventCallCreated>();
  created->CallID = call::ID(testsupport::TestULID(1));
  f.Bus->Publish(created);
  EXPECT_EQ(sip->publishes.back().Doc->Note, "On the phone");
  auto ended = std::make_shared<call::EventCallEnded>();
  // The end must carry the identifier of the created call, or the service would go on counting it
  // as running.
  ended->CallID = created->CallID;
  f.Bus->Publish(ended);
  EXPECT_EQ(sip->publishes.back().Doc->Note, "Available");

  // Any mode but "off" means do-not-disturb.
  const std::pair<std::string, std::string> modes[] = {{"reject", "Busy"}, {"off", "Available"}};
  for (const auto& [mode, note] : modes) {
    auto policy = std::make_shared<call::EventCallPolicyChanged>();
    policy->Dnd = mode;
    f.Bus->Publish(policy);
    EXPECT_EQ(sip->publishes.back().Doc->Note, note) << mode;
  }

  favs->list.push_back({"b", {"sip:2@pbx"}});
  end();
  // With a live subscription this would bring back "On the phone", so the unchanged note shows
  // that the handlers are gone.
  f.Bus->Publish(created);
  EXPECT_EQ(sip->publishes.back().Doc->Note, "Available");
  EXPECT_EQ(sip->watches.size(), 1u);
}

}  // namespace
}  // namespace tovu::application::presence
