// Two adapters in one process call each other through a record-routing
// Kamailio (registrar and proxy) on loopback, both ways, over UDP and TCP;
// a network change in the middle of a call keeps it; baresip calls an
// adapter and is called by it through the same proxy. Skipped where
// Kamailio (or baresip) is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;

const base::Context kBg = base::Context::Background();
const std::filesystem::path kLab = TOVU_VORSA_SIP_LAB_DIR;
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// One phone: an adapter with one account registered at the proxy.
struct Phone {
  std::string user;
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  port::AccountSnapshot account;
  std::shared_ptr<Adapter> adapter;

  std::vector<port::DialogEventKind> KindsOf(const std::string& h) const {
    std::vector<port::DialogEventKind> out;
    for (const auto& c : sink.DialogChanges()) {
      if (c.Dialog == h) out.push_back(c.Kind);
    }
    return out;
  }
  bool WaitKind(const std::string& h, port::DialogEventKind k, std::chrono::seconds limit = 10s) const {
    return sink.WaitUntil(
        [&] {
          auto ks = KindsOf(h);
          return std::find(ks.begin(), ks.end(), k) != ks.end();
        },
        limit);
  }
  std::size_t TableSize() const { return CallOps::Table(*adapter).Size(); }
};

class KamailioCalls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto kamailio = tp::Find("kamailio");
    if (!kamailio) GTEST_SKIP() << "kamailio is not installed";
    kport = tp::FreePort();
    const auto& d = dir.path();
    tp::WriteFile(d / "kamailio.cfg",
                  tp::Replace(tp::ReadFile(kLab / "kamailio-calls.cfg.in"), "@PORT@", std::to_string(kport)));
    std::filesystem::create_directories(d / "run");
    proxy = std::make_unique<tp::Process>(
        std::vector<std::string>{*kamailio, "-f", (d / "kamailio.cfg").string(), "-DD", "-E", "-m", "64", "-M", "8",
                                 "-Y", (d / "run").string(), "-P", (d / "run" / "kamailio.pid").string()},
        d / "kamailio.log", d);
    ASSERT_TRUE(proxy->Started());
    ASSERT_TRUE(tp::WaitTcp(kport, 10s)) << Log();
    Start(alice, "alice");
    Start(bob, "bob");
  }
  void TearDown() override {
    for (Phone* p : {&alice, &bob}) {
      if (p->adapter) p->adapter->Stop();
    }
  }

  std::string Transport() const { return base::ToLowerAscii(GetParam()); }
  std::string Log() const { return tp::ReadFile(dir.path() / "kamailio.log"); }
  std::string ProxyHost() const { return "127.0.0.1:" + std::to_string(kport); }

  void Start(Phone& p, const std::string& user) {
    p.user = user;
    p.adapter = callpeer::LoopbackAdapter(
        &p.sink, p.logs, [user](std::string_view) -> base::Result<std::string> { return user + "-pass"; },
        Transport());
    ASSERT_TRUE(p.adapter);
    p.account.AccountID = user + "-acc";
    p.account.AOR = "sip:" + user + "@127.0.0.1";
    p.account.AuthUsername = user;
    p.account.SecretRef = "vault:" + user;
    p.account.Registrar = "sip:" + ProxyHost();
    p.account.Transport = Transport();
    p.adapter->attachLine(p.account);
    Register(p);
  }

  // A REGISTER with the adapter's own Contact (line token and all), sent
  // through its stack client: the registration part is not under test.
  void Register(Phone& p) {
    psip::Request r;
    r.method = "REGISTER";
    r.uri = *psip::ParseUri("sip:" + ProxyHost());
    r.transport = base::ToLowerAscii(Transport()) == "tcp" ? "TCP" : "UDP";
    if (r.transport == "TCP") r.uri.params.Set("transport", "tcp");
    std::string aor = "<" + p.account.AOR + ">";
    r.headers.Append("From", aor);
    r.headers.Append("To", aor);
    psip::NameAddr contact;
    contact.uri = ContactURI(p.user, "127.0.0.1", p.adapter->BoundPort(), LineToken(p.account.AccountID), Transport());
    r.headers.Append("Contact", contact.String());
    r.headers.Append("Expires", "300");
    auto client = p.adapter->cliFor(Transport());
    auto first = client->Do(kBg, r);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(first->status, 401) << Log();
    auto second = client->DoWithDigest(kBg, r, *first, p.user, p.user + "-pass");
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    ASSERT_EQ(second->status, 200) << Log();
  }

  port::InviteRequest CallTo(const Phone& from, const Phone& to) const {
    port::InviteRequest r;
    r.Account = from.account;
    r.Target = "sip:" + to.user + "@" + ProxyHost() + (Transport() == "tcp" ? ";transport=tcp" : "");
    r.SDP = port::SdpOf(std::string(kOffer));
    return r;
  }

  // Places a call from `caller` that `callee` answers (the proxy challenges
