// Presence and messages through Kamailio on loopback as registrar, proxy
// and presence server (its presence, presence_xml and presence_dialoginfo
// modules over an SQLite database the test makes): two adapters registered
// by their own lines watch each other and publish; a publication is
// refreshed with the entity tag Kamailio gave; baresip and an adapter
// exchange MESSAGEs both ways. The configuration is
// lab/kamailio-presence.cfg.in; skipped where Kamailio, its presence or
// SQLite modules, sqlite3 or baresip are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/ua/testpeer.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;
namespace pres = domain::presence;
using ::testing::HasSubstr;

const std::filesystem::path kSchema = "/usr/share/kamailio/db_sqlite";
const std::filesystem::path kModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules";

// One phone: an adapter whose loops run on a manual scheduler, with one
// account registered at Kamailio by its own registration line.
struct PresencePhone {
  std::string user;
  testsupport::ManualScheduler sched;
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  port::AccountSnapshot acc;
  std::shared_ptr<Adapter> adapter;

  // The "wire" of each trace record with this label, in order.
  std::vector<std::string> Wires(std::string_view label) const {
    std::vector<std::string> out;
    for (const auto& r : logs.WithMessage("sip trace: " + std::string(label))) {
      out.push_back(testsupport::RecordingHandler::AttrText(r, "wire"));
    }
    return out;
  }
  // Waits for a presence report that `match` accepts.
  bool AwaitReport(const std::function<bool(const port::PresenceReport&)>& match) const {
    return sink.WaitUntil(
        [&] {
          for (const auto& r : sink.PresenceReports()) {
            if (match(r)) return true;
          }
          return false;
        },
        10s);
  }
};

class KamailioPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kamailio = tp::Find("kamailio");
    auto sqlite = tp::Find("sqlite3");
    if (!kamailio || !sqlite || !std::filesystem::exists(kModules / "presence.so") ||
        !std::filesystem::exists(kSchema / "presence-create.sql")) {
      GTEST_SKIP() << "kamailio with kamailio-presence-modules and kamailio-sqlite-modules, and sqlite3, are needed";
    }
    const auto& d = kamailio_.Dir();
    ASSERT_EQ(tp::Run({*sqlite, (d / "presence.db").string(), ".read " + (kSchema / "standard-create.sql").string(),
                       ".read " + (kSchema / "presence-create.sql").string()},
                      d),
              0)
        << tp::ReadFile(d / "run.log");
    const auto failure = kamailio_.Start(kLab / "kamailio-presence.cfg.in");
    ASSERT_TRUE(failure.empty()) << failure;
  }
  void TearDown() override {
    for (PresencePhone* p : {&alice_, &bob_}) {
      if (!p->adapter) continue;
      p->adapter->UnregisterAll(kBg);
      p->adapter->Stop();
    }
  }

  std::string Log() const { return kamailio_.Log(); }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(kamailio_.Port()); }

  // Makes the phone's adapter and account; `watch` is set before the line
  // comes up, so that the line's start subscribes.
  void Start(PresencePhone& p, const std::string& user, const std::vector<std::string>& watch = {}) {
    p.user = user;
    Deps deps;
    deps.Sink = &p.sink;
    deps.Presence = &p.sink;
    deps.Secret = [user](std::string_view) -> base::Result<std::string> { return user + "-pass"; };
    deps.Logger = p.logs.Logger();
    deps.Scheduler = &p.sched;
    deps.Random = [] { return 0.5; };
    auto made = Adapter::New(kBg, std::move(deps), {.UserAgent = "", .ListenAddr = "127.0.0.1:0",
                                                    .LocalIP = "127.0.0.1", .Transport = "", .TLS = {},
                                                    .StunServer = ""});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    p.adapter = *made;
    ASSERT_TRUE(p.adapter->Listen().has_value());
    p.acc = {.AccountID = user + "-acc",
             .AOR = "sip:" + user + "@" + Proxy(),
             .AuthUsername = user,
             .SecretRef = "vault:" + user,
             .Registrar = "sip:" + Proxy(),
             .OutboundProxy = "",
             .Transport = "udp",
             .ExpiresSeconds = 300,
             .KeepAliveSeconds = 3600,
             .UserAgent = ""};
    if (!watch.empty()) {
      ASSERT_TRUE(p.adapter->WatchPresence(kBg, p.acc.AccountID, watch).has_value());
    }
    ASSERT_TRUE(p.adapter->Register(kBg, p.acc).has_value());
    ASSERT_TRUE(p.sink.WaitUntil(
        [&] {
          for (const auto& r : p.sink.Registrations()) {
            if (r.Registered) return true;
          }
          return false;
        },
        10s))
        << Log();
  }

  tp::Kamailio kamailio_;
  PresencePhone alice_, bob_;
};

