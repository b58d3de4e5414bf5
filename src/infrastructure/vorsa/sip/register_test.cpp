// Registration lines: the schedule and header tables, and the line's
// reactions to scripted registrars (SIPp on loopback, scenarios in
// lab/sipp) with time driven by the manual scheduler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>

#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/reglab_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Pins the formula behind the retry delay: the base is 1 s doubled for each failure after the
// first and capped at 300 s, and r in [0, 1) scales it by 0.8 + 0.4r. Nine failures give 256 s,
// and with r = 0.25 the factor 0.9 makes that 230.4 s; ten would give 512 s and are cut to 300 s.
// Zero and negative counts behave like one failure, and INT_MAX must land on the cap rather than
// overflow the doubling.
TEST(Schedule, NextBackoff) {
  struct Case {
    int failures;
    double r;
    nanoseconds want;
  };
  const Case cases[] = {
      {1, 0.5, 1s},       {1, 0.0, 800ms},   {2, 0.5, 2s},     {3, 0.5, 4s},           {9, 0.5, 256s},
      {10, 0.5, 300s},    {10, 0.0, 240s},   {11, 0.5, 300s},  {64, 0.5, 300s},        {INT_MAX, 0.0, 240s},
      {0, 0.5, 1s},       {-7, 0.5, 1s},     {9, 0.25, 230400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failures " << c.failures << " r " << c.r);
    EXPECT_EQ(NextBackoff(c.failures, c.r), c.want);
  }
  // The top of the range stays below 1.2 times the base.
  EXPECT_LT(NextBackoff(1, 0.999999), 1200ms);
  // The jitter applies after the cap, so a capped delay may exceed 300 s: here 300 s times nearly
  // 1.2, just under 360 s.
  EXPECT_LT(NextBackoff(40, 0.999999), 360s);
  EXPECT_GE(NextBackoff(40, 0.999999), 359s);
}

// The refresh is due at the earlier of 80 % of the granted time and 30 s before its end, but not
// sooner than 5 s from now. The two rules meet at 150 s, where both give 120 s: 3600 s takes the
// 80 % (2880 s), 100 s takes the margin (70 s rather than 80 s). From 35 s downwards the 5 s floor
// decides, which keeps a grant of zero from making the line register in a tight loop.
TEST(Schedule, RefreshIn) {
  const std::pair<nanoseconds, nanoseconds> cases[] = {
      {3600s, 2880s}, {150s, 120s}, {120s, 90s}, {100s, 70s}, {60s, 30s},
      {35s, 5s},      {30s, 5s},    {5s, 5s},    {0s, 5s},    {3601500ms, 2881200ms},
  };
  for (auto [granted, want] : cases) {
    SCOPED_TRACE(::testing::Message() << "granted " << granted.count());
    EXPECT_EQ(RefreshIn(granted), want);
  }
}

// Builds a 200 as if it answered a bare REGISTER, then appends the given headers in order. Append
// keeps repeated names apart, and the request contributes no Contact or Expires that could disturb
// the tables below.
psip::Response ResponseWith(std::vector<std::pair<std::string, std::string>> headers) {
  psip::Request req;
  req.method = "REGISTER";
  req.uri = *psip::ParseUri("sip:127.0.0.1");
  psip::Response resp = psip::MakeResponse(req, 200);
  for (auto& [name, value] : headers) resp.headers.Append(name, value);
  return resp;
}

// Order of precedence for the granted time: a positive expires parameter on the first Contact,
// then a positive Expires header, then what was requested. Zero, negative or unreadable values
// count as not given and fall through to the next source.
TEST(Responses, GrantedExpires) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int requested;
    seconds want;
  };
  // Traced: Expires 600 with a contact parameter of 0 skips the contact and yields 600 s. With two
  // contacts where the second says 99, that value is ignored and, as there is no Expires header,
  // the requested 300 s stand. A parameter inside the angle brackets belongs to the URI, not to
  // the contact, so it is ignored as well.
  const Case cases[] = {
      {"nothing said", {}, 300, 300s},
      {"expires header", {{"Expires", " 3600 "}}, 300, 3600s},
      {"expires 0 falls back", {{"Expires", "0"}}, 300, 300s},
      {"negative expires", {{"Expires", "-5"}}, 300, 300s},
      {"unreadable expires", {{"Expires", "soon"}}, 300, 300s},
      {"contact parameter wins", {{"Expires", "3600"}, {"Contact", "<sip:a@1.2.3.4>;expires=120"}}, 300, 120s},
      {"expires 0, contact 300", {{"Expires", "0"}, {"Contact", "<sip:a@1.2.3.4>;expires=300"}}, 60, 300s},
      {"only the first contact", {{"Contact", "<sip:a@1.2.3.4>, <sip:b@1.2.3.4>;expires=99"}}, 300, 300s},
      {"contact expires 0", {{"Expires", "600"}, {"Contact", "<sip:a@1.2.3.4>;expires=0"}}, 300, 600s},
      {"parameter name is exact", {{"Contact", "<sip:a@1.2.3.4>;Expires=99"}}, 300, 300s},
      {"uri parameter is not it", {{"Contact", "<sip:a@1.2.3.4;expires=99>"}}, 300, 300s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GrantedExpires(ResponseWith(c.headers), c.requested), c.want);
  }
}