// every INVITE of a local user first); returns both handles.
  std::pair<std::string, std::string> Connect(Phone& caller, Phone& callee) {
    std::size_t before = callee.sink.Invites().size();
    auto h = caller.adapter->Invite(kBg, CallTo(caller, callee));
    EXPECT_TRUE(h.has_value());
    if (!h) return {};
    EXPECT_TRUE(callee.sink.WaitUntil([&] { return callee.sink.Invites().size() > before; }, 10s)) << Log();
    if (callee.sink.Invites().size() <= before) return {};
    port::IncomingInvite in = callee.sink.Invites().back();
    EXPECT_EQ(in.AccountID, callee.account.AccountID);
    EXPECT_TRUE(caller.WaitKind(*h, port::DialogProceeding)) << Log();
    auto st = callee.adapter->Respond(kBg, in.Dialog, 200, "OK", port::SdpOf(std::string(kOffer)));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(caller.WaitKind(*h, port::DialogAnswered)) << Log();
    // The caller's ACK reached the callee through the proxy.
    auto e = CallOps::Table(*callee.adapter).Get(in.Dialog);
    EXPECT_TRUE(e != nullptr);
    if (e) {
      EXPECT_TRUE(callee.sink.WaitUntil([&] { return e->Server()->Acked(); }, 5s)) << Log();
    }
    return {*h, in.Dialog};
  }

  std::uint16_t kport = 0;
  tp::TempDir dir;
  std::unique_ptr<tp::Process> proxy;
  Phone alice, bob;
};

INSTANTIATE_TEST_SUITE_P(Transports, KamailioCalls, ::testing::Values("UDP", "TCP"));

TEST_P(KamailioCalls, BothWaysWithByeFromEitherSide) {
  struct Case {
    Phone* caller;
    Phone* callee;
    bool caller_hangs_up;
  };
  for (const Case& c : {Case{&alice, &bob, true}, Case{&bob, &alice, false}}) {
    SCOPED_TRACE(c.caller->user + " calls " + c.callee->user);
    auto [out, in] = Connect(*c.caller, *c.callee);
    ASSERT_FALSE(out.empty());
    Phone& ender = c.caller_hangs_up ? *c.caller : *c.callee;
    Phone& other = c.caller_hangs_up ? *c.callee : *c.caller;
    const std::string& mine = c.caller_hangs_up ? out : in;
    const std::string& theirs = c.caller_hangs_up ? in : out;
    auto st = ender.adapter->Bye(kBg, mine);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
    EXPECT_TRUE(other.WaitKind(theirs, port::DialogEnded)) << Log();
    EXPECT_EQ(ender.TableSize(), 0u);
    EXPECT_EQ(other.TableSize(), 0u);
  }
}

// A network change in the middle of a call: the call keeps its handle and
// its dialog, the next in-dialog request reaches the peer, and new calls
// get new handles.
TEST_P(KamailioCalls, NetworkChangeKeepsTheCall) {
  auto [out, in] = Connect(alice, bob);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(alice.adapter->OnNetworkChange("127.0.0.2"));
  EXPECT_NE(CallOps::Table(*alice.adapter).Get(out), nullptr);

  // The peer's BYE still finds the call here.
  auto st = bob.adapter->Bye(kBg, in);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
  EXPECT_TRUE(alice.WaitKind(out, port::DialogEnded)) << Log();

  // And after a second change, a call placed before it is ended from here.
  auto [out2, in2] = Connect(alice, bob);
  ASSERT_FALSE(out2.empty());
  EXPECT_NE(out2, out);
  ASSERT_TRUE(alice.adapter->OnNetworkChange("127.0.0.1"));
  st = alice.adapter->Bye(kBg, out2);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
  EXPECT_TRUE(bob.WaitKind(in2, port::DialogEnded)) << Log();
  EXPECT_EQ(alice.TableSize(), 0u);
}

