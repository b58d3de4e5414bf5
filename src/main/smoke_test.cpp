/*
 * Runs the smoke modes and the sink behind them against in-memory fakes, then compares printed
 * text, exit codes and recorded calls. The fakes log what they are asked to do, and the fake
 * adapter feeds registration and dialog events back into the sink, which prints them, queues
 * results and drives the media. Sink tests call the sink directly. Mode tests go through an
 * environment whose factories hand out the fakes, with a script that prepares a new adapter before
 * the mode gets it. Threads meet at the output buffer, so a test waits for a printed line before
 * it interrupts or reads the logs.
 */
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/smoke.hpp"

namespace tovu::main {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A text stream that the modes and the sink's tasks may write at once, as
// they do to the process's standard output.
class Out {
 public:
  std::ostream& os() { return os_; }
  std::string str() {
    // The copy is made under the buffer's lock, so a task still writing cannot change the text
    // while it is compared.
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }
  // Waits until the text holds needle; the deadline is only a safety net.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(buf_.mu);
    // The predicate searches the whole text and is tested before the first wait, so a needle
    // printed before this call counts too. A test that reuses one Out must therefore pick a needle
    // that earlier output does not hold.
    return buf_.cv.wait_for(lock, 60s, [&] { return buf_.text.find(needle) != std::string::npos; });
  }

 private:
  // No put area is ever set, so nothing sits in an unflushed buffer: strings arrive in xsputn,
  // single characters in overflow, and both append under the lock and wake the waiters. A chunk
  // stays whole, but chunks from two threads may alternate.
  struct Buf : std::streambuf {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, std::size_t(n));
      cv.notify_all();
      return n;
    }
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        text.push_back(char(c));
        cv.notify_all();
      }
      return c;
    }
  };
  // Declared before the stream that points to it, so it is built first and destroyed last.
  Buf buf_;
  std::ostream os_{&buf_};
};

// Media fake that logs create, apply and close in order. Sink tasks may call it beside the test
// thread, so the log and the handle counter are touched under the mutex, while the packet count is
// atomic and read without it.
class FakeMedia final : public SmokeMedia {
 public:
  base::Result<vport::CreatedSession> CreateSession(const Context&, const vport::SessionSpec& spec) override {
    std::lock_guard lock(mu);
    if (fail_create) return base::Fail(base::Error("rtpecho: no free RTP port in 1-2"));
    calls.push_back("create " + spec.CallID);
    vport::CreatedSession s;
    // Handles count up from echo-1 for the life of the object, and the offer embeds the handle.
    // The first session's offer is "offer-echo-1", which the tests look for again in the adapter's
    // invite and respond records.
    s.Handle = "echo-" + std::to_string(++n);
    s.Local.SDP = "offer-" + s.Handle;
    return s;
  }
  base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const Context&, const vport::MediaSessionHandle& h,
                                                      const vport::RemoteSdp& sdp) override {
    std::lock_guard lock(mu);
    // Logged before the failure check, so a refused SDP still shows up as an apply. The first
    // three characters are enough to tell that an SDP arrived: "v=0 answer" is logged as "v=0".
    calls.push_back("apply " + h + " " + sdp.SDP.substr(0, 3));
    if (fail_apply) return base::Fail(base::Error("rtpecho: sdp has no audio endpoint"));
    return vport::NegotiatedMedia{};
  }
  void Close(const vport::MediaSessionHandle& h) override {
    std::lock_guard lock(mu);
    calls.push_back("close " + h);
  }
  std::uint64_t RxPackets(const vport::MediaSessionHandle&) override { return rx; }
  // The sent count is fixed at 11 and the received count comes from the test, which is where
  // "rtp_rx=42 rtp_tx=11" in the expected lines comes from.
  std::pair<std::uint64_t, std::uint64_t> Counters(const vport::MediaSessionHandle&) override { return {rx, 11}; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  int n = 0;
  std::atomic<std::uint64_t> rx{0};
  bool fail_create = false;
  bool fail_apply = false;
};

// Records every call; reports registrations and dialog steps to the sink
// as its script says.
class FakeAdapter final : public SmokeAdapter {
 public:
  explicit FakeAdapter(SmokeSink& s) : sink(s) {}
  base::Status Register(const Context& ctx, const vport::AccountSnapshot& a) override {
    Record("register " + a.AccountID + " " + a.Registrar + " " + a.Transport);
    // A scripted error returns before the sink hears anything, unlike a refusal, where Register
    // succeeds and the 403 reaches the mode through the sink alone.
    if (!register_error.empty()) return base::Fail(base::Error(register_error));
    vport::RegStateChange c;
    c.AccountID = a.AccountID;
    c.Registered = !refuse.contains(a.AccountID);
    c.Code = c.Registered ? 200 : 403;
    c.Reason = c.Registered ? "OK" : "Forbidden";
    if (c.Registered) c.ExpiresAt = std::chrono::system_clock::now() + 300s;
    // The report is made on the caller's thread before Register returns, so the mode must cope
    // with a result that arrives before its own call is over.
    sink.OnRegistrationStateChanged(ctx, c);
    return {};
  }
  // As the real adapter: the line is reported unregistered whether or not
  // its binding could be removed.
  base::Status Unregister(const Context& ctx, std::string_view id) override {
    Record("unregister " + std::string(id));
    vport::RegStateChange c;
    c.AccountID = std::string(id);
    c.Reason = std::string(vport::kReasonUnregistered);
    sink.OnRegistrationStateChanged(ctx, c);
    // Checked after the report on purpose: the sink hears "unregistered" even when the call then
    // fails, and the mode has to tell the two outcomes apart by the returned status.
    if (!unregister_error.empty()) return base::Fail(base::Error(unregister_error));
    return {};
  }
  void UnregisterAll(const Context&) override { Record("unregister-all"); }
  base::Result<vport::DialogHandle> Invite(const Context&, const vport::InviteRequest& req) override {
    Record("invite " + req.Target + " " + req.SDP.Body);
    // Runs the scripted dialog events before the handle is returned, so the sink sees events for
    // d-1 while the mode does not yet know that its call has this name.
    if (on_invite) on_invite("d-1");
    return vport::DialogHandle("d-1");
  }
  // As the real adapter: the call ends as cancelled; its 487 comes later.
  base::Status Cancel(const Context& ctx, const vport::DialogHandle& d) override {
    Record("cancel " + d);
    sink.OnDialogStateChanged(ctx, {.Dialog = d, .Kind = vport::DialogCanceled, .Code = 487,
                                    .Reason = "Request Terminated", .SDP = std::nullopt, .PeerURI = "",
                                    .PeerDisplay = ""});
    return {};
  }
  void SettleCalls(const Context&) override { Record("settle"); }
  base::Status Bye(const Context&, const vport::DialogHandle& d) override {
    Record("bye " + d);
    return {};
  }
  base::Status Respond(const Context&, const vport::DialogHandle& d, int code, std::string_view reason,
                       const std::optional<vport::SdpBody>& sdp) override {
    // A missing SDP becomes an empty string after the last space, so a refusal is logged with a
    // trailing blank: "respond in-9 480 Temporarily Unavailable ".
    Record(fmt::format("respond {} {} {} {}", d, code, reason, sdp ? sdp->Body : ""));
    return {};
  }
  base::Status LoadProbeCA(std::string_view ca) override {
    Record("ca " + std::string(ca));
    // One file name is picked to fail, and others load without the disk being touched.
    if (ca == "bad.pem") return base::Fail(base::Error("sip tls: bad.pem carries no PEM certificates"));
    return {};
  }
  base::Result<vport::SipResult> ProbeRegister(const Context&, std::string_view password,
                                               const vport::AccountSnapshot& a) override {
    Record("probe " + std::string(password) + " " + a.Registrar + " " + a.Transport);
    return probe_result;
  }
  std::string TraceText() override { return "REGISTER sip:pbx SIP/2.0\n"; }
  // The mode stops its adapter last, while its sink still lives: the far
  // end's work ends here too.
  void Stop() override {
    Record("stop");
    // Waits for the far end's thread, so its function must come to an end by itself. Once the mode
    // has returned, that thread can no longer reach the sink or the test's locals.
    JoinPeer();
  }
  ~FakeAdapter() override { JoinPeer(); }

