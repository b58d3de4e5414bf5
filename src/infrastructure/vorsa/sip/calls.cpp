// The dialog table, the inbound handlers of calls and the port operations
// that end calls. Requests of other methods (messages, subscriptions,
// in-dialog updates) are registered by their own parts through handle().
#include "infrastructure/vorsa/sip/calls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
// Bounds the BYE that Cancel and Bye send through HangUp. Cancel counts it from the adapter's root
// context, Bye from its caller's context, so there an earlier end of that context wins.
constexpr auto kByeTimeout = 4s;

// Never restarts: a handle names one dialog for the life of the process.
std::atomic<std::uint64_t> g_handle_seq{0};

}  // namespace

// ---------------------------------------------------------------------
// Entry signals

void DialogEntry::MarkFinal() {
  {
    // The flag is set under sig_mu_ so that a waiter cannot test it, find it false and go to sleep
    // just as it changes; that waiter would miss the notification and sleep on to its deadline.
    std::lock_guard lock(sig_mu_);
    final_ = true;
  }
  sig_cv_.notify_all();
}

void DialogEntry::MarkEnded() {
  {
    std::lock_guard lock(sig_mu_);
    ended_ = true;
  }
  sig_cv_.notify_all();
}

// The flags are never reset, so a signal given before the wait begins makes it return at once.
DialogEntry::Wake DialogEntry::WaitRinging(const Context& root, std::chrono::steady_clock::time_point until) {
  // A condition variable cannot see a context end, so the hook turns that end into a notification.
  // It takes sig_mu_ so that the notification cannot fall between the waiter's test of root.Done()
  // and its sleep. Being declared before the lock, the hook is destroyed after the lock is
  // released.
  base::DoneHook hook = root.OnDone([this] {
    std::lock_guard lock(sig_mu_);
    sig_cv_.notify_all();
  });
  std::unique_lock lock(sig_mu_);
  sig_cv_.wait_until(lock, until, [&] { return final_ || ended_ || root.Done(); });
  // Several reasons may hold by the time the thread wakes; the order of these tests ranks them. A
  // final response that went out just before the stack ended the dialog still counts as Final.
  if (final_) return Wake::Final;
  if (ended_) return Wake::Ended;
  if (root.Done()) return Wake::Stopped;
  return Wake::TimedOut;
}

// For callers that do not hold mu. Those that do must call StopSessionTimerLocked, as the mutex is
// not recursive.
void DialogEntry::StopSessionTimer() {
  std::lock_guard lock(mu);
  StopSessionTimerLocked();
}

// The caller holds mu. Both members are cleared once stopped, so a second call does nothing.
void DialogEntry::StopSessionTimerLocked() {
  if (stop_refresh) stop_refresh();
  stop_refresh = nullptr;
  if (watchdog) watchdog->Stop();
  watchdog.reset();
}

// ---------------------------------------------------------------------
// Table

port::DialogHandle DialogTable::NewHandle(std::string_view direction) {
  // fetch_add returns the value before the addition, hence the + 1: the first call with "out"
  // gives "out-1", and a following one with "in" gives "in-2".
  return fmt::format("{}-{}", direction, g_handle_seq.fetch_add(1) + 1);
}

void DialogTable::Put(const std::shared_ptr<DialogEntry>& e, const std::string& dialog_id) {
  std::lock_guard lock(mu_);
  entries_[e->handle] = e;
  // With an empty identifier the entry is found by handle only. A later Put of the same entry adds
  // the identifier; an earlier identifier stays valid beside it until Drop.
  if (!dialog_id.empty()) by_dlg_id_[dialog_id] = e->handle;
}

std::shared_ptr<DialogEntry> DialogTable::Get(const port::DialogHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(h);
  return it == entries_.end() ? nullptr : it->second;
}

// Of several threads dropping one handle, only the first gets the entry; the others get null.
std::shared_ptr<DialogEntry> DialogTable::Drop(const port::DialogHandle& h) {
  std::vector<std::shared_ptr<DialogCaches>> unused;  // closed after the lock, as they go
  std::shared_ptr<DialogEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    e = it->second;
    entries_.erase(it);
    // Searched by value, because the entry does not record its identifiers and more than one may
    // lead to this handle.
    std::erase_if(by_dlg_id_, [&](const auto& kv) { return kv.second == h; });
    // Must follow the erase: the entry just removed would otherwise still count as a user of its
    // retired caches and keep them in the table.
    unused = PruneRetiredLocked();
  }
  // Outside the table's lock: the entry's lock is taken before it elsewhere.
  e->StopSessionTimer();
  return e;
}

