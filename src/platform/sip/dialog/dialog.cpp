#include "platform/sip/dialog/dialog.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/task.hpp"

namespace tovu::platform::sip::dialog {

std::string StateName(State s) {
  switch (s) {
    case State::Early:
      return "early";
    case State::Confirmed:
      return "confirmed";
    case State::Ended:
      return "ended";
  }
  return fmt::format("state({})", static_cast<int>(s));
}

namespace detail {

using Watchers = std::vector<std::function<void(State)>>;

// Follows client transactions after their callers moved on (an INVITE's
// 2xx retransmissions, a CANCEL still to send) from one thread per cache,
// however many there are: waiting costs no thread of its own.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  using Clock = base::Context::Clock;
  struct Watch {
    std::shared_ptr<ClientTransaction> tx;
    std::function<bool(const Response&)> step;  // each response, in order; false: done
    std::function<void()> done;  // once: ended, past the deadline, or the cache closed
    Clock::time_point deadline;
  };

  // Starts the thread on the first watch; it ends with `root`.
  void Add(const base::Context& root, Watch w) {
    std::shared_ptr<ClientTransaction> tx = w.tx;
    std::uint64_t id = 0;
    {
      std::unique_lock lock(mu_);
      if (stopped_) {
        lock.unlock();
        if (w.done) w.done();  // the cache has closed: nothing to follow
        return;
      }
      id = ++next_;
      watches_.emplace(id, std::move(w));
      if (!thread_) {
        std::weak_ptr<Watcher> weak = weak_from_this();
        thread_ = std::make_unique<base::Task>(root, [weak](const base::Context& ctx) {
          if (auto self = weak.lock()) self->Run(ctx);
        });
      }
    }
    std::weak_ptr<Watcher> weak = weak_from_this();
    tx->OnReady([weak, id] {
      if (auto self = weak.lock()) self->Ready(id);
    });
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return watches_.size();
  }

  // Until nothing is followed any more (each watch done) or ctx ends; true
  // when nothing is.
  bool WaitIdle(const base::Context& ctx) {
    auto hook = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      idle_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return (watches_.empty() && finishing_ == 0) || ctx.Done(); });
    return watches_.empty() && finishing_ == 0;
  }

  // Ends the thread (its context has ended) and waits for it.
  void Stop() {
    std::unique_ptr<base::Task> t;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      t = std::move(thread_);
    }
    t.reset();
  }

 private:
  void Ready(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(id);
    }
    kick_.Signal();
  }

  void Run(const base::Context& ctx) {
    while (!ctx.Done()) {
      Clock::time_point until = Clock::time_point::max();
      std::vector<std::uint64_t> ready;
      {
        std::lock_guard lock(mu_);
        for (const auto& [id, w] : watches_) until = std::min(until, w.deadline);
      }
      kick_.WaitUntil(ctx, until);
      {
        std::lock_guard lock(mu_);
        ready.swap(ready_);
      }
      for (std::uint64_t id : ready) Drain(id);
      std::vector<std::uint64_t> late;
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        for (const auto& [id, w] : watches_) {
          if (w.deadline <= now) late.push_back(id);
        }
      }
      for (std::uint64_t id : late) Finish(id);
    }
    std::vector<std::uint64_t> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, w] : watches_) all.push_back(id);
    }
    for (std::uint64_t id : all) Finish(id);
  }

  void Drain(std::uint64_t id) {
    std::shared_ptr<ClientTransaction> tx;
    std::function<bool(const Response&)> step;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      tx = it->second.tx;
      step = it->second.step;
    }
    while (auto r = tx->TryReceive()) {
      if (!*r) {
        Finish(id);
        return;
      }
      if (!step(**r)) {
        Finish(id);
        return;
      }
    }
  }

  void Finish(std::uint64_t id) {
    Watch w;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      w = std::move(it->second);
      watches_.erase(it);
      ++finishing_;
    }
    w.tx->OnReady({});
    if (w.done) w.done();
    std::lock_guard lock(mu_);
    --finishing_;
    idle_.notify_all();
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Watch> watches_;
  int finishing_ = 0;               // taken out, their done still running
  std::condition_variable idle_;    // with mu_: a watch finished
  std::vector<std::uint64_t> ready_;
  base::Kick kick_;
  std::unique_ptr<base::Task> thread_;
};

// What a cache shares with its sessions: the client requests leave by, the
// options, the dialogs by key, and the tasks that follow INVITEs after their
// callers have moved on.
struct Link {
  Link(Client c, CacheOptions o) : client(std::move(c)), opts(std::move(o)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root = ctx;
    cancel_root = cancel;
  }
  ~Link() { Shutdown(); }

  static std::string Key(std::string_view call_id, std::string_view local_tag) {
    std::string k(call_id);
    k += '\x1f';
    k += local_tag;
    return k;
  }

  void Register(const std::string& key, const std::shared_ptr<Core>& core) {
    std::lock_guard lock(mu);
    dialogs[key] = core;
  }
  void Unregister(const std::string& key, const Core* core);
  std::shared_ptr<Core> Find(std::string_view call_id, std::string_view local_tag) {
    std::lock_guard lock(mu);
    auto it = dialogs.find(Key(call_id, local_tag));
    if (it == dialogs.end()) return nullptr;
    return it->second;
  }

  // Ends what follows INVITEs and forgets every dialog; the sessions are told.
  void Shutdown();

  std::chrono::milliseconds Ttimeout() const { return 64 * opts.t1; }

  CacheCounts Counts() {
    CacheCounts c;
    {
      std::lock_guard lock(mu);
      c.dialogs = dialogs.size();
    }
    c.follows = watcher->Size();
    return c;
  }