  // Runs the far end's part of a case beside the mode.
  void Peer(std::function<void()> fn) {
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier far
    // end is finished first.
    JoinPeer();
    peer_ = std::thread(std::move(fn));
  }
  void JoinPeer() {
    // The check makes a second join harmless: Stop usually joins first, and the destructor then
    // finds nothing left to wait for.
    if (peer_.joinable()) peer_.join();
  }

  void Record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Borrowed, not owned. The mode fixture keeps the adapter after a run to inspect it, and by then
  // this reference must not be used; reading the recorded calls does not touch it.
  SmokeSink& sink;
  std::mutex mu;
  std::vector<std::string> calls;
  // Account IDs whose registration is answered with 403. Like the other script fields it has no
  // lock, so set it before the mode starts using the adapter.
  std::set<std::string> refuse;
  std::string register_error;
  std::string unregister_error;
  // Called inside Invite with the new dialog's handle; left empty, the call gets no events from
  // the far end.
  std::function<void(const vport::DialogHandle&)> on_invite;
  vport::SipResult probe_result{200, "OK"};

 private:
  std::thread peer_;
};

// Secret store in a map. Writes and deletes are logged by key without the value, and reads are not
// logged, so a test can prove that a second seeding wrote nothing.
class FakeSecrets final : public shared::port::SecretStore {
 public:
  base::Status Delete(std::string_view k) override {
    std::lock_guard lock(mu);
    log.push_back("delete " + std::string(k));
    m.erase(std::string(k));
    return {};
  }
  base::Result<std::string> Get(std::string_view k) override {
    std::lock_guard lock(mu);
    // Comes before the lookup, so a broken store fails even for keys it holds and differs from the
    // not-found answer, which callers treat as "nothing stored yet".
    if (!get_error.empty()) return base::Fail(base::Error(get_error));
    auto it = m.find(std::string(k));
    if (it == m.end()) return base::Fail(base::Errorf("{}: {}", shared::port::ErrNotFound, k));
    return it->second;
  }
  base::Status Put(std::string_view k, std::string_view v) override {
    std::lock_guard lock(mu);
    log.push_back("put " + std::string(k));
    m[std::string(k)] = std::string(v);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> m;
  std::vector<std::string> log;
  std::string get_error;
};

vport::DialogStateChange Change(vport::DialogEventKind k, std::optional<std::string> sdp = std::nullopt) {
  vport::DialogStateChange c;
  c.Dialog = "d-1";
  c.Kind = k;
  if (sdp) c.SDP = vport::SdpOf(*sdp);
  return c;
}

// Strips the "[HH:MM:SS] " stamps so lines compare exactly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The stamp with its blank is 11 characters, with '[' at index 0 and ']' at index 9.
    // "[12:34:56] 100 Trying" becomes "100 Trying"; lines without a stamp pass unchanged.
    if (line.size() > 11 && line[0] == '[' && line[9] == ']') line = line.substr(11);
    out.push_back(line);
  }
  return out;
}

// Builds the sink with its fakes. The order of the members matters: the sink writes to the output
// and the adapter refers to the sink, so both must be constructed in that sequence.
struct SinkFixture : ::testing::Test {
  Out out;
  SmokeSink sink{out.os(), 0ms};
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>(sink);
  Context ctx = Context::Background();
  // The adapter needs the sink to exist and the sink needs the adapter, so the second half of the
  // link is made here, before any event is sent.
  void SetUp() override { sink.Attach(adapter, media); }
};