// Zero stands for "no usable minimum": it is the result for an absent header, a non-positive
// number, digits mixed with other characters and a value too large for int (99999999999).
// Surrounding blanks are tolerated.
TEST(Responses, ParseMinExpires) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 0}, {"7200", 7200}, {" 100000 ", 100000}, {"0", 0}, {"-1", 0}, {"x1", 0}, {"1x", 0},
      {"99999999999", 0},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(absent)"));
    std::vector<std::pair<std::string, std::string>> h;
    // The header is added just when the case has a value, so nullopt tests a response without it,
    // not one with an empty value.
    if (value) h.emplace_back("Min-Expires", *value);
    EXPECT_EQ(ParseMinExpires(ResponseWith(h)), want);
  }
}

// Checks the requests as built, before anything is sent. The Request-URI comes from the registrar
// with its user part dropped ("pbx@" is gone) while port and parameters stay; From, To and the
// user in the Contact come from the AOR; the Contact's address is the host and port passed in.
TEST(Requests, RegisterAndOptions) {
  port::AccountSnapshot acc = Account("a1", "sip:pbx@Registrar.Example:5070;lr", "tcp");
  acc.AOR = "sip:alice@example.com";
  auto reg = BuildRegister("0a1b2c3d4e", "203.0.113.7", 5062, 3600, acc);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->method, "REGISTER");
  EXPECT_EQ(reg->uri.String(), "sip:Registrar.Example:5070;lr");
  EXPECT_EQ(reg->transport, "TCP");
  auto from = psip::GetFrom(*reg);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->uri.String(), "sip:alice@example.com");
  ASSERT_TRUE(from->Tag().has_value());
  EXPECT_EQ(from->Tag()->size(), 16u);
  EXPECT_EQ(reg->headers.Get("To"), "<sip:alice@example.com>");
  EXPECT_EQ(reg->headers.Get("Contact"), "<sip:alice@203.0.113.7:5062;line=0a1b2c3d4e;transport=tcp>");
  EXPECT_EQ(reg->headers.Get("Expires"), "3600");
  // The builder leaves Call-ID and Via out. The Call-ID has to stay the same over a line's
  // lifetime, which a function building one request at a time cannot ensure by itself.
  EXPECT_FALSE(reg->headers.Has("Call-ID"));
  EXPECT_FALSE(reg->headers.Has("Via"));

  auto opt = BuildOptions("203.0.113.7", 5062, acc);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->method, "OPTIONS");
  // Only the REGISTER tells the line token.
  EXPECT_EQ(opt->headers.Get("Contact"), "<sip:alice@203.0.113.7:5062;transport=tcp>");
  // OPTIONS asks the registrar itself whether it is there, so To names the registrar and not the
  // account's own address as in the REGISTER.
  EXPECT_EQ(opt->headers.Get("To"), "<sip:Registrar.Example:5070;lr>");
  EXPECT_FALSE(opt->headers.Has("Expires"));

  struct Bad {
    std::string aor, registrar, want;
  };
  // Each row spoils one of the two addresses and keeps the other valid, so the prefix proves which
  // one was blamed. Both fields are overwritten on every pass, so no row inherits the fault of the
  // one before.
  const Bad bad[] = {
      {"alice", "sip:pbx.example", "register build: aor: parse \"alice\": "},
      {"sip:alice@example.com", "", "register build: registrar: parse \"\": "},
  };
  for (const Bad& b : bad) {
    acc.AOR = b.aor;
    acc.Registrar = b.registrar;
    auto r = BuildRegister("x", "h", 1, 60, acc);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith(b.want));
    auto o = BuildOptions("h", 1, acc);
    ASSERT_FALSE(o.has_value());
    EXPECT_THAT(o.error().Message(), StartsWith("options build: "));
  }
}

