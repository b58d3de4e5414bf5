/*
 * Runs the user agent: it answers or hands on incoming requests, completes and sends outgoing
 * ones, and opens the listening sockets. A message goes from the transport to the transaction
 * layer, and a new request from there through Core::Dispatch onto the HandlerPool, where
 * Core::Serve calls the registered handler. Outgoing requests pass through Client::Complete, which
 * fills in headers and picks the flow, and then go to the layer, or straight to the transport for
 * Client::Send. Clients, servers and listeners hold the UserAgent and share its Core; closing that
 * Core cancels a root context, which wakes calls blocked in Send and ListenAndServe.
 */
#include "platform/sip/ua/ua.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/sip/ua/fairshare.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip {
namespace {

// Runs request handlers: threads are started on demand up to a cap, and
// requests beyond the threads wait in a bounded queue.
class HandlerPool {
 public:
  // Past `max_queue` waiting jobs a flow is still queued while it holds
  // less than its share of them (see FairShare): a flood from some
  // connections leaves a turn to the others. Every job is a transaction
  // the layer admitted, which bounds them in all.
  HandlerPool(std::size_t max_threads, std::size_t max_queue)
      : max_threads_(std::max<std::size_t>(1, max_threads)), waiting_(max_queue, FairShare::kUnbounded) {}
  // After an earlier Stop this finds no threads left to join.
  ~HandlerPool() { Stop(); }

  // Runs fn on a handler thread; `flow` is who asked (see FlowKey).
  bool Submit(const std::string& flow, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // A woken worker still counts as idle until it has the lock, so idle_ is compared with the
    // jobs already queued. With 2 idle workers and 1 queued job, one worker is spare and this job
    // is its own; with 2 queued, both are spoken for and the next case is tried.
    if (idle_ > queue_.size()) {
      Push(flow, std::move(fn));
      cv_.notify_one();
      return true;
    }
    if (threads_.size() < max_threads_) {
      // The job is queued first, so the new thread finds it on its first check and does not sleep.
      // That thread cannot look before Submit returns, because mu_ is held here.
      Push(flow, std::move(fn));
      threads_.emplace_back([this] { Work(); });
      return true;
    }
    // Reached only when no worker is spare and the thread cap is met, so this is the one case that
    // can refuse for load. The two cases above push without asking, yet their jobs are counted in
    // waiting_ too.
    if (!waiting_.Admits(flow)) return false;
    Push(flow, std::move(fn));
    cv_.notify_one();
    return true;
  }

  // Lets queued handlers finish and joins every thread.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Taking the vector under the lock leaves threads_ empty, so a second Stop has nothing to
      // join. The joins run without mu_, which the workers need to finish their loop.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      // A thread that joins itself would deadlock or throw, so the calling worker is detached and
      // leaves its loop once the queue is empty.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a handler closing its own user agent
      } else {
        t.join();
      }
    }
  }

 private:
  // The loop of one worker. It holds mu_ except while a job runs, so the queue, the idle count and
  // the shares change together.
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
      --idle_;
      // Being stopped is not enough to leave: the worker returns only when the queue is empty,
      // which is how Stop lets queued jobs finish.
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The flow's share counts waiting jobs and not running ones, so it is given back as the job
      // leaves the queue.
      waiting_.Remove(job.flow);
      lock.unlock();
      job.fn();
      lock.lock();
    }
  }

  struct Job {
    std::string flow;
    std::function<void()> fn;
  };
  // Adds to the queue and to the flow's count together; the caller holds mu_. Work undoes both for
  // each job it takes.
  void Push(const std::string& flow, std::function<void()> fn) {
    queue_.push_back({flow, std::move(fn)});
    waiting_.Add(flow);
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  FairShare waiting_;  // the jobs in queue_, by flow
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// The number after the last colon, or 0 when there is no colon, a character that is not a digit,
// or a value above 65535. Callers therefore cannot tell port 0 from an unreadable one. The limit
// is tested after each digit, so v cannot overflow on a long string.
std::uint16_t PortOf(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned v = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

// The part before the last colon, without the brackets of an IPv6 literal: "[::]:5060" gives "::".
// An address without a colon is returned whole.
std::string HostOf(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The methods of RFC 3261 and its extensions that this stack knows: one of
// them without a handler is not allowed here (405), another is not
// implemented (501).
bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"INVITE",    "ACK",    "BYE",     "CANCEL", "OPTIONS",
                                                "REGISTER",  "PRACK",  "UPDATE",  "INFO",   "MESSAGE",
                                                "SUBSCRIBE", "NOTIFY", "PUBLISH", "REFER"};
  for (std::string_view k : kKnown) {
    if (k == m) return true;
  }
  return false;
}

bool Unspecified(const std::string& host) {
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return ec || a.is_unspecified();
}

}  // namespace