// Walks one tracked dialog from trying to its end, then ends two dialogs that were never tracked.
// Those two must still be printed and queued, but must not touch the media.
TEST_F(SinkFixture, DialogStepsPrintApplyAndFinish) {
  sink.Track("d-1", "echo-1");
  media->rx = 42;
  sink.OnDialogStateChanged(ctx, Change(vport::DialogTrying));
  sink.OnDialogStateChanged(ctx, Change(vport::DialogProceeding));
  // Mixes CRLF, stray blanks and a video line: of this SDP just the c= and m=audio lines are
  // printed, trimmed of their blanks.
  sink.OnDialogStateChanged(ctx, Change(vport::DialogEarlyMedia, "v=0\r\n c=IN IP4 10.0.0.1 \r\nm=audio 4000 RTP/AVP 0\r\nm=video 1 x\r\n"));
  // From here the media refuses SDPs. The answer must still be printed and queued, with the
  // failure as a line of its own.
  media->fail_apply = true;
  sink.OnDialogStateChanged(ctx, Change(vport::DialogAnswered, "v=0\nm=audio 4002 RTP/AVP 8\n"));
  // A hold with an SDP prints nothing and is not applied, which is why the media log below holds
  // two applies and not three.
  sink.OnDialogStateChanged(ctx, Change(vport::DialogRemoteHold, "v=0\n"));
  auto ended = Change(vport::DialogEnded);
  sink.OnDialogStateChanged(ctx, ended);
  vport::DialogStateChange failed = Change(vport::DialogFailed);
  failed.Dialog = "d-2";
  failed.Code = 486;
  // The quotes in the reason must come out escaped, or the quoted field in the printed line would
  // end too early.
  failed.Reason = "Busy \"Here\"";
  sink.OnDialogStateChanged(ctx, failed);
  auto canceled = Change(vport::DialogCanceled);
  canceled.Dialog = "d-3";
  sink.OnDialogStateChanged(ctx, canceled);

  EXPECT_THAT(Lines(out.str()),
              ElementsAre("100 Trying dialog=d-1", "180 Ringing dialog=d-1", "183 Early media dialog=d-1",
                          "remote sdp: c=IN IP4 10.0.0.1", "remote sdp: m=audio 4000 RTP/AVP 0",
                          "200 ANSWERED dialog=d-1", "remote sdp: m=audio 4002 RTP/AVP 8",
                          "media: apply remote sdp failed: rtpecho: sdp has no audio endpoint",
                          "PEER HUNG UP dialog=d-1", "media closed dialog=d-1 rtp_rx=42 rtp_tx=11",
                          "FAILED dialog=d-2 code=486 reason=\"Busy \\\"Here\\\"\"", "PEER CANCELED dialog=d-3"));
  EXPECT_THAT(media->Calls(), ElementsAre("apply echo-1 v=0", "apply echo-1 v=0", "close echo-1"));
  EXPECT_EQ(sink.Answered().TryPop(), "d-1");
  // Every end is reported, with or without an echo session.
  EXPECT_EQ(sink.Ended().TryPop(), "d-1");
  EXPECT_EQ(sink.Ended().TryPop(), "d-2");
  EXPECT_EQ(sink.Ended().TryPop(), "d-3");
}

TEST_F(SinkFixture, RegistrationLinesAndQueuesThatDropInsteadOfBlocking) {
  vport::RegStateChange bad{.AccountID = "alpha-dev-6001", .Registered = false, .Code = 401, .Reason = "Unauthorized",
                            .ExpiresAt = std::nullopt, .RetryAt = std::nullopt};
  // Nobody reads the queue here, so a blocking push would hang the test. Of 40 reports 32 are kept
  // and 8 are dropped.
  for (int i = 0; i < 40; ++i) sink.OnRegistrationStateChanged(ctx, bad);
  EXPECT_EQ(sink.RegResults().Size(), 32u);
  EXPECT_EQ(Lines(out.str())[0], "NOT-REGISTERED account=alpha-dev-6001 code=401 reason=\"Unauthorized\"");
  vport::RegStateChange good{.AccountID = "a", .Registered = true, .Code = 200, .Reason = "OK",
                             .ExpiresAt = std::chrono::system_clock::time_point{} + 1000000s, .RetryAt = std::nullopt};
  sink.OnRegistrationStateChanged(ctx, good);
  // 1000000 seconds are 11 days, 13 hours, 46 minutes and 40 seconds, so in UTC this is
  // 1970-01-12T13:46:40. The local zone may move the day, hour and minute but not the seconds, so
  // the pattern fixes just the 40.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex(R"(REGISTERED account=a expires_at=1970-01-1[12]T[0-9][0-9]:[0-9][0-9]:40(Z|[+-][0-9][0-9]:[0-9][0-9]))"));
  for (int i = 0; i < 6; ++i) sink.OnDialogStateChanged(ctx, Change(vport::DialogAnswered));
  // Same rule with a smaller queue: six answers, four kept.
  EXPECT_EQ(sink.Answered().Size(), 4u);
  EXPECT_FALSE(sink.OnIncomingRefer(ctx, {}));
}

TEST_F(SinkFixture, InboundCallsAreDeclinedUntilArmedThenAnsweredWithEcho) {
  vport::IncomingInvite inv;
  inv.AccountID = "alpha-dev-6001";
  inv.Dialog = "in-1";
  inv.From = "sip:6002@pbx";
  inv.To = "sip:6001@pbx";
  inv.FromDisplay = "Bob";
  inv.SDP = vport::SdpOf("v=0 offer");
  auto d = sink.OnIncomingInvite(ctx, inv);
  // Until auto-answer is armed, a call is turned away with 486, though its INCOMING line is
  // printed all the same.
  EXPECT_EQ(d.Action, vport::ActionReject);
  EXPECT_EQ(d.RejectCode, 486);
  EXPECT_EQ(Lines(out.str())[0],
            "INCOMING account=alpha-dev-6001 to=sip:6001@pbx from=sip:6002@pbx display=\"Bob\" journey=\"\" dialog=in-1");

  // Supplies the media handle and local SDP for an answered call. The media fake never made
  // echo-7, so finding it in the media log below proves that the handle was passed on from here.
  sink.ArmAutoAnswer([&] { return std::optional(std::pair<std::string, std::string>{"echo-7", "local-offer"}); });
  d = sink.OnIncomingInvite(ctx, inv);
  EXPECT_EQ(d.Action, vport::ActionRing);
  // The sink answers on a task of its own after it has returned Ring. This line marks the end of
  // that work, so the fakes' logs are read after it and not before.
  ASSERT_TRUE(out.WaitFor("ANSWERED dialog=in-1 -- echo media active (caller hears themselves)"));
  EXPECT_THAT(adapter->Calls(), ElementsAre("respond in-1 200 OK local-offer"));
  EXPECT_THAT(media->Calls(), ElementsAre("apply echo-7 v=0"));
  // The answered dialog is tied to its session: its end closes it.
  sink.OnDialogStateChanged(ctx, vport::DialogStateChange{.Dialog = "in-1", .Kind = vport::DialogEnded, .Code = 0,
                                                          .Reason = "", .SDP = std::nullopt, .PeerURI = "",
                                                          .PeerDisplay = ""});
  EXPECT_THAT(media->Calls(), ElementsAre("apply echo-7 v=0", "close echo-7"));
}