// These faults are known before anything is sent, so Register returns them to the caller directly
// and no line comes into being. An account whose address cannot be parsed takes the other path: it
// is accepted, and its line reports the failure.
TEST(Register, RefusesWhatCannotRegister) {
  Harness h;
  psip::TlsConfig tls;
  // The adapter's TLS settings expect one server name for the whole adapter, so an account whose
  // registrar has another host cannot use them; the third case relies on this.
  tls.server_name = "sip.tovu.test";
  h.Start(tls);
  struct Case {
    const char* name;
    port::AccountSnapshot acc;
    std::string want;
  };
  port::AccountSnapshot no_id = Account("", "sip:127.0.0.1:5060");
  const Case cases[] = {
      {"transport", Account("a", "sip:127.0.0.1:5060", "SCTP"),
       "sip adapter: transport \"SCTP\" not supported (udp | tcp | tls)"},
      {"no id", no_id, "sip adapter: account without an ID"},
      {"tls elsewhere", Account("a", "sip:other.tovu.test", "TLS"), std::string(ErrTlsServerName.Text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.adapter->Register(kBg, c.acc);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith(c.want));
  }
  EXPECT_TRUE(h.adapter->liveAccounts().empty());
}

// ---------------------------------------------------------------------
// Against SIPp registrars

class ScriptedRegistrar : public ::testing::Test {
 protected:
  void SetUp() override {
    sipp_ = tp::Find("sipp");
    if (!sipp_) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
    h_.Start();
    // A fatal assertion inside Start leaves just Start, so SetUp has to check for it before it
    // goes on with a half-started harness.
    if (HasFatalFailure()) return;
    h_.secrets.Put("secret/a1", kPassword).value();
  }

  // Runs the scenario as a registrar on a free UDP port; the account
  // registers there.
  port::AccountSnapshot Run(const std::string& scenario) {
    sipp_proc_ = std::make_unique<Sipp>(*sipp_);
    sipp_proc_->Start(scenario);
    // The port is taken after Start, since the account's registrar address must name the port the
    // process really uses.
    port_ = sipp_proc_->Port();
    return Account("a1", "sip:127.0.0.1:" + std::to_string(port_));
  }
  // SIPp ran its scenario to the end without an error.
  void ExpectScenarioDone() {
    ASSERT_TRUE(sipp_proc_);
    sipp_proc_->ExpectDone();
  }
  // The assertion ends this helper, not the test that calls it: after a failed removal the test's
  // remaining checks still run.
  void Unregister() { ASSERT_TRUE(h_.adapter->Unregister(Within(3s), "a1").has_value()); }

  // Doubles as the needle for the log search, so it is a string that would not turn up in a log
  // line by accident.
  static constexpr std::string_view kPassword = "Wr0ng-or-right!";
  Harness h_;
  std::optional<std::string> sipp_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Sipp> sipp_proc_;
};

// A report's time relative to when the test saw it.
seconds FromNow(const std::optional<port::Time>& t) {
  // A plain expectation, because a fatal one cannot be used in a function that returns a value. If
  // the time is missing, the epoch stands in and gives a hugely negative result, so the caller's
  // comparison fails too instead of reading an empty optional. Rounding absorbs the real time
  // passed since the report: 7199.8 s still reads as 7200 s.
  EXPECT_TRUE(t.has_value());
  return std::chrono::round<seconds>(t.value_or(port::Time{}) - std::chrono::system_clock::now());
}

TEST_F(ScriptedRegistrar, TooBriefIsRetriedAtMinExpires) {
  auto acc = Run("reg_423.xml");
  acc.ExpiresSeconds = 3600;
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);
  EXPECT_TRUE(r[0].Registered);
  EXPECT_EQ(r[0].Code, 200);
  // The account asked for 3600 s, so 7200 s shows that the attempt was repeated with the longer
  // time. The first report is already the success: the refusal in between is settled within the
  // attempt, without a report or back-off of its own.
  EXPECT_EQ(FromNow(r[0].ExpiresAt), 7200s);
  Unregister();
  r = h_.Reports(2);
  EXPECT_EQ(r[1].Reason, "unregistered");
  ExpectScenarioDone();
}

