// Registration lines: one task per account that registers its Contact,
// refreshes it before it expires, probes the registrar with OPTIONS in
// between, backs off after failures and reports every outcome to the sink.
// Also the removal of bindings and the register test.
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kCycle = 15s;           // one registration exchange, challenge and 423 retries included
constexpr auto kProbeAnswer = 4s;      // an OPTIONS keep-alive's answer
constexpr auto kDefaultKeepAlive = 25s;
constexpr auto kForbiddenWait = 30s;   // the least back-off after a 403
constexpr auto kRemoval = 2s;          // one removal REGISTER
constexpr auto kAwaitDone = 2s;        // a stopping line's task
constexpr auto kProbeDeadline = 10s;   // the register test without a caller's deadline
constexpr int kProbeExpires = 60;
constexpr int kMaxMinExpires = 86400;
// The account model's default; an expiry of 0 would remove the binding.
constexpr int kDefaultExpires = 300;

std::string AccountTransport(const port::AccountSnapshot& acc) {
  std::string t = base::ToLowerAscii(acc.Transport);
  return t.empty() ? "udp" : t;
}

// A decimal integer, nothing else.
std::optional<long long> ParseInt(std::string_view text) {
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

base::Scheduler& SchedulerOf(const Adapter& a) { return LoopScheduler(a); }
double Jitter(const Adapter& a) { return BackoffJitter(a); }

std::chrono::system_clock::time_point WallNow() { return std::chrono::system_clock::now(); }

// Overwrites a password in memory before its storage is released.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

// A copy of the error with its texts and identities but without payloads:
// what a secret store attaches stays with it.
base::Error WithoutPayload(const base::Error& err) {
  std::vector<base::Error> causes;
  for (const base::Error& c : err.Causes()) causes.push_back(WithoutPayload(c));
  if (causes.empty() && err.Identity() && err.Message() == err.Identity()->Text()) return base::Error(*err.Identity());
  return base::Error::Wrapping(err.Message(), std::move(causes));
}

// ---------------------------------------------------------------------
// Binding flags and the cached password

void SetBinding(RegLoop& l, bool bound) {
  std::lock_guard lock(l.bind_mu);
  l.bound = bound;
  l.unsure = false;
}
void SetUnsure(RegLoop& l, bool unsure) {
  std::lock_guard lock(l.bind_mu);
  l.unsure = unsure;
}
bool MayHoldBinding(RegLoop& l) {
  std::lock_guard lock(l.bind_mu);
  return l.bound || l.unsure;
}

void RememberSecret(RegLoop& l, std::string& pw) {
  std::lock_guard lock(l.sec_mu);
  Wipe(l.secret);
  l.secret = std::move(pw);
}
void ForgetSecret(RegLoop& l) {
  std::lock_guard lock(l.sec_mu);
  Wipe(l.secret);
}

// The cached password, else the secret store's; the store's errors lose
// their payload.
base::Result<std::string> ResolveSecret(const Adapter& a, RegLoop& l) {
  {
    std::lock_guard lock(l.sec_mu);
    if (!l.secret.empty()) return l.secret;
  }
  auto got = a.deps().Secret(l.snap.SecretRef);
  if (!got) return base::Fail(WithoutPayload(got.error()));
  return got;
}

// Where the line's Contact points: what its registrar saw, else ours.
std::pair<std::string, int> LineContact(const Adapter& a, const RegLoop& l) {
  auto [host, port] = l.nat.Get();
  if (host.empty()) host = a.fallbackContactHost();
  if (port < 1) port = a.fallbackContactPort();
  return {host, port};
}

// The line's dialog identity on a request: its From tag, Call-ID and the
// next CSeq.
void Stamp(psip::Request& req, const std::string& call_id, const std::string& tag, std::uint32_t cseq) {
  if (auto from = psip::GetFrom(req)) {
    from->params.Set("tag", tag);
    req.headers.Set("From", from->String());
  }
  req.headers.Set("Call-ID", call_id);
  req.headers.Set("CSeq", fmt::format("{} {}", cseq, req.method));
}

// The CSeq a transaction went out with (the digest step counts up).
void TrackCSeq(RegLoop& l, const psip::ClientTransaction& tx) {
  if (auto cs = psip::GetCSeq(tx.Sent())) {
    std::uint32_t cur = l.cseq.load();
    while (cur < cs->seq && !l.cseq.compare_exchange_weak(cur, cs->seq)) {
    }
  }
}

using Starter = std::function<base::Result<std::shared_ptr<psip::ClientTransaction>>()>;

// Runs one client transaction to its final response. `unsure` is set while
// it is in flight and stays set when no final response came: the REGISTER
// may have reached the registrar.
base::Result<psip::Response> Transact(const Context& ctx, RegLoop& l, const Starter& start) {
  auto tx = start();
  if (!tx) return base::Fail(tx.error());
  std::shared_ptr<psip::ClientTransaction> t = *tx;
  struct Ender {
    std::shared_ptr<psip::ClientTransaction> t;
    ~Ender() { t->Terminate(); }
  } ender{t};
  TrackCSeq(l, *t);
  SetUnsure(l, true);
  for (;;) {
    auto r = t->Receive(ctx);
    if (!r) return base::Fail(r.error());
    if (r->status < 200) continue;
    SetUnsure(l, false);
    return r;
  }
}

void Report(const Adapter& a, const Context& ctx, port::RegStateChange change) {
  a.deps().Sink->OnRegistrationStateChanged(ctx, change);
}

// Sends one REGISTER of the line, answering a challenge with the line's
// password. With `own_contact` the Contact is the line's own, and a binding
// learned from the challenge moves it before the digest step.
base::Result<psip::Response> SendRegister(Adapter& a, RegLoop& l, const Context& ctx, psip::Request& req,
                                          std::string& password, bool own_contact) {
  const port::AccountSnapshot& acc = l.snap;
  std::shared_ptr<psip::Client> client = a.cliFor(AccountTransport(acc));
  return a.sendOutOfDialog(
      ctx, req,
      {.sent = "REGISTER >>>",
       .response = "<<< REGISTER response",
       .auth_response = "<<< REGISTER auth response",
       .send_error = "register send",
       .auth_error = "register",
       .proxy = acc.OutboundProxy,
       .account = acc.AccountID,
       .auth_user = acc.AuthUsername,
       .client = client,
       .password = [&] { return ResolveSecret(a, l); }},
      password,
      {.send = [&](const Context& c, const psip::Request& r) { return Transact(c, l, [&] { return client->Start(c, r); }); },
       .send_digest =
           [&](const Context& c, const psip::Request& r, const psip::Response& challenge, const std::string& pw) {
             return Transact(c, l, [&] { return client->StartWithDigest(c, r, challenge, acc.AuthUsername, pw); });
           },
       .on_response = [&](const psip::Response& r) { l.nat.Learn(&r, a.Log(), acc.AccountID); },
       // A binding learned from the challenge counts at once.
       .before_digest =
           [&](psip::Request& r) {
             if (!own_contact) return;
             auto [h, p] = LineContact(a, l);
             SetContactHostPort(r, h, p);
           }});
}

// The same binding address: scheme, user, host, port and transport, the
// line token aside.
bool SameBindingAddress(const psip::Uri& x, const psip::Uri& y) {
  auto transport = [](const psip::Uri& u) {
    std::string t = base::ToLowerAscii(u.params.Get("transport").value_or(""));
    return t.empty() ? std::string("udp") : t;
  };
  return base::ToLowerAscii(x.scheme) == base::ToLowerAscii(y.scheme) && x.user == y.user &&
         base::ToLowerAscii(x.host) == base::ToLowerAscii(y.host) && x.port == y.port && transport(x) == transport(y);
}

// A 200 lists every binding of the AOR. Those at our Contact's address
// under a line token no line of ours holds were left by an earlier line (a
// run that ended without removing its binding): each would still fork a
// call to us that its old token no longer admits, so they are removed.
void RemoveStaleBindings(Adapter& a, RegLoop& l, const Context& ctx, const psip::Request& sent,
                         const psip::Response& ok) {
  auto ours = psip::GetContacts(sent);
  auto listed = psip::GetContacts(ok);
  if (!ours || ours->addrs.empty() || !listed) return;
  std::vector<std::string> live{l.line};
  for (const LiveAccount& acc : a.liveAccounts()) live.push_back(acc.line);
  std::vector<std::string> stale;
  for (const psip::NameAddr& b : listed->addrs) {
    auto token = b.uri.params.Get("line");
    if (!token || token->empty() || std::find(live.begin(), live.end(), *token) != live.end()) continue;
    if (SameBindingAddress(b.uri, ours->addrs.front().uri)) stale.push_back("<" + b.uri.String() + ">;expires=0");
  }
  if (stale.empty()) return;
  psip::Request req = sent;
  req.headers.Remove("Via");
  req.headers.Remove("Authorization");
  req.headers.Remove("Proxy-Authorization");
  req.headers.Remove("Contact");
  for (std::string& c : stale) req.headers.Append("Contact", std::move(c));
  req.headers.Set("Expires", "0");
  Stamp(req, l.call_id, l.from_tag, ++l.cseq);
  std::string password;
  auto resp = SendRegister(a, l, ctx, req, password, false);
  Wipe(password);
  if (!resp || resp->status != 200) {
    a.Log().Warn("sip: stale binding not removed", {{"account", l.snap.AccountID},
                                                    {"bindings", req.headers.Values("Contact").size()},
                                                    {"code", resp ? resp->status : 0}});
    return;
  }
  a.Log().Info("sip: stale binding removed",
               {{"account", l.snap.AccountID}, {"bindings", req.headers.Values("Contact").size()}});
}

// One registration (or, with expires 0, the removal) of the line's Contact.
// Returns the granted expiry.
base::Result<seconds> RegisterOnce(Adapter& a, RegLoop& l, const Context& ctx, int expires) {
  const port::AccountSnapshot& acc = l.snap;
  auto [host, port] = LineContact(a, l);
  auto built = BuildRegister(l.line, host, port, expires, acc);
  if (!built) return base::Fail(built.error());
  psip::Request req = std::move(*built);
  Stamp(req, l.call_id, l.from_tag, ++l.cseq);
  std::string password;
  auto resp = SendRegister(a, l, ctx, req, password, true);
  if (!resp) {
    Wipe(password);
    return base::Fail(resp.error());
  }
  const bool fetched = !password.empty();

  if (resp->status == 423) {
    int min = ParseMinExpires(*resp);
    if (expires < min && min <= kMaxMinExpires) {
      Wipe(password);
      a.Log().Debug("sip: 423 Interval Too Brief -- retry at Min-Expires", {{"min", min}});
      return RegisterOnce(a, l, ctx, min);
    }
  }
  if (resp->status == 200) {
    if (fetched) RememberSecret(l, password);
    SetBinding(l, expires > 0);
    if (expires > 0) RemoveStaleBindings(a, l, ctx, req, *resp);
    return GrantedExpires(*resp, expires);
  }
  Wipe(password);
  if (resp->status == 401 || resp->status == 403) ForgetSecret(l);
  return base::Fail(SipError(resp->status, resp->reason));
}

enum class Probed { Answered, Pending, Unanswered };

// One OPTIONS keep-alive; any final response answers it, so its transaction
// need not linger to Timer K. When the route needs no name look-up it is
// sent without waiting: its 4 s time-out runs on the stack's I/O thread and
// only a missing answer wakes the line (through l.probe), so an answered
// probe costs the line's thread nothing after the send. A server named by a
// host name, whose look-ups block here and in the stack, is waited for.
Probed Probe(Adapter& a, RegLoop& l, std::uint64_t epoch) {
  auto [host, port] = a.contactFor(l.snap.AccountID);
  auto built = BuildOptions(host, port, l.snap);
  if (!built) return Probed::Answered;
  const auto client = a.cliFor(AccountTransport(l.snap));
  if (Adapter::routeLooksUp(*built, l.snap.OutboundProxy)) {
    auto [ctx, cancel] = base::WithTimeout(l.ctx, kProbeAnswer);
    a.route(ctx, *built, l.snap.OutboundProxy, l.snap.AccountID);
    const bool answered = client->Do(ctx, std::move(*built), {.end_at_final = true}).has_value();
    cancel();
    return answered ? Probed::Answered : Probed::Unanswered;
  }
  a.route(l.ctx, *built, l.snap.OutboundProxy, l.snap.AccountID);  // no look-up: at once
  auto on_end = [wake = l.probe, epoch](bool answered) {
    if (answered) return;
    std::lock_guard lock(wake->mu);
    if (wake->kick == nullptr || wake->epoch != epoch) return;  // the line moved on
    wake->failed = true;
    wake->kick->Signal();
  };
  auto sent = client->Start(l.ctx, std::move(*built),
                            {.timeout = kProbeAnswer, .end_at_final = true, .on_end = std::move(on_end)});
  return sent ? Probed::Pending : Probed::Unanswered;
}

// A new wait of the line: probes of earlier waits no longer count.
std::uint64_t NewProbeEpoch(RegLoop& l) {
  std::lock_guard lock(l.probe->mu);
  l.probe->failed = false;
  return ++l.probe->epoch;
}

bool TakeProbeFailure(RegLoop& l) {
  std::lock_guard lock(l.probe->mu);
  return std::exchange(l.probe->failed, false);
}

enum class Wake { Stop, RegisterNow };

Wake Unreachable(Adapter& a, RegLoop& l) {
  a.Log().Warn("sip: keepalive probe unanswered -- line unreachable", {{"account", l.snap.AccountID}});
  port::RegStateChange change;
  change.AccountID = l.snap.AccountID;
  change.Reason = "keepalive: no response";
  change.RetryAt = WallNow();
  change.NoResponse = true;
  Report(a, l.ctx, change);
  return Wake::RegisterNow;
}

// Waits `wait` (or until a kick), probing every `keepalive` when that is
// above 0. An unanswered probe ends the wait: the line registers at once.
// The line's own thread sleeps until the sooner of the refresh and the next
// probe, so an idle line wakes nothing else in between.
Wake WaitLine(const std::weak_ptr<Adapter>& wa, RegLoop& l, nanoseconds wait, nanoseconds keepalive) {
  std::shared_ptr<Adapter> held = wa.lock();
  if (!held) return Wake::Stop;
  base::Scheduler& sched = SchedulerOf(*held);
  held.reset();  // a waiting line keeps no adapter alive

  const std::uint64_t epoch = NewProbeEpoch(l);
  const base::Scheduler::TimePoint start = sched.Now();
  const base::Scheduler::TimePoint refresh_at = start + wait;
  base::Scheduler::TimePoint next_probe =
      keepalive > nanoseconds::zero() ? start + keepalive : base::Scheduler::TimePoint::max();
  for (;;) {
    const bool kicked = sched.WaitKick(l.ctx, l.kick, std::min(refresh_at, next_probe));
    if (l.ctx.Done()) return Wake::Stop;
    if (TakeProbeFailure(l)) {
      std::shared_ptr<Adapter> a = wa.lock();
      return a ? Unreachable(*a, l) : Wake::Stop;
    }
    const base::Scheduler::TimePoint now = sched.Now();
    if (kicked || now >= refresh_at) return Wake::RegisterNow;
    if (now < next_probe) continue;
    // Fixed rate: probe times missed while a probe ran are skipped.
    while (next_probe <= now) next_probe += keepalive;
    std::shared_ptr<Adapter> a = wa.lock();
    if (!a) return Wake::Stop;
    if (Probe(*a, l, epoch) != Probed::Unanswered) continue;
    if (l.ctx.Done()) return Wake::Stop;
    return Unreachable(*a, l);
  }
}

int RequestedExpires(const port::AccountSnapshot& acc) {
  return acc.ExpiresSeconds > 0 ? acc.ExpiresSeconds : kDefaultExpires;
}

// An attempt the server never answered: no final response in time, or its
// host or port unreachable (a closed UDP port answers with an ICMP error).
bool ServerSilent(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, psip::ErrTimeout) ||
         base::Is(err, psip::ErrUnreachable);
}

