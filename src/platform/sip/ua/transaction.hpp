// The transaction layer (RFC 3261 §17 with the Accepted states of RFC 6026):
// client and server transactions for INVITE and the other methods, their
// timers, retransmissions over UDP, the ACK of a non-2xx final response,
// "100 Trying", CANCEL, and retransmission of a 2xx to an INVITE until its
// ACK arrives. Independent of sockets: it talks to the transports through
// Wire and to time through a base::Scheduler, so tests drive both by hand.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "base/task.hpp"
#include "platform/sip/message.hpp"
#include "platform/sip/ua/fairshare.hpp"

namespace tovu::platform::sip {
namespace detail {
class DropLog;
}  // namespace detail

// Where a message goes or where it came from.
struct Flow {
  std::string transport;    // "UDP", "TCP" or "TLS"
  std::string remote;       // "host:port"; a host name is resolved by the transport
  std::string server_name;  // TLS: the name the peer's certificate must carry
  std::uint64_t local = 0;  // UDP: the socket to send from; TCP/TLS: the connection (0: any)

  bool Reliable() const { return transport != "UDP"; }
};

// What the transaction layer needs of the transports.
class Wire {
 public:
  virtual ~Wire() = default;
  // Queues `bytes` for sending and returns at once. A failure is reported to
  // on_error later, never from within Send.
  virtual void Send(const Flow& flow, std::string bytes,
                    std::function<void(const base::Error&)> on_error) = 0;
};

struct TimerConfig {
  std::chrono::milliseconds t1{500};
  std::chrono::milliseconds t2{4000};
  std::chrono::milliseconds t4{5000};
  // An INVITE not answered within this gets "100 Trying" (RFC 3261 §17.2.1).
  std::chrono::milliseconds trying{200};
};

class TransactionLayer;

// What the owner of one client transaction may ask beyond RFC 3261's timers.
struct TxOptions {
  // Above zero and below Timer B/F (64*T1): takes that timer's place, so the
  // transaction gives up after it (ErrTimeout) on the layer's own timer and
  // a caller with a shorter deadline needs no timer of its own.
  std::chrono::nanoseconds timeout{};
  // A non-INVITE ends with its final response instead of lingering to Timer
  // K; a retransmission of that response then matches no transaction and is
  // dropped and counted like any stray one. For owners that only want to
  // know that an answer came: no wake-up after it.
  bool end_at_final = false;
  // Called once when the transaction ends, with whether a final response
  // came: for owners that send and do not wait. Like OnReady it runs under
  // the layer's lock, so it must only note the fact and wake its thread.
  std::function<void(bool answered)> on_end = nullptr;
};

// A request this side sent and the responses to it.
class ClientTransaction : public std::enable_shared_from_this<ClientTransaction> {
 public:
  // The request as it was sent.
  const Request& Sent() const { return req_; }
  // The next response, in arrival order (provisional and final). Once the
  // transaction has ended and its responses are taken: the error that ended
  // it, or ErrTerminated after a final response. When ctx ends first: its
  // error (the transaction goes on).
  base::Result<Response> Receive(const base::Context& ctx);
  // The next queued response without waiting; once the transaction has
  // ended and its responses are taken, the error Receive would give; nullopt
  // while neither.
  std::optional<base::Result<Response>> TryReceive();
  // For one thread that follows many transactions: fn is called whenever a
  // response is queued or the transaction ends, and at once when either has
  // already happened. It runs under the transaction layer's lock, so it must
  // only note the fact and wake its thread, never call into the stack.
  void OnReady(std::function<void()> fn);
  // Closed when the transaction has ended.
  const base::DoneSignal& Done() const { return done_; }
  // Why it ended without a final response (timeout, transport, terminated).
  std::optional<base::Error> Err() const;
  // Ends it now; later responses are dropped.
  void Terminate();
  // Ends it (ErrTerminated wrapping the context's error) when ctx ends; a
  // non-INVITE that already has its final response runs on to Timer K.
  void EndWith(const base::Context& ctx);

  ClientTransaction(std::shared_ptr<TransactionLayer> layer, Request req, Flow flow);

 private:
  friend class TransactionLayer;
  enum class State { Calling, Proceeding, Accepted, Completed, Terminated };
  std::optional<base::Result<Response>> TakeLocked();  // the layer's mutex held

  const std::shared_ptr<TransactionLayer> layer_;
  const Request req_;
  const Flow flow_;
  std::string key_;
  std::string bytes_;
  base::DoneHook ctx_hook_;
  bool invite_ = false;
  base::DoneSignal done_;