TEST_F(ScriptedRegistrar, ForbiddenWaitsThirtySecondsThenRegisters) {
  auto acc = Run("reg_403_then_200.xml");
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);
  EXPECT_FALSE(r[0].Registered);
  EXPECT_EQ(r[0].Code, 403);
  // The three bytes are U+FFFD in UTF-8, so the reason handed on is valid UTF-8 even when the
  // registrar's phrase was not.
  EXPECT_EQ(r[0].Reason, "Proibid\xef\xbf\xbd");  // the phrase's Latin-1 byte replaced
  EXPECT_EQ(FromNow(r[0].RetryAt), 30s);  // not the first failure's 1 s
  // The clock may move only once the back-off timer is armed: a timer set after the Advance would
  // not be fired by it, and the test would wait for a report that does not come.
  ASSERT_TRUE(h_.Timers(1));
  h_.sched.Advance(29s);
  EXPECT_EQ(h_.sched.Pending(), 1u);  // still backing off
  h_.sched.Advance(1s);
  r = h_.Reports(2);
  EXPECT_TRUE(r[1].Registered);
  EXPECT_EQ(FromNow(r[1].ExpiresAt), 300s);
  Unregister();
  ExpectScenarioDone();
}

TEST_F(ScriptedRegistrar, WrongPasswordReportsTheRefusalAndReadsTheSecretAgain) {
  auto acc = Run("reg_401_twice.xml");
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);
  ASSERT_TRUE(r[0].Registered);
  // Three labels for one challenged exchange: the REGISTER sent, the response that challenged it,
  // and the final response to the digest answer. The second REGISTER leaves no label of its own.
  EXPECT_THAT(h_.TraceLabels(),
              ::testing::ElementsAre("REGISTER >>>", "<<< REGISTER response", "<<< REGISTER auth response"));
  EXPECT_EQ(h_.secrets.Reads(), 1);
  ASSERT_TRUE(h_.Timers(1));  // one timer: the line's next wake-up
  // For 300 s granted this is 240 s, since 80 % comes before the 30 s margin (270 s).
  h_.sched.Advance(RefreshIn(300s));
  r = h_.Reports(2);
  EXPECT_FALSE(r[1].Registered);
  EXPECT_EQ(r[1].Code, 401);
  EXPECT_FALSE(r[1].NoResponse);
  EXPECT_EQ(FromNow(r[1].RetryAt), 1s);
  // The order of the reads matters: the cached password serves the refresh and is dropped by the
  // 401, so the next attempt sees a password that was changed in the store meanwhile.
  EXPECT_EQ(h_.secrets.Reads(), 1);  // the refresh answered with the cached password
  ASSERT_TRUE(h_.Timers(1));
  h_.sched.Advance(1s);
  r = h_.Reports(3);
  EXPECT_TRUE(r[2].Registered);
  EXPECT_EQ(h_.secrets.Reads(), 2);  // dropped after the 401, read again
  Unregister();
  ExpectScenarioDone();
  for (const std::string& line : h_.LogLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
}

TEST_F(ScriptedRegistrar, ServerErrorBacksOffAndOwesNoRemoval) {
  auto acc = Run("reg_500.xml");
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);
  EXPECT_EQ(r[0].Code, 500);
  EXPECT_EQ(r[0].Reason, "Server Internal Error");
  EXPECT_FALSE(r[0].NoResponse);  // answered, if with a failure
  EXPECT_EQ(FromNow(r[0].RetryAt), 1s);
  // Checked before the removal on purpose: SIPp has finished, so an Expires 0 sent now would find
  // nobody to answer it and Unregister would fail. That it succeeds shows that a final refusal
  // leaves no binding to remove.
  ExpectScenarioDone();
  Unregister();
  r = h_.Reports(2);
  EXPECT_EQ(r[1].Reason, "unregistered");
  // The report reads the same whether or not a removal was sent, so the log is what tells that
  // this one was skipped.
  bool said = false;
  for (const std::string& line : h_.LogLines()) said = said || line.find("sends nothing") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(ScriptedRegistrar, NoAnswerFailsAfterTheCycleAndStillOwesTheRemoval) {
  auto acc = Run("reg_silent.xml");
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);  // after the 15 s cycle
  EXPECT_EQ(r[0].Code, 0);
  EXPECT_THAT(r[0].Reason, StartsWith("register send: "));
  EXPECT_TRUE(r[0].NoResponse);
  // The REGISTER may have landed: Expires 0 goes out, unanswered too.
  auto removed = h_.adapter->Unregister(Within(3s), "a1");
  // The removal's failure reaches the caller under the "unregister: " prefix instead of being
  // swallowed, because the registrar may still hold the binding and send calls here.
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().Message(), StartsWith("unregister: register send: "));
  ExpectScenarioDone();
}