// ---------------------------------------------------------------- user agent

struct UserAgent::Core : std::enable_shared_from_this<Core> {
  // Declared before pool, because the constructor sizes the pool from these options and members
  // are initialised in order of declaration.
  UserAgentOptions options;
  ServingOptions serving;
  std::unique_ptr<Transport> transport;
  // Built on a reference to *transport and declared after it, so that it is released first when
  // Core is destroyed.
  std::shared_ptr<TransactionLayer> layer;
  HandlerPool pool;
  // Cancelled by Close. Blocking calls watch it beside the caller's own context.
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;
  // Set at the very start of Close, before root is cancelled, so whoever is woken by root already
  // sees it true.
  std::atomic<bool> closed{false};
  // Atomic, as are unsupported and closed, because they are read without taking mu.
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> unsupported{0};

  // Guards handlers, which Server::Handle may change while requests are being served.
  std::mutex mu;
  std::map<std::string, Handler> handlers;

  Core(UserAgentOptions o, ServingOptions sv)
      : options(std::move(o)), serving(std::move(sv)), pool(options.handler_threads, options.handler_queue) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root = ctx;
    cancel_root = cancel;
  }

  // What the stack answers itself before a handler sees the request: a
  // Request-URI of another scheme (416), an unknown method without a
  // handler (501), a required extension it lacks (420).
  std::optional<Response> Refusal(const Request& req) {
    // An ACK never gets a response, so it passes here whatever it contains.
    if (req.method == "ACK") return std::nullopt;
    if (!req.uri.IsSip()) return MakeResponse(req, 416, "Unsupported URI Scheme");
    if (!KnownMethod(req.method)) {
      std::lock_guard lock(mu);
      // A handler registered for an extension method makes it acceptable. A known method without a
      // handler passes too and gets its 405 in Serve.
      if (!handlers.contains(req.method)) return MakeResponse(req, 501, "Not Implemented");
    }
    // Collects the options not supported, compared without regard to case. With the default list,
    // required options 100rel, foo and bar leave "foo, bar", which becomes the Unsupported header.
    std::string missing;
    for (std::string_view option : req.headers.Values("Require")) {
      bool known = false;
      for (const auto& s : serving.supported) known = known || base::ToLowerAscii(s) == base::ToLowerAscii(option);
      if (!known) {
        if (!missing.empty()) missing += ", ";
        missing += option;
      }
    }
    if (!missing.empty()) {
      Response resp = MakeResponse(req, 420, "Bad Extension");
      resp.headers.Append("Unsupported", missing);
      return resp;
    }
    return std::nullopt;
  }

  // Called by the transaction layer for each request it hands on. It must not run the handler
  // itself, since a handler may block; it answers what needs no handler and queues the rest.
  void Dispatch(const std::shared_ptr<ServerTransaction>& tx) {
    if (auto refusal = Refusal(tx->Received())) {
      ++unsupported;
      (void)tx->Respond(std::move(*refusal));
      return;
    }
    // The pool belongs to Core, so a job holding Core strongly would keep its own owner alive.
    // With a weak pointer, a job that outlives Core does nothing. The transaction is held strongly
    // and lives until the job is done.
    std::weak_ptr<Core> weak = weak_from_this();
    const Request& req = tx->Received();
    bool queued = pool.Submit(FlowKey(req.transport, req.source), [weak, tx] {
      if (auto self = weak.lock()) self->Serve(tx);
    });
    // Submit refuses when the flow is over its share or the pool has stopped. An ACK is then
    // dropped without an answer and is not counted as busy.
    if (!queued && !tx->IsAck()) {
      ++busy;
      options.log.Debug("sip: request handlers busy -- answering 503", {{"method", tx->Received().method}});
      Response resp = MakeResponse(tx->Received(), 503, "Service Unavailable");
      resp.headers.Append("Retry-After", std::to_string(serving.load.retry_after));
      (void)tx->Respond(std::move(resp));
    }
  }

  // Runs on a handler thread. The handler is looked up now and not when the request was queued, so
  // one removed in the meantime leads to a 405.
  void Serve(const std::shared_ptr<ServerTransaction>& tx) {
    const Request& req = tx->Received();
    Handler handler;
    std::string allow = "ACK, CANCEL";
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(req.method);
      // Copied so that the handler runs without mu. It may then call Server::Handle itself, and
      // replacing it does not disturb a call in progress.
      if (it != handlers.end()) handler = it->second;
      for (const auto& [method, h] : handlers) {
        // ACK and CANCEL are already in the starting text and would appear twice. Handlers for
        // INVITE and BYE give "ACK, CANCEL, BYE, INVITE", in the map's order.
        if (method != "ACK" && method != "CANCEL") allow += ", " + method;
      }
    }
    if (!handler) {
      if (tx->IsAck()) return;
      Response resp = MakeResponse(req, 405, "Method Not Allowed");
      resp.headers.Append("Allow", allow);
      (void)tx->Respond(std::move(resp));
      return;
    }
    try {
      handler(req, tx);
    } catch (const std::exception& e) {
      options.log.Error("sip: request handler failed", {{"method", req.method}, {"err", std::string(e.what())}});
      // The handler may have answered before it threw, so the result of this response is ignored.
      if (!tx->IsAck()) (void)tx->Respond(MakeResponse(req, 500, "Server Internal Error"));
    }
  }

  void Close() {
    // Only the first caller does the work. A second one returns at once, without waiting for the
    // first to finish.
    if (closed.exchange(true)) return;
    // The order matters. Ending the transactions and cancelling root releases handlers blocked on
    // them, and pool.Stop comes last because it waits for running handlers; joining first could
    // wait on a handler that nothing would wake.
    layer->Close();
    cancel_root();
    transport->Close();
    pool.Stop();
  }
};