// Pins how names are cut from the lab settings. The ID takes the user part, or the host when there
// is no user; the host keeps its port and parameters. An address with nothing after the scheme is
// used whole, as "sip:" shows.
TEST(SmokeStack, LabNames) {
  struct Case {
    std::string aor, id, host;
  } cases[] = {
      {"sip:6001@pbx.lab", "alpha-dev-6001", "pbx.lab"},
      {"6001@pbx.lab:5060", "alpha-dev-6001", "pbx.lab:5060"},
      {"sips:6001@pbx.lab;transport=tls", "alpha-dev-6001", "pbx.lab;transport=tls"},
      {"sips:pbx.lab", "alpha-dev-pbx.lab", "pbx.lab"},
      {"sip:", "alpha-dev-sip:", "sip:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabAccountID(c.aor), c.id) << c.aor;
    EXPECT_EQ(HostOf(c.aor), c.host) << c.aor;
  }
  // Port 5060 is SIP's usual port for UDP and TCP, so under TLS, in either letter case, it is
  // dropped. Another port, a URI with parameters or another transport leaves the registrar as it
  // was.
  EXPECT_EQ(RegistrarFor("sip:pbx:5060", "TLS"), "sip:pbx");
  EXPECT_EQ(RegistrarFor("sip:pbx:5061", "tls"), "sip:pbx:5061");
  EXPECT_EQ(RegistrarFor("sip:pbx:5060;transport=tls", "tls"), "sip:pbx:5060;transport=tls");
  EXPECT_EQ(RegistrarFor("sip:pbx:5060", "udp"), "sip:pbx:5060");
  // Ports outside 0 to 65535, such as 70000 and -1, fall back to 0, which lets the system choose a
  // free port.
  for (auto [port, want] : {std::pair{0, "0.0.0.0:0"}, {70000, "0.0.0.0:0"}, {-1, "0.0.0.0:0"}, {5070, "0.0.0.0:5070"}}) {
    EXPECT_EQ(SipListenAddr(port), want);
  }
}

TEST(SmokeStack, ExtraAccounts) {
  vport::AccountSnapshot lab;
  lab.AOR = "sip:6001@pbx.lab";
  lab.Registrar = "sip:pbx.lab:5060";
  lab.Transport = "tcp";
  lab.ExpiresSeconds = 300;
  // The text is split at commas, blank entries are skipped and the outer blanks are trimmed. The
  // first colon ends the user, so "6003:pw:3" has the password "pw:3", and "6004: p4" keeps the
  // blank inside its password.
  auto ok = ExtraAccounts(" 6003:pw:3 , ,6004: p4 ,6003:again", lab);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->accounts.size(), 3u);
  EXPECT_EQ(ok->accounts[0].AccountID, "alpha-extra-6003");
  EXPECT_EQ(ok->accounts[0].AOR, "sip:6003@pbx.lab");
  EXPECT_EQ(ok->accounts[0].SecretRef, "alpha/extra/6003");
  EXPECT_EQ(ok->accounts[0].Registrar, "sip:pbx.lab:5060");
  EXPECT_EQ(ok->accounts[0].Transport, "tcp");
  EXPECT_EQ(ok->accounts[1].AuthUsername, "6004");
  // A repeated user stays in the list as an equal account, because accounts carry a reference to
  // the secret and not the password. The password map has one entry per reference, so the later
  // "again" replaces "pw:3".
  EXPECT_EQ(ok->accounts[2], ok->accounts[0]);
  EXPECT_EQ(ok->passwords, (std::map<std::string, std::string>{{"alpha/extra/6003", "again"},
                                                              {"alpha/extra/6004", " p4"}}));
  EXPECT_TRUE(ExtraAccounts("", lab)->accounts.empty());
  lab.AOR = "sips:pbx.lab";
  // A lab address without a user still supplies the host, and the extra line gets the plain sip
  // scheme even though the lab address has sips.
  EXPECT_EQ(ExtraAccounts("7:x", lab)->accounts[0].AOR, "sip:7@pbx.lab");
  // Both parts must be non-empty. The error quotes just the text before the colon, so ":secret" is
  // reported as an empty name and the password stays out of the message.
  for (auto [text, quoted] : {std::pair{"6005", "\"6005\""}, {"6005:", "\"6005\""}, {":secret", "\"\""}}) {
    auto r = ExtraAccounts(text, lab);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), fmt::format("QIV_SMOKE_EXTRA entry {}: want user:password", quoted));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  }
}

TEST(SmokeStack, SeedingTheLabSecret) {
  FakeSecrets s;
  ASSERT_TRUE(SeedSmokeSecret(s, "alpha/dev", "one", {}));
  // Seeding the same value again must not write: the log shows a single put after both calls.
  ASSERT_TRUE(SeedSmokeSecret(s, "alpha/dev", "one", {}));
  EXPECT_THAT(s.log, ElementsAre("put alpha/dev"));
  // A changed password in the environment replaces the stored one.
  ASSERT_TRUE(SeedSmokeSecret(s, "alpha/dev", "two", {}));
  EXPECT_EQ(s.m["alpha/dev"], "two");
  // An empty password in the environment means "use what is stored", so the earlier value stays.
  ASSERT_TRUE(SeedSmokeSecret(s, "alpha/dev", "", {}));
  EXPECT_EQ(s.m["alpha/dev"], "two");
  // Nothing to store and nothing stored: no empty password is kept.
  auto none = SeedSmokeSecret(s, "alpha/other", "", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoLabPassword));
  EXPECT_FALSE(s.m.contains("alpha/other"));
  // A read error that is not "not found" stops the seeding before the write, so a locked store is
  // not overwritten blindly and "two" survives.
  s.get_error = "keyring: locked";
  EXPECT_FALSE(SeedSmokeSecret(s, "alpha/dev", "three", {}));
  EXPECT_EQ(s.m["alpha/dev"], "two");
}

// ---- The modes, on fakes

Options Once() {
  Options o;
  o.Once = true;
  return o;
}