// The line's task.
void RunRegLoop(std::weak_ptr<Adapter> wa, std::shared_ptr<RegLoop> l) {
  const port::AccountSnapshot& acc = l->snap;
  const nanoseconds keepalive = acc.KeepAliveSeconds > 0 ? nanoseconds(seconds(acc.KeepAliveSeconds)) : kDefaultKeepAlive;
  int failures = 0;
  {
    std::lock_guard lock(l->probe->mu);
    l->probe->kick = &l->kick;
  }
  while (!l->ctx.Done()) {
    std::shared_ptr<Adapter> a = wa.lock();
    if (!a) break;
    auto [cctx, ccancel] = base::WithTimeout(l->ctx, kCycle);
    auto got = RegisterOnce(*a, *l, cctx, RequestedExpires(acc));
    ccancel();
    if (l->ctx.Done()) break;
    nanoseconds wait{};
    nanoseconds probe_every{};
    port::RegStateChange change;
    change.AccountID = acc.AccountID;
    if (!got) {
      ++failures;
      wait = NextBackoff(failures, Jitter(*a));
      FailureDetail d = FailureDetails(got.error());
      if (d.code == 403 && wait < kForbiddenWait) wait = kForbiddenWait;
      a->Log().Warn("sip: register failed", {{"account", acc.AccountID},
                                             {"attempt", failures},
                                             {"retry_in", wait},
                                             {"code", d.code},
                                             {"reason", d.reason}});
      change.Code = d.code;
      change.Reason = d.reason;
      change.RetryAt = WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
      change.NoResponse = d.code == 0 && ServerSilent(got.error());
    } else {
      failures = 0;
      wait = RefreshIn(*got);
      probe_every = keepalive;
      a->Log().Info("sip: registered", {{"account", acc.AccountID}, {"expires", *got}, {"refresh_in", wait}});
      change.Registered = true;
      change.Code = 200;
      change.Reason = "OK";
      change.ExpiresAt = WallNow() + *got;
    }
    Report(*a, l->ctx, change);
    a.reset();
    if (WaitLine(wa, *l, wait, probe_every) == Wake::Stop) break;
  }
  {
    std::lock_guard lock(l->probe->mu);
    l->probe->kick = nullptr;  // a probe still out wakes nothing now
  }
  ForgetSecret(*l);
  l->done.Close();
}