  // The ACK of a 2xx leaves outside any transaction (RFC 3261 §17.1.1.3).
  base::Status SendStateless(const base::Context& ctx, Request req) {
    if (opts.send) return opts.send(ctx, std::move(req));
    return client.Send(ctx, std::move(req));
  }
  // For sends that have no caller's context: bounded by the cache's life
  // and by how long the peer retransmits its 2xx.
  base::Status SendStateless(Request req) {
    auto [ctx, cancel] = base::WithTimeout(root, Ttimeout());
    auto st = SendStateless(ctx, std::move(req));
    cancel();
    return st;
  }

  Client client;
  CacheOptions opts;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;

  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();

  std::mutex mu;
  bool closed = false;
  // The cache keeps its dialogs until they end (or it closes): a session
  // its owner let go of still answers the peer's ACK and BYE.
  std::map<std::string, std::shared_ptr<Core>> dialogs;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<Link> l, bool s) : server(s), link(std::move(l)) {}

  const bool server;

  mutable std::mutex mu;
  // The cache the dialog lives in; another one adopts it after a change of
  // network.
  std::shared_ptr<Link> link;
  Request invite;
  std::optional<Response> response;
  std::string call_id;
  std::string local_tag;
  std::string remote_tag;
  std::string local_value;   // our From (client) or To (server), with our tag
  std::string remote_value;  // the peer's To (client) or From (server), with its tag
  Uri remote_target;
  std::vector<std::string> route_set;  // Route values, first hop first
  std::uint32_t local_seq = 0;
  std::optional<std::uint32_t> remote_seq;
  std::uint32_t invite_seq = 0;  // CSeq of the last INVITE this side sent in the dialog
  std::map<std::uint32_t, Request> acks;  // ACK sent, by INVITE CSeq, for re-sending
  std::string transport;
  State state = State::Early;
  bool closed = false;
  bool registered = false;
  Watchers watchers;

  // Client side.
  std::shared_ptr<ClientTransaction> invite_tx;
  bool waited = false;
  bool provisional = false;

  // Server side.
  std::shared_ptr<ServerTransaction> server_tx;
  std::uint32_t peer_invite_seq = 0;
  bool final_sent = false;
  bool acked = false;
  base::DoneHook tx_hook;

  std::string KeyLocked() const { return Link::Key(call_id, local_tag); }

  std::shared_ptr<Link> LinkOf() const {
    std::lock_guard lock(mu);
    return link;
  }

  std::string IdLocked() const {
    std::string id = call_id + ";local-tag=" + local_tag;
    if (!remote_tag.empty()) id += ";remote-tag=" + remote_tag;
    return id;
  }

  // Moves to `s`; the watchers to tell (outside the lock) when it changed.
  Watchers SetStateLocked(State s) {
    if (state == s || state == State::Ended) return {};
    state = s;
    if (s == State::Ended && registered) {
      registered = false;
      link->Unregister(KeyLocked(), this);
    }
    return watchers;
  }

  static void Tell(const Watchers& ws, State s) {
    for (const auto& w : ws) w(s);
  }

  void End() {
    Watchers ws;
    {
      std::lock_guard lock(mu);
      ws = SetStateLocked(State::Ended);
    }
    Tell(ws, State::Ended);
  }

  base::Status PrepareLocked(Request& req, bool ack);
  void NoteRequestLocked(const Request& req);
};

void Link::Unregister(const std::string& key, const Core* core) {
  std::lock_guard lock(mu);
  auto it = dialogs.find(key);
  if (it == dialogs.end()) return;
  if (it->second.get() == core) dialogs.erase(it);
}

void Link::Shutdown() {
  std::vector<std::shared_ptr<Core>> cores;
  {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& [key, c] : dialogs) cores.push_back(c);
    dialogs.clear();
  }
  if (cancel_root) cancel_root();
  watcher->Stop();  // joins; what it followed is done
  for (auto& c : cores) {
    Watchers ws;
    {
      std::lock_guard lock(c->mu);
      if (c->link.get() != this) continue;  // adopted by another cache meanwhile
      c->registered = false;
      c->closed = true;
      ws = c->SetStateLocked(State::Ended);
    }
    Core::Tell(ws, State::Ended);
  }
}

}  // namespace detail