// Runs whole modes on the fakes. The members outlive a run, so output, stored secrets and media
// handles add up over several runs in one test; the adapter is replaced by each run that gets as
// far as building one, and the last one stays for inspection.
struct ModeFixture : ::testing::Test {
  Out out, err;
  std::map<std::string, std::string> vars{{"QIV_SMOKE_AOR", "sip:6001@pbx.lab"},
                                          {"QIV_SMOKE_REGISTRAR", "sip:pbx.lab:5060"},
                                          {"QIV_SMOKE_USER", "6001"},
                                          {"QIV_SMOKE_PASS", "pw"}};
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<FakeAdapter> adapter;
  // Runs on the new adapter before the mode receives it, so failures and far-end threads are in
  // place before the first call. It stays set for later runs until it is replaced.
  std::function<void(FakeAdapter&)> script;
  AdapterParams params;
  // A cancelled context stays cancelled, so a test that goes on after an interrupt has to make a
  // new pair, and has to do so before it calls Env.
  std::pair<Context, base::CancelFunc> interrupt = base::WithCancel(Context::Background());

  // The lambdas read the fixture's members when they are called, so changes to the variables or
  // the media after Env still count. The interrupt context, by contrast, is copied here.
  ModeEnv Env() {
    ModeEnv e;
    e.wiring.env = [this](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    };
    e.wiring.lab_account = [this] {
      alphaconfig::LabAccount a;
      // Indexing adds a missing variable as an empty string, so an erased setting reaches the mode
      // as empty.
      a.AOR = vars["QIV_SMOKE_AOR"];
      a.Registrar = vars["QIV_SMOKE_REGISTRAR"];
      a.User = vars["QIV_SMOKE_USER"];
      a.Pass = vars["QIV_SMOKE_PASS"];
      return a;
    };
    e.wiring.new_media = [this](std::string) -> base::Result<std::shared_ptr<SmokeMedia>> { return media; };
    e.wiring.new_secrets = [this](const std::string&, const base::Logger&) { return secrets; };
    e.wiring.new_adapter = [this](const Context&, SmokeSink& sink,
                                  const AdapterParams& p) -> base::Result<std::shared_ptr<SmokeAdapter>> {
      // Keeps what the mode asked for, so tests can check transport, listener and secret lookup
      // without a real SIP stack.
      params = p;
      adapter = std::make_shared<FakeAdapter>(sink);
      if (script) script(*adapter);
      return adapter;
    };
    e.interrupt = interrupt.first;
    e.out = &out.os();
    e.err = &err.os();
    // Short limits, so cases where a line stays unregistered end in seconds.
    e.register_wait = 3s;
    e.multi_wait = 3s;
    e.answer_delay = 0ms;
    return e;
  }
  // Interrupts the mode once it has printed `line` (or gave up waiting).
  void InterruptWhen(FakeAdapter& a, std::string line) {
    a.Peer([this, line = std::move(line)] {
      EXPECT_TRUE(out.WaitFor(line)) << line;
      // Cancels even when the line never came; otherwise the mode would run on and Stop would not
      // be reached. The failed expectation above still marks the test as failed.
      interrupt.second();
    });
  }
};

TEST_F(ModeFixture, StackNeedsTheLabAccountAndPicksTransportAndListener) {
  vars.erase("QIV_SMOKE_REGISTRAR");
  EXPECT_EQ(RunRegisterSmoke(Env(), Once()), 1);
  EXPECT_EQ(err.str(),
            "stack: no lab account configured -- set QIV_SMOKE_AOR, QIV_SMOKE_REGISTRAR, QIV_SMOKE_USER and "
            "QIV_SMOKE_PASS\n");
  vars["QIV_SMOKE_REGISTRAR"] = "sip:pbx.lab:5060";
  vars["QIV_SMOKE_PASS"] = "";
  // With no password in the environment, the one already stored must be enough for the run.
  secrets->m["alpha/dev"] = "stored";
  Options o;
  o.Once = true;
  o.Transport = "tcp";
  o.ListenPort = 5070;
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 0);
  EXPECT_EQ(params.transport, "tcp");
  // Naming a transport turns the listener off, and leaving it empty turns it on, as the last run
  // in this test shows.
  EXPECT_FALSE(params.listen);
  EXPECT_EQ(params.listen_addr, "0.0.0.0:5070");
  EXPECT_THAT(params.user_agent, HasSubstr("Tovu-Phone/"));
  EXPECT_EQ(*params.secret("alpha/dev"), "stored");
  o.Transport = "";
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 0);
  EXPECT_TRUE(params.listen);
}