// Waits for a stopped line's task: its end, ctx's or 2 s, whichever first.
void AwaitDone(const Context& ctx, RegLoop& l) {
  auto until = Context::Clock::now() + kAwaitDone;
  while (!l.done.IsClosed() && !ctx.Done() && Context::Clock::now() < until) l.done.WaitFor(20ms);
}

// Removes the binding the line may hold and reports the line gone; the
// removal's failure is returned (the report is made all the same).
base::Status RemoveBinding(Adapter& a, const Context& ctx, RegLoop& l) {
  const std::string& id = l.snap.AccountID;
  base::Status removed;
  if (MayHoldBinding(l)) {
    auto [rctx, cancel] = base::WithTimeout(ctx, kRemoval);
    auto r = RegisterOnce(a, l, rctx, 0);
    cancel();
    if (!r) {
      a.Log().Warn("sip: unregister best-effort failed", {{"account", id}, {"err", r.error()}});
      removed = base::Fail(base::Wrap("unregister", r.error()));
    }
  } else {
    a.Log().Info("sip: unregister sends nothing, the registrar holds no binding of this line", {{"account", id}});
  }
  ForgetSecret(l);
  port::RegStateChange change;
  change.AccountID = id;
  change.Reason = std::string(port::kReasonUnregistered);
  Report(a, base::WithoutCancel(ctx), change);
  return removed;
}

}  // namespace