TEST_F(ScriptedRegistrar, ContactExpiryShorterThanExpiresIsRefreshedInTime) {
  auto acc = Run("reg_short_contact.xml");
  ASSERT_TRUE(h_.adapter->Register(kBg, acc).has_value());
  auto r = h_.Reports(1);
  EXPECT_EQ(FromNow(r[0].ExpiresAt), 120s);
  ASSERT_TRUE(h_.Timers(1));
  // The refresh follows the contact's 120 s: 80 % would be 96 s, the 30 s margin gives 90 s, and
  // the earlier wins. Hence nothing at 89 s and the refresh one second later.
  h_.sched.Advance(89s);
  EXPECT_EQ(h_.sched.Pending(), 1u);  // the refresh is not due yet
  h_.sched.Advance(1s);
  r = h_.Reports(2);
  EXPECT_TRUE(r[1].Registered);
  Unregister();
  ExpectScenarioDone();
}

// ---------------------------------------------------------------------
// Keep-alive, secrets and replacement against a registrar of our own stack

// Accepts every REGISTER (after a challenge while `challenge` holds);
// OPTIONS are answered only while `answer` holds.
struct OwnRegistrar {
  OwnRegistrar()
      : server("udp", {{"REGISTER",
                        [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                          {
                            // Recorded before any decision, so challenged and unanswered requests
                            // count too: with `challenge` on, one registration shows up as two
                            // entries. The lock covers just the vector, since the flags are
                            // atomic, and is released before the response goes out.
                            std::lock_guard lock(mu);
                            registers.push_back(req);
                          }
                          if (silent) return;
                          // The presence of an Authorization header is enough; the digest is not
                          // verified. Tests with this registrar can show that a line answers a
                          // challenge, not that its password is right.
                          if (challenge && !req.headers.Has("Authorization")) {
                            psip::Response c = psip::MakeResponse(req, 401);
                            c.headers.Append("WWW-Authenticate",
                                             "Digest realm=\"tovu.test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5");
                            (void)tx->Respond(std::move(c));
                            return;
                          }
                          // Grants 3600 s whatever was asked, even to an Expires 0. The refresh is
                          // then due after 2880 s, far beyond the 25 s keep-alive, so the two do
                          // not mix in these tests.
                          psip::Response ok = psip::MakeResponse(req, 200);
                          ok.headers.Append("Expires", "3600");
                          (void)tx->Respond(std::move(ok));
                        }},
                       {"OPTIONS",
                        [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                          // Read before the count goes up: a test waits for the count and then
                          // flips `answer`, and the flip must not change the fate of the probe
                          // just counted.
                          const bool answering = answer;
                          ++options;
                          if (answering) (void)tx->Respond(psip::MakeResponse(req, 405));
                        }}}),
        addr(server.Addr()) {}
  std::vector<psip::Request> Registers() {
    std::lock_guard lock(mu);
    return registers;
  }
  std::atomic<bool> answer{true};
  std::atomic<bool> challenge{false};
  std::atomic<bool> silent{false};
  std::atomic<int> options{0};
  std::mutex mu;
  std::vector<psip::Request> registers;
  // Declared after the flags, the mutex and the list that its handlers reach through `this`, so
  // those exist before the first request can arrive and are destroyed after the server. `addr`
  // follows because it is read from the running server.
  testserver::LoopbackServer server;
  std::string addr;
};

