// What the call tests against real peers share: a record-routing Kamailio
// (registrar and proxy) on loopback with two adapters registered at it
// (alice and bob), and baresip as a third phone (carol) that answers by
// itself and takes commands over its TCP control socket. Everything runs on
// free ports and is stopped by pid. Used by the tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip::callslab {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;


// One phone: an adapter with one account registered at the proxy.
struct Phone {
  std::string user;
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  port::AccountSnapshot account;
  std::shared_ptr<Adapter> adapter;

  std::vector<port::DialogStateChange> ChangesOf(const std::string& h) const { return callpeer::ChangesOf(sink, h); }
  std::vector<port::DialogEventKind> KindsOf(const std::string& h) const { return callpeer::KindsOf(sink, h); }
  bool WaitKind(const std::string& h, port::DialogEventKind k, std::chrono::seconds limit = 10s) const {
    return callpeer::WaitKind(sink, h, k, limit);
  }
  // The codes of the transfer progress reported for h, in order.
  std::vector<int> ReferProgress(const std::string& h) const {
    std::vector<int> out;
    for (const auto& c : ChangesOf(h)) {
      if (c.Kind == port::DialogReferProgress) out.push_back(c.Code);
    }
    return out;
  }
  bool WaitReferProgress(const std::string& h, int code, std::chrono::seconds limit = 15s) const {
    return sink.WaitUntil(
        [&] {
          auto cs = ReferProgress(h);
          return std::find(cs.begin(), cs.end(), code) != cs.end();
        },
        limit);
  }
  std::size_t TableSize() const { return CallOps::Table(*adapter).Size(); }
};

// Kamailio on a free port (UDP and TCP) with alice and bob registered; the
// parameter is the adapters' transport.
class ProxyLab : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!tp::Find("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    ASSERT_EQ(kamailio.Start(kLab / "kamailio-calls.cfg.in"), "");
    kport = kamailio.Port();
    Start(alice, "alice");
    Start(bob, "bob");
  }
  void TearDown() override {
    for (Phone* p : {&alice, &bob}) {
      if (p->adapter) p->adapter->Stop();
    }
  }

  std::string Transport() const { return base::ToLowerAscii(GetParam()); }
  std::string Log() const { return kamailio.Log(); }
  std::string ProxyHost() const { return "127.0.0.1:" + std::to_string(kport); }
  // The address of a user at the proxy, as the phones dial it.
  std::string AddressOf(const std::string& user) const {
    return "sip:" + user + "@" + ProxyHost() + (Transport() == "tcp" ? ";transport=tcp" : "");
  }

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
    contact.uri = ContactURI(p.user, "127.0.0.1", p.adapter->BoundPort(), p.adapter->lineOf(p.account.AccountID)->line,
                             Transport());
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

  port::InviteRequest CallTo(const Phone& from, const std::string& user) const {
    port::InviteRequest r;
    r.Account = from.account;
    r.Target = AddressOf(user);
    r.SDP = port::SdpOf(std::string(kOffer));
    return r;
  }

  // The newest incoming call of `callee` once more than `before` arrived.
  std::optional<port::IncomingInvite> NextInvite(const Phone& callee, std::size_t before,
                                                 std::chrono::seconds limit = 10s) const {
    if (!callee.sink.WaitUntil([&] { return callee.sink.Invites().size() > before; }, limit)) return std::nullopt;
    return callee.sink.Invites().back();
  }

  // Answers an incoming call and waits until the caller's ACK arrived.
  void Answer(Phone& callee, const port::IncomingInvite& in) {
    auto st = callee.adapter->Respond(kBg, in.Dialog, 200, "OK", port::SdpOf(std::string(kOffer)));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto e = CallOps::Table(*callee.adapter).Get(in.Dialog);
    ASSERT_TRUE(e != nullptr);
    EXPECT_TRUE(callee.sink.WaitUntil([&] { return e->Server()->Acked(); }, 10s)) << Log();
  }

  // Places a call from `caller` that `callee` answers (the proxy challenges
  // every INVITE of a local user first); returns both handles.
  std::pair<std::string, std::string> Connect(Phone& caller, Phone& callee) {
    std::size_t before = callee.sink.Invites().size();
    auto h = caller.adapter->Invite(kBg, CallTo(caller, callee.user));
    EXPECT_TRUE(h.has_value());
    if (!h) return {};
    auto in = NextInvite(callee, before);
    EXPECT_TRUE(in) << Log();
    if (!in) return {};
    EXPECT_EQ(in->AccountID, callee.account.AccountID);
    EXPECT_TRUE(caller.WaitKind(*h, port::DialogProceeding)) << Log();
    Answer(callee, *in);
    EXPECT_TRUE(caller.WaitKind(*h, port::DialogAnswered)) << Log();
    return {*h, in->Dialog};
  }

  tp::Kamailio kamailio;
  std::uint16_t kport = 0;
  tp::TempDir dir;  // the third phone's files
  Phone alice, bob;
};

