/*
 * Runs the SIP client and server transactions between the wire and the code that sends or handles
 * requests. Receive matches a message to a transaction by a key built from its branch; Start and
 * Respond send and set the timers, whose expiry comes back through OnTimer. One mutex, the layer's
 * mu_, guards the tables and the state of every transaction in them. Request handlers and context
 * cancellations are collected in a Deferred list and run after that lock is released, since they
 * may call back into the layer. EndClient and EndServer are the ways into Terminated.
 */
#include "platform/sip/ua/transaction.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/format.hpp"
#include "platform/sip/ua/droplog.hpp"
#include "platform/sip/ua/errors.hpp"
#include "platform/sip/ua/random.hpp"
#include "platform/sip/values.hpp"
#include "base/text.hpp"

namespace tovu::platform::sip {
namespace {

// Port 0 stands for a Via without a port. Filling in 5060 gives "host" and "host:5060" the same
// transaction key.
std::string SentBy(const Via& via) {
  std::string out;
  AppendHost(via.host, out);
  out += ':' + std::to_string(via.port == 0 ? 5060 : via.port);
  return out;
}

// Splits "host:port" (IPv6 in brackets) into its parts.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    // An unclosed bracket leaves the whole text as the host with no port. A proper "[::1]:5060"
    // gives "::1" and "5060".
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string port;
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = std::string(hp.substr(close + 2));
    return {host, port};
  }
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

// The unit in which pending server transactions are shared out. A UDP sender can change its port
// at will, so all its ports count as one flow: host:5062 gives "UDP|host", while over TCP it gives
// "TCP|host:5062", one flow per connection.
std::string FlowKey(std::string_view transport, std::string_view remote) {
  if (transport == "UDP") return "UDP|" + SplitHostPort(remote).first;
  return std::string(transport) + "|" + std::string(remote);
}

namespace {

// A 2xx awaiting its ACK, by the INVITE's Call-ID and CSeq number.
std::string AckKey(std::string_view call_id, std::uint32_t seq) {
  // The branch cannot serve here: the ACK of a 2xx is a transaction of its own with a new branch,
  // but it repeats the INVITE's Call-ID and CSeq number.
  return std::string(call_id) + "|" + std::to_string(seq);
}

// Replaces the first Via element, keeping every other header and Via.
void ReplaceTopVia(Headers& headers, const Via& via) {
  Headers out;
  out.Reserve(headers.size());
  bool done = false;
  for (const Header& h : headers) {
    if (!done && h.name == "Via") {
      // One header line may hold several Vias. Only its first element is replaced: "a, b" becomes
      // "new, b", so the response still finds its way back through b.
      auto elems = SplitList(h.value);
      std::string value = via.String();
      for (std::size_t i = 1; i < elems.size(); ++i) value.append(", ").append(elems[i]);
      out.Append(h.name, std::move(value));
      done = true;
      continue;
    }
    out.Append(h.name, h.value);
  }
  headers = std::move(out);
}

}  // namespace

// The whole response travels as the error's payload, from which FinalResponseOf reads it back, so
// a caller need not parse the text for the status.
base::Error FinalResponseError(const Response& resp) {
  return base::Errorf("{}: {} {}", ErrFinalResponse, resp.status, resp.reason).WithPayload(resp);
}

const Response* FinalResponseOf(const base::Error& err) { return base::As<Response>(err); }

// ---------------------------------------------------------------- transactions

ClientTransaction::ClientTransaction(std::shared_ptr<TransactionLayer> layer, Request req, Flow flow)
    : layer_(std::move(layer)), req_(std::move(req)), flow_(std::move(flow)) {}

base::Result<Response> ClientTransaction::Receive(const base::Context& ctx) {
  // The hook may still run after it is released: it must not outlive us.
  base::DoneHook hook = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Taking the lock before notifying closes the gap between Receive's check of the context and
      // its going to sleep; a notification in that gap would be lost.
      std::lock_guard lock(self->layer_->mu_);
      self->cv_.notify_all();
    }
  });
  std::unique_lock lock(layer_->mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || state_ == State::Terminated || ctx.Done(); });
  // What is queued goes first, so a response that came in as the context ended is still returned.
  // Past this line the context is the one remaining reason for waking, so ctx.Err() has a value.
  if (auto r = TakeLocked()) return std::move(*r);
  return base::Fail(base::Errorf("sip {}: {}", req_.method, *ctx.Err()));
}