TEST(KeepAlive, EveryTwentyFiveSecondsByDefaultAndAnUnansweredOneRegistersAtOnce) {
  OwnRegistrar reg;
  Harness h;
  h.Start();
  auto acc = Account("a1", "sip:" + reg.addr);
  // Zero selects the default interval of 25 s, which the steps of 24 s and 1 s below bracket.
  acc.KeepAliveSeconds = 0;
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  ASSERT_TRUE(h.Reports(1)[0].Registered);
  ASSERT_TRUE(h.Timers(1));  // the line sleeps until its first probe
  // The REGISTER's transaction absorbs retransmissions until Timer K.
  ASSERT_TRUE(h.sink.WaitUntil([&] { return h.adapter->stackStats().transactions.clients == 0; }, 10s));
  h.sched.Advance(24s);
  EXPECT_EQ(reg.options.load(), 0);
  h.sched.Advance(1s);  // an answer of any status keeps the line registered
  ASSERT_TRUE(h.sink.WaitUntil([&] { return reg.options.load() == 1; }, 10s));
  ASSERT_TRUE(h.Timers(1));  // the line sleeps again without waiting for the answer
  // Lets the answered probe's transaction end before the clock moves on, so that the next one is a
  // probe on its own, sent while `answer` is off.
  ASSERT_TRUE(h.sink.WaitUntil([&] { return h.adapter->stackStats().transactions.clients == 0; }, 10s));
  reg.answer = false;
  h.sched.Advance(25s);
  // The 4 s answer deadline is the transaction's own: no timer of the
  // process-wide scheduler is armed (and its thread woken) per probe.
  ASSERT_TRUE(h.sink.WaitUntil([&] { return reg.options.load() == 2; }, 10s));
  EXPECT_EQ(base::ThreadScheduler::Shared().Pending(), 0u);
  // Three reports in all: the registration, its loss, and the new registration. The answered probe
  // in between reported nothing.
  auto r = h.Reports(3);
  EXPECT_FALSE(r[1].Registered);
  EXPECT_EQ(r[1].Code, 0);
  EXPECT_EQ(r[1].Reason, "keepalive: no response");
  EXPECT_TRUE(r[1].NoResponse);
  EXPECT_TRUE(r[2].Registered);  // registered again at once, no timer involved
  EXPECT_EQ(reg.Registers().size(), 2u);
}

TEST(KeepAlive, AProbeLeftUnansweredAfterTheLineMovedOnCountsForNothing) {
  OwnRegistrar reg;
  Harness h;
  h.Start();
  auto acc = Account("a1", "sip:" + reg.addr);
  acc.KeepAliveSeconds = 0;  // every 25 s
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  ASSERT_TRUE(h.Reports(1)[0].Registered);
  ASSERT_TRUE(h.Timers(1));
  ASSERT_TRUE(h.sink.WaitUntil([&] { return h.adapter->stackStats().transactions.clients == 0; }, 10s));
  reg.answer = false;
  h.sched.Advance(25s);
  ASSERT_TRUE(h.sink.WaitUntil([&] { return reg.options.load() == 1; }, 10s));
  // The line registers anew while its probe is out; the probe's time-out
  // comes later and belongs to a wait that is over.
  h.adapter->Reconnect();
  ASSERT_TRUE(h.Reports(2)[1].Registered);
  // No client transaction left means that the old probe has timed out too. The second Reconnect
  // therefore runs after the stale result had its chance to reach the line.
  ASSERT_TRUE(h.sink.WaitUntil([&] { return h.adapter->stackStats().transactions.clients == 0; }, 10s));
  h.adapter->Reconnect();
  // Had the stale time-out counted, the third report would be a keep-alive loss, and the line
  // would have sent a further REGISTER beyond the first one and the two from Reconnect.
  auto r = h.Reports(3);
  EXPECT_TRUE(r[2].Registered) << r[2].Reason;
  EXPECT_EQ(reg.Registers().size(), 3u);
}

