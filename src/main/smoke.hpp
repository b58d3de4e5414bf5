// The console smoke modes: a lab account registered, called or calling with
// echoed media over the real SIP adapter, each printing its progress and
// returning the process exit code. The adapter and the echo engine are
// reached through the two narrow interfaces below, so the modes' logic can
// run against fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "infrastructure/shared/alphaconfig/alphaconfig.hpp"
#include "main/cli.hpp"

namespace tovu::main {

namespace vport = tovu::vorsa::port;
using base::Context;

// What the modes ask of the SIP adapter.
class SmokeAdapter {
 public:
  virtual ~SmokeAdapter() = default;
  virtual base::Status Register(const Context& ctx, const vport::AccountSnapshot& account) = 0;
  virtual base::Status Unregister(const Context& ctx, std::string_view accountID) = 0;
  virtual void UnregisterAll(const Context& ctx) = 0;
  virtual base::Result<vport::DialogHandle> Invite(const Context& ctx, const vport::InviteRequest& req) = 0;
  virtual base::Status Cancel(const Context& ctx, const vport::DialogHandle& dialog) = 0;
  // Until the INVITEs of cancelled calls are done with (their final
  // responses acknowledged), or ctx ends.
  virtual void SettleCalls(const Context& ctx) = 0;
  virtual base::Status Bye(const Context& ctx, const vport::DialogHandle& dialog) = 0;
  virtual base::Status Respond(const Context& ctx, const vport::DialogHandle& dialog, int code,
                               std::string_view reason, const std::optional<vport::SdpBody>& sdp) = 0;
  // Builds the TLS client configuration of later probes from a CA file.
  virtual base::Status LoadProbeCA(std::string_view ca_path) = 0;
  virtual base::Result<vport::SipResult> ProbeRegister(const Context& ctx, std::string_view password,
                                                       const vport::AccountSnapshot& account) = 0;
  // The redacted SIP trace as text.
  virtual std::string TraceText() = 0;
  virtual void Stop() = 0;
};

// What the modes and the sink ask of the echo engine.
class SmokeMedia {
 public:
  virtual ~SmokeMedia() = default;
  virtual base::Result<vport::CreatedSession> CreateSession(const Context& ctx, const vport::SessionSpec& spec) = 0;
  virtual base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const Context& ctx, const vport::MediaSessionHandle& h,
                                                              const vport::RemoteSdp& sdp) = 0;
  virtual void Close(const vport::MediaSessionHandle& h) = 0;
  virtual std::uint64_t RxPackets(const vport::MediaSessionHandle& h) = 0;
  virtual std::pair<std::uint64_t, std::uint64_t> Counters(const vport::MediaSessionHandle& h) = 0;
};

// The local time of day, "15:04:05".
std::string Now();

// The SIP event sink of the smoke modes: prints one line per registration
// and call event, answers inbound calls with echo media once armed (else
// declines them 486), and hands results to the waiting mode through queues
// that drop rather than block the adapter.
class SmokeSink final : public vport::SipEventSink {
 public:
  using AutoBody = std::function<std::optional<std::pair<vport::MediaSessionHandle, std::string>>()>;

  SmokeSink(std::ostream& out, std::chrono::milliseconds answer_delay = std::chrono::milliseconds(1200));
  ~SmokeSink() override;

  void Attach(std::shared_ptr<SmokeAdapter> adapter, std::shared_ptr<SmokeMedia> media);
  void ArmAutoAnswer(AutoBody body);
  // An outgoing call's INVITE is about to go out: its steps may be reported
  // before Invite returns its dialog, so reports for dialogs not tracked yet
  // are held until Track, which replays them in order.
  void ExpectOutbound();
  void Track(const vport::DialogHandle& dialog, const vport::MediaSessionHandle& media);
  // Takes the dialog's echo session out, prints its counters, closes it and
  // reports the dialog as ended.
  void Finish(const vport::DialogHandle& dialog);
  // At the end of the answering mode: answers no more calls, refuses those
  // still ringing (480) and hangs up those answered (BYE), so no caller is
  // left in a dead call.
  void HangUpAll(const Context& ctx);