base::Result<std::shared_ptr<UserAgent>> UserAgent::Create(UserAgentOptions options) {
  return Create(std::move(options), ServingOptions{});
}

base::Result<std::shared_ptr<UserAgent>> UserAgent::Create(UserAgentOptions options, ServingOptions serving) {
  auto core = std::make_shared<Core>(std::move(options), std::move(serving));
  // The transport is owned by Core, so its callback takes a plain pointer; a shared one would form
  // a cycle. The callback uses raw->layer, which is set further down, before a UserAgent exists
  // through which a client or server could open a socket.
  Core* raw = core.get();
  auto transport = Transport::Create(
      {.tls = core->options.tls,
       .limits = core->options.limits,
       .max_connections = core->serving.load.max_connections,
       .max_outbound_connections = core->serving.load.max_outbound_connections,
       .max_send_queue = core->serving.load.max_send_queue,
       .max_total_send_queue = core->serving.load.max_total_send_queue,
       .max_unread = core->serving.load.max_unread,
       .message_timeout = core->serving.load.message_timeout,
       .idle_timeout = core->serving.load.idle_timeout,
       .drop_log_interval = core->serving.load.drop_log_interval},
      [raw](AnyMessage msg, const Flow& from) { raw->layer->Receive(std::move(msg), from); }, core->options.log);
  // No UserAgent has been made yet, so Core goes away without Close, which would need the layer.
  if (!transport) return base::Fail(transport.error());
  core->transport = std::move(*transport);
  core->layer = TransactionLayer::Create(*core->transport, core->transport->Timers(),
                                         {.timers = core->options.timers,
                                          .agent = core->options.name,
                                          .max_server_transactions = core->serving.load.max_server_transactions,
                                          .max_server_transactions_per_source =
                                              core->serving.load.max_server_transactions_per_source,
                                          .max_answered_server_transactions =
                                              core->serving.load.max_answered_server_transactions,
                                          .retry_after = core->serving.load.retry_after,
                                          .drop_log_interval = core->serving.load.drop_log_interval},
                                         core->options.log);
  // Lets the transport ask whether a connection still serves a transaction. The pointer is weak
  // because the layer is built on the transport; once the layer is gone no connection counts as
  // used.
  core->transport->SetInUse([weak = std::weak_ptr<TransactionLayer>(core->layer)](std::uint64_t id) {
    auto layer = weak.lock();
    return layer && layer->UsesConnection(id);
  });
  // Core owns the layer, and the layer keeps this callback, so a strong pointer here would keep
  // both alive for good.
  std::weak_ptr<Core> weak = core;
  core->layer->SetRequestHandler([weak](std::shared_ptr<ServerTransaction> tx) {
    if (auto self = weak.lock()) self->Dispatch(tx);
  });
  return std::make_shared<UserAgent>(std::move(core));
}

