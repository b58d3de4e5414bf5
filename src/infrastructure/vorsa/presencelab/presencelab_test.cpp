// The presence service on the real SIP adapter: a server of the project's
// own stack on loopback accepts the registration and every SUBSCRIBE and
// records them, so the test sees what actually reaches the PBX. Time runs on
// the manual scheduler, so no refresh of a subscription is ever due.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "application/vorsa/presence/presence.hpp"
#include "infrastructure/vorsa/sip/reglab_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "platform/sip/values.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::presencelab {
namespace {

using namespace std::chrono_literals;
namespace app = application::presence;
namespace psip = platform::sip;
namespace reglab = vorsa::sip::reglab;
namespace vport = vorsa::port;

// Accepts every REGISTER and SUBSCRIBE; keeps each SUBSCRIBE.
class Pbx {
 public:
  Pbx()
      : server_("udp", {{"REGISTER",
                         [](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                           psip::Response ok = psip::MakeResponse(req, 200);
                           ok.headers.Append("Expires", std::string(req.headers.Get("Expires").value_or("3600")));
                           (void)tx->Respond(std::move(ok));
                         }},
                        {"SUBSCRIBE", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                           {
                             std::lock_guard lock(mu_);
                             subscribes_.push_back(req);
                           }
                           psip::Response ok = psip::MakeResponse(req, 202);
                           if (auto to = psip::GetTo(req); to && !to->Tag()) {
                             to->params.Set("tag", "pbx-" + *psip::GetCallId(req));
                             ok.headers.Set("To", to->String());
                           }
                           ok.headers.Append("Expires", req.headers.Get("Expires").value_or("3600") == "0" ? "0"
                                                                                                          : "3600");
                           (void)tx->Respond(std::move(ok));
                         }}}) {}

  std::string Port() const { return server_.Addr().substr(server_.Addr().rfind(':') + 1); }

  // The SUBSCRIBEs so far, counted by "<user> <package>", with " end" for
  // an un-SUBSCRIBE (Expires: 0).
  std::map<std::string, int> Tally() const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& r : subscribes_) {
      std::string key = r.uri.user + " " + std::string(r.headers.Get("Event").value_or("?"));
      if (r.headers.Get("Expires").value_or("") == "0") key += " end";
      ++out[key];
    }
    return out;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return subscribes_.size();
  }
  bool Await(std::size_t n) const {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && Count() < n) std::this_thread::sleep_for(5ms);
    return Count() >= n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<psip::Request> subscribes_;
  vorsa::sip::testserver::LoopbackServer server_;
};

class FavouriteList final : public app::FavouriteSource {
 public:
  base::Result<std::vector<app::Favourite>> Favourites(const base::Context&) override {
    std::lock_guard lock(mu);
    return list;
  }
  std::mutex mu;
  std::vector<app::Favourite> list;
};

class OneAccount final : public app::AccountSource {
 public:
  std::string DefaultID() const override { return "a1"; }
  base::Result<std::vector<std::string>> EnabledIDs(const base::Context&) override {
    return std::vector<std::string>{"a1"};
  }
};

// Hands every watch to the adapter and counts the calls, so a service that
// asked again is caught even where the adapter would swallow the repeat.
class CountingWatches final : public vport::SipPresence {
 public:
  explicit CountingWatches(std::shared_ptr<vorsa::sip::Adapter> a) : a_(std::move(a)) {}
  base::Status PublishPresence(const base::Context& ctx, std::string_view accountID,
                               const std::optional<domain::presence::Publication>& pub) override {
    return a_->PublishPresence(ctx, accountID, pub);
  }
  base::Status WatchPresence(const base::Context& ctx, std::string_view accountID,
                             const std::vector<std::string>& targets) override {
    ++watches;
    return a_->WatchPresence(ctx, accountID, targets);
  }
  std::atomic<int> watches{0};

 private:
  std::shared_ptr<vorsa::sip::Adapter> a_;
};

TEST(PresenceOnTheWire, UnchangedRefreshesSendNoNewSubscribesAndAChangedSetDoes) {
  Pbx pbx;  // outlives the adapter: its un-SUBSCRIBEs and un-REGISTER reach it
  ASSERT_FALSE(pbx.Port().empty());
  reglab::Harness h;
  h.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(h.secrets.Put("secret/a1", "pw").has_value());
  vport::AccountSnapshot acc = reglab::Account("a1", "sip:127.0.0.1:" + pbx.Port());
  acc.AOR = "sip:alice@127.0.0.1:" + pbx.Port();  // short targets resolve to the PBX
  ASSERT_TRUE(h.adapter->Register(vorsa::sip::kBg, acc).has_value());
  ASSERT_TRUE(h.Reports(1).back().Registered);

  testsupport::PortFakes f;
  auto favs = std::make_shared<FavouriteList>();
  favs->list = {{"c1", {"201"}}, {"c2", {"202", "201"}}};
  auto sip = std::make_shared<CountingWatches>(h.adapter);
  app::Service svc(app::Deps{favs, std::make_shared<OneAccount>(), sip, f.Bus, f.Clock, f.Log(), false, ""});
  const base::Context ctx = base::Context::Background();

  for (int i = 0; i < 100; ++i) svc.Refresh(ctx);
  ASSERT_TRUE(pbx.Await(4));
  std::this_thread::sleep_for(300ms);  // room for any stray SUBSCRIBE to arrive
  EXPECT_EQ(pbx.Tally(), (std::map<std::string, int>{
                             {"201 dialog", 1}, {"201 presence", 1}, {"202 dialog", 1}, {"202 presence", 1}}));
  EXPECT_EQ(sip->watches.load(), 1);

  // 201 leaves the favourites and 203 joins: new subscriptions for 203, the
  // ones of 201 ended, 202 left alone; repeating the refresh changes nothing.
  {
    std::lock_guard lock(favs->mu);
    favs->list = {{"c2", {"202"}}, {"c3", {"203"}}};
  }
  for (int i = 0; i < 100; ++i) svc.Refresh(ctx);
  ASSERT_TRUE(pbx.Await(8));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pbx.Tally(), (std::map<std::string, int>{{"201 dialog", 1},
                                                     {"201 dialog end", 1},
                                                     {"201 presence", 1},
                                                     {"201 presence end", 1},
                                                     {"202 dialog", 1},
                                                     {"202 presence", 1},
                                                     {"203 dialog", 1},
                                                     {"203 presence", 1}}));
  EXPECT_EQ(sip->watches.load(), 2);
}

}  // namespace
}  // namespace tovu::presencelab