namespace {

using detail::Core;
using detail::Link;
using detail::Watchers;

// The To tag as kept with the headers: "" for a To that is absent,
// unreadable or without tag. A view into m.
std::string_view ToTag(const Message& m) { return m.headers.Core().to_tag.value_or(""); }

bool TargetRefresh(std::string_view method) {
  return method == "INVITE" || method == "UPDATE" || method == "SUBSCRIBE" || method == "NOTIFY" ||
         method == "REFER";
}

std::optional<Uri> ContactUri(const Message& m) {
  // One Contact with one address, as nearly every message has: the kept URI.
  // A list is read whole, since one unreadable address refuses all of it.
  if (m.headers.Count("Contact") == 1 && m.headers.Get("Contact")->find(',') == std::string_view::npos) {
    auto kept = m.headers.Core().contact;
    if (!kept) return std::nullopt;
    auto uri = ParseAbsoluteUri(*kept);
    if (!uri) return std::nullopt;
    return *uri;
  }
  auto contacts = GetContacts(m);
  if (!contacts || contacts->star || contacts->addrs.empty()) return std::nullopt;
  return contacts->addrs.front().uri;
}

// Record-Route values as the route set: reversed on the side that sent the
// request (RFC 3261 §12.1.2), in order on the side that received it.
std::vector<std::string> RouteSet(const Message& m, bool reverse) {
  std::vector<std::string> out;
  for (auto v : m.headers.Values("Record-Route")) out.emplace_back(v);
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

// Applies the route set (RFC 3261 §12.2.1.1): loose routing keeps the remote
// target as Request-URI; a strict router becomes the Request-URI and the
// remote target the last Route.
void ApplyRoute(Request& req, const Uri& target, const std::vector<std::string>& routes) {
  req.headers.Remove("Route");
  std::vector<std::string> r = routes;
  req.uri = target;
  if (!r.empty()) {
    auto first = ParseNameAddr(r.front());
    if (first && !first->uri.params.Has("lr")) {
      req.uri = first->uri;
      r.erase(r.begin());
      r.push_back("<" + target.String() + ">");
    }
  }
  for (auto& v : r) req.headers.Append("Route", std::move(v));
}

// A request of a dialog known only from the INVITE and one 2xx to it (a
// fork this side does not keep, or an answer that crossed a CANCEL).
Request FromAnswer(const Request& invite, const Response& answer, std::string method, std::uint32_t seq) {
  Request req;
  req.method = std::move(method);
  req.transport = invite.transport;
  ApplyRoute(req, ContactUri(answer).value_or(invite.uri), RouteSet(answer, true));
  if (auto v = invite.headers.Get("From")) req.headers.Append("From", std::string(*v));
  if (auto v = answer.headers.Get("To")) req.headers.Append("To", std::string(*v));
  if (auto v = invite.headers.Get("Call-ID")) req.headers.Append("Call-ID", std::string(*v));
  req.headers.Append("CSeq", std::to_string(seq) + " " + req.method);
  if (req.method == "ACK") {
    req.headers.CopyFrom(invite.headers, "Authorization");
    req.headers.CopyFrom(invite.headers, "Proxy-Authorization");
  }
  return req;
}

// The CANCEL of an INVITE (RFC 3261 §9.1): its Request-URI, top Via,
// Call-ID, From, To, CSeq number and Route.
Request CancelOf(const Request& invite) {
  Request c;
  c.method = "CANCEL";
  c.uri = invite.uri;
  c.transport = invite.transport;
  c.destination = invite.destination;
  if (auto vias = invite.headers.Get("Via")) {
    auto elems = SplitList(*vias);
    if (!elems.empty()) c.headers.Append("Via", std::string(elems.front()));
  }
  c.headers.Append("Max-Forwards", "70");
  for (const char* name : {"From", "To", "Call-ID"}) {
    if (auto v = invite.headers.Get(name)) c.headers.Append(name, std::string(*v));
  }
  if (auto seq = invite.headers.Core().cseq) c.headers.Append("CSeq", std::to_string(*seq) + " CANCEL");
  c.headers.CopyFrom(invite.headers, "Route");
  return c;
}

// Follows an INVITE transaction after its caller stopped reading it.
//  - answered: until Timer M, re-sends the dialog's ACK for a retransmitted
//    2xx and acknowledges and ends (BYE) a 2xx of another fork;
//  - abandoned: sends the CANCEL (once a provisional response has come) and
//    acknowledges any 2xx that still comes; a 2xx to the initial INVITE is
//    then ended with BYE.
struct FollowSpec {
  bool abandoned = false;
  bool initial = true;           // the dialog-creating INVITE, not a re-INVITE
  bool provisional_seen = false;  // (abandoned) a CANCEL may go at once
  std::string winner_tag;         // (answered) the To tag of the dialog kept
  std::uint32_t seq = 0;
};

FollowSpec Abandoned(bool initial, bool provisional_seen, std::uint32_t seq) {
  FollowSpec f;
  f.abandoned = true;
  f.initial = initial;
  f.provisional_seen = provisional_seen;
  f.seq = seq;
  return f;
}

FollowSpec Answered(bool initial, std::string winner_tag, std::uint32_t seq) {
  FollowSpec f;
  f.initial = initial;
  f.winner_tag = std::move(winner_tag);
  f.seq = seq;
  return f;
}

// Sends a BYE that no caller waits for; the cache's watcher follows its
// answer, so an unanswered BYE costs no thread while its transaction runs
// out (64*T1). done(true) once a final response came, done(false) else.
void ByeWatched(const std::shared_ptr<Link>& link, Request bye, std::function<void(bool)> done) {
  auto tx = link->client.Start(link->root, std::move(bye));
  if (!tx) {
    link->opts.log.Warn("sip: BYE not sent", {{"err", tx.error()}});
    done(false);
    return;
  }
  auto answered = std::make_shared<bool>(false);
  link->watcher->Add(link->root, {.tx = std::move(*tx),
                                  .step =
                                      [answered](const Response& r) {
                                        if (r.status < 200) return true;
                                        *answered = true;
                                        return false;
                                      },
                                  .done = [answered, done = std::move(done)] { done(*answered); },
                                  .deadline = base::Context::Clock::now() + link->Ttimeout()});
}

void EndStray(const std::shared_ptr<Link>& link, const base::Context& ctx, const Request& invite,
              const Response& answer, std::uint32_t seq, bool bye) {
  Request ack = FromAnswer(invite, answer, "ACK", seq);
  if (auto flow = link->client.Complete(ack); !flow) {
    link->opts.log.Warn("sip: stray 2xx not acknowledged", {{"err", flow.error()}});
    return;
  }
  if (auto st = link->SendStateless(ctx, ack); !st) {
    link->opts.log.Warn("sip: stray 2xx not acknowledged", {{"err", st.error()}});
  }
  if (!bye) return;
  ByeWatched(link, FromAnswer(invite, answer, "BYE", seq + 1), [log = link->opts.log](bool answered) {
    if (!answered) log.Warn("sip: BYE of a stray 2xx failed", {{"err", "no final response"}});
  });
}

// What following one INVITE remembers between its responses.
struct InviteFollow {
  std::shared_ptr<Link> link;
  std::weak_ptr<Core> core;
  std::shared_ptr<ClientTransaction> tx;
  FollowSpec spec;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<ClientTransaction> cancel_tx;
  std::map<std::string, bool> ended;  // To tags of stray 2xx already acknowledged

  void SendCancel() {
    if (cancel_tx) return;
    auto c = link->client.Start(ctx, CancelOf(tx->Sent()));
    if (!c) {
      link->opts.log.Warn("sip: CANCEL not sent", {{"err", c.error()}});
      return;
    }
    cancel_tx = *c;
  }

  // False once nothing more is to be done.
  bool Step(const Response& resp) {
    const Request& invite = tx->Sent();
    const int code = resp.status;
    if (code < 200) {
      if (spec.abandoned) SendCancel();
      return true;
    }
    if (code >= 300) return !spec.abandoned;  // the transaction acknowledges it
    std::string tag(ToTag(resp));
    if (!spec.abandoned && tag == spec.winner_tag) {
      std::optional<Request> ack;
      if (auto c = core.lock()) {
        std::lock_guard lock(c->mu);
        auto it = c->acks.find(spec.seq);
        if (it != c->acks.end()) ack = it->second;
      }
      if (ack) (void)link->SendStateless(ctx, *ack);
      return true;
    }
    if (!spec.initial) {
      // A re-INVITE's 2xx after its caller gave up: acknowledge it in the dialog.
      Request ack;
      ack.method = "ACK";
      auto c = core.lock();
      if (!c) return true;
      {
        std::lock_guard lock(c->mu);
        auto it = c->acks.find(spec.seq);
        if (it != c->acks.end()) {
          ack = it->second;
        } else {
          std::uint32_t saved = c->invite_seq;
          c->invite_seq = spec.seq;
          auto st = c->PrepareLocked(ack, true);
          c->invite_seq = saved;
          if (!st || !link->client.Complete(ack)) return true;
          c->acks[spec.seq] = ack;
        }
      }
      (void)link->SendStateless(ctx, ack);
      return true;
    }
    if (ended.contains(tag)) {
      EndStray(link, ctx, invite, resp, spec.seq, false);  // its ACK again
      return true;
    }
    ended[tag] = true;
    link->opts.log.Info("sip: 2xx not kept -- acknowledged and ended",
                        {{"call-id", invite.headers.Get("Call-ID").value_or("")}, {"status", code}});
    EndStray(link, ctx, invite, resp, spec.seq, true);
    return true;
  }

  void Done() {
    if (spec.abandoned) tx->Terminate();
    cancel();
  }
};

void FollowInvite(const std::shared_ptr<Core>& core, std::shared_ptr<ClientTransaction> tx, FollowSpec spec) {
  std::shared_ptr<Link> link = core->LinkOf();
  auto f = std::make_shared<InviteFollow>();
  f->link = link;
  f->core = core;
  f->tx = tx;
  f->spec = std::move(spec);
  auto [ctx, cancel] = base::WithTimeout(link->root, link->Ttimeout());
  f->ctx = ctx;
  f->cancel = cancel;
  if (f->spec.abandoned && f->spec.provisional_seen) f->SendCancel();
  link->watcher->Add(link->root, {.tx = std::move(tx),
                                  .step = [f](const Response& r) { return f->Step(r); },
                                  .done = [f] { f->Done(); },
                                  .deadline = base::Context::Clock::now() + link->Ttimeout()});
}

void NoteResponse(Core& c, const Response& resp, Watchers& ws) {
  c.response = resp;
  const int code = resp.status;
  if (code >= 100 && code < 200) c.provisional = true;
  if (code <= 100 || code >= 300) return;
  std::string tag(ToTag(resp));
  if (tag.empty()) return;
  c.remote_tag = tag;
  if (auto v = resp.headers.Get("To")) c.remote_value = std::string(*v);
  if (auto target = ContactUri(resp)) c.remote_target = *target;
  c.route_set = RouteSet(resp, true);
  if (code >= 200) ws = c.SetStateLocked(State::Confirmed);
}

base::Error Wrapped(std::string_view what, const base::Error& err) { return base::Errorf("{}: {}", what, err); }

}  // namespace

// ---------------------------------------------------------------- core

base::Status detail::Core::PrepareLocked(Request& req, bool ack) {
  if (closed) return base::Fail(base::Errorf("{}: {} is closed", ErrDialogState, IdLocked()));
  if (state == State::Ended) return base::Fail(base::Errorf("{}: {} has ended", ErrDialogState, IdLocked()));
  if (!server && remote_tag.empty()) {
    return base::Fail(base::Errorf("{}: {} is not established yet", ErrDialogState, IdLocked()));
  }
  if (ack && invite_seq == 0) {
    return base::Fail(base::Errorf("{}: {} has no INVITE to acknowledge", ErrDialogState, IdLocked()));
  }
  ApplyRoute(req, remote_target, route_set);
  req.headers.Remove("Via");
  req.headers.Set("From", local_value);
  req.headers.Set("To", remote_value);
  req.headers.Set("Call-ID", call_id);
  std::uint32_t seq = ack ? invite_seq : ++local_seq;
  req.headers.Set("CSeq", std::to_string(seq) + " " + req.method);
  if (!ack && req.method == "INVITE") invite_seq = seq;
  if (!ack && TargetRefresh(req.method) && !req.headers.Has("Contact")) {
    req.headers.Append("Contact", link->opts.contact.String());
  }
  req.transport = transport;
  return {};
}

void detail::Core::NoteRequestLocked(const Request& req) {
  if (auto seq = req.headers.Core().cseq) {
    if (!remote_seq || *seq > *remote_seq) remote_seq = *seq;
  }
  if (req.method == "INVITE" || req.method == "UPDATE") {
    if (auto target = ContactUri(req)) remote_target = *target;
  }
}

// ---------------------------------------------------------------- session

std::string Session::ID() const {
  std::lock_guard lock(core_->mu);
  return core_->IdLocked();
}

State Session::GetState() const {
  std::lock_guard lock(core_->mu);
  return core_->state;
}

void Session::OnState(std::function<void(State)> fn) {
  if (!fn) return;
  bool ended = false;
  {
    std::lock_guard lock(core_->mu);
    core_->watchers.push_back(fn);
    ended = core_->state == State::Ended;
  }
  if (ended) fn(State::Ended);
}

Request Session::InviteRequest() const {
  std::lock_guard lock(core_->mu);
  return core_->invite;
}

std::optional<Response> Session::InviteResponse() const {
  std::lock_guard lock(core_->mu);
  return core_->response;
}

base::Result<Response> Session::Do(const base::Context& ctx, Request req, Request* sent) {
  if (req.method == "ACK" || req.method == "CANCEL") {
    return base::Fail(base::Errorf("{}: {} is not sent with Do", ErrDialogState, req.method));
  }
  if (auto err = ctx.Err()) return base::Fail(Wrapped("sip dialog: " + req.method, *err));
  const std::string method = req.method;
  const bool invite = method == "INVITE";
  bool provisional_seen = false;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(core_->mu);
    if (auto st = core_->PrepareLocked(req, false); !st) return base::Fail(st.error());
    link = core_->link;
  }
  // An INVITE's transaction outlives ctx so that it can still be cancelled.
  auto tx = link->client.Start(invite ? link->root : ctx, std::move(req));
  if (!tx) {
    if (method == "BYE") core_->End();
    return base::Fail(tx.error());
  }
  if (sent) *sent = (*tx)->Sent();
  const std::uint32_t seq = (*tx)->Sent().headers.Core().cseq.value_or(0);
  while (true) {
    auto resp = (*tx)->Receive(ctx);
    if (!resp) {
      if (invite && ctx.Done()) {
        FollowInvite(core_, *tx, Abandoned(false, provisional_seen, seq));
      } else {
        (*tx)->Terminate();
      }
      if (method == "BYE") core_->End();
      return base::Fail(resp.error());
    }
    if (resp->status < 200) {
      provisional_seen = true;
      continue;
    }
    Watchers ws;
    std::string winner;
    {
      std::lock_guard lock(core_->mu);
      const int code = resp->status;
      if (code >= 200 && code < 300 && (invite || method == "UPDATE")) {
        if (auto target = ContactUri(*resp)) core_->remote_target = *target;
      }
      if (method == "BYE" || code == 481 || code == 408) ws = core_->SetStateLocked(State::Ended);
      winner = core_->remote_tag;
    }
    Core::Tell(ws, State::Ended);
    if (invite && resp->status >= 200 && resp->status < 300) {
      FollowInvite(core_, *tx, Answered(false, winner, seq));
    }
    return resp;
  }
}