// A registrar whose UDP port is closed answers with an ICMP error: the
// attempt fails on it at once, not after the cycle, as one without answer.
TEST(Lines, AClosedPortFailsTheAttemptAtOnceAsUnanswered) {
  Harness h;
  h.Start();
  std::string closed;
  {
    // Port 0 lets the kernel pick a free port. The socket closes at the end of this block, so the
    // number is known but unserved when the line uses it.
    const tp::Fd probe = tp::BindLoopback(SOCK_DGRAM, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }  // released: nobody listens there now
  ASSERT_TRUE(h.adapter->Register(kBg, Account("a1", "sip:" + closed)).has_value());
  auto r = h.Reports(1);
  EXPECT_FALSE(r[0].Registered);
  EXPECT_EQ(r[0].Code, 0);
  EXPECT_TRUE(r[0].NoResponse);
  EXPECT_THAT(r[0].Reason, HasSubstr("peer unreachable")) << r[0].Reason;
  EXPECT_THAT(r[0].Reason, HasSubstr(closed));
  EXPECT_EQ(FromNow(r[0].RetryAt), 1s);
}

TEST(Lines, OneCallIdPerLineWithCSeqCountingUpAcrossReplacement) {
  OwnRegistrar reg;
  reg.challenge = true;
  Harness h;
  h.Start();
  h.secrets.Put("secret/a1", "pw-one").value();
  auto acc = Account("a1", "sip:" + reg.addr);
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  ASSERT_TRUE(h.Reports(1)[0].Registered);
  // The same registrar and transport: the new line carries the binding on.
  acc.KeepAliveSeconds = 1800;
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  ASSERT_TRUE(h.Reports(2)[1].Registered);
  ASSERT_TRUE(h.adapter->Unregister(Within(3s), "a1").has_value());
  auto sent = reg.Registers();
  // Two requests each for the registration, the replacement and the removal. A registrar orders
  // REGISTERs of one Call-ID by CSeq, so the replacing line must continue the count: restarting it
  // could get the request refused as out of order. The loop demands a rise at each step, the
  // digest retries included.
  ASSERT_EQ(sent.size(), 6u);  // three exchanges, each challenged once
  std::uint32_t last = 0;
  for (const psip::Request& r : sent) {
    EXPECT_EQ(*psip::GetCallId(r), *psip::GetCallId(sent[0]));
    EXPECT_EQ(*psip::GetFrom(r)->Tag(), *psip::GetFrom(sent[0])->Tag());
    EXPECT_GT(psip::GetCSeq(r)->seq, last);
    last = psip::GetCSeq(r)->seq;
  }
  EXPECT_EQ(sent.back().headers.Get("Expires"), "0");
}

TEST(Lines, MovedToAnotherRegistrarStartsAfreshAndLeavesTheOldBinding) {
  OwnRegistrar first, second;
  Harness h;
  h.Start();
  ASSERT_TRUE(h.adapter->Register(kBg, Account("a1", "sip:" + first.addr)).has_value());
  ASSERT_TRUE(h.Reports(1)[0].Registered);
  ASSERT_TRUE(h.adapter->Register(kBg, Account("a1", "sip:" + second.addr)).has_value());
  ASSERT_TRUE(h.Reports(2)[1].Registered);
  ASSERT_TRUE(h.adapter->Unregister(Within(3s), "a1").has_value());
  auto old_sent = first.Registers();
  auto new_sent = second.Registers();
  ASSERT_EQ(old_sent.size(), 1u);  // no removal at the registrar the line left
  ASSERT_EQ(new_sent.size(), 2u);
  EXPECT_EQ(new_sent[1].headers.Get("Expires"), "0");
  // A Call-ID and its count belong to one registrar, so a line that moves gets a new one instead
  // of carrying the old on.
  EXPECT_NE(*psip::GetCallId(old_sent[0]), *psip::GetCallId(new_sent[0]));
}

TEST(Lines, SecretStoreFailureReportsWithoutItsPayload) {
  OwnRegistrar reg;
  // Needed for the test to bite: the store is consulted when a challenge has to be answered, so
  // without one the failure would not surface.
  reg.challenge = true;
  Harness h;
  h.Start();
  h.secrets.FailWith("payload-p4ss");
  ASSERT_TRUE(h.adapter->Register(kBg, Account("a1", "sip:" + reg.addr)).has_value());
  auto r = h.Reports(1);
  EXPECT_EQ(r[0].Code, 0);
  EXPECT_EQ(r[0].Reason, "register auth: resolve secret: keyring locked");
  // Closing first brings the lines logged during shutdown into the search as well.
  h.Close();
  for (const std::string& line : h.LogLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("payload-p4ss")));
}