// Works on a copy of the entries, so that no entry's mu is taken while the table's lock is held,
// the same lock order as in Drop.
void DialogTable::StopSessionTimers() {
  std::vector<std::shared_ptr<DialogEntry>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, e] : entries_) all.push_back(e);
  }
  for (const auto& e : all) e->StopSessionTimer();
}

std::optional<port::DialogHandle> DialogTable::HandleByDlgID(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = by_dlg_id_.find(id);
  if (it == by_dlg_id_.end()) return std::nullopt;
  return it->second;
}

std::size_t DialogTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Three steps: swap the caches under the lock, move the live dialogs without it, then prune under
// it again. A dialog that cannot be moved keeps pointing at its old caches, and pruning therefore
// spares them.
void DialogTable::SetCaches(std::shared_ptr<DialogCaches> udp, std::shared_ptr<DialogCaches> stream) {
  std::vector<std::shared_ptr<DialogEntry>> live;
  {
    std::lock_guard lock(mu_);
    if (udp_) retired_.push_back(std::move(udp_));
    if (stream_) retired_.push_back(std::move(stream_));
    udp_ = std::move(udp);
    stream_ = std::move(stream);
    for (const auto& [h, e] : entries_) live.push_back(e);
  }
  // Outside the table's lock: adopting takes the stack dialogs' locks.
  for (const auto& e : live) MoveLeg(*e);
  // Declared before the lock so that it is destroyed after the unlock: the destructors of the
  // caches then run without mu_ held.
  std::vector<std::shared_ptr<DialogCaches>> unused;
  std::lock_guard lock(mu_);
  unused = PruneRetiredLocked();
}

bool DialogTable::CarryOver(DialogEntry& e) {
  const bool moved = MoveLeg(e);
  std::vector<std::shared_ptr<DialogCaches>> unused;
  std::lock_guard lock(mu_);
  // This move may have taken the last dialog out of a retired set.
  unused = PruneRetiredLocked();
  return moved;
}

// True also when there is nothing to do: no caches for the transport yet, or the dialog is already
// in the right ones. An entry with neither leg set adopts nothing and only has its pointer
// switched.
bool DialogTable::MoveLeg(DialogEntry& e) {
  std::shared_ptr<DialogCaches> to = CachesFor(e.transport);
  if (!to || e.Caches() == to) return true;
  base::Status st;
  if (auto leg = e.Client()) {
    st = to->clients.Adopt(*leg);
  } else if (auto leg = e.Server()) {
    st = to->servers.Adopt(*leg);
  }
  if (!st) return false;
  // Only after a successful adoption: PruneRetiredLocked judges by this pointer whether the old
  // caches are still needed.
  e.SetCaches(std::move(to));
  return true;
}

// The caller holds mu_ and must let the result outlive that lock.
std::vector<std::shared_ptr<DialogCaches>> DialogTable::PruneRetiredLocked() {
  std::vector<std::shared_ptr<DialogCaches>> out;
  std::erase_if(retired_, [&](const std::shared_ptr<DialogCaches>& c) {
    bool used = std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second->Caches() == c; });
    // The copy keeps the caches alive through erase_if, which would otherwise release the last
    // reference under the lock.
    if (!used) out.push_back(c);
    return !used;
  });
  return out;
}

std::shared_ptr<DialogCaches> DialogTable::CachesFor(std::string_view transport) const {
  std::lock_guard lock(mu_);
  return IsStream(transport) ? stream_ : udp_;
}

std::vector<std::shared_ptr<DialogCaches>> DialogTable::MatchOrder(std::string_view transport) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<DialogCaches>> out;
  if (IsStream(transport)) {
    out = {stream_, udp_};
  } else {
    out = {udp_, stream_};
  }
  // Newest first. After two network changes retired_ holds udp1, stream1, udp2, stream2, and they
  // are asked as stream2, udp2, stream1, udp1.
  out.insert(out.end(), retired_.rbegin(), retired_.rend());
  // Callers dereference each element without a test.
  std::erase(out, nullptr);
  return out;
}

