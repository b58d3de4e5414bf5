// The SIP user agent: transports, transactions, digest authentication and the
// API the signalling adapter works with. A UserAgent owns one I/O thread (all
// sockets and transaction timers) and a bounded pool on which request
// handlers run, so that a handler may block while other requests are served.
// Several user agents may exist at once; each is independent.
//
// Blocking calls take a base::Context. When it ends first they return its
// error (base::ErrCanceled or base::ErrDeadlineExceeded); other failures are
// ErrTransport, ErrTimeout, ErrClosed, ErrAuth or ErrBadRequest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/sip/message.hpp"
#include "platform/sip/parse.hpp"
#include "platform/sip/ua/digest.hpp"       // IWYU pragma: export
#include "platform/sip/ua/errors.hpp"       // IWYU pragma: export
#include "platform/sip/ua/random.hpp"       // IWYU pragma: export
#include "platform/sip/ua/transaction.hpp"  // IWYU pragma: export
#include "platform/sip/ua/transport.hpp"    // IWYU pragma: export

namespace tovu::platform::sip {

// How much the user agent takes on at once; see Transport::Options and
// TransactionLayer::Options for what each bound does.
struct LoadLimits {
  std::size_t max_connections = 256;           // inbound connections
  std::size_t max_outbound_connections = 256;  // connections this side opens
  std::size_t max_send_queue = 4 * 1024 * 1024;
  std::size_t max_total_send_queue = 32 * 1024 * 1024;  // all connections together
  std::size_t max_unread = 256 * 1024;  // answers an inbound peer leaves unread before it is read no more
  std::chrono::milliseconds message_timeout{10000};
  std::chrono::milliseconds idle_timeout{300000};
  std::size_t max_server_transactions = 4096;  // pending ones; answered ones linger outside
  std::size_t max_server_transactions_per_source = 1024;
  std::size_t max_answered_server_transactions = 32768;
  std::uint32_t retry_after = 5;  // seconds, in the 503 of a refused request
  std::chrono::milliseconds drop_log_interval{10000};
};

struct UserAgentOptions {
  // Written as User-Agent into requests and Server into responses that carry
  // none; empty: neither.
  std::string name;
  TlsConfig tls;
  TimerConfig timers;
  Limits limits;
  // Request handlers running at once, and requests waiting for one; beyond
  // both a request is answered 503.
  std::size_t handler_threads = 32;
  std::size_t handler_queue = 128;
  base::Logger log;
};

// How the user agent serves requests; the defaults suit a phone. Apart from
// UserAgentOptions so that code listing every field of those stays valid.
struct ServingOptions {
  LoadLimits load;
  // Extensions this side implements; a request whose Require names another
  // is answered 420 with Unsupported (RFC 3261 §8.2.2.3).
  std::vector<std::string> supported = {"100rel", "timer", "replaces"};
};

// What the user agent has counted since it started, and holds now.
struct UserAgentStats {
  Transport::Stats transport;
  TransactionLayer::Stats transactions;
  std::uint64_t busy = 0;         // requests answered 503: every handler busy
  std::uint64_t unsupported = 0;  // requests answered 416, 420 or 501
};

class UserAgent {
 public:
  static base::Result<std::shared_ptr<UserAgent>> Create(UserAgentOptions options);
  static base::Result<std::shared_ptr<UserAgent>> Create(UserAgentOptions options, ServingOptions serving);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  // Ends every transaction (ErrClosed), stops the servers, closes the
  // sockets and waits for running handlers. Idempotent.
  void Close();
  const std::string& Name() const;
  UserAgentStats Stats() const;

  struct Core;
  explicit UserAgent(std::shared_ptr<Core> core);
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

enum class ClientKind { Udp, Stream };

struct ClientOptions {
  // Udp sends "UDP" requests; Stream sends "TCP" and "TLS" ones.
  ClientKind kind = ClientKind::Udp;
  // The sent-by host of the Via this client adds.
  std::string host;
  // Ask for rport in that Via (RFC 3581), for NAT.
  bool rport = true;
  // UDP: the "ip:port" requests leave from. The user agent's listening
  // socket at that address is shared; empty: an ephemeral socket.
  std::string local_addr;
};

// Sends requests. A request's transport ("UDP", "TCP", "TLS") chooses how it
// leaves (empty: UDP, or for a stream client the Request-URI's transport
// parameter, else TCP); its destination "host:port", when set, is where it
// goes, else the first Route or the Request-URI. Missing Via (new branch),
// From (with a tag), To, Call-ID, CSeq and Max-Forwards (70) are added;
// whatever the caller set is kept.
class Client {
 public:
  static base::Result<Client> Create(std::shared_ptr<UserAgent> ua, ClientOptions options);