// Each sees the other's published state; the time from publishing to the
// watcher's report is printed, not asserted.
TEST_F(KamailioPresence, TwoPhonesWatchEachOther) {
  Start(alice_, "alice", {"bob"});
  Start(bob_, "bob", {"alice"});
  for (PresencePhone* p : {&alice_, &bob_}) {
    ASSERT_TRUE(p->sink.WaitUntil([&] { return p->logs.WithMessage("sip: subscribed").size() >= 2; }, 10s))
        << p->user << "\n" << Log();
  }

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bob_.adapter
                  ->PublishPresence(kBg, bob_.acc.AccountID,
                                    pres::Publication{.Open = true, .Activity = pres::ActivityOnThePhone, .Note = ""})
                  .has_value());
  EXPECT_TRUE(alice_.AwaitReport([](const port::PresenceReport& r) {
    return r.AccountID == "alice-acc" && r.Target == "bob" && r.Package == "presence" && r.Served &&
           r.Basic == pres::BasicOpen && r.Activity == pres::ActivityOnThePhone;
  })) << Log();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "publication to watcher's report: " << took.count() << " ms\n";

  ASSERT_TRUE(alice_.adapter
                  ->PublishPresence(kBg, alice_.acc.AccountID,
                                    pres::Publication{.Open = false, .Activity = pres::ActivityAway, .Note = "lunch"})
                  .has_value());
  EXPECT_TRUE(bob_.AwaitReport([](const port::PresenceReport& r) {
    return r.Target == "alice" && r.Package == "presence" && r.Basic == pres::BasicClosed &&
           r.Activity == pres::ActivityAway;
  })) << Log();
  for (PresencePhone* p : {&alice_, &bob_}) {
    // The watcher may hear of it before the publisher's sink does.
    EXPECT_TRUE(p->sink.WaitUntil([&] { return !p->sink.PublishOutcomes().empty(); }, 10s)) << p->user;
    EXPECT_EQ(p->sink.PublishOutcomes().size(), 1u) << p->user;
    for (const auto& o : p->sink.PublishOutcomes()) EXPECT_TRUE(o.Accepted) << p->user << " " << o.Code;
  }
}

// The refresh carries the tag Kamailio gave and no document, and Kamailio
// accepts it (a tag it does not know would get 412).
TEST_F(KamailioPresence, PublicationRefreshNamesItsTag) {
  Start(bob_, "bob");
  ASSERT_TRUE(
      bob_.adapter->PublishPresence(kBg, bob_.acc.AccountID, pres::Publication{.Open = true, .Activity = {}, .Note = ""})
          .has_value());
  ASSERT_TRUE(bob_.sink.WaitUntil([&] { return !bob_.sink.PublishOutcomes().empty(); }, 10s)) << Log();
  EXPECT_TRUE(bob_.sink.PublishOutcomes()[0].Accepted) << Log();
  auto responses = bob_.Wires("<<< PUBLISH response");
  ASSERT_EQ(responses.size(), 1u);
  std::string etag;
  if (auto at = responses[0].find("SIP-ETag: "); at != std::string::npos) {
    etag = responses[0].substr(at + 10, responses[0].find('\r', at) - at - 10);
  }
  ASSERT_FALSE(etag.empty()) << responses[0];

  // The line waits with one timer (its next wake-up), the publication with
  // its refresh timer.
  ASSERT_TRUE(bob_.sink.WaitUntil([&] { return bob_.sched.Pending() == 2; }, 10s)) << bob_.sched.Pending();
  bob_.sched.Advance(2880s);
  ASSERT_TRUE(bob_.sink.WaitUntil([&] { return bob_.Wires("<<< PUBLISH response").size() >= 2; }, 10s)) << Log();
  auto requests = bob_.Wires("PUBLISH >>>");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], HasSubstr("SIP-If-Match: " + etag + "\r\n"));
  EXPECT_THAT(requests[1], ::testing::Not(HasSubstr("Content-Type")));
  EXPECT_THAT(bob_.Wires("<<< PUBLISH response")[1], ::testing::StartsWith("\nSIP/2.0 200"));
  EXPECT_TRUE(bob_.logs.WithMessage("sip: publish failed").empty());
  EXPECT_EQ(bob_.sink.PublishOutcomes().size(), 1u);
}