// Configuration mistakes fail at once with one line naming the variable:
// no adapter is built, nothing is registered or retried.
TEST_F(ModeFixture, ConfigurationErrorsFailAtOnceNamingTheVariable) {
  // One setting is spoiled per case and the rest stay good, so the printed line can be traced to
  // it. An empty variable name means that just the transport option is wrong.
  struct Case {
    std::string var, value, transport, line;
  } cases[] = {
      {"QIV_SMOKE_USER", "", "", "stack: QIV_SMOKE_USER is not set (the lab account's user name)\n"},
      {"QIV_SMOKE_AOR", "sip:pbx.lab", "",
       "stack: QIV_SMOKE_AOR \"sip:pbx.lab\" is not a SIP address with a user (want sip:user@host)\n"},
      {"QIV_SMOKE_AOR", "sip:6001@", "",
       "stack: QIV_SMOKE_AOR \"sip:6001@\" is not a SIP address with a user (want sip:user@host)\n"},
      {"QIV_SMOKE_REGISTRAR", "sip:pbx lab", "",
       "stack: QIV_SMOKE_REGISTRAR \"sip:pbx lab\" is not a SIP address (want sip:host[:port])\n"},
      {"QIV_SMOKE_PASS", "", "", "stack: " + std::string(ErrNoLabPassword.Text()) + "\n"},
      {"", "", "sctp", "stack: transport \"sctp\" is not one of udp, tcp, tls\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Undoes the previous case's change; otherwise its bad value would be reported again instead
    // of this one.
    ModeFixture::vars = {{"QIV_SMOKE_AOR", "sip:6001@pbx.lab"},
                         {"QIV_SMOKE_REGISTRAR", "sip:pbx.lab:5060"},
                         {"QIV_SMOKE_USER", "6001"},
                         {"QIV_SMOKE_PASS", "pw"}};
    if (!c.var.empty()) vars[c.var] = c.value;
    // A password left from an earlier case would make the empty QIV_SMOKE_PASS acceptable, so the
    // store starts empty.
    secrets->m.clear();
    adapter.reset();
    Out e;
    auto env = Env();
    env.err = &e.os();
    Options o = Once();
    o.Transport = c.transport;
    EXPECT_EQ(RunRegisterSmoke(env, o), 1);
    EXPECT_EQ(e.str(), c.line);
    EXPECT_EQ(adapter, nullptr);
  }

  // A data folder the secret store cannot use is named as such.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("smoke-datadir-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // mode looks at it. The process ID in its name keeps parallel test runs apart.
  std::ofstream(file) << "x";
  // A plain file in place of the folder gives two errors: the path exists but is no folder, or a
  // folder below it cannot be made. The second text, with its capital N, is the system's own
  // wording.
  for (const auto& [dir, why] : {std::pair{file, std::string("not a directory")},
                                 std::pair{file / "sub", std::string("Not a directory")}}) {
    vars["QIV_SMOKE_DATADIR"] = dir.string();
    Out e;
    auto env = Env();
    env.err = &e.os();
    EXPECT_EQ(RunRegisterSmoke(env, Once()), 1);
    EXPECT_THAT(e.str(), ::testing::StartsWith("stack: QIV_SMOKE_DATADIR \"" + dir.string() + "\": "));
    EXPECT_THAT(e.str(), HasSubstr(why));
  }
  std::filesystem::remove(file);
}

// Interrupted while the registration keeps failing, the run failed.
TEST_F(ModeFixture, InterruptDuringAFailingRegistrationExitsWithTheFailure) {
  script = [this](FakeAdapter& a) {
    a.refuse.insert("alpha-dev-6001");
    InterruptWhen(a, "NOT-REGISTERED");
  };
  Options o;
  o.Register = true;
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 1);
  EXPECT_EQ(err.str(), "registration did not complete\n");
  // Registered, the same interrupt is a clean end.
  script = [this](FakeAdapter& a) { InterruptWhen(a, "REGISTERED account="); };
  // The first run used up the old context, and with it this run would start out interrupted.
  interrupt = base::WithCancel(Context::Background());
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 0);
}

TEST_F(ModeFixture, RegisterOnceSucceedsOrTimesOutAndAlwaysUnregisters) {
  vars["QIV_SIP_TRACE"] = "1";
  EXPECT_EQ(RunRegisterSmoke(Env(), Once()), 0);
  EXPECT_THAT(adapter->Calls(), ElementsAre("register alpha-dev-6001 sip:pbx.lab:5060 udp", "unregister alpha-dev-6001", "stop"));
  EXPECT_THAT(out.str(), HasSubstr("registering sip:6001@pbx.lab via sip:pbx.lab:5060 (udp)...\n"));
  // The bracket opens the stamp of the next line, so this proves that the removal is announced
  // before the sink reports the line as unregistered.
  EXPECT_THAT(out.str(), HasSubstr("removing binding (expires=0)...\n["));
  EXPECT_THAT(out.str(), HasSubstr("reason=\"unregistered\"\n\n===== SIP TRACE (redacted) =====\nREGISTER"));

  script = [](FakeAdapter& a) { a.refuse.insert("alpha-dev-6001"); };
  EXPECT_EQ(RunRegisterSmoke(Env(), Once()), 1);
  EXPECT_EQ(err.str(), "registration did not complete\n");
  script = [](FakeAdapter& a) { a.register_error = "sip: bad transport \"x\""; };
  EXPECT_EQ(RunRegisterSmoke(Env(), Once()), 1);
  EXPECT_THAT(err.str(), HasSubstr("register: sip: bad transport \"x\"\n"));
  // When Register itself fails, there is no binding to remove, so the adapter is stopped without
  // an unregister.
  EXPECT_THAT(adapter->Calls(), ElementsAre("register alpha-dev-6001 sip:pbx.lab:5060 udp", "stop"));
}

// The end of a run says what became of the binding: removed (the line's
// "unregistered" report), left at the registrar (the run fails), or never
// confirmed in the first place.
TEST_F(ModeFixture, UnregisterSaysWhatBecameOfTheBinding) {
  const std::string unreachable = "unregister: register send: context deadline exceeded";
  struct Case {
    std::string name;
    bool refused;
    std::string unregister_error;
    int code;
    // The fake reports the line unregistered in each case, so expecting no such line after a
    // failure proves that the output claims removal just when it succeeded.
    bool unregistered_line;
    std::string err;
  } cases[] = {
      {"removed", false, "", 0, true, ""},
      {"left at the registrar", false, unreachable, 1, false,
       "unregister failed: " + unreachable + " -- the registrar keeps the binding until it expires\n"},
      {"never confirmed", true, unreachable, 1, false,
       "registration did not complete\nunregister failed: " + unreachable +
           " -- no binding was confirmed; one the registrar made unseen lasts until it expires\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = [&c](FakeAdapter& a) {
      a.unregister_error = c.unregister_error;
      if (c.refused) a.refuse.insert("alpha-dev-6001");
    };
    // Separate streams per case, because the whole error text is compared and the fixture's
    // streams would carry over earlier runs.
    Out o, e;
    auto env = Env();
    env.out = &o.os();
    env.err = &e.os();
    EXPECT_EQ(RunRegisterSmoke(env, Once()), c.code);
    EXPECT_EQ(o.str().find("reason=\"unregistered\"") != std::string::npos, c.unregistered_line) << o.str();
    EXPECT_EQ(e.str(), c.err);
  }
  // A call that went well fails all the same when its binding stays.
  script = [&](FakeAdapter& a) {
    a.unregister_error = unreachable;
    // Capturing the adapter by reference is fine because the adapter itself holds this function
    // and so outlives it.
    a.on_invite = [&a](const vport::DialogHandle& d) {
      a.sink.OnDialogStateChanged(Context::Background(),
                                  {.Dialog = d, .Kind = vport::DialogAnswered, .Code = 200, .Reason = "OK",
                                   .SDP = vport::SdpOf("v=0 answer"), .PeerURI = "", .PeerDisplay = ""});
    };
  };
  Options o;
  o.Call = "6002";
  o.HangupAfter = 1ms;
  EXPECT_EQ(RunCallSmoke(Env(), o), 1);
}

