// The adapter's own tasks end with it: the dial task of an outgoing call and
// a session's refresh task, also when the last owner lets the adapter go on
// one of them (as call control may, from the report the task makes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "platform/sip/dialog/phone_test_util.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
namespace dlgtest = platform::sip::dialog::testing;

// Holds the adapter's last reference once its owner let go, and drops it
// from within the report of `last`.
class LastOwnerSink final : public port::SipEventSink {
 public:
  explicit LastOwnerSink(port::DialogEventKind last) : last_(last) {}

  void Keep(std::shared_ptr<Adapter> a) { adapter_ = std::move(a); }
  // The owner let go: the report may now drop the last reference.
  void OwnerGone() { owner_gone_.Close(); }
  // The report of `last` came (on the adapter's task).
  const base::DoneSignal& Reported() const { return reported_; }

  void OnDialogStateChanged(const Context&, const port::DialogStateChange& c) override {
    if (c.Kind != last_ || reported_.IsClosed()) return;
    owner_gone_.Wait();
    task_ = ::gettid();
    adapter_.reset();
    reported_.Close();
  }
  // The thread of the task that let the adapter go; set once Reported.
  pid_t Task() const { return task_; }
  port::InviteDecision OnIncomingInvite(const Context&, const port::IncomingInvite&) override { return {}; }
  void OnIncomingMessage(const Context&, const port::IncomingMessage&) override {}
  bool OnIncomingRefer(const Context&, const port::IncomingRefer&) override { return false; }
  void OnMwiNotify(const Context&, const port::MwiSummary&) override {}
  void OnRegistrationStateChanged(const Context&, const port::RegStateChange&) override {}
  void OnUcNotify(const Context&, const port::UcEvent&) override {}

 private:
  const port::DialogEventKind last_;
  std::shared_ptr<Adapter> adapter_;
  base::DoneSignal owner_gone_;
  base::DoneSignal reported_;
  pid_t task_ = 0;
};

// Closes `gone` when destroyed: kept in the adapter's dependencies, it says
// when the adapter itself is gone.
struct GoneSignal {
  std::shared_ptr<base::DoneSignal> gone;
  ~GoneSignal() {
    if (gone) gone->Close();
  }
};

struct LastOwnerCase {
  const char* name;
  port::DialogEventKind last;
};

class LastOwner : public ::testing::TestWithParam<LastOwnerCase> {};