// baresip (carol) and an adapter (alice) send each other a MESSAGE through
// Kamailio, which challenges both senders and relays each answer.
TEST_F(KamailioPresence, BaresipMessagesBothWays) {
  auto baresip = tp::Find("baresip");
  if (!baresip) GTEST_SKIP() << "baresip (Debian package baresip-core) is not installed";
  Start(alice_, "alice");

  const auto home = kamailio_.Dir() / "carol";
  std::filesystem::create_directories(home);
  const int rtp = tp::FreePortRun(10);
  const std::string carol_port = std::to_string(tp::FreePortRun(2));  // and TLS on the next
  auto fill = [&](std::string text) {
    text = tp::Replace(text, "@SIPPORT@", carol_port);
    text = tp::Replace(text, "@NAME@", "carol");
    text = tp::Replace(text, "@DNSPORT@", std::to_string(tp::FreePort()));
    text = tp::Replace(text, "@RTPPORTS@", std::to_string(rtp) + "-" + std::to_string(rtp + 9));
    return tp::Replace(text, "@PROXYPORT@", std::to_string(kamailio_.Port()));
  };
  // The contact module sends to the current contact: alice.
  tp::WriteFile(home / "config", fill(tp::ReadFile(kLab / "baresip" / "config.in")) + "module_app\t\tcontact.so\n");
  tp::WriteFile(home / "accounts", fill(tp::ReadFile(kLab / "baresip" / "accounts.in")));
  tp::WriteFile(home / "contacts", "\"Alice\" <sip:alice@" + Proxy() + ">\n");
  const auto carol_log = kamailio_.Dir() / "baresip.log";
  tp::Process carol({*baresip, "-f", home.string(), "-e", "/message Hello alice", "-t", "20"}, carol_log, kamailio_.Dir());
  ASSERT_TRUE(carol.Started());
  auto logs = [&] { return tp::ReadFile(carol_log) + "\n--- proxy ---\n" + Log(); };

  ASSERT_TRUE(alice_.sink.WaitUntil([&] { return !alice_.sink.Messages().empty(); }, 15s)) << logs();
  auto in = alice_.sink.Messages()[0];
  EXPECT_EQ(in.AccountID, "alice-acc");
  EXPECT_EQ(in.Body, "Hello alice");
  EXPECT_EQ(in.From, "sip:carol@" + Proxy());

  ASSERT_TRUE(alice_.sink.WaitUntil(
      [&] { return tp::ReadFile(carol_log).find("200 OK") != std::string::npos; }, 10s))
      << logs();  // carol is registered
  auto got = alice_.adapter->SendMessage(kBg, alice_.acc, "carol", "Hello carol");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Code, 200) << logs();
  // The 200 is carol's own (baresip prints no message text without a
  // console): the proxy relayed it from carol's address.
  EXPECT_THAT(Log(), HasSubstr("reply 200 OK for MESSAGE from 127.0.0.1:" + carol_port + "\n")) << logs();
}

}  // namespace
}  // namespace tovu::vorsa::sip
