// The program's entry point: the desktop window (desktop.cpp), or the console
// smoke modes wired to the real SIP adapter, the secret store and the echo
// media engine.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/file.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/vorsa/media/rtpecho/rtpecho.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/trace.hpp"
#include "main/buildinfo.hpp"
#include "main/smoke.hpp"

namespace tovu::main {

// The desktop program (desktop.cpp).
int RunDesktop(const std::vector<std::string>& args, const base::Context& interrupt);

namespace {

namespace vsip = tovu::vorsa::sip;

// Puts the real SIP adapter behind the narrow interface the modes use. Apart from forwarding, it
// keeps one piece of state: the TLS configuration that LoadProbeCA builds and ProbeRegister later
// passes on.
class RealAdapter final : public SmokeAdapter {
 public:
  explicit RealAdapter(std::shared_ptr<vsip::Adapter> a) : a_(std::move(a)) {}
  base::Status Register(const Context& ctx, const vport::AccountSnapshot& acc) override { return a_->Register(ctx, acc); }
  base::Status Unregister(const Context& ctx, std::string_view id) override { return a_->Unregister(ctx, id); }
  void UnregisterAll(const Context& ctx) override { a_->UnregisterAll(ctx); }
  base::Result<vport::DialogHandle> Invite(const Context& ctx, const vport::InviteRequest& req) override {
    return a_->Invite(ctx, req);
  }
  base::Status Cancel(const Context& ctx, const vport::DialogHandle& d) override { return a_->Cancel(ctx, d); }
  // The result is dropped because the interface returns nothing, so a caller cannot tell settled
  // calls from a failed or interrupted wait.
  void SettleCalls(const Context& ctx) override { (void)a_->SettleCalls(ctx); }
  base::Status Bye(const Context& ctx, const vport::DialogHandle& d) override { return a_->Bye(ctx, d); }
  base::Status Respond(const Context& ctx, const vport::DialogHandle& d, int code, std::string_view reason,
                       const std::optional<vport::SdpBody>& sdp) override {
    return a_->Respond(ctx, d, code, reason, sdp);
  }
  // Has to run before ProbeRegister if the probe is to use this CA. A failed load returns the
  // error and leaves probe_tls_ as it was, so a configuration loaded earlier stays in use.
  base::Status LoadProbeCA(std::string_view ca) override {
    vsip::TlsFiles files;
    files.CAFile = std::string(ca);
    auto tls = vsip::LoadTLSConfig(files);
    if (!tls) return base::Fail(tls.error());
    probe_tls_ = *tls;
    return {};
  }
  base::Result<vport::SipResult> ProbeRegister(const Context& ctx, std::string_view password,
                                               const vport::AccountSnapshot& acc) override {
    return a_->ProbeRegister(ctx, password, probe_tls_, acc);
  }
  std::string TraceText() override { return a_->GetTracer()->ExportText(std::chrono::system_clock::now()); }
  void Stop() override { a_->Stop(); }

 private:
  std::shared_ptr<vsip::Adapter> a_;
  // Empty until LoadProbeCA succeeds, and handed to the adapter's probe even then.
  std::optional<vorsa::sip::psip::TlsConfig> probe_tls_;
};

// Forwards to the echo engine and shares its ownership, so the engine lives at least as long as
// this wrapper.
class RealMedia final : public SmokeMedia {
 public:
  explicit RealMedia(std::shared_ptr<rtpecho::Engine> e) : e_(std::move(e)) {}
  base::Result<vport::CreatedSession> CreateSession(const Context& ctx, const vport::SessionSpec& spec) override {
    return e_->CreateSession(ctx, spec);
  }
  base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const Context& ctx, const vport::MediaSessionHandle& h,
                                                      const vport::RemoteSdp& sdp) override {
    return e_->ApplyRemoteSdp(ctx, h, sdp);
  }
  void Close(const vport::MediaSessionHandle& h) override { e_->Close(h); }
  std::uint64_t RxPackets(const vport::MediaSessionHandle& h) override { return e_->RxPackets(h); }
  std::pair<std::uint64_t, std::uint64_t> Counters(const vport::MediaSessionHandle& h) override {
    return e_->Counters(h);
  }