TEST(Lines, RemovalOnlyWhenTheRegistrarMayHoldABinding) {
  // Nothing listens here: the REGISTER gets no final response.
  Harness h;
  h.Start();
  auto acc = Account("a1", "sip:127.0.0.1:" + std::to_string(tp::FreePort()));
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  auto line = h.adapter->lineOf("a1");
  ASSERT_TRUE(line);
  // Unregistered while the REGISTER is in flight: the removal is owed.
  ASSERT_TRUE(h.sink.WaitUntil(
      [&] {
        // The flag is read under the line's own mutex, as the line changes it from elsewhere.
        // Waiting for it makes sure that a REGISTER may already have left; an Unregister before
        // that would owe nothing and succeed.
        std::lock_guard lock(line->bind_mu);
        return line->unsure;
      },
      10s));
  // Nobody answers the removal either: the line goes all the same, and the
  // caller learns that the binding may stay behind.
  auto removed = h.adapter->Unregister(Within(5s), "a1");
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().Message(), StartsWith("unregister: register send: "));
  EXPECT_FALSE(h.adapter->lineOf("a1"));
  auto r = h.sink.Registrations();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().Reason, "unregistered");
  bool tried = false;
  for (const std::string& l : h.LogLines()) tried = tried || l.find("unregister best-effort failed") != std::string::npos;
  EXPECT_TRUE(tried);
  // Unknown accounts are fine and report nothing.
  ASSERT_TRUE(h.adapter->Unregister(kBg, "nobody").has_value());
  EXPECT_EQ(h.sink.Registrations().size(), r.size());
}

TEST(Probe, ProbeOfASilentRegistrarEndsAtItsOwnDeadline) {
  OwnRegistrar reg;
  reg.silent = true;
  Harness h;
  h.Start();
  auto r = h.adapter->ProbeRegister(kBg, "pw", std::nullopt, Account("a1", "sip:" + reg.addr));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("probe send: "));
  // The error keeps its kind beneath the "probe send: " text, so callers can tell a time-out from
  // other failures without parsing the message.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(h.sink.Registrations().empty());  // the test reports nothing
  EXPECT_TRUE(h.adapter->lineIds().empty());
}

TEST(Probe, ProbeAnswersWithTheRegistrarsVerdictAndRemovesItsBinding) {
  OwnRegistrar reg;
  reg.challenge = true;
  Harness h;
  h.Start();
  auto r = h.adapter->ProbeRegister(Within(5s), "pw", std::nullopt, Account("a1", "sip:" + reg.addr));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (port::SipResult{200, "OK"}));
  auto sent = reg.Registers();
  // In order: the test's REGISTER, its digest retry, the removal, and the removal's retry. Entries
  // 1 and 3 are thus the authenticated ones. Their Contacts must match exactly, since a removal
  // under another token would leave the test's binding in place.
  ASSERT_EQ(sent.size(), 4u);  // test and removal, each challenged
  EXPECT_EQ(sent[1].headers.Get("Expires"), "60");
  EXPECT_EQ(sent[3].headers.Get("Expires"), "0");
  EXPECT_EQ(sent[1].headers.Get("Contact"), sent[3].headers.Get("Contact"));
  EXPECT_THAT(std::string(*sent[1].headers.Get("Contact")), ::testing::ContainsRegex(";line=[0-9a-f]{32}"));
  EXPECT_EQ(h.secrets.Reads(), 0);  // the test's password came with the call
}

TEST(Lines, AnAccountThatCannotBuildBacksOffAndIsStillRemoved) {
  Harness h;
  h.Start();
  auto acc = Account("bad", "sip:127.0.0.1:5");
  // Register accepts this account, as it does not parse the AOR. The fault appears when the line
  // builds its first REGISTER, so it arrives as a report with code 0 and is retried like any other
  // failure.
  acc.AOR = "not a uri";
  ASSERT_TRUE(h.adapter->Register(kBg, acc).has_value());
  auto r = h.Reports(1);
  EXPECT_EQ(r[0].Code, 0);
  EXPECT_THAT(r[0].Reason, StartsWith("register build: aor: "));
  ASSERT_TRUE(h.Timers(1));
  // The line is asleep in its back-off and has sent nothing, yet it must still end, report
  // "unregistered" once and leave the list of lines.
  h.adapter->UnregisterAll(Within(3s));
  r = h.sink.Registrations();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Reason, "unregistered");
  EXPECT_TRUE(h.adapter->lineIds().empty());
}

}  // namespace
}  // namespace tovu::vorsa::sip