  // Called after each push to Answered or Ended (under the sink's lock: it
  // must only signal), so a waiter needs no polling; empty to stop.
  void SetWake(std::function<void()> wake);
  base::BoundedQueue<vport::RegStateChange>& RegResults() { return reg_result_; }
  // Whether the newest registration report of any line was a success (false
  // before the first report).
  bool LastRegistered() const { return last_registered_.load(); }
  // Whether any line registered since the start: a binding was confirmed.
  bool EverRegistered() const { return ever_registered_.load(); }
  // While a mode removes its binding, the adapter's "unregistered" report
  // (made whether or not the removal went through) is held back; the end
  // prints it only when the removal went through.
  void HoldUnregistered();
  void EndHoldUnregistered(bool print);
  base::BoundedQueue<vport::DialogHandle>& Answered() { return answered_; }
  base::BoundedQueue<vport::DialogHandle>& Ended() { return ended_; }

  void OnDialogStateChanged(const Context& ctx, const vport::DialogStateChange& change) override;
  vport::InviteDecision OnIncomingInvite(const Context& ctx, const vport::IncomingInvite& invite) override;
  void OnIncomingMessage(const Context&, const vport::IncomingMessage&) override {}
  bool OnIncomingRefer(const Context&, const vport::IncomingRefer&) override { return false; }
  void OnMwiNotify(const Context&, const vport::MwiSummary&) override {}
  void OnRegistrationStateChanged(const Context& ctx, const vport::RegStateChange& change) override;
  void OnUcNotify(const Context&, const vport::UcEvent&) override {}

 private:
  void Print(const std::string& line);
  void Wake();
  void AutoAnswer(vport::IncomingInvite invite);
  void ApplyRemote(const vport::DialogStateChange& change);