TEST_F(ModeFixture, RegisterSoakCompletesOrIsInterrupted) {
  Options o;
  o.Register = true;
  o.For = 50ms;
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 0);
  EXPECT_THAT(out.str(), HasSubstr("soak: holding registration for 50ms (refresh at 80% of expires)...\n"
                                   "soak window complete: 50ms\nshutting down...\n"));
  o.For = 1h;
  script = [this](FakeAdapter& a) { InterruptWhen(a, "soak: holding registration for 1h0m0s"); };
  // The line was registered, but a soak promises the full window, so ending early counts as
  // failure, unlike an interrupt when no duration is set.
  EXPECT_EQ(RunRegisterSmoke(Env(), o), 1);
  EXPECT_THAT(out.str(), HasSubstr("soak interrupted before the window completed\n"));
}

TEST_F(ModeFixture, CallAnsweredThenHungUpByDelay) {
  vars["QIV_SMOKE_ASSERT_RX"] = "1";
  script = [](FakeAdapter& a) {
    // The answer is reported before Invite returns, as the real adapter may.
    a.on_invite = [&a](const vport::DialogHandle& d) {
      // Another dialog's failure must not end this call.
      a.sink.OnDialogStateChanged(Context::Background(),
                                  {.Dialog = "other", .Kind = vport::DialogFailed, .Code = 486, .Reason = "Busy Here",
                                   .SDP = std::nullopt, .PeerURI = "", .PeerDisplay = ""});
      a.sink.OnDialogStateChanged(Context::Background(),
                                  {.Dialog = d, .Kind = vport::DialogAnswered, .Code = 200, .Reason = "OK",
                                   .SDP = vport::SdpOf("v=0 answer"), .PeerURI = "", .PeerDisplay = ""});
    };
  };
  media->rx = 9;
  Options o;
  o.Call = "6002";
  o.HangupAfter = 30ms;
  EXPECT_EQ(RunCallSmoke(Env(), o), 0);
  EXPECT_THAT(adapter->Calls(), ElementsAre("register alpha-dev-6001 sip:pbx.lab:5060 udp",
                                            "invite sip:6002@pbx.lab:5060 offer-echo-1", "bye d-1",
                                            "unregister alpha-dev-6001", "stop"));
  // The fake sends no end event after Bye, so the close seen here comes from the mode's own
  // hang-up and not from the dialog's end.
  EXPECT_THAT(media->Calls(), ElementsAre("create outbound", "apply echo-1 v=0", "close echo-1"));
  EXPECT_THAT(out.str(), HasSubstr("calling sip:6002@pbx.lab:5060 ...\n"));
  EXPECT_THAT(out.str(), HasSubstr("call established -- echo media active (you hear yourself). Ctrl+C hangs up.\n"));
  EXPECT_THAT(out.str(), HasSubstr("hanging up after 30ms...\n"));
  EXPECT_THAT(out.str(), HasSubstr("media closed dialog=d-1 rtp_rx=9 rtp_tx=11\nrx-packets=9\n"));

  // The same call with nothing received fails under the assertion.
  media->rx = 0;
  // The call itself goes as before; the received count of zero alone turns the exit code into 1,
  // because QIV_SMOKE_ASSERT_RX is set.
  EXPECT_EQ(RunCallSmoke(Env(), o), 1);
  EXPECT_THAT(err.str(), HasSubstr("no inbound RTP -- media path is one-way (regression)\n"));
}

TEST_F(ModeFixture, CallEndsByPeerRefusalInterruptOrPeerHangUp) {
  struct Case {
    std::vector<vport::DialogEventKind> steps;
    bool interrupt;
    int code;
    std::vector<std::string> last_calls;  // before the unregister and the stop
  } cases[] = {
      {{vport::DialogFailed}, false, 1, {"invite"}},
      // Interrupted while it rings: the call is cancelled and the program
      // waits for the INVITE to be done with before it goes.
      {{vport::DialogProceeding}, true, 0, {"cancel d-1", "settle"}},
      {{vport::DialogAnswered, vport::DialogEnded}, false, 0, {"invite"}},
  };
  for (const auto& c : cases) {
    interrupt = base::WithCancel(Context::Background());
    script = [this, &c](FakeAdapter& a) {
      a.on_invite = [&a, &c](const vport::DialogHandle& d) {
        // The steps are played inside Invite, so a call may already have failed or ended by the
        // time the mode receives its handle.
        for (auto k : c.steps) {
          a.sink.OnDialogStateChanged(Context::Background(), {.Dialog = d, .Kind = k, .Code = 486,
                                                              .Reason = "Busy Here", .SDP = std::nullopt,
                                                              .PeerURI = "", .PeerDisplay = ""});
        }
      };
      if (c.interrupt) InterruptWhen(a, "180 Ringing dialog=d-1");
    };
    Options o;
    o.Call = "sips:6002@elsewhere";
    EXPECT_EQ(RunCallSmoke(Env(), o), c.code);
    auto calls = adapter->Calls();
    // Guards the index and the iterators below. The cancelled call logs register, invite, cancel,
    // settle, unregister and stop, which is six entries where at least five are asked for.
    ASSERT_GE(calls.size(), 3 + c.last_calls.size());
    EXPECT_THAT(calls[1], HasSubstr("invite sips:6002@elsewhere "));
    // Takes the entries just before the final unregister and stop. For the cancelled call these
    // are "cancel d-1" and "settle", in that order, so the binding is removed after the call is
    // done with.
    const std::vector<std::string> tail(calls.end() - 2 - static_cast<std::ptrdiff_t>(c.last_calls.size()),
                                        calls.end() - 2);
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_THAT(tail[i], HasSubstr(c.last_calls[i]));
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                ElementsAre("unregister alpha-dev-6001", "stop"));
  }
  EXPECT_THAT(out.str(), Not(HasSubstr("rx-packets=")));
}