base::Status Session::WriteRequest(Request req, Request* sent) {
  if (req.method == "CANCEL") {
    return base::Fail(base::Errorf("{}: a CANCEL is not written into a dialog", ErrDialogState));
  }
  std::shared_ptr<Link> link;
  if (req.method == "ACK") {
    std::uint32_t seq = 0;
    {
      std::lock_guard lock(core_->mu);
      if (auto st = core_->PrepareLocked(req, true); !st) return st;
      seq = core_->invite_seq;
      link = core_->link;
    }
    if (auto flow = link->client.Complete(req); !flow) return base::Fail(flow.error());
    {
      std::lock_guard lock(core_->mu);
      core_->acks[seq] = req;
    }
    if (sent) *sent = req;
    return link->SendStateless(std::move(req));
  }
  const std::string method = req.method;
  {
    std::lock_guard lock(core_->mu);
    if (auto st = core_->PrepareLocked(req, false); !st) return st;
    link = core_->link;
  }
  auto tx = link->client.Start(link->root, std::move(req));
  if (method == "BYE") core_->End();
  if (!tx) return base::Fail(tx.error());
  if (sent) *sent = (*tx)->Sent();
  if (method == "INVITE") {
    const std::uint32_t seq = (*tx)->Sent().headers.Core().cseq.value_or(0);
    std::string winner;
    {
      std::lock_guard lock(core_->mu);
      winner = core_->remote_tag;
    }
    FollowInvite(core_, *tx, Answered(false, winner, seq));
  }
  return {};
}