  std::ostream& out_;
  std::mutex out_mu_;
  std::chrono::milliseconds answer_delay_;
  std::mutex mu_;
  std::shared_ptr<SmokeAdapter> adapter_;
  std::shared_ptr<SmokeMedia> media_;
  AutoBody auto_body_;
  std::function<void()> wake_;  // under mu_
  std::map<vport::DialogHandle, vport::MediaSessionHandle> sessions_;
  std::set<vport::DialogHandle> ringing_;  // inbound, not answered yet; under mu_
  bool stopping_ = false;                  // under mu_
  std::condition_variable stop_cv_;        // with mu_: stopping_ was set
  std::mutex answer_mu_;                   // held while an answer goes out
  bool outbound_pending_ = false;                  // under mu_
  std::vector<vport::DialogStateChange> early_;    // under mu_
  base::BoundedQueue<vport::RegStateChange> reg_result_{32, base::Overflow::DropNew};
  std::atomic<bool> last_registered_{false};
  std::atomic<bool> ever_registered_{false};
  bool hold_unregistered_ = false;           // under out_mu_
  std::vector<std::string> held_lines_;      // under out_mu_
  base::BoundedQueue<vport::DialogHandle> answered_{4, base::Overflow::DropNew};
  base::BoundedQueue<vport::DialogHandle> ended_{4, base::Overflow::DropNew};
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

// ---- The lab account and the stack

inline constexpr std::string_view kLabSecretRef = "alpha/dev";

bool HasScheme(std::string_view s);
std::string HostOf(std::string_view uri);
// The user part of an address, with or without its scheme.
std::string UserOf(std::string_view aor);
std::string LabAccountID(std::string_view aor);

struct Extras {
  std::vector<vport::AccountSnapshot> accounts;
  std::map<std::string, std::string> passwords;  // secret reference -> password
};
base::Result<Extras> ExtraAccounts(std::string_view text, const vport::AccountSnapshot& lab);

// Neither QIV_SMOKE_PASS nor a stored password.
inline const base::Sentinel ErrNoLabPassword{
    "QIV_SMOKE_PASS is not set and no lab password is stored (set it once; it is kept in the secret store)"};

// Stores `password` under `ref` unless the same one is there already; a
// different stored one is replaced (and that is logged, without the value).
// An empty password with nothing stored is ErrNoLabPassword.
base::Status SeedSmokeSecret(shared::port::SecretStore& store, std::string_view ref, std::string_view password,
                             const base::Logger& log);

// True when a successful registration of any account arrives in time.
bool WaitRegistered(SmokeSink& sink, const Context& ctx, std::chrono::nanoseconds timeout);

// The local IPv4 address the system routes public traffic from, or
// 127.0.0.1 when there is no route.
std::string LocalIP();

// "0.0.0.0:<port>" for a port in 1..65535, else "0.0.0.0:0".
std::string SipListenAddr(int port);

// The SIP User-Agent of this version: the product, the version and the maker.
std::string UserAgent(std::string_view version);

// Reads a variable of the environment; empty when unset.
using EnvFunc = std::function<std::string(std::string_view)>;

// What the stack builder hands the adapter factory.
struct AdapterParams {
  std::string transport;    // effective, lower-cased
  std::string ca;           // for tls
  std::string listen_addr;  // "0.0.0.0:<port>"
  std::string user_agent;
  bool trace = false;
  bool listen = false;  // udp: start the listener
  std::function<base::Result<std::string>(std::string_view)> secret;
  base::Logger log;
};

struct Stack {
  std::shared_ptr<SmokeAdapter> adapter;
  std::shared_ptr<SmokeMedia> media;
  vport::AccountSnapshot lab;
};

// The real pieces behind the stack; the program wires the SIP adapter, the
// echo engine and the secret store, tests wire fakes.
struct Wiring {
  EnvFunc env;
  std::function<alphaconfig::LabAccount()> lab_account;
  std::function<base::Result<std::shared_ptr<SmokeAdapter>>(const Context&, SmokeSink&, const AdapterParams&)>
      new_adapter;
  std::function<base::Result<std::shared_ptr<SmokeMedia>>(std::string local_ip)> new_media;
  std::function<std::shared_ptr<shared::port::SecretStore>(const std::string& data_dir, const base::Logger&)>
      new_secrets;
  std::string version = "dev";
};

// The lab account's registrar for a transport: tls drops a final ":5060".
std::string RegistrarFor(std::string registrar, std::string_view transport);

base::Result<Stack> BuildStack(const Context& ctx, SmokeSink& sink, const Wiring& w, const Options& opt);

// ---- The modes

struct ModeEnv {
  Wiring wiring;
  Context interrupt = Context::Background();  // ends at Ctrl+C
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::chrono::nanoseconds register_wait = std::chrono::seconds(20);
  std::chrono::nanoseconds multi_wait = std::chrono::seconds(30);
  std::chrono::milliseconds answer_delay = std::chrono::milliseconds(1200);
};

int RunProbeTLSSmoke(const ModeEnv& env, Options opt);
int RunRegisterSmoke(const ModeEnv& env, const Options& opt);
int RunCallSmoke(const ModeEnv& env, const Options& opt);
int RunRegisterMultiSmoke(const ModeEnv& env, const Options& opt);
int CallSmokeResult(const ModeEnv& env, std::uint64_t rx_packets);

// What the entry point runs; the program's own wiring or a test's.
struct Runner {
  std::function<int(const Options&)> probe, call, multi, reg;
  std::function<int(const std::vector<std::string>& rest)> desktop;
  std::function<void(int seconds)> set_session_expires;
  BuildIdentity build;  // what -version prints
};

// The whole entry point after the process arguments are split: parses,
// applies QIV_SE_SECONDS and dispatches; returns the exit code.
int Main(const std::vector<std::string>& args, const EnvFunc& env, const Runner& run, std::ostream& out,
         std::ostream& err);

}  // namespace tovu::main