UserAgent::UserAgent(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Clients, servers and listeners each hold a shared pointer to the agent, so this runs only after
// the last of them is gone.
UserAgent::~UserAgent() { Close(); }

void UserAgent::Close() { core_->Close(); }

const std::string& UserAgent::Name() const { return core_->options.name; }

// The parts are read one after another, so under load they need not describe the same instant.
UserAgentStats UserAgent::Stats() const {
  return UserAgentStats{core_->transport->GetStats(), core_->layer->GetStats(), core_->busy, core_->unsupported};
}

// ---------------------------------------------------------------- client

Client::Client(std::shared_ptr<UserAgent> ua, ClientOptions options, UdpBinding udp)
    : ua_(std::move(ua)), options_(std::move(options)), udp_(std::move(udp)), udp_port_(PortOf(udp_.addr)) {}

base::Result<Client> Client::Create(std::shared_ptr<UserAgent> ua, ClientOptions options) {
  if (!ua) return base::Fail(base::Errorf("{}: no user agent", ErrBadRequest));
  // An early answer only: the agent may still be closed right after this test, so later calls have
  // to cope with that.
  if (ua->core()->closed) return base::Fail(base::Errorf("{}: cannot make a client", ErrClosed));
  UdpBinding udp;
  if (options.kind == ClientKind::Udp) {
    auto b = ua->core()->transport->BindUdp(options.local_addr);
    if (!b) return base::Fail(b.error());
    udp = *b;
  }
  if (options.host.empty()) {
    std::string bound = HostOf(udp.addr);
    options.host = (options.kind == ClientKind::Udp && !Unspecified(bound)) ? bound : "127.0.0.1";
  }
  return Client(std::move(ua), std::move(options), std::move(udp));
}

// Works on req in place: it settles the transport, then the target, then the missing headers. A
// failure can come after some headers were added, for example when From is unreadable but the Via
// is already in place.
base::Result<Flow> Client::Complete(Request& req) const {
  const auto& core = ua_->core();
  std::string transport = base::ToUpperAscii(req.transport);
  if (options_.kind == ClientKind::Udp) {
    if (transport.empty()) transport = "UDP";
    if (transport != "UDP") {
      return base::Fail(base::Errorf("{}: a UDP client cannot send over {}", ErrBadRequest, transport));
    }
  } else {
    if (transport.empty()) {
      auto param = req.uri.params.Get("transport");
      // A sips URI means TLS whatever its transport parameter says. The choice looks at the
      // Request-URI even when a Route decides the target below.
      transport = (req.uri.scheme == "sips" || (param && base::ToUpperAscii(*param) == "TLS")) ? "TLS" : "TCP";
    }
    if (transport != "TCP" && transport != "TLS") {
      return base::Fail(base::Errorf("{}: a stream client cannot send over {}", ErrBadRequest, transport));
    }
  }

  // Loose routing: the request goes to its first Route, else its Request-URI.
  Uri target = req.uri;
  // Only the first element counts: "<sip:p1;lr>, <sip:p2;lr>" sends to p1. A Route with no
  // elements leaves the Request-URI as the target.
  if (auto route = req.headers.Get("Route")) {
    auto elems = SplitList(*route);
    if (!elems.empty()) {
      auto na = ParseNameAddr(elems.front());
      if (!na) return base::Fail(base::Errorf("{}: {}", ErrBadRequest, na.error()));
      target = na->uri;
    }
  }
  // Required even when req.destination is set, because the target's host also supplies the TLS
  // server name.
  if (target.host.empty()) return base::Fail(base::Errorf("{}: no host to send {} to", ErrBadRequest, req.method));
  std::string remote = req.destination;
  if (remote.empty()) {
    Uri hp = target;
    // A URI without a port gets the default of the transport, so host p1 becomes p1:5061 over TLS
    // and p1:5060 otherwise.
    if (hp.port == 0) hp.port = (transport == "TLS") ? 5061 : 5060;
    remote = hp.HostPort();
  }
  // A UDP flow carries the id of the socket bound in Create, so the request leaves from the port
  // that its Via names.
  Flow flow{transport, remote, "", options_.kind == ClientKind::Udp ? udp_.id : 0};
  if (transport == "TLS") {
    // The configured name wins. Otherwise it is the host of the URI and not of an explicit
    // destination, which may be a bare address.
    flow.server_name = core->options.tls.server_name.empty() ? target.host : core->options.tls.server_name;
  }

  if (!req.headers.Has("Via")) {
    Via via;
    via.transport = transport;
    via.host = options_.host;
    // For TLS neither case applies and the Via keeps its default port.
    if (transport == "UDP") {
      via.port = udp_port_;
    } else if (transport == "TCP") {
      via.port = core->transport->TcpPort();
    }
    via.params.Set("branch", NewBranch());
    if (options_.rport) via.params.Set("rport", std::nullopt);
    // Prepended because the topmost Via must be that of the sender: responses are routed back by
    // it.
    req.headers.Prepend("Via", via.String());
  } else {
    // The kept branch; the typed reader only says what is wrong.
    if (!req.headers.Core().branch) {
      auto via = GetTopVia(req);
      if (!via) return base::Fail(base::Errorf("{}: {}", ErrBadRequest, via.error()));
      return base::Fail(base::Errorf("{}: the caller's Via has no branch", ErrBadRequest));
    }
  }
  if (auto from = req.headers.Get("From")) {
    const CoreValues core = req.headers.Core();
    if (!core.from_readable) {
      auto na = ParseNameAddr(*from);
      if (!na) return base::Fail(base::Errorf("{}: {}", ErrBadRequest, na.error()));
    }
    // The tag is added as text after the whole value, so "<sip:a@b>" becomes "<sip:a@b>;tag=..."
    // and the caller's display name and parameters stay as written.
    if (!core.from_tag) req.headers.Set("From", std::string(*from) + ";tag=" + NewTag());
  } else {
    NameAddr na;
    na.uri.host = options_.host;
    na.params.Set("tag", NewTag());
    req.headers.Append("From", na.String());
  }
  // To repeats the Request-URI without parameters and headers: "sip:bob@h;transport=tcp" gives
  // "sip:bob@h". It has no tag, so a request inside a dialog must bring its own To.
  if (!req.headers.Has("To")) {
    NameAddr to;
    to.uri = req.uri;
    to.uri.params = Params();
    to.uri.headers.clear();
    req.headers.Append("To", to.String());
  }
  if (!req.headers.Has("Call-ID")) req.headers.Append("Call-ID", NewCallId());
  // The method in CSeq has to be that of the request, so it is taken from there.
  if (!req.headers.Has("CSeq")) req.headers.Append("CSeq", "1 " + req.method);
  if (!req.headers.Has("Max-Forwards")) req.headers.Append("Max-Forwards", "70");
  if (!core->options.name.empty() && !req.headers.Has("User-Agent")) {
    req.headers.Append("User-Agent", core->options.name);
  }
  // Written back so that the request states the transport really chosen, in upper case, even if
  // the caller left it empty.
  req.transport = transport;
  return flow;
}

// The request is taken by value, so the headers added by Complete do not show up in the caller's
// copy. An ended context is noticed first and nothing is sent.
base::Result<std::shared_ptr<ClientTransaction>> Client::Start(const base::Context& ctx, Request req,
                                                               TxOptions options) {
  if (auto err = ctx.Err()) return base::Fail(base::Errorf("sip {}: {}", req.method, *err));
  auto flow = Complete(req);
  if (!flow) return base::Fail(flow.error());
  auto tx = ua_->core()->layer->Start(std::move(req), std::move(*flow), std::move(options));
  if (!tx) return base::Fail(tx.error());
  (*tx)->EndWith(ctx);
  return tx;
}

base::Status Client::Send(const base::Context& ctx, Request req) {
  if (auto err = ctx.Err()) return base::Fail(base::Errorf("sip {}: {}", req.method, *err));
  const auto& core = ua_->core();
  if (core->closed) return base::Fail(base::Errorf("{}: cannot send {}", ErrClosed, req.method));
  auto flow = Complete(req);
  if (!flow) return base::Fail(flow.error());

  // Shared with the transport's callbacks and the hooks, which may run late.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<base::Error> err;
  };
  auto out = std::make_shared<Outcome>();
  // The failure and success callbacks both end here, and the first result stands.
  auto finish = [out](std::optional<base::Error> err) {
    std::lock_guard lock(out->mu);
    if (out->done) return;
    out->done = true;
    out->err = std::move(err);
    out->cv.notify_all();
  };
  core->transport->Send(
      *flow, Print(req), [finish](const base::Error& err) { finish(err); }, [finish] { finish(std::nullopt); });

  // Taking the mutex keeps the signal from falling between the waiter's check of its condition and
  // its sleep, where it would be lost.
  auto wake = [out] {
    std::lock_guard lock(out->mu);
    out->cv.notify_all();
  };
  // Registered before the lock is taken, because wake needs the same mutex. The lock is declared
  // last and so is released before the hooks are.
  base::DoneHook h1 = ctx.OnDone(wake);
  base::DoneHook h2 = core->root.OnDone(wake);
  std::unique_lock lock(out->mu);
  out->cv.wait(lock, [&] { return out->done || ctx.Done() || core->root.Done(); });
  // A finished send is reported even if a context has ended meanwhile; after that, a closed agent
  // takes precedence over the caller's context.
  if (out->done) {
    if (out->err) return base::Fail(*out->err);
    return {};
  }
  if (core->root.Done()) return base::Fail(base::Errorf("{}: {} not sent", ErrClosed, req.method));
  return base::Fail(base::Errorf("sip {}: {}", req.method, ctx.Err().value_or(base::Error("ended"))));
}

