#include <set>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/task.hpp"
#include "main/smoke.hpp"

namespace tovu::main {

namespace {

// Runs its functions when the mode ends, in reverse order of arrangement.
class Cleanups {
 public:
  ~Cleanups() { Run(); }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    auto fns = std::exchange(fns_, {});
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// How long a cancelled call's INVITE transaction may last (64*T1).
constexpr std::chrono::seconds kCancelSettle{32};

void Line(std::ostream* os, const std::string& s) { *os << s << '\n' << std::flush; }

// The stack of a mode, stopped last of all its clean-ups.
struct Frame {
  SmokeSink sink;
  Cleanups cleanups;
  Stack stack;
  bool binding_left = false;  // the registrar may still hold the lab binding

  Frame(const ModeEnv& env) : sink(*env.out, env.answer_delay) {}

  // Runs the clean-ups; a run that went well but left a binding behind
  // failed.
  int Finish(int code) {
    cleanups.Run();
    return code == 0 && binding_left ? 1 : code;
  }
};

bool Build(Frame& f, const ModeEnv& env, const Options& opt) {
  auto s = BuildStack(env.interrupt, f.sink, env.wiring, opt);
  if (!s) {
    Line(env.err, fmt::format("stack: {}", s.error()));
    return false;
  }
  f.stack = *s;
  f.cleanups.Add([a = f.stack.adapter] { a->Stop(); });
  return true;
}

// Removes the lab account's line. The adapter reports "unregistered"
// either way: that line is printed only when the removal went through, and
// a removal that failed (registrar unreachable, refused) is said instead.
void RemoveBinding(const ModeEnv& env, Frame& f) {
  Line(env.out, "removing binding (expires=0)...");
  f.sink.HoldUnregistered();
  auto st = f.stack.adapter->Unregister(Context::Background(), f.stack.lab.AccountID);
  f.sink.EndHoldUnregistered(st.has_value());
  if (st) return;
  f.binding_left = true;
  // A registration that was never answered may or may not have left one.
  Line(env.err, fmt::format("unregister failed: {} -- {}", st.error(),
                            f.sink.EverRegistered()
                                ? "the registrar keeps the binding until it expires"
                                : "no binding was confirmed; one the registrar made unseen lasts until it expires"));
}

// Waits for the first of: the interrupt, the timer (when positive). True
// when the timer ran out first.
bool WaitTimerOrInterrupt(const Context& interrupt, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) {
    interrupt.Wait();
    return false;
  }
  return !interrupt.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

int ProbeTLSMode(Frame& f, const ModeEnv& env, Options opt) {
  const std::string ca = opt.CA;
  opt.Transport = "tls";
  opt.CA.clear();
  if (!Build(f, env, opt)) return 1;
  if (auto st = f.stack.adapter->LoadProbeCA(ca); !st) {
    Line(env.err, fmt::format("ca: {}", st.error()));
    return 1;
  }
  vport::AccountSnapshot snap = f.stack.lab;
  snap.Transport = "tls";
  snap.Registrar = RegistrarFor(env.wiring.lab_account().Registrar, "tls");
  // The same store as every other mode, so a machine without a vault works.
  auto secrets = env.wiring.new_secrets(env.wiring.env("QIV_SMOKE_DATADIR"), base::DefaultLogger());
  auto pass = secrets->Get(kLabSecretRef);
  if (!pass) {
    Line(env.err, fmt::format("secret: {}", pass.error()));
    return 1;
  }
  Line(env.out, fmt::format("probing {} via {} (tls, ca={}) -- throwaway UA...", snap.AOR, snap.Registrar,
                            base::Quote(ca)));
  auto r = f.stack.adapter->ProbeRegister(env.interrupt, *pass, snap);
  if (!r) {
    Line(env.err, fmt::format("probe: {}", r.error()));
    return 1;
  }
  Line(env.out, fmt::format("[{}] PROBE RESULT: {} {}", Now(), r->Code, r->Reason));
  return r->Code == 200 ? 0 : 1;
}

int RegisterMode(Frame& f, const ModeEnv& env, const Options& opt) {
  if (!Build(f, env, opt)) return 1;
  const auto& lab = f.stack.lab;
  Line(env.out, fmt::format("registering {} via {} ({})...", lab.AOR, lab.Registrar, lab.Transport));
  if (auto st = f.stack.adapter->Register(env.interrupt, lab); !st) {
    Line(env.err, fmt::format("register: {}", st.error()));
    return 1;
  }
  const bool trace = env.wiring.env("QIV_SIP_TRACE") == "1";
  f.cleanups.Add([&env, &f, trace] {
    RemoveBinding(env, f);
    if (trace) {
      *env.out << "\n===== SIP TRACE (redacted) =====\n" << f.stack.adapter->TraceText() << std::flush;
    }
  });
  if (opt.Once) {
    if (WaitRegistered(f.sink, env.interrupt, env.register_wait)) return 0;
    Line(env.err, "registration did not complete");
    return 1;
  }
  if (opt.For <= std::chrono::nanoseconds::zero()) {
    env.interrupt.Wait();
    Line(env.out, "shutting down...");
    // Interrupted while the registration fails: the run failed.
    if (!f.sink.LastRegistered()) {
      Line(env.err, "registration did not complete");
      return 1;
    }
    return 0;
  }
  Line(env.out, fmt::format("soak: holding registration for {} (refresh at 80% of expires)...",
                            base::FormatDuration(opt.For)));
  if (WaitTimerOrInterrupt(env.interrupt, opt.For)) {
    Line(env.out, fmt::format("soak window complete: {}", base::FormatDuration(opt.For)));
    Line(env.out, "shutting down...");
    return 0;
  }
  Line(env.out, "soak interrupted before the window completed");
  return 1;
}

}  // namespace

int CallSmokeResult(const ModeEnv& env, std::uint64_t rx) {
  Line(env.out, fmt::format("rx-packets={}", rx));
  if (env.wiring.env("QIV_SMOKE_ASSERT_RX") == "1" && rx == 0) {
    Line(env.err, "no inbound RTP -- media path is one-way (regression)");
    return 1;
  }
  return 0;
}

namespace {

int CallMode(Frame& f, const ModeEnv& env, const Options& opt) {
  if (!Build(f, env, opt)) return 1;
  auto& adapter = *f.stack.adapter;
  auto& media = *f.stack.media;
  const auto& lab = f.stack.lab;
  if (auto st = adapter.Register(env.interrupt, lab); !st) {
    Line(env.err, fmt::format("register: {}", st.error()));
    return 1;
  }
  f.cleanups.Add([&env, &f] { RemoveBinding(env, f); });
  if (!WaitRegistered(f.sink, env.interrupt, env.register_wait)) {
    Line(env.err, "registration did not complete");
    return 1;
  }

  if (opt.Answer) {
    auto media_ptr = f.stack.media;
    f.sink.ArmAutoAnswer([media_ptr, &env]() -> std::optional<std::pair<vport::MediaSessionHandle, std::string>> {
      vport::SessionSpec spec;
      spec.CallID = "inbound";
      auto s = media_ptr->CreateSession(Context::Background(), spec);
      if (!s) {
        Line(env.err, fmt::format("media: {}", s.error()));
        return std::nullopt;
      }
      return std::pair{s->Handle, s->Local.SDP};
    });
    Line(env.out, fmt::format("waiting for inbound calls -- dial {} from another extension (Ctrl+C to quit)",
                              UserOf(lab.AOR)));
    env.interrupt.Wait();
    // Before the unregister of the clean-ups: no caller stays in a dead call.
    auto [c, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
    f.sink.HangUpAll(c);
    cancel();
    return 0;
  }

  vport::SessionSpec spec;
  spec.CallID = "outbound";
  auto session = media.CreateSession(env.interrupt, spec);
  if (!session) {
    Line(env.err, fmt::format("media: {}", session.error()));
    return 1;
  }
  const std::string target = HasScheme(opt.Call) ? opt.Call : "sip:" + opt.Call + "@" + HostOf(lab.Registrar);
  Line(env.out, fmt::format("calling {} ...", target));
  vport::InviteRequest req;
  req.Account = lab;
  req.Target = target;
  req.SDP = vport::SdpOf(session->Local.SDP);
  f.sink.ExpectOutbound();
  auto dialog = adapter.Invite(env.interrupt, req);
  if (!dialog) {
    media.Close(session->Handle);
    Line(env.err, fmt::format("invite: {}", dialog.error()));
    return 1;
  }
  f.sink.Track(*dialog, session->Handle);

  // One waiter for every source: the interrupt, the queues and the timer.
  // Only this call's own dialog counts; others' outcomes are passed over.
  enum class Event { Interrupt, Answered, Ended, Timer };
  base::Kick kick;
  auto hook = env.interrupt.OnDone([&kick] { kick.Signal(); });
  // The sink kicks on every answer and end: the waits below are event
  // driven, never a poll.
  f.sink.SetWake([&kick] { kick.Signal(); });
  struct StopWake {
    SmokeSink& sink;
    ~StopWake() { sink.SetWake(nullptr); }  // before the kick goes
  } stop_wake{f.sink};
  auto next = [&](Context::Clock::time_point deadline, bool answered) -> Event {
    while (true) {
      if (env.interrupt.Done()) return Event::Interrupt;
      // An answer is looked at first: a call answered and ended between two
      // looks was answered before it ended.
      if (!answered) {
        while (auto d = f.sink.Answered().TryPop()) {
          if (*d == *dialog) return Event::Answered;
        }
      }
      while (auto d = f.sink.Ended().TryPop()) {
        if (*d == *dialog) return Event::Ended;
      }
      if (Context::Clock::now() >= deadline) return Event::Timer;
      kick.WaitUntil(env.interrupt, deadline);
    }
  };

  switch (next(Context::Clock::time_point::max(), false)) {
    case Event::Interrupt: {
      (void)adapter.Cancel(Context::Background(), *dialog);
      // The callee ends the INVITE with 487, which is acknowledged only
      // while the adapter runs: wait for the call's end and for that, at
      // most as long as the INVITE's transaction may last.
      auto [c, cancel] = base::WithTimeout(Context::Background(), kCancelSettle);
      while (auto d = f.sink.Ended().Pop(c)) {
        if (*d == *dialog) break;
      }
      adapter.SettleCalls(c);
      cancel();
      return 0;
    }
    case Event::Ended:
      return 1;
    default:
      break;
  }
  Line(env.out, "call established -- echo media active (you hear yourself). Ctrl+C hangs up.");
  auto deadline = opt.HangupAfter > std::chrono::nanoseconds::zero()
                      ? Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(opt.HangupAfter)
                      : Context::Clock::time_point::max();
  switch (next(deadline, true)) {
    case Event::Ended:
      return 0;
    case Event::Timer:
      Line(env.out, fmt::format("hanging up after {}...", base::FormatDuration(opt.HangupAfter)));
      break;
    default:
      Line(env.out, "hanging up...");
      break;
  }
  const auto rx = media.RxPackets(session->Handle);
  (void)adapter.Bye(Context::Background(), *dialog);
  f.sink.Finish(*dialog);
  return CallSmokeResult(env, rx);
}

int RegisterMultiMode(Frame& f, const ModeEnv& env, const Options& opt) {
  if (!Build(f, env, opt)) return 1;
  auto extras = ExtraAccounts(env.wiring.env("QIV_SMOKE_EXTRA"), f.stack.lab);
  if (!extras) {
    Line(env.err, fmt::format("accounts: {}", extras.error()));
    return 2;
  }
  auto secrets = env.wiring.new_secrets(env.wiring.env("QIV_SMOKE_DATADIR"), base::DefaultLogger());
  for (const auto& [ref, pass] : extras->passwords) {
    if (auto st = secrets->Put(ref, pass); !st) {
      Line(env.err, fmt::format("keyring: {}", st.error()));
      return 1;
    }
    f.cleanups.Add([secrets, ref = ref] { (void)secrets->Delete(ref); });
  }
  std::vector<vport::AccountSnapshot> lines{f.stack.lab};
  lines.insert(lines.end(), extras->accounts.begin(), extras->accounts.end());
  for (const auto& a : lines) {
    Line(env.out, fmt::format("registering {} as {} via {} ({})...", a.AOR, a.AccountID, a.Registrar, a.Transport));
    if (auto st = f.stack.adapter->Register(env.interrupt, a); !st) {
      Line(env.err, fmt::format("register: {} {}", a.AccountID, st.error()));
      return 1;
    }
  }
  f.cleanups.Add([&env, &f] {
    Line(env.out, "removing every binding (expires=0)...");
    auto [c, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
    f.stack.adapter->UnregisterAll(c);
    cancel();
  });
  std::set<std::string> pending;
  for (const auto& a : lines) pending.insert(a.AccountID);
  const std::size_t total = pending.size();
  auto [wait, cancel] = base::WithTimeout(env.interrupt, env.multi_wait);
  while (!pending.empty()) {
    auto r = f.sink.RegResults().Pop(wait);
    if (!r) {
      cancel();
      if (env.interrupt.Done()) return 1;
      Line(env.err, fmt::format("not registered in 30s: {} of {} lines", pending.size(), total));
      return 1;
    }
    if (r->Registered) pending.erase(r->AccountID);
  }
  cancel();
  Line(env.out, fmt::format("[{}] ALL REGISTERED lines={}", Now(), total));
  if (opt.Once) return 0;
  if (opt.For <= std::chrono::nanoseconds::zero()) {
    env.interrupt.Wait();
    Line(env.out, "shutting down...");
    return 0;
  }
  return WaitTimerOrInterrupt(env.interrupt, opt.For) ? 0 : 1;
}

}  // namespace

int RunProbeTLSSmoke(const ModeEnv& env, Options opt) {
  Frame f(env);
  return f.Finish(ProbeTLSMode(f, env, std::move(opt)));
}

int RunRegisterSmoke(const ModeEnv& env, const Options& opt) {
  Frame f(env);
  return f.Finish(RegisterMode(f, env, opt));
}

int RunCallSmoke(const ModeEnv& env, const Options& opt) {
  Frame f(env);
  return f.Finish(CallMode(f, env, opt));
}

int RunRegisterMultiSmoke(const ModeEnv& env, const Options& opt) {
  Frame f(env);
  return f.Finish(RegisterMultiMode(f, env, opt));
}

int Main(const std::vector<std::string>& args, const EnvFunc& env, const Runner& run, std::ostream& out,
         std::ostream& err) {
  auto parsed = Parse(args, out, err);
  if (parsed.version) out << VersionLine(run.build) << '\n';
  if (!parsed.options) return parsed.exit_code;
  const Options& o = *parsed.options;
  if (auto se = SessionExpiresFrom(env("QIV_SE_SECONDS"))) run.set_session_expires(*se);
  switch (Choose(o)) {
    case Mode::Probe:
      return run.probe(o);
    case Mode::Call:
      return run.call(o);
    case Mode::Multi:
      return run.multi(o);
    case Mode::Register:
      return run.reg(o);
    case Mode::Desktop:
      break;
  }
  return run.desktop(o.Rest);
}

}  // namespace tovu::main