// The answering side: an interrupt (Ctrl+C or SIGTERM) hangs up the
// answered call and refuses the ringing one before the unregister.
TEST_F(ModeFixture, AnswerModeHangsUpItsCallsWhenInterrupted) {
  struct Case {
    std::string name;
    std::chrono::milliseconds answer_delay;
    std::string wait_for;  // interrupt once printed
    std::vector<std::string> calls;
    std::vector<std::string> media_calls;
  } cases[] = {
      {"answered", 0ms, "ANSWERED dialog=in-9",
       {"register alpha-dev-6001 sip:pbx.lab:5060 udp", "respond in-9 200 OK offer-echo-1", "bye in-9",
        "unregister alpha-dev-6001", "stop"},
       {"create inbound", "close echo-1"}},
      {"ringing", 3600s, "INCOMING",
       {"register alpha-dev-6001 sip:pbx.lab:5060 udp", "respond in-9 480 Temporarily Unavailable ",
        "unregister alpha-dev-6001", "stop"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interrupt = base::WithCancel(Context::Background());
    // Waiting on the fixture's shared output would let the lines of the first case satisfy the
    // second one at once.
    Out mode_out;  // this case's lines only
    script = [this, &c, &mode_out](FakeAdapter& a) {
      a.Peer([this, &a, &c, &mode_out] {
        // The invite has to come after the mode is ready for calls, since an unarmed sink would
        // reject it with 486 instead of ringing.
        if (mode_out.WaitFor("waiting for inbound calls")) {
          vport::IncomingInvite inv;
          inv.Dialog = "in-9";
          EXPECT_EQ(a.sink.OnIncomingInvite(Context::Background(), inv).Action, vport::ActionRing);
          EXPECT_TRUE(mode_out.WaitFor(c.wait_for));
        } else {
          ADD_FAILURE() << "the mode never waited for calls";
        }
        // Placed after both branches, so the mode ends even when the wait failed.
        interrupt.second();
      });
    };
    Options o;
    o.Answer = true;
    // With both options set, answering wins: the expected calls hold no invite.
    o.Call = "6002";
    auto env = Env();
    // An hour keeps the second call ringing until the interrupt, so it is refused with 480 and no
    // media session is created for it.
    env.answer_delay = c.answer_delay;
    env.out = &mode_out.os();
    // A new fake restarts the handle numbers, so the expected echo-1 holds for each case. The
    // invite carries no SDP, so no apply is expected either.
    media = std::make_shared<FakeMedia>();
    EXPECT_EQ(RunCallSmoke(env, o), 0);
    EXPECT_THAT(mode_out.str(), HasSubstr("waiting for inbound calls -- dial 6001 from another extension"));
    EXPECT_THAT(adapter->Calls(), ::testing::ElementsAreArray(c.calls));
    EXPECT_THAT(media->Calls(), ::testing::ElementsAreArray(c.media_calls));
  }
}

TEST_F(ModeFixture, MultiRegistersEveryLineAndCleansUp) {
  vars["QIV_SMOKE_EXTRA"] = "6003:pw3, 6004:pw4";
  EXPECT_EQ(RunRegisterMultiSmoke(Env(), Once()), 0);
  EXPECT_THAT(out.str(), HasSubstr("registering sip:6003@pbx.lab as alpha-extra-6003 via sip:pbx.lab:5060 (udp)...\n"));
  EXPECT_THAT(out.str(), HasSubstr("ALL REGISTERED lines=3\nremoving every binding (expires=0)...\n"));
  EXPECT_THAT(adapter->Calls().back(), "stop");
  // The extra lines' passwords live in the store just for the run and are deleted in reverse
  // order, while the lab account's own secret stays.
  EXPECT_THAT(secrets->log, ElementsAre("put alpha/dev", "put alpha/extra/6003", "put alpha/extra/6004",
                                        "delete alpha/extra/6004", "delete alpha/extra/6003"));
  // One line that never registers fails after the wait.
  script = [](FakeAdapter& a) { a.refuse.insert("alpha-extra-6004"); };
  EXPECT_EQ(RunRegisterMultiSmoke(Env(), Once()), 1);
  EXPECT_THAT(err.str(), HasSubstr("not registered in 30s: 1 of 3 lines\n"));
  // A malformed entry stops everything before anything is stored or registered.
  vars["QIV_SMOKE_EXTRA"] = "6005";
  secrets->log.clear();
  // A malformed list has its own exit code, 2, apart from the 1 for lines that fail to register.
  // The adapter exists by then, so it still has to be stopped.
  EXPECT_EQ(RunRegisterMultiSmoke(Env(), Once()), 2);
  EXPECT_THAT(err.str(), HasSubstr("accounts: QIV_SMOKE_EXTRA entry \"6005\": want user:password\n"));
  EXPECT_THAT(adapter->Calls(), ElementsAre("stop"));
}

TEST_F(ModeFixture, ProbeUsesTheSharedStoreAndReportsTheStatus) {
  secrets->m["alpha/dev"] = "stored";
  vars["QIV_SMOKE_PASS"] = "";
  Options o;
  o.ProbeTLS = true;
  o.CA = "ca.pem";
  EXPECT_EQ(RunProbeTLSSmoke(Env(), o), 0);
  EXPECT_EQ(params.transport, "tls");
  // The CA is not part of the adapter's parameters; it is loaded by a separate call, which must
  // come before the probe, as the recorded order below shows.
  EXPECT_EQ(params.ca, "");
  // The probe forces TLS, so the registrar loses its :5060, and the stored password is used
  // because the environment has none. Nothing is registered, so there is no unregister before the
  // stop.
  EXPECT_THAT(adapter->Calls(), ElementsAre("ca ca.pem", "probe stored sip:pbx.lab tls", "stop"));
  EXPECT_THAT(out.str(), HasSubstr("probing sip:6001@pbx.lab via sip:pbx.lab (tls, ca=\"ca.pem\") -- throwaway UA...\n"));
  EXPECT_THAT(out.str(), HasSubstr("PROBE RESULT: 200 OK\n"));

  script = [](FakeAdapter& a) { a.probe_result = {403, "Forbidden"}; };
  // The probe did get an answer, but a status of 403 still makes the run fail.
  EXPECT_EQ(RunProbeTLSSmoke(Env(), o), 1);
  o.CA = "bad.pem";
  EXPECT_EQ(RunProbeTLSSmoke(Env(), o), 1);
  EXPECT_THAT(err.str(), HasSubstr("ca: sip tls: bad.pem carries no PEM certificates\n"));
}

}  // namespace
}  // namespace tovu::main