base::Status Session::Bye(const base::Context& ctx) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->state != State::Confirmed || core_->closed) {
      return base::Fail(base::Errorf("{}: {} is {}, not confirmed", ErrDialogState, core_->IdLocked(),
                                     core_->closed ? "closed" : StateName(core_->state)));
    }
  }
  Request bye;
  bye.method = "BYE";
  auto resp = Do(ctx, std::move(bye));
  core_->End();
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 300) return base::Fail(FinalResponseError(*resp));
  return {};
}

void Session::Close() {
  Watchers ws;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    ws = core_->SetStateLocked(State::Ended);
    core_->closed = true;
    core_->tx_hook.Release();
  }
  Core::Tell(ws, State::Ended);
}

// ---------------------------------------------------------------- client side

base::Status ClientSession::WaitAnswer(const base::Context& ctx, const AnswerOptions& options) {
  std::shared_ptr<ClientTransaction> tx;
  {
    std::lock_guard lock(core_->mu);
    if (core_->waited) return base::Fail(base::Errorf("{}: the answer is already awaited", ErrDialogState));
    if (core_->closed) return base::Fail(base::Errorf("{}: {} is closed", ErrDialogState, core_->IdLocked()));
    core_->waited = true;
    tx = core_->invite_tx;
  }
  // Unanswered dialogs are never adopted: the INVITE's client stays.
  const std::shared_ptr<Link> link = core_->LinkOf();
  bool resent = false;
  std::map<std::string, std::uint32_t> rseqs;  // highest RSeq per early dialog
  while (true) {
    auto resp = tx->Receive(ctx);
    if (!resp) {
      const std::uint32_t seq = tx->Sent().headers.Core().cseq.value_or(0);
      if (ctx.Done()) {
        bool prov = false;
        {
          std::lock_guard lock(core_->mu);
          prov = core_->provisional;
        }
        FollowInvite(core_, tx, Abandoned(true, prov, seq));
      }
      core_->End();
      return base::Fail(Wrapped("sip dialog: INVITE", resp.error()));
    }
    if (resp->status > 100 && resp->status < 200) {
      // A retransmitted reliable provisional response is no new response
      // (RFC 3262 section 4): it must not be PRACKed again.
      if (auto rseq = GetRSeq(*resp)) {
        auto& last = rseqs[std::string(ToTag(*resp))];
        if (*rseq <= last) continue;
        last = *rseq;
      }
    }
    Watchers ws;
    {
      std::lock_guard lock(core_->mu);
      NoteResponse(*core_, *resp, ws);
    }
    Core::Tell(ws, State::Confirmed);
    if (options.on_response) options.on_response(*resp);
    const int code = resp->status;
    if (code < 200) continue;
    if (code < 300) {
      std::string winner;
      std::uint32_t seq = 0;
      {
        std::lock_guard lock(core_->mu);
        winner = core_->remote_tag;
        seq = core_->invite_seq;
      }
      FollowInvite(core_, tx, Answered(true, winner, seq));
      return {};
    }
    const char* cred = code == 401 ? "Authorization" : code == 407 ? "Proxy-Authorization" : nullptr;
    Request invite = tx->Sent();
    if (cred && !resent && !options.password.empty() && !invite.headers.Has(cred)) {
      auto next = link->client.StartWithDigest(link->root, invite, *resp, options.username, options.password);
      if (!next) {
        core_->End();
        return base::Fail(base::Errorf("{}: {}", FinalResponseError(*resp), next.error()));
      }
      resent = true;
      tx = *next;
      std::lock_guard lock(core_->mu);
      core_->invite = tx->Sent();
      core_->invite_tx = tx;
      if (auto seq = core_->invite.headers.Core().cseq) core_->local_seq = core_->invite_seq = *seq;
      continue;
    }
    core_->End();
    return base::Fail(FinalResponseError(*resp));
  }
}