// ---------------------------------------------------------------------
// Schedule

base::Scheduler& LoopScheduler(const Adapter& a) {
  return a.deps().Scheduler ? *a.deps().Scheduler : base::ThreadScheduler::Shared();
}

double BackoffJitter(const Adapter& a) {
  if (a.deps().Random) return a.deps().Random();
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

nanoseconds NextBackoff(int failures, double r) {
  constexpr nanoseconds kCap = 300s;
  const int n = std::max(failures, 1);
  nanoseconds base = kCap;
  if (n - 1 < 9) base = std::min<nanoseconds>(nanoseconds(1s) * (std::int64_t{1} << (n - 1)), kCap);
  r = std::clamp(r, 0.0, std::nextafter(1.0, 0.0));
  return nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * (0.8 + 0.4 * r)));
}

nanoseconds RefreshIn(nanoseconds granted) {
  nanoseconds r = granted * 8 / 10;
  if (granted - r < 30s) r = granted - nanoseconds(30s);
  return std::max<nanoseconds>(r, 5s);
}

// ---------------------------------------------------------------------
// Requests

namespace {

struct Parties {
  psip::Uri aor;
  psip::Uri registrar;
};

base::Result<Parties> PartiesOf(std::string_view what, const port::AccountSnapshot& acc) {
  auto aor = ParseStackURI(acc.AOR);
  if (!aor) return base::Fail(base::Wrap(fmt::format("{} build: aor", what), aor.error()));
  auto reg = ParseStackURI(acc.Registrar);
  if (!reg) return base::Fail(base::Wrap(fmt::format("{} build: registrar", what), reg.error()));
  return Parties{std::move(*aor), std::move(*reg)};
}

psip::Request Outline(std::string_view method, const Parties& p, const port::AccountSnapshot& acc) {
  psip::Request req;
  req.method = std::string(method);
  req.uri = p.registrar.WithoutUser();
  req.transport = base::ToUpperAscii(acc.Transport);
  psip::NameAddr from{.display = "", .uri = p.aor, .params = {}};
  from.params.Set("tag", psip::NewTag());
  req.headers.Append("From", from.String());
  return req;
}

}  // namespace