// Receives until a status of 200 or more: after 100 and 180, a 200 is the one returned. A 401 is
// final as well and is handed back as a result, which the caller can pass to DoWithDigest.
base::Result<Response> Client::Do(const base::Context& ctx, Request req, TxOptions options) {
  auto tx = Start(ctx, std::move(req), std::move(options));
  if (!tx) return base::Fail(tx.error());
  while (true) {
    auto resp = (*tx)->Receive(ctx);
    if (!resp) {
      (*tx)->Terminate();
      return base::Fail(resp.error());
    }
    if (resp->status >= 200) return resp;
  }
}

base::Result<Request> Client::Authorized(const Request& req, const Response& challenge, std::string_view username,
                                         std::string_view password) const {
  Request next = req;
  // The same call and From tag, the next CSeq, a new branch (RFC 3261 §22.2).
  next.headers.Remove("Via");
  // Call-ID and From come from the challenge because Start completed a copy: the caller's req may
  // lack the values that were really sent. The challenge echoes them, with the From tag.
  if (auto v = challenge.headers.Get("Call-ID")) next.headers.Set("Call-ID", std::string(*v));
  if (auto v = challenge.headers.Get("From")) next.headers.Set("From", std::string(*v));
  auto seq = challenge.headers.Core().cseq;
  if (!seq) return base::Fail(base::Errorf("{}: challenge without CSeq: {}", ErrAuth, GetCSeq(challenge).error()));
  // Counted from the challenge for the same reason: an answer to "1 REGISTER" yields "2 REGISTER".
  next.headers.Set("CSeq", std::to_string(*seq + 1) + " " + req.method);
  auto st = Authorize(next, challenge, username, password);
  if (!st) return base::Fail(st.error());
  return next;
}