// Needs mu_ held. Responses queued before the end are handed out first, then the error of the end,
// or ErrTerminated when the transaction ended without one. An empty optional means nothing yet.
std::optional<base::Result<Response>> ClientTransaction::TakeLocked() {
  if (!queue_.empty()) {
    Response r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (state_ != State::Terminated) return std::nullopt;
  if (err_) return base::Result<Response>(base::Fail(*err_));
  return base::Result<Response>(base::Fail(base::Errorf("{}: {} has no further responses", ErrTerminated, req_.method)));
}

std::optional<base::Result<Response>> ClientTransaction::TryReceive() {
  std::lock_guard lock(layer_->mu_);
  return TakeLocked();
}

void ClientTransaction::OnReady(std::function<void()> fn) {
  std::lock_guard lock(layer_->mu_);
  ready_ = std::move(fn);
  // Called at once for what arrived before fn was set, which would otherwise go unnoticed. Here
  // and later fn runs with mu_ held, so it must be quick and must not wait for anything that needs
  // that lock.
  if (ready_ && (!queue_.empty() || state_ == State::Terminated)) ready_();
}

std::optional<base::Error> ClientTransaction::Err() const {
  std::lock_guard lock(layer_->mu_);
  return err_;
}

void ClientTransaction::Terminate() {
  std::lock_guard lock(layer_->mu_);
  if (state_ != State::Terminated) {
    layer_->EndClient(*this, base::Errorf("{}: {} ended by its owner", ErrTerminated, req_.method));
  }
}

void ClientTransaction::EndWith(const base::Context& ctx) {
  std::weak_ptr<ClientTransaction> weak = weak_from_this();
  // The hook is stored in the transaction itself, so it holds a weak reference; a shared one would
  // be a cycle that keeps the transaction alive.
  ctx_hook_ = ctx.OnDone([weak, ctx] {
    auto tx = weak.lock();
    if (!tx) return;
    std::lock_guard lock(tx->layer_->mu_);
    // A non-INVITE that has its final response ends at Timer K on its own,
    // absorbing retransmissions; ending it here would only wake the I/O
    // thread now to stop a timer whose wake-up comes anyway.
    const bool completed = !tx->invite_ && tx->state_ == State::Completed;
    // An INVITE is ended in any live state, even after its final response; EndClient then leaves
    // err_ empty because final_seen_ is set.
    if (tx->state_ != State::Terminated && !completed) {
      tx->layer_->EndClient(*tx, base::Errorf("{}: {}: {}", ErrTerminated, tx->req_.method, *ctx.Err()));
    }
  });
}

ServerTransaction::ServerTransaction(std::shared_ptr<TransactionLayer> layer, Request req, Flow reply, bool ack)
    : layer_(std::move(layer)), req_(std::move(req)), reply_(std::move(reply)), ack_(ack) {}

base::Status ServerTransaction::Respond(Response resp) {
  TransactionLayer::Deferred later;
  base::Status st;
  {
    std::lock_guard lock(layer_->mu_);
    st = layer_->RespondLocked(shared_from_this(), std::move(resp), later);
  }
  // Run without the lock: a cancelled context can wake a handler that calls straight back into
  // this transaction.
  for (auto& f : later) f();
  return st;
}

bool ServerTransaction::Canceled() const {
  std::lock_guard lock(layer_->mu_);
  return canceled_;
}

// ---------------------------------------------------------------- layer

std::shared_ptr<TransactionLayer> TransactionLayer::Create(Wire& wire, base::Scheduler& scheduler, Options options,
                                                           base::Logger log) {
  return std::make_shared<TransactionLayer>(wire, scheduler, std::move(options), std::move(log));
}

TransactionLayer::TransactionLayer(Wire& wire, base::Scheduler& scheduler, Options options, base::Logger log)
    : wire_(wire),
      scheduler_(scheduler),
      options_(std::move(options)),
      log_(std::move(log)),
      drops_(std::make_shared<detail::DropLog>(log_, &scheduler_, options_.drop_log_interval)) {
  // The parent of the server transactions' contexts, so that cancel_root_ ends them all, including
  // those handed out with an ACK.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  root_ = ctx;
  cancel_root_ = cancel;
}

// Transactions hold the layer and the tables hold the transactions, so this is reached after Close
// or once the tables have emptied, and not while a transaction is still listed.
TransactionLayer::~TransactionLayer() {
  drops_->Stop();
  cancel_root_();
}

void TransactionLayer::SetRequestHandler(RequestHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::size_t TransactionLayer::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::size_t TransactionLayer::ServerCount() const {
  std::lock_guard lock(mu_);
  return servers_.size();
}

TransactionLayer::Stats TransactionLayer::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{clients_.size(), pending_servers_.Total(), answered_.size(), refused_, evicted_, dropped_};
}

// Walks both tables under the lock, so the cost grows with the number of transactions. An ACK
// handed to the handler is in neither table and does not count as using its connection.
bool TransactionLayer::UsesConnection(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, tx] : servers_) {
    if (tx->reply_.local == id) return true;
  }
  for (const auto& [key, tx] : clients_) {
    if (tx->flow_.local == id) return true;
  }
  return false;
}

void TransactionLayer::CountDrop(std::string_view reason) {
  ++dropped_;
  drops_->Count(reason);
}

// Needs mu_ held. Each arming takes a new generation number, which the callback compares with the
// slot's. If a slot is armed as 4 and again as 5 while the first callback waits for the lock, that
// callback finds 5 and returns. The weak references let a pending timer outlive both the
// transaction and the layer.
template <class Tx>
void TransactionLayer::Arm(const std::shared_ptr<Tx>& tx, Slot slot, Duration d) {
  Disarm(*tx, slot);
  std::uint64_t gen = ++tx->next_gen_;
  tx->gens_[slot] = gen;
  std::weak_ptr<TransactionLayer> self = weak_from_this();
  std::weak_ptr<Tx> weak = tx;
  tx->timers_[slot] = scheduler_.AfterFunc(d, [self, weak, slot, gen] {
    // Declared outside the locked block: if these turn out to be the last references, the mutex is
    // unlocked before it is destroyed.
    auto layer = self.lock();
    auto t = weak.lock();
    if (!layer || !t) return;
    Deferred later;
    {
      std::lock_guard lock(layer->mu_);
      // A timer stopped or re-armed after it was already on its way is stale.
      if (t->gens_[slot] != gen) return;
      // Cleared before OnTimer, which may arm the same slot again; clearing afterwards would wipe
      // out the new timer.
      t->gens_[slot] = 0;
      t->timers_[slot].reset();
      if constexpr (std::is_same_v<Tx, ClientTransaction>) {
        layer->OnTimer(t, slot);
      } else {
        layer->OnTimer(t, slot, later);
      }
    }
    for (auto& f : later) f();
  });
}