base::Result<psip::Request> BuildRegister(std::string_view line, std::string_view host, int port, int expires,
                                          const port::AccountSnapshot& account) {
  auto parties = PartiesOf("register", account);
  if (!parties) return base::Fail(parties.error());
  psip::Request req = Outline("REGISTER", *parties, account);
  req.headers.Append("To", psip::NameAddr{.display = "", .uri = parties->aor, .params = {}}.String());
  psip::Uri contact = ContactURI(parties->aor.user, host, port, line, account.Transport);
  req.headers.Append("Contact", "<" + contact.String() + ">");
  req.headers.Append("Expires", std::to_string(expires));
  return req;
}

base::Result<psip::Request> BuildOptions(std::string_view host, int port, const port::AccountSnapshot& account) {
  auto parties = PartiesOf("options", account);
  if (!parties) return base::Fail(parties.error());
  psip::Request req = Outline("OPTIONS", *parties, account);
  req.headers.Append("To", psip::NameAddr{.display = "", .uri = parties->registrar.WithoutUser(), .params = {}}.String());
  // Only the REGISTER carries the line token.
  psip::Uri contact = ContactURI(parties->aor.user, host, port, "", account.Transport);
  req.headers.Append("Contact", "<" + contact.String() + ">");
  return req;
}

seconds GrantedExpires(const psip::Response& resp, int requested) {
  long long g = requested;
  if (auto e = resp.headers.Get("Expires")) {
    if (auto v = ParseInt(base::TrimSpace(*e)); v && *v > 0) g = *v;
  }
  if (auto contacts = psip::GetContacts(resp); contacts && !contacts->addrs.empty()) {
    for (const psip::Param& p : contacts->addrs.front().params) {
      if (p.name != "expires" || !p.value) continue;
      if (auto v = ParseInt(*p.value); v && *v > 0) g = *v;
      break;
    }
  }
  return seconds(g > 0 ? g : requested);
}