 private:
  std::shared_ptr<rtpecho::Engine> e_;
};

std::string Env(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the temporary string.
  // Unset and empty variables look the same to the caller.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// The session interval every adapter of this process offers.
std::atomic<int> g_session_expires{0};

// The factories capture nothing and build nothing until they are called, so main can fill the
// wiring before the arguments are parsed.
Wiring RealWiring() {
  Wiring w;
  w.env = Env;
  w.lab_account = alphaconfig::Account;
  w.version = ThisBuild().Version;
  w.new_media = [](std::string ip) -> base::Result<std::shared_ptr<SmokeMedia>> {
    auto e = rtpecho::Engine::New(rtpecho::Config{std::move(ip), 40000, 40198});
    if (!e) return base::Fail(e.error());
    return std::make_shared<RealMedia>(*e);
  };
  w.new_secrets = [](const std::string& dir, const base::Logger& log) {
    // The file fallback needs its folder; a fresh one per run is the usual
    // way to start the lab clean.
    if (!dir.empty()) (void)base::MakeDirAll(dir);
    return keyring::NewAuto(dir, log).store;
  };
  w.new_adapter = [](const Context& ctx, SmokeSink& sink,
                     const AdapterParams& p) -> base::Result<std::shared_ptr<SmokeAdapter>> {
    vsip::Config cfg;
    cfg.UserAgent = p.user_agent;
    cfg.ListenAddr = p.listen_addr;
    cfg.Transport = p.transport;
    // The match is exact, so the transport must arrive lower-cased. For other transports p.ca is
    // not read and cfg.TLS keeps its default.
    if (p.transport == "tls") {
      vsip::TlsFiles files;
      files.CAFile = p.ca;
      auto tls = vsip::LoadTLSConfig(files);
      if (!tls) return base::Fail(tls.error());
      cfg.TLS = *tls;
    }
    vsip::Deps deps;
    // The adapter gets a plain pointer and no ownership: the sink must outlive it.
    deps.Sink = &sink;
    deps.Secret = p.secret;
    deps.Logger = p.log;
    auto a = vsip::Adapter::New(ctx, std::move(deps), std::move(cfg));
    if (!a) return base::Fail(a.error());
    // Read once per adapter, so a value stored later does not reach one already built. Zero, the
    // initial value, leaves the adapter's own default in place.
    if (int se = g_session_expires.load(); se > 0) (*a)->SetDefaultSessionExpires(se);
    // Switched on before Listen, so that traffic arriving on the new listener is traced from the
    // start.
    if (p.trace) (*a)->GetTracer()->SetEnabled(true);
    if (p.listen) {
      // Started last, once the session interval and the trace are set. If it fails, the adapter is
      // stopped before the error is returned, since the caller gets no handle to stop it with.
      if (auto st = (*a)->Listen(); !st) {
        (*a)->Stop();
        return base::Fail(st.error());
      }
    }
    return std::shared_ptr<SmokeAdapter>(std::make_shared<RealAdapter>(*a));
  };
  return w;
}

}  // namespace
}  // namespace tovu::main

int main(int argc, char** argv) {
  using namespace tovu;
  // Ctrl+C (and a polite kill) ends the modes' context; blocked here before
  // any thread starts so that only the watcher below receives them.
  sigset_t stop_signals;
  // These two signals form both the mask set here and the set the watcher waits for; the two uses
  // must agree, or a signal would be blocked with nobody collecting it.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this covers those started later,
  // the adapter's included.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed socket or pipe then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  auto [interrupt, cancel] = base::WithCancel(base::Context::Background());
  // Takes one signal, cancels the context and ends. The set may be captured by reference although
  // the thread is detached, because main never returns: it leaves through _Exit, with its stack
  // frame still in place.
  std::thread([&stop_signals, cancel = cancel] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cancel();
  }).detach();

  main::ModeEnv env;
  env.wiring = main::RealWiring();
  env.interrupt = interrupt;
  env.out = &std::cout;
  env.err = &std::cerr;

  main::Runner run;
  // The mode lambdas refer to env and interrupt in this frame, so run must not be used after
  // main's locals are gone.
  run.probe = [&](const main::Options& o) { return main::RunProbeTLSSmoke(env, o); };
  run.call = [&](const main::Options& o) { return main::RunCallSmoke(env, o); };
  run.multi = [&](const main::Options& o) { return main::RunRegisterMultiSmoke(env, o); };
  run.reg = [&](const main::Options& o) { return main::RunRegisterSmoke(env, o); };
  run.desktop = [&](const std::vector<std::string>& a) { return main::RunDesktop(a, interrupt); };
  // Reaches the adapter factory through the global; it must be called before the mode builds its
  // adapter to have an effect.
  run.set_session_expires = [](int s) { main::g_session_expires.store(s); };
  run.build = main::ThisBuild();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = main::Main(args, main::Env, run, std::cout, std::cerr);
  // _Exit flushes no streams and runs no destructors, so buffered output would be lost without
  // this. It also ends the process while the watcher may still be waiting in sigwait.
  std::cout.flush();
  std::_Exit(code);
}