// Test and increment are one atomic step. With a cap of 16 and 15 ringing, two threads may both
// read 15; one exchange succeeds, the other fails, reloads 16 into n and returns false.
bool DialogTable::TryRing() {
  int n = ringing_.load();
  do {
    if (n >= max_ringing_.load()) return false;
  } while (!ringing_.compare_exchange_weak(n, n + 1));
  return true;
}

// Call it exactly once for each successful TryRing; an extra call would lower the count and let
// more calls ring than the cap allows.
void DialogTable::EndRing() { ringing_.fetch_sub(1); }

void DialogTable::SetSessionTimerHook(std::function<void(const SessionTimerStart&)> fn) {
  std::lock_guard lock(mu_);
  session_hook_ = std::move(fn);
}

void DialogTable::SetReInviteHandler(InboundHandler fn) {
  std::lock_guard lock(mu_);
  reinvite_ = std::move(fn);
}

// Returns a copy, so the caller runs the hook without mu_ held and the hook may itself use the
// table.
std::function<void(const SessionTimerStart&)> DialogTable::SessionTimerHook() const {
  std::lock_guard lock(mu_);
  return session_hook_;
}

InboundHandler DialogTable::ReInviteHandler() const {
  std::lock_guard lock(mu_);
  return reinvite_;
}

// ---------------------------------------------------------------------
// Set-up

void Adapter::initCalls() {
  auto build = [&](std::shared_ptr<psip::Client> c, bool stream) {
    psip::Uri u;
    u.scheme = "sip";
    u.host = fallbackContactHost();
    int port = fallbackContactPort();
    // Checked before the cast, which would wrap: 70000 would turn into port 4464.
    u.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    if (stream) {
      std::string t = base::ToLowerAscii(config_.Transport);
      // These caches need a stream transport even when the adapter is configured for another:
      // "TLS" gives "tls", while "udp" gives "tcp".
      u.params.Set("transport", IsStream(t) ? t : std::string("tcp"));
    }
    pdlg::CacheOptions opts;
    opts.contact.uri = std::move(u);
    opts.log = log_;
    return std::make_shared<DialogCaches>(std::move(c), opts);
  };
  auto udp = build(cli(), false);
  auto stream = build(streamCli(), true);
  // A network change keeps the table: live dialogs stay under their
  // handles and move to the new caches, so that they send through the new
  // clients (a call still ringing out moves once it is answered).
  const bool first = !calls_;
  if (first) calls_ = std::make_shared<DialogTable>();
  calls_->SetCaches(std::move(udp), std::move(stream));
  // The handlers look the table up on every request: installed once, they
  // serve the rebuilt caches as well.
  if (!first) return;
  setDialogMatcher("calls", {.methods = {"INVITE", "ACK", "BYE", "PRACK", "UPDATE", "INFO", "REFER", "MESSAGE"},
                             .matches = [this](const psip::Request& req) { return CallOps::KnowsDialog(*this, req); },
                             .answers_strays = false});
  handle("INVITE", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    CallOps::OnInvite(*this, req, std::move(tx));
  });
  handle("ACK", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    CallOps::OnAck(*this, req, tx);
  });
  handle("BYE", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    CallOps::OnBye(*this, req, tx);
  });
  handle("PRACK", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    CallOps::OnPrack(*this, req, tx);
  });
  handle("OPTIONS", [](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    (void)tx->Respond(psip::MakeResponse(req, 200, "OK"));
  });
}

// True at once when no table exists yet. The argument "udp" only sets the order: MatchOrder
// returns the stream and retired caches too, so every set is waited for until one wait fails.
bool Adapter::SettleCalls(const Context& ctx) {
  if (!calls_) return true;
  for (const auto& caches : calls_->MatchOrder("udp")) {
    if (!caches->clients.WaitFollowed(ctx)) return false;
  }
  return true;
}

void Adapter::stopCalls() {
  if (calls_) calls_->StopSessionTimers();
}

void Adapter::SetAgentHeaders(std::function<std::vector<std::pair<std::string, std::string>>()> fn) {
  std::unique_lock lock(agent_hdr_mu_);
  agent_hdr_ = std::move(fn);
}

void Adapter::SetCallTimers(int ring_seconds, int dial_seconds) {
  ring_timeout_sec_.store(ring_seconds);
  dial_timeout_sec_.store(dial_seconds);
}

