// Registration lines against Kamailio on loopback as a registrar with
// digest authentication over UDP, TCP and TLS: the binding shows in its
// location table (kamcmd ul.dump) while the line lives and is gone after.
// The configuration is lab/kamailio-registrar.cfg.in; skipped where
// Kamailio, kamcmd or openssl is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/reglab_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;
using ::testing::HasSubstr;
using ::testing::Not;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One Kamailio for the whole suite (kamcmd reads its location table).
struct Kamailio {
  tp::Kamailio kamailio;
  std::string failure = tp::Find("kamcmd") ? kamailio.Start(kLab / "kamailio-registrar.cfg.in", kLab / "tls.cfg.in")
                                           : "kamcmd is not installed";
  std::string ca_pem = kamailio.CaPem();

  std::string Bindings() const { return kamailio.Bindings(); }
  std::string Log() const { return kamailio.Log(); }
  std::string Registrar(const std::string& transport) const {
    return "sip:127.0.0.1:" + std::to_string(transport == "tls" ? kamailio.TlsPort() : kamailio.Port());
  }
};

class KamailioLines : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { kam_ = new Kamailio(); }
  static void TearDownTestSuite() {
    delete kam_;
    kam_ = nullptr;
  }
  void SetUp() override {
    if (!kam_->failure.empty()) {
      if (!tp::Find("kamailio") || !tp::Find("kamcmd") || !tp::Find("openssl")) GTEST_SKIP() << kam_->failure;
      FAIL() << kam_->failure;
    }
    psip::TlsConfig tls;
    tls.system_roots = false;
    tls.ca_pem = kam_->ca_pem;
    h_.Start(tls);
    if (HasFatalFailure()) return;
    (void)h_.secrets.Put("secret/alice", "alice-pass");
    (void)h_.secrets.Put("secret/bob", "bob-pass");
  }
  std::string Transport() const { return GetParam(); }
  port::AccountSnapshot Acc(const std::string& id, const std::string& user = "alice") {
    auto acc = Account(id, kam_->Registrar(Transport()), Transport(), user);
    acc.SecretRef = "secret/" + user;
    acc.ExpiresSeconds = 60;
    return acc;
  }

  // Registers a binding of alice's by hand, as another run of the program
  // or another device would (over UDP, whatever the line's transport).
  void BindByHand(const psip::Uri& contact, int expires = 300) {
    psip::Request r;
    r.method = "REGISTER";
    r.uri = *psip::ParseUri(kam_->Registrar("udp"));
    r.transport = "UDP";
    r.headers.Append("From", "<sip:alice@127.0.0.1>");
    r.headers.Append("To", "<sip:alice@127.0.0.1>");
    r.headers.Append("Contact", "<" + contact.String() + ">");
    r.headers.Append("Expires", std::to_string(expires));
    auto client = h_.adapter->cli();
    auto first = client->Do(kBg, r);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(first->status, 401) << kam_->Log();
    auto second = client->DoWithDigest(kBg, r, *first, "alice", "alice-pass");
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    ASSERT_EQ(second->status, 200) << kam_->Log();
  }

  static Kamailio* kam_;
  Harness h_;
};
Kamailio* KamailioLines::kam_ = nullptr;

TEST_P(KamailioLines, RegistersRefreshesAndUnregisters) {
  ASSERT_TRUE(h_.adapter->Register(kBg, Acc("line-1")).has_value());
  const std::string token = h_.adapter->lineOf("line-1")->line;
  auto r = h_.Reports(1);
  ASSERT_TRUE(r[0].Registered) << r[0].Code << " " << r[0].Reason << "\n" << kam_->Log();
  EXPECT_THAT(kam_->Bindings(), HasSubstr("line=" + token));

  ASSERT_TRUE(h_.Timers(1));
  h_.sched.Advance(RefreshIn(60s));  // the refresh, challenged again and answered from the cache
  r = h_.Reports(2);
  EXPECT_TRUE(r[1].Registered);
  EXPECT_EQ(h_.secrets.Reads(), 1);
  std::string table = kam_->Bindings();
  // Still one binding: the refresh updated it.
  auto first = table.find("line=" + token);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(table.find("line=" + token, first + 1), std::string::npos) << table;

  ASSERT_TRUE(h_.adapter->Unregister(Within(3s), "line-1").has_value());
  r = h_.sink.Registrations();
  EXPECT_EQ(r.back().Reason, "unregistered");
  EXPECT_THAT(kam_->Bindings(), Not(HasSubstr("line=" + token)));
}

TEST_P(KamailioLines, RegisterTestLeavesTheLiveBindingAlone) {
  ASSERT_TRUE(h_.adapter->Register(kBg, Acc("live")).has_value());
  const std::string token = h_.adapter->lineOf("live")->line;
  ASSERT_TRUE(h_.Reports(1)[0].Registered);
  const int bindings = Occurrences(kam_->Bindings(), "line=");
  std::optional<psip::TlsConfig> tls;
  if (Transport() == "tls") {
    tls = psip::TlsConfig{};
    tls->system_roots = false;
    tls->ca_pem = kam_->ca_pem;
  }
  auto ok = h_.adapter->ProbeRegister(kBg, "alice-pass", tls, Acc("live"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Code, 200);
  auto refused = h_.adapter->ProbeRegister(kBg, "not-alice-pass", tls, Acc("live"));
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->Code, 401);
  std::string table = kam_->Bindings();
  EXPECT_THAT(table, HasSubstr("line=" + token));
  EXPECT_EQ(Occurrences(table, "line="), bindings) << table;  // the test's binding is gone
  EXPECT_EQ(h_.secrets.Reads(), 1);  // the test brought its own password
}

