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

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

class UserAgent {
 public:
  static base::Result<std::shared_ptr<UserAgent>> Create(UserAgentOptions options);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  // Ends every transaction (ErrClosed), stops the servers, closes the
  // sockets and waits for running handlers. Idempotent.
  void Close();
  const std::string& Name() const;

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
  base::Result<std::shared_ptr<ClientTransaction>> Start(const base::Context& ctx, Request req);
  // Sends and waits for the final response (any status); provisional ones
  // are skipped.
  base::Result<Response> Do(const base::Context& ctx, Request req);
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

// Receives requests for a user agent: over its listening sockets and over
// every connection and socket its clients use. Requests without a handler
// are answered 405 (ACKs are dropped); CANCEL is answered by the stack.
class Server {
 public:
  explicit Server(std::shared_ptr<UserAgent> ua);

  // Sets (or with an empty handler removes) the handler of a method; takes
  // effect for the next request, also while serving.
  void Handle(std::string_view method, Handler handler);

  // Listens until ctx ends: network "udp" binds UDP at addr ("ip:port",
  // port 0: any) and TCP at the same port number; "tcp" binds TCP only.
  // `ready` gets the address bound. Fails at once when the port is taken.
  base::Status ListenAndServe(const base::Context& ctx, std::string_view network, std::string_view addr,
                              std::function<void(const std::string& bound)> ready = {});

 private:
  std::shared_ptr<UserAgent> ua_;
};

}  // namespace tovu::platform::sip