base::Status ClientSession::Ack(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(Wrapped("sip dialog: ACK", *err));
  Request ack;
  ack.method = "ACK";
  std::uint32_t seq = 0;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(core_->mu);
    if (core_->state != State::Confirmed || !core_->response || core_->response->status >= 300) {
      return base::Fail(base::Errorf("{}: {} has no 2xx to acknowledge", ErrDialogState, core_->IdLocked()));
    }
    if (auto st = core_->PrepareLocked(ack, true); !st) return st;
    ack.headers.CopyFrom(core_->invite.headers, "Authorization");
    ack.headers.CopyFrom(core_->invite.headers, "Proxy-Authorization");
    seq = core_->invite_seq;
    link = core_->link;
  }
  if (auto flow = link->client.Complete(ack); !flow) return base::Fail(flow.error());
  {
    std::lock_guard lock(core_->mu);
    core_->acks[seq] = ack;
  }
  return link->SendStateless(ctx, std::move(ack));
}

namespace {

// Whether an in-dialog request names this dialog: its To tag is ours and its
// From tag the peer's (any while a client dialog is early, for forks).
bool Names(const Core& c, const Request& req) {
  const CoreValues kept = req.headers.Core();
  if (!kept.call_id || *kept.call_id != c.call_id) return false;
  if (kept.to_tag.value_or("") != c.local_tag) return false;
  if (kept.from_tag.value_or("") == c.remote_tag) return true;
  return !c.server && c.state == State::Early;
}

base::Result<std::shared_ptr<Core>> Match(Link& link, const Request& req) {
  const CoreValues kept = req.headers.Core();
  if (!kept.call_id) return base::Fail(base::Errorf("{}: {}", ErrNoDialog, GetCallId(req).error()));
  const std::string call_id(*kept.call_id);
  auto core = link.Find(call_id, std::string(kept.to_tag.value_or("")));
  if (core) {
    std::lock_guard lock(core->mu);
    if (Names(*core, req)) {
      core->NoteRequestLocked(req);
      return core;
    }
  }
  return base::Fail(base::Errorf("{}: {} {} (Call-ID {})", ErrNoDialog, req.method, req.uri.String(),
                                 base::Quote(call_id)));
}

// The ACK of the 2xx to the INVITE that made the dialog.
void NoteAck(Core& core, const Request& req) {
  std::lock_guard lock(core.mu);
  auto seq = req.headers.Core().cseq;
  if (seq && *seq == core.peer_invite_seq) core.acked = true;
}

base::Status AnswerBye(const std::shared_ptr<Core>& core, const Request& req,
                       const std::shared_ptr<ServerTransaction>& tx) {
  base::Status st;
  if (tx) st = tx->Respond(MakeResponse(req, 200, "OK"));
  core->End();
  return st;
}

}  // namespace

base::Status ClientSession::ReadBye(const Request& req, const std::shared_ptr<ServerTransaction>& tx) {
  {
    std::lock_guard lock(core_->mu);
    if (req.method != "BYE" || !Names(*core_, req) || core_->state == State::Ended) {
      return base::Fail(base::Errorf("{}: BYE not of {}", ErrNoDialog, core_->IdLocked()));
    }
  }
  return AnswerBye(core_, req, tx);
}

ClientCache::ClientCache(Client client, CacheOptions options)
    : link_(std::make_shared<Link>(std::move(client), std::move(options))) {}

ClientCache::~ClientCache() { Close(); }

void ClientCache::Close() { link_->Shutdown(); }

CacheCounts ClientCache::Counts() const { return link_->Counts(); }

bool ClientCache::WaitFollowed(const base::Context& ctx) const { return link_->watcher->WaitIdle(ctx); }

base::Result<std::shared_ptr<ClientSession>> ClientCache::WriteInvite(const base::Context& ctx, Request invite) {
  if (invite.method != "INVITE") {
    return base::Fail(base::Errorf("{}: method {}", ErrBadInvite, base::Quote(invite.method)));
  }
  if (!ToTag(invite).empty()) {
    return base::Fail(base::Errorf("{}: an initial INVITE has no To tag", ErrBadInvite));
  }
  if (auto err = ctx.Err()) return base::Fail(Wrapped("sip dialog: INVITE", *err));
  if (!invite.headers.Has("Contact")) invite.headers.Append("Contact", link_->opts.contact.String());
  // The transaction outlives ctx so that WaitAnswer can still cancel it.
  auto tx = link_->client.Start(link_->root, std::move(invite));
  if (!tx) return base::Fail(tx.error());
  const Request& sent = (*tx)->Sent();
  auto core = std::make_shared<Core>(link_, false);
  {
    std::lock_guard lock(core->mu);
    core->invite = sent;
    core->invite_tx = *tx;
    const CoreValues kept = sent.headers.Core();
    core->call_id = std::string(kept.call_id.value_or(""));
    core->local_tag = std::string(kept.from_tag.value_or(""));
    core->local_value = std::string(sent.headers.Get("From").value_or(""));
    core->remote_value = std::string(sent.headers.Get("To").value_or(""));
    core->remote_target = sent.uri;
    if (kept.cseq) core->local_seq = core->invite_seq = *kept.cseq;
    core->transport = sent.transport;
    core->registered = true;
    link_->Register(core->KeyLocked(), core);
  }
  return std::make_shared<ClientSession>(core);
}