// Makes one attempt. If the credentials are refused, the new challenge comes out of the
// transaction like any other response.
base::Result<std::shared_ptr<ClientTransaction>> Client::StartWithDigest(const base::Context& ctx,
                                                                         const Request& req,
                                                                         const Response& challenge,
                                                                         std::string_view username,
                                                                         std::string_view password) {
  auto next = Authorized(req, challenge, username, password);
  if (!next) return base::Fail(next.error());
  return Start(ctx, std::move(*next));
}

base::Result<Response> Client::DoWithDigest(const base::Context& ctx, const Request& req, const Response& challenge,
                                            std::string_view username, std::string_view password) {
  auto next = Authorized(req, challenge, username, password);
  if (!next) return base::Fail(next.error());
  return Do(ctx, std::move(*next));
}

// ---------------------------------------------------------------- server

Server::Server(std::shared_ptr<UserAgent> ua) : ua_(std::move(ua)) {}

void Server::Handle(std::string_view method, Handler handler) {
  auto& core = ua_->core();
  std::lock_guard lock(core->mu);
  if (handler) {
    // Methods are stored in upper case, so "invite" and "INVITE" set the same entry and a later
    // call replaces the earlier handler.
    core->handlers[base::ToUpperAscii(method)] = std::move(handler);
  } else {
    core->handlers.erase(base::ToUpperAscii(method));
  }
}

