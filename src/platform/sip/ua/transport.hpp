// The transports: UDP sockets, a TCP listener, and TCP/TLS connections that
// are kept per destination and reused, all driven by one Asio thread that
// also runs the transaction timers. Every received message is handed to one
// callback together with the Flow it came by, so that responses and requests
// arriving on a connection this side opened go back the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "platform/sip/message.hpp"
#include "platform/sip/parse.hpp"
#include "platform/sip/ua/transaction.hpp"

namespace tovu::platform::sip {

// How TLS connections are made. At least TLS 1.2; the peer's certificate is
// always verified, against `server_name` or else the host the request is
// routed to (never the resolved address).
struct TlsConfig {
  bool system_roots = true;  // trust the system's certificate store
  std::string ca_pem;        // further trust anchors, PEM (one or more certificates)
  std::string cert_pem;      // client certificate chain, PEM; with key_pem or not at all
  std::string key_pem;       // its private key, PEM
  std::string server_name;   // the name every peer certificate must carry; empty: the SIP host
};

struct UdpBinding {
  std::uint64_t id = 0;
  std::string addr;  // the address actually bound, "ip:port"
};

class Transport final : public Wire {
 public:
  struct Options {
    TlsConfig tls;
    Limits limits;
    // Inbound connections open at once. When full, the connection that has
    // gone longest without a complete message (one that never carried any
    // first) is closed to make room, so that idle or hostile peers cannot
    // lock the others out nor push out a peer's live connection. One that
    // carries a transaction is never closed for this (see SetInUse).
    std::size_t max_connections = 256;
    // Connections this side opens, counted apart: never refused because of
    // inbound ones.
    std::size_t max_outbound_connections = 256;
    // Bytes waiting to be written on one connection; a peer that does not
    // read is cut off beyond them.
    std::size_t max_send_queue = 4 * 1024 * 1024;
    // Bytes waiting on all connections together: beyond, the connections
    // with the fullest queues (the longest waiting first among equal ones)
    // are closed until the total is within it again.
    std::size_t max_total_send_queue = 32 * 1024 * 1024;
    // Bytes of answers an inbound peer may leave unread (waiting here or in
    // the socket) before its connection is read no more: a peer that sends
    // without reading then holds up no one but itself. Reading resumes once
    // it has read half of them; a connection left so for the message
    // time-out is closed.
    std::size_t max_unread = 256 * 1024;
    // An inbound connection must deliver a complete message within this of
    // being opened, and each message within this of its first byte: silent
    // and slow peers are closed.
    std::chrono::milliseconds message_timeout{10000};
    // An inbound connection without traffic either way for this long is closed.
    std::chrono::milliseconds idle_timeout{300000};
    // Drop counts are logged this long after the first one since the last
    // report (one line per reason); with no drops no timer runs.
    std::chrono::milliseconds drop_log_interval{10000};
  };
  struct Stats {
    std::size_t inbound_connections = 0;
    std::size_t outbound_connections = 0;
    std::uint64_t answered_unreadable = 0;  // refused requests answered (400, 505, 513)
    std::uint64_t dropped_unreadable = 0;   // refused messages dropped unanswered
    // Outbound connections over their limit, and inbound ones refused while
    // every connection carried a transaction.
    std::uint64_t connections_refused = 0;
    std::uint64_t connections_evicted = 0;  // inbound connections closed to make room
    std::uint64_t connections_timed_out = 0;  // inbound connections closed as silent, slow or idle
    std::uint64_t connections_overflowed = 0;  // connections closed with a full send queue (theirs or the total)
    // or with answers left unread too long
    std::uint64_t reads_paused = 0;  // times an inbound connection was read no more for its unread answers
  };
  using Deliver = std::function<void(AnyMessage msg, const Flow& from)>;

  // Asked before an inbound connection that has carried messages is closed
  // to make room: true while it carries a transaction, which keeps it. Set
  // before traffic flows.
  void SetInUse(std::function<bool(std::uint64_t conn_id)> fn);

  // Checks the TLS configuration and starts the I/O thread.
  static base::Result<std::unique_ptr<Transport>> Create(Options options, Deliver deliver, base::Logger log);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Stops the I/O thread and closes every socket. Not from the I/O thread.
  void Close();

  // A UDP socket bound at `addr` ("ip:port", port 0: any); a socket this
  // transport already has at that address is shared. Empty `addr`: the
  // transport's own socket on an ephemeral port.
  base::Result<UdpBinding> BindUdp(std::string_view addr);
  void CloseUdp(std::uint64_t id);
  // A TCP listener; inbound connections deliver like outbound ones.
  base::Result<UdpBinding> ListenTcp(std::string_view addr);
  void CloseListener(std::uint64_t id);
  // The port of the first TCP listener, 0 when there is none.
  std::uint16_t TcpPort() const;

  void Send(const Flow& flow, std::string bytes, std::function<void(const base::Error&)> on_error) override;
  // The same, and on_sent is called on the I/O thread once the bytes have
  // been handed to the socket (UDP sent, stream written). Exactly one of
  // on_error and on_sent is called, unless the transport closes first.
  void Send(const Flow& flow, std::string bytes, std::function<void(const base::Error&)> on_error,
            std::function<void()> on_sent);

  // Timers that fire on the I/O thread.
  base::Scheduler& Timers();

  // Connections open now (inbound and outbound), for tests and diagnostics.
  std::size_t ConnectionCount() const;
  Stats GetStats() const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovu::platform::sip