// A binding that an earlier run left at the line's address under another
// token (it ended without removing it) would still fork calls to us that
// its token no longer admits: the line's next registration removes it, and
// leaves alone the bindings of other devices and of its sibling lines.
TEST_P(KamailioLines, ABindingAnEarlierRunLeftAtOurAddressIsRemoved) {
  ASSERT_TRUE(h_.adapter->Register(kBg, Acc("now")).has_value());
  ASSERT_TRUE(h_.Reports(1)[0].Registered) << kam_->Log();
  ASSERT_TRUE(h_.adapter->Register(kBg, Acc("sibling")).has_value());
  ASSERT_TRUE(h_.Reports(2)[1].Registered) << kam_->Log();
  const std::string now = h_.adapter->lineOf("now")->line;
  const std::string sibling = h_.adapter->lineOf("sibling")->line;
  auto [host, port] = h_.adapter->contactFor("now");
  const std::string earlier = "ba7816bf8f";  // an earlier version's token
  BindByHand(ContactURI("alice", host, port, earlier, Transport()));
  BindByHand(ContactURI("alice", host, port + 1, "0123456789abcdef", Transport()));  // another device
  ASSERT_THAT(kam_->Bindings(), HasSubstr("line=" + earlier));

  ASSERT_TRUE(h_.Timers(2));
  h_.adapter->Reconnect();
  auto r = h_.Reports(4);
  EXPECT_TRUE(r[2].Registered && r[3].Registered);
  std::string table = kam_->Bindings();
  EXPECT_THAT(table, Not(HasSubstr("line=" + earlier)));
  for (const std::string& kept : {now, sibling, std::string("0123456789abcdef")}) {
    EXPECT_THAT(table, HasSubstr("line=" + kept));
  }
  BindByHand(ContactURI("alice", host, port + 1, "0123456789abcdef", Transport()), 0);
}

TEST_P(KamailioLines, UnregisterAllRemovesFiveLinesWithinItsDeadline) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    std::string id = "acc-" + std::to_string(i);
    ASSERT_TRUE(h_.adapter->Register(kBg, Acc(id, i % 2 ? "bob" : "alice")).has_value());
    tokens.push_back(h_.adapter->lineOf(id)->line);
  }
  auto r = h_.Reports(5);
  for (const auto& c : r) EXPECT_TRUE(c.Registered) << c.AccountID << " " << c.Code << " " << c.Reason;
  std::string table = kam_->Bindings();
  for (const auto& t : tokens) EXPECT_THAT(table, HasSubstr("line=" + t));

  // Every removal must have been answered before the 3 s the close
  // sequence gives: the bindings are gone when it returns.
  h_.adapter->UnregisterAll(Within(3s));
  r = h_.sink.Registrations();
  int removed = 0;
  for (const auto& c : r) removed += c.Reason == "unregistered" ? 1 : 0;
  EXPECT_EQ(removed, 5);
  table = kam_->Bindings();
  for (const auto& t : tokens) EXPECT_THAT(table, Not(HasSubstr("line=" + t)));
  EXPECT_TRUE(h_.adapter->liveAccounts().empty());
}

TEST_P(KamailioLines, WrongPasswordIsReportedBackedOffAndNeverLogged) {
  constexpr std::string_view kWrong = "Not-Alice-Pass-91";
  (void)h_.secrets.Put("secret/alice", kWrong);
  h_.adapter->GetTracer()->SetEnabled(true);
  ASSERT_TRUE(h_.adapter->Register(kBg, Acc("wrong")).has_value());
  auto r = h_.Reports(1);
  EXPECT_FALSE(r[0].Registered);
  EXPECT_EQ(r[0].Code, 401);
  ASSERT_TRUE(r[0].RetryAt.has_value());
  ASSERT_TRUE(h_.Timers(1));  // backing off
  h_.sched.Advance(1s);
  r = h_.Reports(2);
  EXPECT_EQ(r[1].Code, 401);
  EXPECT_EQ(h_.secrets.Reads(), 2);  // read again after the refusal
  ASSERT_TRUE(h_.Timers(1));
  h_.sched.Advance(1s);  // the second failure waits 2 s
  EXPECT_EQ(h_.sched.Pending(), 1u);
  std::string export_text = h_.adapter->GetTracer()->ExportText(std::chrono::system_clock::now());
  EXPECT_THAT(export_text, Not(HasSubstr(kWrong)));
  h_.Close();
  auto lines = h_.LogLines();
  bool traced = false;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(kWrong)));
    traced = traced || line.find("sip trace: <<< REGISTER auth response") != std::string::npos;
  }
  EXPECT_TRUE(traced);  // the digest exchange did pass through the log
}

INSTANTIATE_TEST_SUITE_P(Transports, KamailioLines, ::testing::Values("udp", "tcp", "tls"));

}  // namespace
}  // namespace tovu::vorsa::sip