  // Guarded by the layer's mutex.
  State state_ = State::Calling;
  std::deque<Response> queue_;
  std::optional<base::Error> err_;
  bool final_seen_ = false;
  std::chrono::nanoseconds interval_{};
  std::chrono::nanoseconds timeout_{};  // Timer B/F, or the caller's shorter one
  bool end_at_final_ = false;
  std::string ack_bytes_;
  std::array<std::shared_ptr<base::Timer>, 4> timers_;
  std::array<std::uint64_t, 4> gens_{};
  std::uint64_t next_gen_ = 0;
  std::condition_variable cv_;
  std::function<void()> ready_;
  std::function<void(bool)> on_end_;
};

// A request received, for its handler to answer.
class ServerTransaction : public std::enable_shared_from_this<ServerTransaction> {
 public:
  // The request as received: its transport and source set, its top Via
  // marked with received/rport.
  const Request& Received() const { return req_; }
  // Sends a response (build it with MakeResponse). A response without a To
  // tag gets the transaction's own, the same for every response of it. After
  // a final response only a 2xx to an INVITE may follow (a retransmission).
  // The ACK handed to a handler takes no response.
  base::Status Respond(Response resp);
  // Ends when the request was cancelled (CANCEL: the INVITE has been
  // answered 487) or the transaction ended; a handler that waits watches it.
  const base::Context& Context() const { return ctx_; }
  bool Canceled() const;
  // True for the ACK of a 2xx, which is no transaction.
  bool IsAck() const { return ack_; }

  ServerTransaction(std::shared_ptr<TransactionLayer> layer, Request req, Flow reply, bool ack);

 private:
  friend class TransactionLayer;
  enum class State { Trying, Proceeding, Accepted, Completed, Confirmed, Terminated };

  const std::shared_ptr<TransactionLayer> layer_;
  const Request req_;
  const Flow reply_;
  const bool ack_;
  std::string key_;
  std::string ack_key_;  // Call-ID + CSeq number: matches the ACK of a 2xx
  bool invite_ = false;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  // Guarded by the layer's mutex.
  State state_ = State::Trying;
  bool answered_ = false;  // finally answered: lingers outside the pending count
  // Its place among the answered ones (while answered_ and counted_).
  std::list<std::weak_ptr<ServerTransaction>>::iterator answered_at_;
  bool counted_ = false;   // in the pending count
  std::string source_host_;
  std::string flow_;  // FlowKey of its source
  bool canceled_ = false;
  bool responded_ = false;
  bool acked_ = false;
  std::string to_tag_;
  std::string last_bytes_;
  std::chrono::nanoseconds interval_{};
  std::array<std::shared_ptr<base::Timer>, 4> timers_;
  std::array<std::uint64_t, 4> gens_{};
  std::uint64_t next_gen_ = 0;
};

class TransactionLayer : public std::enable_shared_from_this<TransactionLayer> {
 public:
  struct Options {
    TimerConfig timers;
    // Written as "Server:" into responses that carry none; empty: none.
    std::string agent;
    // Server transactions waiting for their final response, at once; a new
    // request beyond is answered 503 with Retry-After. Finally answered ones,
    // which linger only to absorb retransmissions, do not count. Past the
    // bound a flow (a connection, or a UDP host) that holds less than its
    // share is still admitted, up to twice the bound: peers that flood it
    // (or never read their answers) are refused, a peer that asks for
    // little is not (see FairShare).
    std::size_t max_server_transactions = 4096;
    // The share of those one source address may hold (a flood from one host
    // leaves room for the others), shared the same way among the host's
    // connections.
    std::size_t max_server_transactions_per_source = 1024;
    // Finally answered server transactions kept lingering; beyond, the
    // oldest is forgotten early. Bounds the memory a request flood takes.
    std::size_t max_answered_server_transactions = 32768;
    // Seconds a refused sender is asked to wait (Retry-After of the 503).
    std::uint32_t retry_after = 5;
    // Drop and refusal counts are logged this long after the first one since
    // the last report (one line per reason); with none no timer runs.
    std::chrono::milliseconds drop_log_interval{10000};
  };
  struct Stats {
    std::size_t clients = 0;                // client transactions
    std::size_t pending_servers = 0;        // server transactions without a final response
    std::size_t answered_servers = 0;       // finally answered, lingering
    std::uint64_t refused = 0;              // requests answered 503 for want of room
    std::uint64_t evicted = 0;              // answered transactions forgotten early
    std::uint64_t dropped = 0;              // requests and responses dropped (no Via, no transaction)
  };
  // Receives every new server transaction and every ACK of a 2xx, outside
  // the layer's lock. Must not block.
  using RequestHandler = std::function<void(std::shared_ptr<ServerTransaction>)>;