  // Starts a client transaction. When ctx ends the transaction is ended.
  base::Result<std::shared_ptr<ClientTransaction>> Start(const base::Context& ctx, Request req,
                                                         TxOptions options = {});
  // Sends and waits for the final response (any status); provisional ones
  // are skipped.
  base::Result<Response> Do(const base::Context& ctx, Request req, TxOptions options = {});
  // Re-sends `req` once with credentials answering `challenge` (a 401 or
  // 407 to it): same Call-ID and From tag, the next CSeq, a new branch.
  base::Result<std::shared_ptr<ClientTransaction>> StartWithDigest(const base::Context& ctx, const Request& req,
                                                                   const Response& challenge,
                                                                   std::string_view username,
                                                                   std::string_view password);
  base::Result<Response> DoWithDigest(const base::Context& ctx, const Request& req, const Response& challenge,
                                       std::string_view username, std::string_view password);

  // Sends `req` once, outside any transaction (the ACK of a 2xx, RFC 3261
  // §17.1.1.3): completed like Start (a new branch only when it has no Via)
  // and sent the way its transaction would go, from the client's UDP socket
  // or on the kept connection to its destination. Returns once the bytes
  // have left (UDP sent, stream written) or with the failure; nothing is
  // retried. When ctx ends first: its error (the send may still happen).
  // Not from the user agent's I/O thread.
  base::Status Send(const base::Context& ctx, Request req);

  // Adds what `req` lacks (see above) and returns where it goes.
  base::Result<Flow> Complete(Request& req) const;

 private:
  Client(std::shared_ptr<UserAgent> ua, ClientOptions options, UdpBinding udp);
  base::Result<Request> Authorized(const Request& req, const Response& challenge, std::string_view username,
                                   std::string_view password) const;

  std::shared_ptr<UserAgent> ua_;
  ClientOptions options_;
  UdpBinding udp_;
  std::uint16_t udp_port_ = 0;
};

// Called on a handler thread for each request of its method; it answers
// through the transaction (now or later, from any thread). For "ACK" the
// transaction only carries the ACK of a 2xx.
using Handler = std::function<void(const Request& req, std::shared_ptr<ServerTransaction> tx)>;

// Sockets opened by Server::Listen. Closing (or destroying) it stops
// listening; connections already accepted stay. It holds the user agent.
class Listening {
 public:
  Listening(std::shared_ptr<UserAgent> ua, std::string bound, std::uint64_t udp_id, std::uint64_t tcp_id);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // The address bound, "ip:port" (the port the system chose for port 0).
  const std::string& Bound() const { return bound_; }
  std::uint16_t Port() const;
  void Close();

 private:
  std::shared_ptr<UserAgent> ua_;
  std::string bound_;
  std::uint64_t udp_id_ = 0;
  std::uint64_t tcp_id_ = 0;
  std::atomic<bool> closed_{false};
};

// Receives requests for a user agent: over its listening sockets and over
// every connection and socket its clients use. CANCEL is answered by the
// stack, and so is what no handler may see: a Request-URI that is not sip or
// sips (416), an unknown method without a handler (501), a Require naming an
// extension not in ServingOptions::supported (420 with Unsupported). A
// known method without a handler is answered 405; ACKs are dropped.
class Server {
 public:
  explicit Server(std::shared_ptr<UserAgent> ua);

  // Sets (or with an empty handler removes) the handler of a method; takes
  // effect for the next request, also while serving.
  void Handle(std::string_view method, Handler handler);

  // Starts listening and returns at once: network "udp" binds UDP at addr
  // ("ip:port", port 0: any) and TCP at the same port number; "tcp" binds
  // TCP only. Requests are served until the result is closed.
  base::Result<std::unique_ptr<Listening>> Listen(std::string_view network, std::string_view addr);

  // Listens until ctx ends: network "udp" binds UDP at addr ("ip:port",
  // port 0: any) and TCP at the same port number; "tcp" binds TCP only.
  // `ready` gets the address bound. Fails at once when the port is taken.
  base::Status ListenAndServe(const base::Context& ctx, std::string_view network, std::string_view addr,
                              std::function<void(const std::string& bound)> ready = {});

 private:
  std::shared_ptr<UserAgent> ua_;
};

}  // namespace tovu::platform::sip