base::Result<std::shared_ptr<ClientSession>> ClientCache::MatchRequestDialog(const Request& req) {
  auto core = Match(*link_, req);
  if (!core) return base::Fail(core.error());
  return std::make_shared<ClientSession>(*core);
}

namespace {

// Moves the dialog into `to`: registered there before it leaves its old
// cache, so that a request of the peer finds it all along.
base::Status AdoptInto(const std::shared_ptr<Link>& to, const std::shared_ptr<Core>& core) {
  std::lock_guard lock(core->mu);
  if (core->link == to) return {};
  if (core->closed || core->state == State::Ended) {
    return base::Fail(base::Errorf("{}: {} has ended", ErrDialogState, core->IdLocked()));
  }
  if (!core->server && core->state != State::Confirmed) {
    return base::Fail(base::Errorf("{}: {} is not answered yet", ErrDialogState, core->IdLocked()));
  }
  const std::string key = core->KeyLocked();
  {
    std::lock_guard l(to->mu);
    if (to->closed) return base::Fail(base::Errorf("{}: the adopting cache is closed", ErrDialogState));
    to->dialogs[key] = core;
  }
  core->link->Unregister(key, core.get());
  core->link = to;
  core->registered = true;
  return {};
}

}  // namespace

base::Status ClientCache::Adopt(const ClientSession& session) { return AdoptInto(link_, session.core_); }

// ---------------------------------------------------------------- server side

namespace {

// The INVITE transaction has ended: cancelled, or over without a final
// response, or its 2xx was never acknowledged (RFC 3261 §13.3.1.4: end the
// session with BYE).
void OnServerTxEnd(const std::weak_ptr<Core>& weak) {
  auto core = weak.lock();
  if (!core) return;
  bool bye = false;
  {
    std::lock_guard lock(core->mu);
    if (core->closed || core->state == State::Ended) return;
    if (core->final_sent) {
      if (core->state != State::Confirmed || core->acked) return;
      bye = true;
    }
  }
  if (!bye) {
    core->End();
    return;
  }
  std::shared_ptr<Link> link = core->LinkOf();
  // The transaction layer counts the missing ACK into its summary.
  link->opts.log.Debug("sip: no ACK for the 2xx -- ending the dialog", {{"call-id", core->call_id}});
  Request end;
  end.method = "BYE";
  bool prepared = false;
  {
    std::lock_guard lock(core->mu);
    prepared = core->PrepareLocked(end, false).has_value();
  }
  if (!prepared) {
    core->End();
    return;
  }
  // The dialog ends once the BYE has its answer or has run out.
  ByeWatched(link, std::move(end), [weak](bool) {
    if (auto c = weak.lock()) c->End();
  });
}

}  // namespace

base::Status ServerSession::WriteResponse(Response resp) {
  std::shared_ptr<ServerTransaction> tx;
  const int code = resp.status;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return base::Fail(base::Errorf("{}: {} is closed", ErrDialogState, core_->IdLocked()));
    tx = core_->server_tx;
    if (code > 100 && ToTag(resp).empty()) resp.headers.Set("To", core_->local_value);
    if (code > 100 && code < 300) {
      if (!resp.headers.Has("Record-Route")) resp.headers.CopyFrom(core_->invite.headers, "Record-Route");
      if (!resp.headers.Has("Contact")) resp.headers.Append("Contact", core_->link->opts.contact.String());
    }
  }
  if (!tx) return base::Fail(base::Errorf("{}: no INVITE transaction", ErrDialogState));
  if (auto st = tx->Respond(resp); !st) return st;
  Watchers ws;
  State to = State::Early;
  {
    std::lock_guard lock(core_->mu);
    core_->response = resp;
    if (code >= 200) core_->final_sent = true;
    if (code >= 200 && code < 300) {
      to = State::Confirmed;
      ws = core_->SetStateLocked(to);
    } else if (code >= 300) {
      to = State::Ended;
      ws = core_->SetStateLocked(to);
    }
  }
  Core::Tell(ws, to);
  return {};
}

bool ServerSession::Acked() const {
  std::lock_guard lock(core_->mu);
  return core_->acked;
}

ServerCache::ServerCache(Client client, CacheOptions options)
    : link_(std::make_shared<Link>(std::move(client), std::move(options))) {}

ServerCache::~ServerCache() { Close(); }

void ServerCache::Close() { link_->Shutdown(); }

CacheCounts ServerCache::Counts() const { return link_->Counts(); }