// Needs the table, so initCalls must have run. Values under the minimum are raised: 30 becomes 90.
void Adapter::SetDefaultSessionExpires(int seconds) { calls_->SetDefaultSessionInterval(seconds); }

void Adapter::SetReofferAnswerer(ReofferAnswerer fn) {
  std::unique_lock lock(agent_hdr_mu_);
  reoffer_answerer_ = std::move(fn);
}

// Hands out a copy, so the answerer runs without agent_hdr_mu_ held, the lock that also guards the
// agent headers.
Adapter::ReofferAnswerer Adapter::reofferAnswerer() const {
  std::shared_lock lock(agent_hdr_mu_);
  return reoffer_answerer_;
}

// ---------------------------------------------------------------------
// Helpers of the call parts

void CallOps::Report(const Adapter& a, port::DialogStateChange change) {
  a.deps_.Sink->OnDialogStateChanged(a.root_ctx_, change);
}

// Asks the server caches of every set before any client cache. The result is also "" when the
// stack knows the dialog but the table no longer holds it.
port::DialogHandle CallOps::MatchHandle(Adapter& a, const psip::Request& req) {
  DialogTable& t = Table(a);
  auto order = t.MatchOrder(req.transport);
  for (const auto& c : order) {
    if (auto s = c->servers.MatchRequestDialog(req)) return t.HandleByDlgID((*s)->ID()).value_or("");
  }
  for (const auto& c : order) {
    if (auto s = c->clients.MatchRequestDialog(req)) return t.HandleByDlgID((*s)->ID()).value_or("");
  }
  return {};
}

// Asks the stack's caches alone, so a dialog whose handle was already dropped is still recognised.
bool CallOps::KnowsDialog(Adapter& a, const psip::Request& req) {
  for (const auto& c : Table(a).MatchOrder(req.transport)) {
    if (c->servers.MatchRequestDialog(req) || c->clients.MatchRequestDialog(req)) return true;
  }
  return false;
}

// The fallback serves three cases: no such line, an AOR that does not parse, and one without a
// user part.
std::string CallOps::AccountUser(const Adapter& a, std::string_view account_id, std::string_view fallback) {
  auto line = a.lineOf(account_id);
  if (!line) return std::string(fallback);
  auto aor = psip::ParseUri(line->snap.AOR);
  if (!aor || aor->user.empty()) return std::string(fallback);
  return aor->user;
}

// Built anew for each message from what contactFor gives at that moment; no address is stored in
// the entry.
std::string CallOps::DialogContact(const Adapter& a, const DialogEntry& e) {
  auto [host, port] = a.contactFor(e.account_id);
  psip::NameAddr na;
  na.uri = ContactURI(e.contact_user, host, port, "", e.transport);  // no line token: the peer sees it
  return na.String();
}

void CallOps::StopCalls(Adapter& a) { a.stopCalls(); }

base::Result<psip::Response> DoTraced(const Adapter& a, std::string_view label,
                                      const std::function<base::Result<psip::Response>(psip::Request& sent)>& send) {
  psip::Request sent;
  auto resp = send(sent);
  // An empty method means that `send` never filled the request in, so only the error is traced.
  // Both traces are written after `send` returns, so the time of the ">>>" line is not the time of
  // sending.
  if (!sent.method.empty()) a.traceMessage(fmt::format("{} >>>", label), sent);
  if (!resp) {
    a.Log().Debug(fmt::format("{} {} <<< error", kTracePrefix, label), {{"err", resp.error()}});
  } else {
    a.traceMessage(fmt::format("{} <<<", label), *resp);
  }
  return resp;
}

// ---------------------------------------------------------------------
// Ending calls

// Every 2xx is acknowledged by the adapter itself.
base::Status Adapter::Ack(const Context&, const port::DialogHandle&) { return {}; }
base::Status Adapter::Cancel(const Context&, const port::DialogHandle& dialog) {
  return CallOps::Cancel(*this, dialog);
}
base::Status Adapter::Bye(const Context& ctx, const port::DialogHandle& dialog) {
  return CallOps::Bye(*this, ctx, dialog);
}