// Harmless on a slot that is not armed. Generation 0 marks the slot as unarmed and turns a
// callback already under way into a stale one.
template <class Tx>
void TransactionLayer::Disarm(Tx& tx, Slot slot) {
  if (tx.timers_[slot]) tx.timers_[slot]->Stop();
  tx.timers_[slot].reset();
  tx.gens_[slot] = 0;
}

template <class Tx>
void TransactionLayer::DisarmAll(Tx& tx) {
  // The bound is the number of slots: a slot added without raising it would stay armed on an ended
  // transaction.
  for (int s = 0; s < 4; ++s) Disarm(tx, static_cast<Slot>(s));
}

void TransactionLayer::Close() {
  Deferred later;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Walk a copy, because EndClient and EndServer erase from the tables as they go. The copy also
    // keeps the transactions alive until the loop is over.
    auto clients = clients_;
    for (auto& [key, tx] : clients) {
      EndClient(*tx, base::Errorf("{}: {} not finished", ErrClosed, tx->req_.method));
    }
    auto servers = servers_;
    for (auto& [key, tx] : servers) EndServer(*tx, later);
    clients_.clear();
    servers_.clear();
    awaiting_ack_.clear();
    answered_.clear();
  }
  drops_->Stop();
  for (auto& f : later) f();
  cancel_root_();
}

// ---------------------------------------------------------------- client side

base::Result<std::shared_ptr<ClientTransaction>> TransactionLayer::Start(Request req, Flow flow, TxOptions options) {
  if (req.method == "ACK") {
    return base::Fail(base::Errorf("{}: an ACK is sent without a transaction", ErrBadRequest));
  }
  // The kept values key the transaction; the typed readers only say what is
  // wrong with a request they cannot key.
  const CoreValues core = req.headers.Core();
  // A missing branch can mean a missing or unreadable Via, which GetTopVia reports in its own
  // words; a readable Via that just lacks the branch falls through to the next check.
  if (!core.branch) {
    if (auto via = GetTopVia(req); !via) return base::Fail(base::Errorf("{}: {}", ErrBadRequest, via.error()));
  }
  if (!core.branch || core.branch->empty()) {
    return base::Fail(base::Errorf("{}: top Via has no branch", ErrBadRequest));
  }
  if (!core.cseq) return base::Fail(base::Errorf("{}: {}", ErrBadRequest, GetCSeq(req).error()));
  const std::string branch(*core.branch);  // req moves into the transaction below
  // OnResponse builds the same key from the response. The CSeq method is part of it because a
  // CANCEL reuses its INVITE's branch: "z9hG4bK1|INVITE" and "z9hG4bK1|CANCEL" are two
  // transactions.
  std::string key = branch + "|" + base::ToUpperAscii(core.cseq_method);

  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Errorf("{}: cannot send {}", ErrClosed, req.method));
  if (clients_.contains(key)) {
    return base::Fail(base::Errorf("{}: branch {} is in use", ErrBadRequest, base::Quote(branch)));
  }
  auto tx = std::make_shared<ClientTransaction>(shared_from_this(), std::move(req), std::move(flow));
  tx->key_ = key;
  tx->invite_ = tx->req_.method == "INVITE";
  // Printed once, so that retransmissions repeat the request byte for byte.
  tx->bytes_ = Print(tx->req_);
  tx->end_at_final_ = options.end_at_final;
  tx->on_end_ = std::move(options.on_end);
  // Listed before it is sent, and under the lock, so that even an immediate response finds its
  // transaction.
  clients_[key] = tx;
  SendClient(tx, tx->bytes_);
  if (!tx->flow_.Reliable()) {
    tx->interval_ = options_.timers.t1;
    Arm(tx, kRetransmit, tx->interval_);
  }
  const Duration timeout = options.timeout;
  // The option can only shorten the wait: zero, a negative value or anything from Ttimeout() up
  // gives Ttimeout().
  tx->timeout_ = timeout > Duration::zero() && timeout < Ttimeout() ? timeout : Ttimeout();
  Arm(tx, kTimeout, tx->timeout_);
  return tx;
}

// Called with mu_ held, while the callback takes mu_ in OnTransportError, so the wire must report
// a failure after Send has returned and not from within it.
void TransactionLayer::SendClient(const std::shared_ptr<ClientTransaction>& tx, const std::string& bytes) {
  std::weak_ptr<TransactionLayer> self = weak_from_this();
  std::weak_ptr<ClientTransaction> weak = tx;
  wire_.Send(tx->flow_, bytes, [self, weak](const base::Error& err) {
    auto layer = self.lock();
    auto t = weak.lock();
    if (layer && t) layer->OnTransportError(t, err);
  });
}

void TransactionLayer::OnTransportError(const std::shared_ptr<ClientTransaction>& tx, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (tx->state_ == ClientTransaction::State::Terminated) return;
  // Other errors are wrapped so that the owner can test for ErrTransport whatever the wire
  // reported.
  EndClient(*tx, base::Is(err, ErrTransport) ? err : base::Errorf("{}: {}", ErrTransport, err));
}