int ParseMinExpires(const psip::Response& resp) {
  auto h = resp.headers.Get("Min-Expires");
  if (!h) return 0;
  auto v = ParseInt(base::TrimSpace(*h));
  if (!v || *v <= 0 || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

// ---------------------------------------------------------------------
// Port operations

base::Status Adapter::Register(const Context&, const port::AccountSnapshot& account) {
  std::string transport = AccountTransport(account);
  if (transport != "udp" && transport != "tcp" && transport != "tls") {
    return base::Fail(base::Error(
        fmt::format("sip adapter: transport {} not supported (udp | tcp | tls)", base::Quote(account.Transport))));
  }
  if (account.AccountID.empty()) return base::Fail(base::Error("sip adapter: account without an ID"));
  if (transport == "tls") {
    if (auto ok = checkTLSServerName(account); !ok) return base::Fail(ok.error());
  }
  port::AccountSnapshot snap = account;
  snap.Transport = transport;
  auto line = attachLine(snap, [&](RegLoop& fresh, RegLoop* old) {
    // The same registrar over the same transport: the new line goes on
    // with what the old one learned and with the binding it may leave.
    if (old && base::ToLowerAscii(old->snap.Registrar) == base::ToLowerAscii(snap.Registrar) &&
        old->snap.Transport == snap.Transport) {
      auto [host, port] = old->nat.Get();
      fresh.nat.Set(host, port);
      fresh.line = old->line;  // the same binding, refreshed
      fresh.call_id = old->call_id;
      fresh.from_tag = old->from_tag;
      fresh.cseq.store(old->cseq.load());
      bool bound = false, unsure = false;
      {
        std::lock_guard lock(old->bind_mu);
        bound = old->bound;
        unsure = old->unsure;
      }
      std::lock_guard lock(fresh.bind_mu);
      fresh.bound = fresh.bound || bound;
      fresh.unsure = fresh.unsure || unsure;
    } else {
      fresh.call_id = psip::NewCallId();
      fresh.from_tag = psip::NewTag();
    }
  });
  spawn([wa = weak_from_this(), line] { RunRegLoop(wa, line); });
  // Every (re)start of the registration renews the account's watches and
  // publication from this snapshot.
  if (auto st = presenceOf(snap.AccountID)) st->LineUp(snap);
  return {};
}

namespace {

// What an account leaves behind besides its binding: its watches and
// publication (ended at the server), its message-waiting subscription
// (un-SUBSCRIBEd when established) and its subscription routes.
void EndAccountSubscriptions(Adapter& a, std::string_view id, const Adapter::Detached& d) {
  std::thread mwi;
  if (d.mwi) mwi = std::thread([&a, l = d.mwi] { EndSubscription(a, l); });
  if (d.presence) d.presence->LineDown();
  if (mwi.joinable()) mwi.join();
  a.forgetSubCalls(id);
}

// Runs the removal of one detached account: its subscriptions end while
// its binding is removed. Fails when the binding could not be removed.
base::Status Leave(Adapter& a, const Context& ctx, std::string_view id, const Adapter::Detached& d) {
  std::thread subs([&] { EndAccountSubscriptions(a, id, d); });
  base::Status removed;
  if (d.line) {
    AwaitDone(ctx, *d.line);
    removed = RemoveBinding(a, ctx, *d.line);
  }
  subs.join();
  return removed;
}

}  // namespace

base::Status Adapter::Unregister(const Context& ctx, std::string_view accountID) {
  return Leave(*this, ctx, accountID, detachAccount(accountID));
}

std::vector<std::string> Adapter::lineIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const std::string& id : order_) {
    if (loops_.find(id) != loops_.end()) ids.push_back(id);
  }
  return ids;
}