// The proxy lab plus baresip as carol (answering by itself, registered
// over UDP), skipped where baresip is missing.
class BaresipLab : public ProxyLab {
 protected:
  void SetUp() override {
    baresip = tp::Find("baresip");
    if (!baresip) GTEST_SKIP() << "baresip (Debian package baresip-core) is not installed";
    ProxyLab::SetUp();
  }

  // Starts carol with its SIP trace in its log; `extra` goes to the
  // command line (-e, -t).
  std::unique_ptr<tp::Process> StartCarol(const std::vector<std::string>& extra = {}) {
    const auto home = dir.path() / "carol";
    std::filesystem::create_directories(home);
    const int rtp = tp::FreePortRun(10);
    ctrl_port = tp::FreePort();
    auto fill = [&](std::string text) {
      text = tp::Replace(text, "@SIPPORT@", std::to_string(tp::FreePortRun(2)));  // and TLS on the next
      text = tp::Replace(text, "@NAME@", "carol");
      text = tp::Replace(text, "@DNSPORT@", std::to_string(tp::FreePort()));
      text = tp::Replace(text, "@RTPPORTS@", std::to_string(rtp) + "-" + std::to_string(rtp + 9));
      text = tp::Replace(text, "@CTRLPORT@", std::to_string(ctrl_port));
      return tp::Replace(text, "@PROXYPORT@", std::to_string(kport));
    };
    tp::WriteFile(home / "config", fill(tp::ReadFile(kLab / "baresip" / "config.in")));
    tp::WriteFile(home / "accounts", fill(tp::ReadFile(kLab / "baresip" / "accounts.in")));
    tp::WriteFile(home / "contacts", "");
    std::vector<std::string> argv = {*baresip, "-f", home.string(), "-s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<tp::Process>(argv, dir.path() / "baresip.log", dir.path());
  }
  std::string CarolTrace() const { return tp::ReadFile(dir.path() / "baresip.log"); }
  std::string CarolLog() const { return CarolTrace() + "\n--- proxy ---\n" + Log(); }
  bool CarolSays(const std::string& text, std::chrono::seconds limit = 10s) const {
    return alice.sink.WaitUntil([&] { return CarolTrace().find(text) != std::string::npos; }, limit);
  }
  bool CarolRegistered() const { return CarolSays("200 OK"); }

  // Sends one command to carol's control socket ("dial", "transfer",
  // "hangup" ...) and returns the data of its answer, or nothing when it
  // failed or did not answer within ten seconds.
  std::optional<std::string> Carol(const std::string& command, const std::string& params = {}) const {
    if (!tp::WaitTcp(ctrl_port, 10s)) return std::nullopt;
    static std::atomic<int> next_token{0};
    const std::string token = "t" + std::to_string(++next_token);
    nlohmann::json cmd = {{"command", command}, {"token", token}};
    if (!params.empty()) cmd["params"] = params;
    const std::string json = cmd.dump();
    tp::Fd s = tp::ConnectTcp(ctrl_port);
    if (!s) return std::nullopt;
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string out = std::to_string(json.size()) + ":" + json + ",";
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(s.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    // Netstrings until the answer with our token; events come in between.
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t colon = in.find(':');
      if (colon != std::string::npos) {
        std::size_t len = std::stoul(in.substr(0, colon));
        if (in.size() >= colon + 1 + len + 1) {
          auto msg = nlohmann::json::parse(in.substr(colon + 1, len), nullptr, false);
          in.erase(0, colon + 1 + len + 1);
          if (msg.is_object() && msg.value("token", "") == token) {
            if (!msg.value("ok", false)) return std::nullopt;
            return msg.value("data", "");
          }
          continue;
        }
      }
      ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> baresip;
  std::uint16_t ctrl_port = 0;
};

}  // namespace tovu::vorsa::sip::callslab