INSTANTIATE_TEST_SUITE_P(Tasks, LastOwner,
                         ::testing::Values(LastOwnerCase{"DialTask", port::DialogCanceled},
                                           LastOwnerCase{"RefreshTask", port::DialogEnded}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dial task reports a call cancelled, the refresh task a session it
// could not refresh; the sink drops the adapter's last reference there.
// The adapter then stops on that task, without waiting for it and without
// the task touching the adapter afterwards.
TEST_P(LastOwner, LetsGoOnTheAdaptersOwnTask) {
  const bool dial = GetParam().last == port::DialogCanceled;
  dlgtest::Phone phone{"bob"};
  if (dial) {
    phone.OnInvite([](const dlgtest::Incoming& in) {
      (void)in.session->WriteResponse(psip::MakeResponse(in.session->InviteRequest(), 180, "Ringing"));
    });
  } else {
    phone.OnInvite([](const dlgtest::Incoming& in) {
      psip::Response ok = psip::MakeResponse(in.session->InviteRequest(), 200, "OK");
      ok.headers.Append("Allow", "INVITE, ACK, BYE, UPDATE");
      ok.headers.Append("Session-Expires", "90;refresher=uac");
      ok.headers.Append("Content-Type", "application/sdp");
      ok.body = std::string(kOffer);
      (void)in.session->WriteResponse(ok);
    });
    // The refresh finds no dialog at the phone.
    phone.OnInDialog([](const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
      (void)tx->Respond(psip::MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
    });
  }

  LastOwnerSink sink(GetParam().last);
  testsupport::RecordingHandler logs;
  auto gone = std::make_shared<base::DoneSignal>();
  Deps deps;
  deps.Sink = &sink;
  auto guard = std::make_shared<GoneSignal>();
  guard->gone = gone;
  deps.Secret = [guard](std::string_view) { return base::Result<std::string>(std::string("secret")); };
  guard.reset();
  deps.Logger = logs.Logger();
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.LocalIP = "127.0.0.1";
  auto made = Adapter::New(kBg, std::move(deps), std::move(cfg));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<Adapter> adapter = std::move(*made);
  ASSERT_TRUE(adapter->Listen().has_value());
  CallOps::Table(*adapter).SetSessionSecond(10ms);  // the first refresh after 0.45 s
  sink.Keep(adapter);

  port::InviteRequest call;
  call.Account.AccountID = "acc-1";
  call.Account.AOR = "sip:alice@127.0.0.1";
  call.Target = "sip:bob@" + phone.Addr();
  call.SDP = port::SdpOf(std::string(kOffer));
  auto h = adapter->Invite(kBg, call);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  if (dial) {
    ASSERT_TRUE(phone.NextIncoming(10s).has_value());
    ASSERT_TRUE(adapter->Cancel(kBg, *h).has_value());
  }
  adapter.reset();
  sink.OwnerGone();
  ASSERT_TRUE(sink.Reported().WaitFor(20s));
  EXPECT_TRUE(gone->WaitFor(20s)) << "the adapter did not go";
  // The task ends by itself after letting go of what it held (the stack's
  // transport among it); the process must not end under it.
  const auto taskDir = std::filesystem::path("/proc/self/task") / std::to_string(sink.Task());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists(taskDir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);  // no event marks a thread's end; its entry going does
  }
  EXPECT_FALSE(std::filesystem::exists(taskDir)) << "the adapter's last task did not end";
}

// Holds the first registration report until released.
class HeldReportSink final : public port::SipEventSink {
 public:
  base::DoneSignal entered;
  base::DoneSignal release;
  std::atomic<bool> returned{false};

  void OnRegistrationStateChanged(const Context&, const port::RegStateChange&) override {
    if (entered.IsClosed()) return;
    entered.Close();
    release.Wait();
    returned = true;
  }
  void OnDialogStateChanged(const Context&, const port::DialogStateChange&) override {}
  port::InviteDecision OnIncomingInvite(const Context&, const port::IncomingInvite&) override { return {}; }
  void OnIncomingMessage(const Context&, const port::IncomingMessage&) override {}
  bool OnIncomingRefer(const Context&, const port::IncomingRefer&) override { return false; }
  void OnMwiNotify(const Context&, const port::MwiSummary&) override {}
  void OnUcNotify(const Context&, const port::UcEvent&) override {}
};

// A registration line still reporting when Stop is called: Stop says it
// waits, and returns only once the line's task has let go of the adapter.
TEST(Tasks, StopJoinsTheRegistrationLine) {
  testserver::LoopbackServer registrar(
      "udp", {{"REGISTER", [](const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
                 (void)tx->Respond(psip::MakeResponse(req, 200, "OK"));
               }}});
  ASSERT_FALSE(registrar.Addr().empty());
  HeldReportSink sink;
  testsupport::RecordingHandler logs;
  auto made = testserver::LoopbackAdapter(&sink, logs.Logger());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<Adapter> adapter = std::move(*made);
  ASSERT_TRUE(adapter->Listen().has_value());
  port::AccountSnapshot acc;
  acc.AccountID = "a1";
  acc.AOR = "sip:alice@127.0.0.1";
  acc.AuthUsername = "alice";
  acc.SecretRef = "secret/a1";
  acc.Registrar = "sip:" + registrar.Addr();
  acc.Transport = "udp";
  acc.ExpiresSeconds = 300;
  acc.KeepAliveSeconds = 3600;
  ASSERT_TRUE(adapter->Register(kBg, acc).has_value());
  ASSERT_TRUE(sink.entered.WaitFor(20s));

  std::atomic<bool> returned_before_stop{false};
  std::thread stopper([&] {
    adapter->Stop();
    returned_before_stop = sink.returned.load();
  });
  const bool noticed = logs.WaitForMessage("sip: stop: tasks still running", 1, 30s);
  sink.release.Close();
  stopper.join();
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(returned_before_stop) << "Stop returned while the line's task still ran";
}

}  // namespace
}  // namespace tovu::vorsa::sip