base::Result<std::unique_ptr<Listening>> Server::Listen(std::string_view network, std::string_view addr) {
  const auto& core = ua_->core();
  if (core->closed) return base::Fail(base::Errorf("{}: cannot listen", ErrClosed));
  Transport& t = *core->transport;
  std::uint64_t udp_id = 0, tcp_id = 0;
  std::string bound;
  if (network == "udp") {
    const bool any_port = PortOf(addr) == 0;
    base::Error last = base::Errorf("{}: cannot listen at {}", ErrTransport, base::Quote(addr));
    // With port 0 the system picks a free UDP port whose TCP twin may be taken, so up to 5 ports
    // are tried. A port named by the caller gets one attempt. An id of 0 means nothing is bound
    // yet.
    for (int attempt = 0; attempt < (any_port ? 5 : 1) && udp_id == 0; ++attempt) {
      auto u = t.BindUdp(addr.empty() ? std::string_view("0.0.0.0:0") : addr);
      if (!u) return base::Fail(u.error());
      // RFC 3261 §18: a UA that listens on UDP also listens on TCP, same port.
      auto l = t.ListenTcp(u->addr);
      if (!l) {
        // Gives the UDP port back before the next attempt, so a failed pair leaves no socket open.
        t.CloseUdp(u->id);
        last = l.error();
        continue;
      }
      udp_id = u->id;
      tcp_id = l->id;
      bound = u->addr;
    }
    if (udp_id == 0) return base::Fail(last);
  } else if (network == "tcp") {
    auto l = t.ListenTcp(addr);
    if (!l) return base::Fail(l.error());
    tcp_id = l->id;
    bound = l->addr;
  } else {
    return base::Fail(base::Errorf("{}: network {} not supported (udp | tcp)", ErrBadRequest, base::Quote(network)));
  }
  return std::make_unique<Listening>(ua_, std::move(bound), udp_id, tcp_id);
}

base::Status Server::ListenAndServe(const base::Context& ctx, std::string_view network, std::string_view addr,
                                    std::function<void(const std::string& bound)> ready) {
  const auto& core = ua_->core();
  auto listening = Listen(network, addr);
  if (!listening) return base::Fail(listening.error());
  const std::string bound = (*listening)->Bound();
  // Called on the caller's thread with the sockets already open, and before the wait starts.
  if (ready) ready(bound);

  // Shared with the hooks, which may still run after they are released.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto w = std::make_shared<Wake>();
  auto wake = [w] {
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  };
  {
    // The inner scope releases the hooks and the lock before the listener is closed.
    base::DoneHook h1 = ctx.OnDone(wake);
    base::DoneHook h2 = core->root.OnDone(wake);
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return ctx.Done() || core->root.Done(); });
  }
  // Separates the two reasons for waking. If the caller's context ended, the listener is closed
  // and that counts as success. If the agent was closed, the flag was set before root was
  // cancelled, and ErrClosed is returned.
  if (!core->closed) {
    (*listening)->Close();
    return {};
  }
  return base::Fail(base::Errorf("{}: listener at {} stopped", ErrClosed, bound));
}

Listening::Listening(std::shared_ptr<UserAgent> ua, std::string bound, std::uint64_t udp_id, std::uint64_t tcp_id)
    : ua_(std::move(ua)), bound_(std::move(bound)), udp_id_(udp_id), tcp_id_(tcp_id) {}

Listening::~Listening() { Close(); }

std::uint16_t Listening::Port() const { return PortOf(bound_); }

void Listening::Close() {
  // The destructor calls this again after an explicit Close, and then nothing more happens.
  if (closed_.exchange(true)) return;
  const auto& core = ua_->core();
  // A closed agent shuts its whole transport itself, sockets included.
  if (core->closed) return;
  // An id of 0 means that kind of socket was not opened, as with UDP when listening on "tcp".
  if (udp_id_ != 0) core->transport->CloseUdp(udp_id_);
  if (tcp_id_ != 0) core->transport->CloseListener(tcp_id_);
}

}  // namespace tovu::platform::sip