base::Result<std::shared_ptr<ServerSession>> ServerCache::ReadInvite(const Request& req,
                                                                      const std::shared_ptr<ServerTransaction>& tx) {
  if (req.method != "INVITE") {
    return base::Fail(base::Errorf("{}: method {}", ErrBadInvite, base::Quote(req.method)));
  }
  // The kept values; the typed readers only say what is wrong. An untagged To
  // is readable and has no tag: an unreadable one is refused for itself.
  const CoreValues kept = req.headers.Core();
  if (!kept.to_readable) return base::Fail(base::Errorf("{}: {}", ErrBadInvite, GetTo(req).error()));
  if (kept.to_tag) return base::Fail(base::Errorf("{}: To has a tag (a re-INVITE)", ErrBadInvite));
  if (!kept.from_readable) return base::Fail(base::Errorf("{}: {}", ErrBadInvite, GetFrom(req).error()));
  if (!kept.call_id || kept.call_id->empty()) return base::Fail(base::Errorf("{}: no Call-ID", ErrBadInvite));
  if (!kept.cseq) return base::Fail(base::Errorf("{}: {}", ErrBadInvite, GetCSeq(req).error()));
  auto target = ContactUri(req);
  if (!target) return base::Fail(base::Errorf("{}: no usable Contact", ErrBadInvite));

  auto core = std::make_shared<Core>(link_, true);
  {
    std::lock_guard lock(core->mu);
    core->invite = req;
    core->server_tx = tx;
    core->call_id = std::string(*kept.call_id);
    core->local_tag = NewTag();
    core->remote_tag = std::string(kept.from_tag.value_or(""));
    core->local_value = std::string(req.headers.Get("To").value_or("")) + ";tag=" + core->local_tag;
    core->remote_value = std::string(req.headers.Get("From").value_or(""));
    core->remote_target = *target;
    core->route_set = RouteSet(req, false);
    core->remote_seq = core->peer_invite_seq = *kept.cseq;
    core->transport = req.transport.empty() ? "UDP" : req.transport;
    core->registered = true;
    link_->Register(core->KeyLocked(), core);
  }
  if (tx) {
    std::weak_ptr<Core> weak = core;
    base::DoneHook hook = tx->Context().OnDone([weak] { OnServerTxEnd(weak); });
    std::lock_guard lock(core->mu);
    core->tx_hook = std::move(hook);
  }
  return std::make_shared<ServerSession>(core);
}

base::Result<std::shared_ptr<ServerSession>> ServerCache::MatchRequestDialog(const Request& req) {
  auto core = Match(*link_, req);
  if (!core) return base::Fail(core.error());
  return std::make_shared<ServerSession>(*core);
}

base::Status ServerCache::Adopt(const ServerSession& session) { return AdoptInto(link_, session.core_); }

base::Status ServerCache::ReadAck(const Request& req, const std::shared_ptr<ServerTransaction>& tx) {
  (void)tx;  // an ACK takes no response
  if (req.method != "ACK") return base::Fail(base::Errorf("{}: {} is no ACK", ErrNoDialog, req.method));
  auto core = Match(*link_, req);
  if (!core) return base::Fail(core.error());
  NoteAck(**core, req);
  return {};
}

base::Status ServerCache::ReadBye(const Request& req, const std::shared_ptr<ServerTransaction>& tx) {
  if (req.method != "BYE") return base::Fail(base::Errorf("{}: {} is no BYE", ErrNoDialog, req.method));
  auto core = Match(*link_, req);
  if (!core) return base::Fail(core.error());
  return AnswerBye(*core, req, tx);
}

// ---------------------------------------------------------------- router

// Weak: a router installed on a server must not keep the caches (and the
// user agent their clients hold) alive.
struct Router::Caches {
  mutable std::mutex mu;
  std::vector<std::weak_ptr<Link>> clients;
  std::vector<std::weak_ptr<Link>> servers;

  void Live(std::vector<std::shared_ptr<Link>>& c, std::vector<std::shared_ptr<Link>>& s) const {
    std::lock_guard lock(mu);
    for (const auto& w : clients) {
      if (auto l = w.lock()) c.push_back(std::move(l));
    }
    for (const auto& w : servers) {
      if (auto l = w.lock()) s.push_back(std::move(l));
    }
  }
};

Router::Router() : caches_(std::make_shared<Caches>()) {}

void Router::Add(const ClientCache& cache) {
  std::lock_guard lock(caches_->mu);
  caches_->clients.push_back(cache.link_);
}

void Router::Add(const ServerCache& cache) {
  std::lock_guard lock(caches_->mu);
  caches_->servers.push_back(cache.link_);
}

base::Result<std::shared_ptr<Session>> Router::Match(const Request& req) const {
  std::vector<std::shared_ptr<Link>> clients, servers;
  caches_->Live(clients, servers);
  for (const auto& link : servers) {
    if (auto core = dialog::Match(*link, req)) return std::shared_ptr<Session>(std::make_shared<ServerSession>(*core));
  }
  for (const auto& link : clients) {
    if (auto core = dialog::Match(*link, req)) return std::shared_ptr<Session>(std::make_shared<ClientSession>(*core));
  }
  return base::Fail(base::Errorf("{}: {} of call {}", ErrNoDialog, req.method,
                                 base::Quote(req.headers.Get("Call-ID").value_or(""))));
}

base::Status Router::Route(const Request& req, const std::shared_ptr<ServerTransaction>& tx) const {
  if (req.method != "ACK" && req.method != "BYE") {
    return base::Fail(base::Errorf("{}: {} is routed by Match", ErrNoDialog, req.method));
  }
  std::vector<std::shared_ptr<Link>> clients, servers;
  caches_->Live(clients, servers);
  for (const auto& link : servers) {
    auto core = dialog::Match(*link, req);
    if (!core) continue;
    if (req.method == "ACK") {
      NoteAck(**core, req);
      return {};
    }
    return AnswerBye(*core, req, tx);
  }
  if (req.method == "BYE") {
    for (const auto& link : clients) {
      if (auto core = dialog::Match(*link, req)) return AnswerBye(*core, req, tx);
    }
    if (tx) (void)tx->Respond(MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
  }
  return base::Fail(base::Errorf("{}: {} of call {}", ErrNoDialog, req.method,
                                 base::Quote(req.headers.Get("Call-ID").value_or(""))));
}

void Router::Install(Server& server) const {
  Router self = *this;
  auto route = [self](const Request& req, std::shared_ptr<ServerTransaction> tx) { (void)self.Route(req, tx); };
  server.Handle("ACK", route);
  server.Handle("BYE", route);
}

}  // namespace tovu::platform::sip::dialog