// Needs mu_ held; a second call does nothing. The error is kept only if no final response was seen
// and none is recorded yet, so ending an answered transaction is not reported as a failure.
void TransactionLayer::EndClient(ClientTransaction& tx, std::optional<base::Error> err) {
  if (tx.state_ == ClientTransaction::State::Terminated) return;
  auto keep = tx.shared_from_this();  // the table may hold the last reference
  tx.state_ = ClientTransaction::State::Terminated;
  DisarmAll(tx);
  if (err && !tx.final_seen_ && !tx.err_) tx.err_ = std::move(err);
  auto it = clients_.find(tx.key_);
  if (it != clients_.end() && it->second.get() == &tx) clients_.erase(it);
  tx.done_.Close();
  tx.cv_.notify_all();
  if (tx.ready_) tx.ready_();
  // The exchange empties on_end_ before the call, so it runs once and what it captured is
  // released. Its argument tells whether a final response came; like ready_ it runs under the
  // lock.
  if (tx.on_end_) std::exchange(tx.on_end_, nullptr)(tx.final_seen_);
}

std::string TransactionLayer::BuildAck(const ClientTransaction& tx, const Response& resp) const {
  // RFC 3261 §17.1.1.3: same Request-URI, Call-ID, From, CSeq number and top
  // Via as the INVITE, the To of the response, the INVITE's Route set.
  const Request& inv = tx.req_;
  Request ack;
  ack.method = "ACK";
  ack.uri = inv.uri;
  if (auto vias = inv.headers.Get("Via")) {
    // Only the topmost Via goes into the ACK, even when the INVITE carried several in one header.
    auto elems = SplitList(*vias);
    if (!elems.empty()) ack.headers.Append("Via", std::string(elems.front()));
  }
  ack.headers.Append("Max-Forwards", "70");
  if (auto v = inv.headers.Get("From")) ack.headers.Append("From", std::string(*v));
  if (auto v = resp.headers.Get("To")) ack.headers.Append("To", std::string(*v));
  if (auto v = inv.headers.Get("Call-ID")) ack.headers.Append("Call-ID", std::string(*v));
  // The number stays and the method changes: "7 INVITE" is acknowledged by "7 ACK".
  if (auto seq = inv.headers.Core().cseq) ack.headers.Append("CSeq", std::to_string(*seq) + " ACK");
  ack.headers.CopyFrom(inv.headers, "Route");
  return Print(ack);
}

void TransactionLayer::OnResponse(Response resp, Deferred& later) {
  // The branch and CSeq were read when the response was parsed.
  CoreValues core = resp.headers.Core();
  if (!core.branch || !core.cseq) return;
  auto it = clients_.find(std::string(*core.branch) + "|" + base::ToUpperAscii(core.cseq_method));
  if (it == clients_.end()) {
    ++dropped_;  // a late retransmission, mostly: counted, not worth a warning
    log_.Debug("sip: response matches no transaction", {{"status", resp.status},
                                                        {"method", std::string(core.cseq_method)},
                                                        {"call-id", resp.headers.Get("Call-ID").value_or("")}});
    return;
  }
  std::shared_ptr<ClientTransaction> tx = it->second;
  using S = ClientTransaction::State;
  const int code = resp.status;
  const bool reliable = tx->flow_.Reliable();
  bool deliver = false;
  if (tx->invite_) {
    switch (tx->state_) {
      case S::Calling:
      case S::Proceeding:
        // Any response, a provisional one included, stops both timers. A call that keeps ringing
        // therefore has no time limit here and lasts until a final response, a transport error or
        // its owner ends it.
        Disarm(*tx, kRetransmit);
        Disarm(*tx, kTimeout);
        deliver = true;
        if (code < 200) {
          tx->state_ = S::Proceeding;
        } else if (code < 300) {
          // The ACK of a 2xx is not built here; it is left to the code above. The transaction
          // stays until Timer M to pass on further 2xx responses.
          tx->state_ = S::Accepted;
          tx->final_seen_ = true;
          Arm(tx, kEnd, Ttimeout());  // Timer M
        } else {
          tx->state_ = S::Completed;
          tx->final_seen_ = true;
          // Kept, because each retransmission of this final response must be answered with the
          // same ACK, as the Completed case below does.
          tx->ack_bytes_ = BuildAck(*tx, resp);
          SendClient(tx, tx->ack_bytes_);
          if (reliable) {
            EndClient(*tx, std::nullopt);
          } else {
            Arm(tx, kEnd, std::chrono::seconds(32));  // Timer D
          }
        }
        break;
      case S::Accepted:
        deliver = code >= 200 && code < 300;  // a retransmission or another fork's answer
        break;
      case S::Completed:
        if (code >= 300) SendClient(tx, tx->ack_bytes_);
        break;
      case S::Terminated:
        break;
    }
  } else {
    switch (tx->state_) {
      case S::Calling:
      case S::Proceeding:
        deliver = true;
        // Unlike for an INVITE, a provisional response leaves both timers running: the request is
        // still repeated, at the slower T2 pace, and Timer F still applies.
        if (code < 200) {
          tx->state_ = S::Proceeding;
        } else {
          tx->state_ = S::Completed;
          tx->final_seen_ = true;
          Disarm(*tx, kRetransmit);
          Disarm(*tx, kTimeout);
          if (reliable || tx->end_at_final_) {
            EndClient(*tx, std::nullopt);
          } else {
            Arm(tx, kEnd, options_.timers.t4);  // Timer K
          }
        }
        break;
      default:
        break;
    }
  }
  if (deliver) {
    // The transaction may already be Terminated here, over a reliable transport for instance. The
    // response still reaches its reader, since TakeLocked looks at the queue before the state.
    tx->queue_.push_back(std::move(resp));
    // Once the lock is let go: a waiter woken under it would wake only to
    // block on the lock and be woken once more.
    later.push_back([tx] { tx->cv_.notify_all(); });
    if (tx->ready_) tx->ready_();
  }
}