base::Status CallOps::Cancel(Adapter& a, const port::DialogHandle& h) {
  auto e = Table(a).Get(h);
  // An incoming call has no cancel function and fails here just as an unknown handle does.
  if (!e || !e->cancel) return base::Fail(base::Error(fmt::format("cancel: unknown outbound dialog {}", base::Quote(h))));
  bool answered = false;
  {
    // One hold of mu covers reading `answered` and setting `hangup`, so an answer recorded under
    // the same lock falls wholly before or wholly after this step.
    std::lock_guard lock(e->mu);
    answered = e->answered;
    e->hangup = true;
  }
  if (!answered) {
    // The wait sees its context end: CANCEL, or ACK and BYE for a 2xx
    // that crosses it; it reports DialogCanceled.
    e->cancel();
    // The entry stays in the table here, unlike in Bye, since the outcome is still to be reported
    // under its handle.
    return {};
  }
  // Answered (and reported so) already: hang up instead of leaving the far
  // end connected. As with Bye, nothing more is reported.
  auto [ctx, end] = base::WithTimeout(a.root_ctx_, kByeTimeout);
  auto st = HangUp(a, ctx, *e);
  end();
  Table(a).Drop(h);
  // Logged but not returned: the handle is already gone, so a repeated Cancel could only fail as
  // unknown.
  if (!st) a.log_.Warn("sip: BYE after cancel of an answered call failed", {{"dialog", h}, {"err", st.error()}});
  return {};
}

// Leaves the table to the caller. The leg is closed whether or not the BYE succeeded; with no leg
// set nothing is sent and the result is success.
base::Status CallOps::HangUp(Adapter& a, const Context& ctx, DialogEntry& e) {
  base::Status st;
  if (auto leg = e.Client()) {
    st = leg->Bye(ctx);
    leg->Close();
  } else if (auto leg = e.Server()) {
    bool final_sent = false;
    {
      std::lock_guard lock(e.resp_mu);
      final_sent = e.final_sent;
    }
    if (!final_sent) {
      // Still ringing here: refuse it so that the caller stops ringing.
      st = RespondLocked(a, e, 480, "Temporarily Unavailable", {}, {});
      // Wakes WaitRinging with Final instead of leaving it to run to its deadline.
      if (st) e.MarkFinal();
      // resp_mu was released after final_sent was read, so another thread may have sent the final
      // response in between. The 480 is then refused with ErrFinalSent, and the call is ended with
      // BYE.
      if (!st && base::Is(st.error(), ErrFinalSent)) st = leg->Bye(ctx);
    } else {
      st = leg->Bye(ctx);
    }
    leg->Close();
  }
  return st;
}

base::Status CallOps::Bye(Adapter& a, const Context& ctx, const port::DialogHandle& h) {
  auto e = Table(a).Get(h);
  if (!e) return base::Fail(base::Error(fmt::format("bye: unknown dialog {}", base::Quote(h))));
  // Only outgoing calls have a cancel function; an incoming one goes straight to HangUp, which
  // chooses between 480 and BYE.
  if (e->cancel) {
    bool answered = false;
    {
      std::lock_guard lock(e->mu);
      answered = e->answered;
      e->hangup = true;
      // What sets this apart from Cancel: the caller has ended the call itself and gets no later
      // report of it.
      e->quiet = true;
    }
    if (!answered) {
      // No answer yet: cancel it (a crossing 2xx is acknowledged and ended).
      e->cancel();
      // The handle is unknown from here on, while the answer wait, which shares ownership of the
      // entry, can still finish with it.
      Table(a).Drop(h);
      return {};
    }
  }
  auto [bctx, end] = base::WithTimeout(ctx, kByeTimeout);
  auto st = HangUp(a, bctx, *e);
  end();
  // Dropped even when the BYE failed: the caller gets the error, but a second Bye would find no
  // dialog.
  Table(a).Drop(h);
  return st;
}

// ---------------------------------------------------------------------
// Inbound ACK and PRACK

void CallOps::OnAck(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  // Must come before the loop, which returns at the first cache that takes the ACK.
  TakeAnswerInAck(a, req);
  for (const auto& c : Table(a).MatchOrder(req.transport)) {
    // An ACK that no server cache takes is dropped without a word, as SIP allows no response to an
    // ACK.
    if (c->servers.ReadAck(req, tx)) return;
  }
}

void CallOps::OnPrack(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("PRACK <<<", req);
  if (auto st = tx->Respond(psip::MakeResponse(req, 200, "OK")); !st) {
    a.log_.Warn("sip: PRACK 200 failed", {{"err", st.error()}});
  }
}

}  // namespace tovu::vorsa::sip