  static std::shared_ptr<TransactionLayer> Create(Wire& wire, base::Scheduler& scheduler, Options options,
                                                  base::Logger log);
  ~TransactionLayer();

  void SetRequestHandler(RequestHandler handler);
  // Sends a complete request (top Via with a branch, CSeq, ...) and starts
  // its client transaction.
  base::Result<std::shared_ptr<ClientTransaction>> Start(Request req, Flow flow, TxOptions options = {});
  // A message from the transports; `from` is where it came from (its
  // connection or UDP socket in `local`).
  void Receive(AnyMessage msg, const Flow& from);
  // Ends every transaction with ErrClosed; later starts fail.
  void Close();

  std::size_t ClientCount() const;
  // Server transactions kept, pending and answered.
  std::size_t ServerCount() const;
  Stats GetStats() const;
  // True while a transaction sends or answers over connection `id`.
  bool UsesConnection(std::uint64_t id) const;

  TransactionLayer(Wire& wire, base::Scheduler& scheduler, Options options, base::Logger log);

 private:
  friend class ClientTransaction;
  friend class ServerTransaction;
  using Deferred = std::vector<std::function<void()>>;
  using Duration = std::chrono::nanoseconds;

  // Client side (mu_ held).
  void OnResponse(Response resp, Deferred& later);
  void OnTimer(const std::shared_ptr<ClientTransaction>& tx, int slot);
  void EndClient(ClientTransaction& tx, std::optional<base::Error> err);
  void OnTransportError(const std::shared_ptr<ClientTransaction>& tx, const base::Error& err);
  void SendClient(const std::shared_ptr<ClientTransaction>& tx, const std::string& bytes);
  std::string BuildAck(const ClientTransaction& tx, const Response& resp) const;

  // Server side (mu_ held).
  void OnRequest(Request req, const Flow& from, Deferred& later);
  void OnCancel(Request req, const Flow& reply, Deferred& later);
  base::Status RespondLocked(const std::shared_ptr<ServerTransaction>& tx, Response resp, Deferred& later);
  void OnTimer(const std::shared_ptr<ServerTransaction>& tx, int slot, Deferred& later);
  void EndServer(ServerTransaction& tx, Deferred& later);
  void SendServer(const std::shared_ptr<ServerTransaction>& tx, const std::string& bytes);
  std::shared_ptr<ServerTransaction> NewServer(Request req, const Flow& reply, bool ack);
  void Insert(const std::shared_ptr<ServerTransaction>& tx);
  FairShare& SourceShare(const std::string& host);
  void Unpend(ServerTransaction& tx);  // leaves the pending counts
  void MarkAnswered(const std::shared_ptr<ServerTransaction>& tx, Deferred& later);
  bool RoomFor(const Request& req);
  void Refuse(const Request& req, const Flow& reply);
  void CountDrop(std::string_view reason);
  Duration Ttimeout() const { return 64 * options_.timers.t1; }

  // Timer slots of a transaction; a slot holds at most one pending timer.
  enum Slot { kRetransmit = 0, kTimeout = 1, kEnd = 2, kTrying = 3 };
  template <class Tx>
  void Arm(const std::shared_ptr<Tx>& tx, Slot slot, Duration d);
  template <class Tx>
  static void Disarm(Tx& tx, Slot slot);
  template <class Tx>
  static void DisarmAll(Tx& tx);

  Wire& wire_;
  base::Scheduler& scheduler_;
  const Options options_;
  base::Logger log_;
  base::Context root_ = base::Context::Background();
  base::CancelFunc cancel_root_;

  mutable std::mutex mu_;
  bool closed_ = false;
  RequestHandler handler_;
  std::map<std::string, std::shared_ptr<ClientTransaction>> clients_;
  std::map<std::string, std::shared_ptr<ServerTransaction>> servers_;
  std::map<std::string, std::weak_ptr<ServerTransaction>> awaiting_ack_;
  FairShare pending_servers_{options_.max_server_transactions, 2 * options_.max_server_transactions};
  std::map<std::string, FairShare, std::less<>> pending_by_source_;  // by source host
  // Oldest first; a transaction leaves it when it ends, so that nothing of
  // it stays behind once its timers have run.
  std::list<std::weak_ptr<ServerTransaction>> answered_;
  std::uint64_t refused_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t dropped_ = 0;
  std::shared_ptr<detail::DropLog> drops_;
};

}  // namespace tovu::platform::sip