void TransactionLayer::OnTimer(const std::shared_ptr<ClientTransaction>& tx, int slot) {
  using S = ClientTransaction::State;
  const auto& t = options_.timers;
  switch (slot) {
    case kRetransmit: {  // Timer A or E
      bool live = tx->invite_ ? tx->state_ == S::Calling : (tx->state_ == S::Calling || tx->state_ == S::Proceeding);
      if (!live) return;
      SendClient(tx, tx->bytes_);
      if (tx->invite_) {
        // Doubles without a cap, ended by a response or by Timer B: with T1 at 500 ms the gaps are
        // 0.5, 1, 2, 4 and 8 s.
        tx->interval_ *= 2;
      } else if (tx->state_ == S::Proceeding) {
        tx->interval_ = t.t2;
      } else {
        // The same doubling, held at T2: with T1 at 500 ms and T2 at 4 s the gaps are 0.5, 1, 2, 4
        // and 4 s.
        tx->interval_ = std::min<Duration>(2 * tx->interval_, t.t2);
      }
      Arm(tx, kRetransmit, tx->interval_);
      return;
    }
    case kTimeout:  // Timer B or F
      EndClient(*tx, base::Errorf("{}: no final response to {} within {}", ErrTimeout, tx->req_.method,
                                  base::FormatDuration(tx->timeout_)));
      return;
    case kEnd:  // Timer D, K or M
      EndClient(*tx, std::nullopt);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- server side

void TransactionLayer::Receive(AnyMessage msg, const Flow& from) {
  Deferred later;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (auto* resp = std::get_if<Response>(&msg)) {
      OnResponse(std::move(*resp), later);
    } else {
      OnRequest(std::move(std::get<Request>(msg)), from, later);
    }
  }
  for (auto& f : later) f();
}

std::shared_ptr<ServerTransaction> TransactionLayer::NewServer(Request req, const Flow& reply, bool ack) {
  auto tx = std::make_shared<ServerTransaction>(shared_from_this(), std::move(req), reply, ack);
  if (ack) {
    // An ACK is no transaction: nothing ends early for it.
    tx->ctx_ = root_;
    tx->cancel_ = [] {};
  } else {
    // A child of root_, so it ends with its own transaction or with the whole layer, whichever
    // comes first.
    auto [ctx, cancel] = base::WithCancel(root_);
    tx->ctx_ = ctx;
    tx->cancel_ = cancel;
  }
  tx->invite_ = tx->req_.method == "INVITE";
  return tx;
}

void TransactionLayer::OnRequest(Request req, const Flow& from, Deferred& later) {
  auto via = GetTopVia(req);
  if (!via) {
    CountDrop("request without a readable Via");
    return;
  }
  // RFC 3261 §18.2.1 and RFC 3581 §4: note where the request really came
  // from; with rport, received is written even when it equals the sent-by.
  auto [src_host, src_port] = SplitHostPort(from.remote);
  if (via->params.Has("rport")) {
    via->params.Set("received", src_host);
    via->params.Set("rport", src_port);
  } else if (via->host != src_host) {
    via->params.Set("received", src_host);
  }
  // Written back because a response copies its request's Via headers, and the noted source must
  // return to the sender with them.
  ReplaceTopVia(req.headers, *via);
  req.transport = from.transport;
  req.source = from.remote;

  // Where responses go (RFC 3261 §18.2.2): back on the connection, or over
  // UDP to the source address, at the source port when rport asked for it.
  Flow reply = from;
  // Without rport the port comes from the Via and not from the packet: a request from port 40001
  // whose Via says 5070 is answered to the source host at 5070. With rport the answer goes to
  // 40001.
  if (!from.Reliable() && !via->params.Has("rport")) {
    std::string host;
    AppendHost(src_host, host);
    reply.remote = host + ":" + std::to_string(via->port == 0 ? 5060 : via->port);
  }

  std::string sent_by = SentBy(*via);
  std::string branch(via->Branch().value_or(""));
  if (req.method == "ACK") {
    // The ACK of a non-2xx repeats the INVITE's branch, so it is looked up under the INVITE's key.
    // An Accepted INVITE is passed over: its ACK belongs to the handler and is treated below.
    auto it = servers_.find(branch + "|" + sent_by + "|INVITE");
    if (it != servers_.end() && it->second->state_ != ServerTransaction::State::Accepted) {
      auto& tx = it->second;
      // An ACK repeated in Confirmed, or one that comes before any final response, changes nothing
      // and is absorbed.
      if (tx->state_ == ServerTransaction::State::Completed) {
        tx->state_ = ServerTransaction::State::Confirmed;
        Disarm(*tx, kRetransmit);
        Disarm(*tx, kTimeout);
        if (reply.Reliable()) {
          EndServer(*tx, later);
        } else {
          Arm(tx, kEnd, options_.timers.t4);  // Timer I
        }
      }
      return;  // the ACK of a non-2xx ends here
    }
    // The ACK of a 2xx: stop retransmitting that 2xx and hand the ACK on.
    const CoreValues core = req.headers.Core();
    if (core.cseq && core.call_id) {
      auto ack = awaiting_ack_.find(AckKey(*core.call_id, *core.cseq));
      if (ack != awaiting_ack_.end()) {
        if (auto tx = ack->second.lock()) {
          tx->acked_ = true;
          // Timer L keeps running, so the transaction stays to absorb late copies of the INVITE.
          Disarm(*tx, kRetransmit);
        }
        awaiting_ack_.erase(ack);
      }
    }
    // Not put into servers_, so it takes no room under the limits and a repeated ACK reaches the
    // handler again.
    auto tx = NewServer(std::move(req), reply, true);
    // The handler is copied into the closure because SetRequestHandler may replace handler_ once
    // the lock is released.
    if (handler_) later.push_back([h = handler_, tx] { h(tx); });
    return;
  }
  if (req.method == "CANCEL") {
    OnCancel(std::move(req), reply, later);
    return;
  }

  std::string key = branch + "|" + sent_by + "|" + req.method;
  if (auto it = servers_.find(key); it != servers_.end()) {
    // A retransmission: answer it with what was last sent, if anything.
    auto& tx = it->second;
    // Nothing yet (Trying), or an Accepted 2xx / Confirmed: absorbed.
    using S = ServerTransaction::State;
    bool resend = tx->state_ == S::Proceeding || tx->state_ == S::Completed;
    if (resend && !tx->last_bytes_.empty()) SendServer(tx, tx->last_bytes_);
    return;
  }
  // Checked after the lookup above, so that a full layer still answers retransmissions of requests
  // it has already taken.
  if (!RoomFor(req)) {
    Refuse(req, reply);
    return;
  }
  auto tx = NewServer(std::move(req), reply, false);
  tx->key_ = key;
  Insert(tx);
  if (tx->invite_) {
    tx->state_ = ServerTransaction::State::Proceeding;
    // Gives the handler a moment to respond itself; the automatic 100 goes out only if it has not
    // done so by then.
    Arm(tx, kTrying, options_.timers.trying);
  }
  // With no handler set the request gets a 503 at once, so that its sender is not left
  // retransmitting.
  if (handler_) {
    later.push_back([h = handler_, tx] { h(tx); });
  } else {
    (void)RespondLocked(tx, MakeResponse(tx->req_, 503, "Service Unavailable"), later);
  }
}

void TransactionLayer::OnCancel(Request req, const Flow& reply, Deferred& later) {
  auto via = GetTopVia(req);
  if (!via) return;
  // A CANCEL has the branch and sent-by of the request it cancels, so one prefix finds both:
  // prefix + "CANCEL" for a repeated CANCEL, prefix + "INVITE" for its target.
  std::string prefix = std::string(via->Branch().value_or("")) + "|" + SentBy(*via) + "|";
  if (auto it = servers_.find(prefix + "CANCEL"); it != servers_.end()) {
    if (!it->second->last_bytes_.empty()) SendServer(it->second, it->second->last_bytes_);
    return;
  }
  if (!RoomFor(req)) {
    Refuse(req, reply);
    return;
  }
  // Despite its name, ctx is the CANCEL's own transaction and not a context.
  auto ctx = NewServer(std::move(req), reply, false);
  ctx->key_ = prefix + "CANCEL";
  Insert(ctx);
  auto inv = servers_.find(prefix + "INVITE");
  if (inv == servers_.end()) {
    (void)RespondLocked(ctx, MakeResponse(ctx->req_, 481, "Call/Transaction Does Not Exist"), later);
    return;
  }
  // A copy of the pointer, not a reference into the table: answering the CANCEL can evict old
  // answered transactions, and this INVITE may be among them.
  auto invite = inv->second;
  // RFC 3261 §9.2: the 200 to the CANCEL carries the INVITE's To tag.
  if (invite->to_tag_.empty()) invite->to_tag_ = NewTag();
  ctx->to_tag_ = invite->to_tag_;
  (void)RespondLocked(ctx, MakeResponse(ctx->req_, 200, "OK"), later);
  // An INVITE that already has its final response is left alone; the CANCEL then gets its 200 and
  // has no further effect.
  if (invite->state_ == ServerTransaction::State::Proceeding) {
    // Set before the context is cancelled, so that a handler woken by the cancellation finds
    // Canceled() true.
    invite->canceled_ = true;
    (void)RespondLocked(invite, MakeResponse(invite->req_, 487, "Request Terminated"), later);
    later.push_back(invite->cancel_);
  }
}

// Needs mu_ held. Checks that the state allows this response, completes its headers, sends it, and
// then moves the state and sets the timers that fit the method, the status and the transport. A
// refused response leaves the transaction unchanged.
base::Status TransactionLayer::RespondLocked(const std::shared_ptr<ServerTransaction>& tx, Response resp,
                                             Deferred& later) {
  using S = ServerTransaction::State;
  const int code = resp.status;
  if (tx->ack_) return base::Fail(base::Errorf("{}: an ACK takes no response", ErrBadResponse));
  if (code < 100 || code > 699) return base::Fail(base::Errorf("{}: status {} out of range", ErrBadResponse, code));
  if (tx->state_ == S::Terminated) {
    return base::Fail(base::Errorf("{}: the {} transaction has ended{}", ErrBadResponse, tx->req_.method,
                                   tx->canceled_ ? " (cancelled)" : ""));
  }
  // The handler may send its 2xx again while the INVITE is Accepted. The new bytes replace the
  // stored ones, and the running timers are left as they are.
  bool retransmit_2xx = tx->state_ == S::Accepted && code >= 200 && code < 300;
  if ((tx->state_ == S::Completed || tx->state_ == S::Confirmed || tx->state_ == S::Accepted) && !retransmit_2xx) {
    return base::Fail(base::Errorf("{}: {} already has a final response", ErrBadResponse, tx->req_.method));
  }
  if (code > 100) {
    // An unreadable To is left as it is.
    const CoreValues core = resp.headers.Core();
    // All responses of a transaction share one To tag. A tag set by the handler is adopted if none
    // is stored yet; a To without one gets the stored tag, or a new one. A 100 is left out because
    // it needs no tag.
    if (core.to_tag) {
      if (tx->to_tag_.empty()) tx->to_tag_ = std::string(*core.to_tag);
    } else if (core.to_readable) {
      if (tx->to_tag_.empty()) tx->to_tag_ = NewTag();
      resp.headers.Set("To", std::string(*resp.headers.Get("To")) + ";tag=" + tx->to_tag_);
    }
  }
  if (!options_.agent.empty() && !resp.headers.Has("Server")) resp.headers.Append("Server", options_.agent);
  resp.transport = tx->req_.transport;
  resp.destination = tx->reply_.remote;
  std::string bytes = Print(resp);
  Disarm(*tx, kTrying);
  tx->responded_ = true;
  SendServer(tx, bytes);
  if (retransmit_2xx) {
    tx->last_bytes_ = std::move(bytes);
    return {};
  }
  tx->last_bytes_ = std::move(bytes);
  const bool reliable = tx->reply_.Reliable();
  const auto& t = options_.timers;
  if (code < 200) {
    tx->state_ = S::Proceeding;
    return {};
  }
  MarkAnswered(tx, later);
  if (tx->invite_) {
    if (code < 300) {
      tx->state_ = S::Accepted;
      Arm(tx, kTimeout, Ttimeout());  // Timer L
      const CoreValues core = tx->req_.headers.Core();
      if (core.cseq && core.call_id) {
        tx->ack_key_ = AckKey(*core.call_id, *core.cseq);
        // Holds a weak reference. A second INVITE with the same Call-ID and CSeq number, such as a
        // forked copy, takes the entry over, which is why EndServer compares before it erases.
        awaiting_ack_[tx->ack_key_] = tx;
      }
      if (!reliable) {
        tx->interval_ = t.t1;
        Arm(tx, kRetransmit, tx->interval_);
      }
    } else {
      tx->state_ = S::Completed;
      if (!reliable) {
        tx->interval_ = t.t1;
        Arm(tx, kRetransmit, tx->interval_);  // Timer G
      }
      // Runs over reliable transports too: nothing is retransmitted there, but the ACK may still
      // fail to come.
      Arm(tx, kTimeout, Ttimeout());  // Timer H
    }
  } else {
    tx->state_ = S::Completed;
    if (reliable) {
      // No retransmission can come over a reliable transport, so there is nothing to wait for.
      // Over UDP the answer is kept until Timer J to be repeated.
      EndServer(*tx, later);
    } else {
      Arm(tx, kEnd, Ttimeout());  // Timer J
    }
  }
  return {};
}

void TransactionLayer::OnTimer(const std::shared_ptr<ServerTransaction>& tx, int slot, Deferred& later) {
  using S = ServerTransaction::State;
  switch (slot) {
    case kTrying:
      if (tx->state_ == S::Proceeding && !tx->responded_) {
        Response trying = MakeResponse(tx->req_, 100, "Trying");
        if (!options_.agent.empty()) trying.headers.Append("Server", options_.agent);
        // Stored as the last response, so that a repeated INVITE is answered with this 100 until
        // the handler responds.
        tx->last_bytes_ = Print(trying);
        SendServer(tx, tx->last_bytes_);
      }
      return;
    case kRetransmit:  // Timer G, or the 2xx awaiting its ACK
      if (tx->state_ == S::Completed || (tx->state_ == S::Accepted && !tx->acked_)) {
        SendServer(tx, tx->last_bytes_);
        // With T1 at 500 ms and T2 at 4 s the gaps are 0.5, 1, 2, 4 and 4 s, until the ACK or
        // Timer H or L stops them.
        tx->interval_ = std::min<Duration>(2 * tx->interval_, options_.timers.t2);
        Arm(tx, kRetransmit, tx->interval_);
      }
      return;
    case kTimeout:  // Timer H or L
      // Counted into the periodic summary: a stream of callers that never
      // acknowledge must not write a line per call.
      if (tx->state_ == S::Completed) {
        drops_->Count("no ACK for a final response");
        log_.Debug("sip: no ACK for a final response", {{"call-id", tx->req_.headers.Get("Call-ID").value_or("")}});
      } else if (tx->state_ == S::Accepted && !tx->acked_ && !tx->reply_.Reliable()) {
        drops_->Count("no ACK for a 2xx");
        log_.Debug("sip: no ACK for a 2xx", {{"call-id", tx->req_.headers.Get("Call-ID").value_or("")}});
      }
      EndServer(*tx, later);
      return;
    case kEnd:  // Timer I or J
      EndServer(*tx, later);
      return;
    default:
      return;
  }
}

// Call it after RoomFor has agreed and under the same lock, or another request could take the
// room. The transaction counts twice, in the total and in its host's share; host and flow are
// stored so that Unpend takes off exactly what was added.
void TransactionLayer::Insert(const std::shared_ptr<ServerTransaction>& tx) {
  servers_[tx->key_] = tx;
  tx->counted_ = true;
  tx->source_host_ = SplitHostPort(tx->req_.source).first;
  tx->flow_ = FlowKey(tx->req_.transport, tx->req_.source);
  pending_servers_.Add(tx->flow_);
  SourceShare(tx->source_host_).Add(tx->flow_);
}

FairShare& TransactionLayer::SourceShare(const std::string& host) {
  const std::size_t bound = options_.max_server_transactions_per_source;
  // A host's flows are its connections (bounded) and at most one UDP flow.
  return pending_by_source_.try_emplace(host, bound, FairShare::kUnbounded).first->second;
}

void TransactionLayer::Unpend(ServerTransaction& tx) {
  pending_servers_.Remove(tx.flow_);
  if (auto it = pending_by_source_.find(tx.source_host_); it != pending_by_source_.end()) {
    it->second.Remove(tx.flow_);
    // Without this the map would keep an entry for every host that ever sent a request.
    if (it->second.Empty()) pending_by_source_.erase(it);
  }
}

// A pending transaction leaves the pending count; it lingers among the
// answered ones, the oldest of which are forgotten beyond their cap.
void TransactionLayer::MarkAnswered(const std::shared_ptr<ServerTransaction>& tx, Deferred& later) {
  if (!tx->counted_ || tx->answered_) return;
  tx->answered_ = true;
  Unpend(*tx);
  answered_.push_back(tx);
  // Lets EndServer take the entry off without a search. It relies on answered_ being a container
  // whose iterators survive changes elsewhere in it.
  tx->answered_at_ = std::prev(answered_.end());
  // With a cap of 2 and A and B answered, adding C makes three, so A is ended and two remain. A
  // late retransmission of A's request is then taken for a new one.
  while (answered_.size() > options_.max_answered_server_transactions) {
    auto old = answered_.front().lock();
    if (!old || old.get() == tx.get()) break;  // every older one is gone
    ++evicted_;
    EndServer(*old, later);  // takes it off the list
  }
}

// Both the total and the host's own share must admit the flow; a host without an entry has nothing
// pending. Nothing is reserved here.
bool TransactionLayer::RoomFor(const Request& req) {
  const std::string flow = FlowKey(req.transport, req.source);
  if (!pending_servers_.Admits(flow)) return false;
  auto it = pending_by_source_.find(SplitHostPort(req.source).first);
  return it == pending_by_source_.end() || it->second.Admits(flow);
}

// Stateless 503 (RFC 3261 §21.5.4): the sender retries later instead of
// retransmitting into silence.
void TransactionLayer::Refuse(const Request& req, const Flow& reply) {
  ++refused_;
  drops_->Count("no room for a server transaction (answered 503)");
  if (req.method == "ACK") return;
  Response busy = MakeResponse(req, 503, "Service Unavailable");
  busy.headers.Append("Retry-After", std::to_string(options_.retry_after));
  // No transaction stores a tag for this answer, so each refusal gets a new one.
  if (const CoreValues core = busy.headers.Core(); core.to_readable && !core.to_tag) {
    busy.headers.Set("To", std::string(*busy.headers.Get("To")) + ";tag=" + NewTag());
  }
  if (!options_.agent.empty()) busy.headers.Append("Server", options_.agent);
  // There is no transaction to end on a failed send, so the error is dropped.
  wire_.Send(reply, Print(busy), [](const base::Error&) {});
}

// Needs mu_ held; a second call does nothing. The cancellation is deferred, and its closure keeps
// the transaction alive until it has run.
void TransactionLayer::EndServer(ServerTransaction& tx, Deferred& later) {
  if (tx.state_ == ServerTransaction::State::Terminated) return;
  auto keep = tx.shared_from_this();  // the table may hold the last reference
  later.push_back([keep] { keep->cancel_(); });
  if (tx.counted_) {
    // An answered transaction has already left the pending counts in MarkAnswered, so it comes off
    // the answered list only; calling Unpend for it again would take off another one's place.
    if (tx.answered_) {
      answered_.erase(tx.answered_at_);
    } else {
      Unpend(tx);
    }
    tx.counted_ = false;
  }
  tx.state_ = ServerTransaction::State::Terminated;
  DisarmAll(tx);
  auto it = servers_.find(tx.key_);
  if (it != servers_.end() && it->second.get() == &tx) servers_.erase(it);
  if (!tx.ack_key_.empty()) {
    auto a = awaiting_ack_.find(tx.ack_key_);
    if (a != awaiting_ack_.end() && a->second.lock().get() == &tx) awaiting_ack_.erase(a);
  }
}

void TransactionLayer::SendServer(const std::shared_ptr<ServerTransaction>& tx, const std::string& bytes) {
  std::weak_ptr<TransactionLayer> self = weak_from_this();
  std::string call_id(tx->req_.headers.Get("Call-ID").value_or(""));
  // The callback carries the Call-ID and not the transaction, so a queued send does not keep an
  // ended one alive. A failure does not end the transaction either; the counting here runs without
  // mu_.
  wire_.Send(tx->reply_, bytes, [self, call_id](const base::Error& err) {
    if (auto layer = self.lock()) {
      // A closed connection fails everything queued on it: counted, and
      // logged in detail at debug level only, so that it cannot flood the log.
      layer->drops_->Count("response not delivered");
      layer->log_.Debug("sip: response not delivered", {{"call-id", call_id}, {"err", err}});
    }
  });
}

}  // namespace tovu::platform::sip