// baresip (user carol, answering by itself) through the proxy over UDP.
class BaresipCalls : public KamailioCalls {
 protected:
  void SetUp() override {
    baresip = tp::Find("baresip");
    if (!baresip) GTEST_SKIP() << "baresip (Debian package baresip-core) is not installed";
    KamailioCalls::SetUp();
  }

  // Starts carol; `extra` goes to the command line (-e, -t).
  std::unique_ptr<tp::Process> StartCarol(const std::vector<std::string>& extra) {
    const auto home = dir.path() / "carol";
    std::filesystem::create_directories(home);
    const int rtp = tp::FreePort();
    auto fill = [&](std::string text) {
      text = tp::Replace(text, "@SIPPORT@", std::to_string(tp::FreePort()));
      text = tp::Replace(text, "@NAME@", "carol");
      text = tp::Replace(text, "@DNSPORT@", std::to_string(tp::FreePort()));
      text = tp::Replace(text, "@RTPPORTS@", std::to_string(rtp) + "-" + std::to_string(rtp + 9));
      return tp::Replace(text, "@PROXYPORT@", std::to_string(kport));
    };
    tp::WriteFile(home / "config", fill(tp::ReadFile(kLab / "baresip" / "config.in")));
    tp::WriteFile(home / "accounts", fill(tp::ReadFile(kLab / "baresip" / "accounts.in")));
    tp::WriteFile(home / "contacts", "");
    std::vector<std::string> argv = {*baresip, "-f", home.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<tp::Process>(argv, dir.path() / "baresip.log", dir.path());
  }
  std::string CarolLog() const { return tp::ReadFile(dir.path() / "baresip.log") + "\n--- proxy ---\n" + Log(); }
  bool CarolRegistered() const {
    return alice.sink.WaitUntil(
        [&] { return tp::ReadFile(dir.path() / "baresip.log").find("200 OK") != std::string::npos; }, 10s);
  }

  std::optional<std::string> baresip;
};

INSTANTIATE_TEST_SUITE_P(Udp, BaresipCalls, ::testing::Values("UDP"));

TEST_P(BaresipCalls, AdapterCallsBaresip) {
  auto carol = StartCarol({});
  ASSERT_TRUE(CarolRegistered()) << CarolLog();
  port::InviteRequest r = CallTo(alice, alice);
  r.Target = "sip:carol@" + ProxyHost();
  auto h = alice.adapter->Invite(kBg, r);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(alice.WaitKind(*h, port::DialogAnswered, 15s)) << CarolLog();
  auto st = alice.adapter->Bye(kBg, *h);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << CarolLog();
  EXPECT_EQ(alice.TableSize(), 0u);
}

TEST_P(BaresipCalls, BaresipCallsAdapter) {
  // carol dials at once and quits (hanging up with BYE) after 6 s.
  auto carol = StartCarol({"-e", "/dial sip:alice@" + ProxyHost(), "-t", "6"});
  ASSERT_TRUE(alice.sink.WaitUntil([&] { return !alice.sink.Invites().empty(); }, 15s)) << CarolLog();
  port::IncomingInvite in = alice.sink.Invites().front();
  EXPECT_EQ(in.AccountID, alice.account.AccountID);
  EXPECT_EQ(in.From, "sip:carol@127.0.0.1:" + std::to_string(kport));
  auto st = alice.adapter->Respond(kBg, in.Dialog, 200, "OK", port::SdpOf(std::string(kOffer)));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(alice.WaitKind(in.Dialog, port::DialogEnded, 15s)) << CarolLog();
  EXPECT_EQ(alice.TableSize(), 0u);
}

}  // namespace
}  // namespace tovu::vorsa::sip