void Adapter::UnregisterAll(const Context& ctx) {
  std::vector<std::pair<std::string, Detached>> leaving;
  for (const std::string& id : lineIds()) {
    leaving.emplace_back(id, detachAccount(id));  // every line stops first
  }
  std::vector<std::thread> removals;
  removals.reserve(leaving.size());
  for (const auto& [id, d] : leaving) {
    removals.emplace_back([this, &ctx, &id, &d] { (void)Leave(*this, ctx, id, d); });
  }
  for (auto& t : removals) t.join();
}

base::Result<port::SipResult> Adapter::ProbeRegister(const Context& ctx, std::string_view password,
                                                     const std::optional<psip::TlsConfig>& tls,
                                                     const port::AccountSnapshot& account) {
  Context pctx = ctx;
  base::CancelFunc cancel = [] {};
  if (!ctx.Deadline()) std::tie(pctx, cancel) = base::WithTimeout(ctx, kProbeDeadline);
  struct Canceler {
    base::CancelFunc& c;
    ~Canceler() { c(); }
  } canceler{cancel};

  const std::string transport = AccountTransport(account);
  std::shared_ptr<psip::Client> client;
  std::shared_ptr<psip::UserAgent> own_ua;
  if (tls && transport == "tls") {
    auto ua = psip::UserAgent::Create({.name = userAgentName(),
                                       .tls = *tls,
                                       .timers = {},
                                       .limits = {},
                                       .handler_threads = 2,
                                       .handler_queue = 8,
                                       .log = log_});
    if (!ua) return base::Fail(base::Wrap("probe ua", ua.error()));
    own_ua = *ua;
    auto c = psip::Client::Create(own_ua, {.kind = psip::ClientKind::Stream,
                                           .host = fallbackContactHost(),
                                           .rport = true,
                                           .local_addr = ""});
    if (!c) {
      own_ua->Close();
      return base::Fail(base::Wrap("probe client", c.error()));
    }
    client = std::make_shared<psip::Client>(std::move(*c));
  } else {
    client = cliFor(transport);
  }
  struct Closer {
    std::shared_ptr<psip::UserAgent> ua;
    ~Closer() {
      if (ua) ua->Close();
    }
  } closer{own_ua};

  // The test binding has a Contact of its own, so that removing it leaves
  // a live line's binding alone.
  const std::string token = LineToken();
  const std::string call_id = psip::NewCallId();
  const std::string tag = psip::NewTag();
  std::uint32_t cseq = 0;
  auto once = [&](int expires) -> base::Result<port::SipResult> {
    auto [host, port] = contactFor(account.AccountID);
    auto built = BuildRegister(token, host, port, expires, account);
    if (!built) return base::Fail(base::Wrap("probe build", built.error()));
    psip::Request req = std::move(*built);
    Stamp(req, call_id, tag, ++cseq);
    std::string used;
    auto resp = sendOutOfDialog(pctx, req,
                                {.sent = "REGISTER (probe) >>>",
                                 .response = "<<< REGISTER probe response",
                                 .auth_response = "<<< REGISTER probe auth response",
                                 .send_error = "probe send",
                                 .auth_error = "probe",
                                 .proxy = account.OutboundProxy,
                                 .account = {},
                                 .auth_user = account.AuthUsername,
                                 .client = client,
                                 .password = [&] { return base::Result<std::string>(std::string(password)); }},
                                used,
                                // The digest step sends the next CSeq.
                                {.send = {},
                                 .send_digest = {},
                                 .on_response = {},
                                 .before_digest = [&](psip::Request&) { ++cseq; }});
    Wipe(used);
    if (!resp) return base::Fail(resp.error());
    return port::SipResult{resp->status, base::ToValidUtf8(resp->reason)};
  };

  auto result = once(kProbeExpires);
  if (!result || result->Code != 200) return result;
  if (auto removed = once(0); !removed) {
    log_.Warn("sip probe: cleanup unregister failed", {{"err", removed.error()}});
  } else if (removed->Code != 200) {
    log_.Warn("sip probe: cleanup unregister failed", {{"err", SipError(removed->Code, removed->Reason)}});
  }
  // A registrar that keeps one Contact per AOR replaced the live line's
  // binding with the test's: the live lines register again at once.
  for (const std::string& id : lineIds()) {
    if (auto line = lineOf(id); line && line->snap.AOR == account.AOR) line->kick.Signal();
  }
  return result;
}

}  // namespace tovu::vorsa::sip
