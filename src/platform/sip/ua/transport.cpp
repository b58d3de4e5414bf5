#include "platform/sip/ua/transport.hpp"

#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "base/format.hpp"
#include "platform/sip/ua/droplog.hpp"
#include "platform/sip/ua/errors.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using ErrorFn = std::function<void(const base::Error&)>;
using SentFn = std::function<void()>;

std::string EndpointText(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

base::Result<HostPort> ParseHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Fail(base::Errorf("{}: bad address {}", ErrTransport, base::Quote(text)));
    hp.host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return base::Fail(base::Errorf("{}: bad address {}", ErrTransport, base::Quote(text)));
      port = text.substr(close + 2);
    }
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      hp.host = std::string(text);
    } else {
      hp.host = std::string(text.substr(0, colon));
      port = text.substr(colon + 1);
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        return base::Fail(base::Errorf("{}: bad port in {}", ErrTransport, base::Quote(text)));
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return base::Fail(base::Errorf("{}: bad port in {}", ErrTransport, base::Quote(text)));
    hp.port = static_cast<std::uint16_t>(value);
  }
  if (hp.host.empty()) return base::Fail(base::Errorf("{}: no host in {}", ErrTransport, base::Quote(text)));
  return hp;
}

base::Error NetError(std::string_view what, std::string_view where, const asio::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable) {
    return base::Errorf("{}: {}: {} {}: {}", ErrTransport, ErrUnreachable, what, where, ec.message());
  }
  return base::Errorf("{}: {} {}: {}", ErrTransport, what, where, ec.message());
}

// Timers on the I/O thread. They share one Asio timer, always set to the
// earliest of them: Asio re-programs its timerfd when a wait is added, not
// when one is cancelled, so a stopped timer of its own would still wake the
// thread at its old time (the retransmission timer of every request answered
// in time, for one). Queued, stopped and fired on the I/O thread only.
class IoScheduler final : public base::Scheduler {
 public:
  explicit IoScheduler(asio::io_context& io) : io_(io), wake_(io), link_(std::make_shared<Link>()) { link_->owner = this; }
  ~IoScheduler() override {
    std::lock_guard lock(link_->mu);
    link_->owner = nullptr;
  }
  IoScheduler(const IoScheduler&) = delete;
  IoScheduler& operator=(const IoScheduler&) = delete;
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<base::Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return Add(d, Duration{0}, std::move(fn));
  }
  std::shared_ptr<base::Timer> Every(Duration period, std::function<void()> fn) override {
    if (period <= Duration{0}) period = Duration{1};
    return Add(period, period, std::move(fn));
  }

 private:
  struct Entry {
    std::function<void()> fn;
    Duration period{0};
    std::atomic<bool> stopped{false};  // by its owner, or a one-shot that fired
    bool queued = false;
    std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
  };
  // A handle may outlive its scheduler (a timer kept by something that ends
  // after the transport): it then only marks its entry stopped.
  struct Link {
    std::mutex mu;
    IoScheduler* owner = nullptr;
  };
  class Handle final : public base::Timer {
   public:
    Handle(std::shared_ptr<Link> link, std::shared_ptr<Entry> e) : link_(std::move(link)), entry_(std::move(e)) {}
    bool Stop() override {
      if (entry_->stopped.exchange(true)) return false;
      std::lock_guard lock(link_->mu);
      if (IoScheduler* owner = link_->owner) asio::post(owner->io_, [owner, e = entry_] { owner->Unqueue(e); });
      return true;
    }

   private:
    std::shared_ptr<Link> link_;
    std::shared_ptr<Entry> entry_;
  };

  std::shared_ptr<base::Timer> Add(Duration first, Duration period, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    e->period = period;
    const TimePoint when = Now() + std::max(first, Duration{0});
    asio::post(io_, [this, e, when] {
      if (!e->stopped) Queue(when, e, true);
    });
    return std::make_shared<Handle>(link_, e);
  }

  void Queue(TimePoint when, std::shared_ptr<Entry> e, bool rearm) {
    const bool first = due_.empty() || when < due_.begin()->first;
    Entry& entry = *e;
    entry.pos = due_.emplace(when, std::move(e));
    entry.queued = true;
    if (first && rearm) Rearm();
  }

  void Unqueue(const std::shared_ptr<Entry>& e) {
    if (!e->queued) return;
    const bool first = e->pos == due_.begin();
    due_.erase(e->pos);
    e->queued = false;
    e->fn = nullptr;
    if (first) Rearm();
  }

  // With nothing due the wait is still added, far off: only that makes Asio
  // move its timerfd away from the time of a timer just stopped.
  void Rearm() {
    wake_.expires_at(due_.empty() ? TimePoint::max() : due_.begin()->first);
    wake_.async_wait([this](const asio::error_code& ec) {
      if (!ec) Fire();
    });
  }

  void Fire() {
    const TimePoint now = Now();
    std::vector<std::shared_ptr<Entry>> ready;
    while (!due_.empty() && due_.begin()->first <= now) {
      auto it = due_.begin();
      const TimePoint when = it->first;
      std::shared_ptr<Entry> e = std::move(it->second);
      due_.erase(it);
      e->queued = false;
      if (e->stopped) continue;
      if (e->period > Duration{0}) {
        // Fixed rate; periods already missed are skipped, not caught up.
        TimePoint again = when + e->period;
        if (again <= now) again = now + (e->period - (now - when) % e->period);
        Queue(again, e, false);
      }
      ready.push_back(std::move(e));
    }
    Rearm();
    for (auto& e : ready) {
      // One that an earlier function of this round stopped does not run.
      if (e->period == Duration{0} ? e->stopped.exchange(true) : e->stopped.load()) continue;
      if (e->period == Duration{0}) {
        std::function<void()> fn = std::move(e->fn);
        fn();
      } else {
        e->fn();
      }
    }
  }

  asio::io_context& io_;
  asio::steady_timer wake_;
  std::multimap<TimePoint, std::shared_ptr<Entry>> due_;
  std::shared_ptr<Link> link_;
};

struct Outgoing {
  std::string bytes;
  ErrorFn on_error;
  SentFn on_sent;
};

// Datagrams one turn of a UDP socket takes at most (see ReadUdp).
constexpr int kUdpBatch = 64;

// An ICMP error (port or host unreachable) comes back this soon after the
// datagram that caused it; a sender waiting longer has been answered or
// timed out by then.
constexpr auto kIcmpWindow = std::chrono::seconds(2);
constexpr std::size_t kIcmpWaitersPerPeer = 64;
constexpr std::size_t kIcmpPeers = 256;

struct UdpSock {
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Clock::time_point at;
    ErrorFn on_error;
  };
  std::uint64_t id = 0;
  udp::socket socket;
  udp::endpoint bound;
  udp::endpoint sender;
  std::array<char, 65536> buf{};
  // The senders of the last datagrams to each peer: the kernel's report of
  // an ICMP error from that peer fails them at once, instead of leaving a
  // transaction to run out its timers against a closed port.
  std::map<udp::endpoint, std::deque<Waiter>> waiting;
  explicit UdpSock(asio::io_context& io) : socket(io) {}

  void Wait(const udp::endpoint& to, ErrorFn on_error) {
    const auto now = Clock::now();
    if (waiting.size() >= kIcmpPeers && !waiting.contains(to)) {
      std::erase_if(waiting, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back().at > kIcmpWindow; });
      if (waiting.size() >= kIcmpPeers) waiting.erase(waiting.begin());
    }
    auto& q = waiting[to];
    while (!q.empty() && (now - q.front().at > kIcmpWindow || q.size() >= kIcmpWaitersPerPeer)) q.pop_front();
    q.push_back({now, std::move(on_error)});
  }
  // The waiters of a peer that answered with an ICMP error.
  std::vector<ErrorFn> TakeWaiters(const udp::endpoint& peer) {
    std::vector<ErrorFn> out;
    auto it = waiting.find(peer);
    if (it == waiting.end()) return out;
    const auto now = Clock::now();
    for (auto& w : it->second) {
      if (now - w.at <= kIcmpWindow) out.push_back(std::move(w.on_error));
    }
    waiting.erase(it);
    return out;
  }
};

// Asks the kernel to report ICMP errors on an unconnected socket too (by
// default only a connected one hears of them).
void ReportIcmpErrors(udp::socket& s, bool v6) {
  const int on = 1;
  if (v6) {
    (void)::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  } else {
    (void)::setsockopt(s.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
}

struct IcmpError {
  udp::endpoint peer;  // where the datagram that caused it went
  int err = 0;         // ECONNREFUSED, EHOSTUNREACH, ...
};

// The ICMP errors queued on the socket, oldest first.
std::vector<IcmpError> ReadIcmpErrors(udp::socket& s) {
  std::vector<IcmpError> out;
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage name{};
    alignas(cmsghdr) std::array<char, 512> control{};
    std::array<char, 64> data{};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(s.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      udp::endpoint peer;
      if (name.ss_family == AF_INET && msg.msg_namelen >= sizeof(sockaddr_in)) {
        std::memcpy(peer.data(), &name, sizeof(sockaddr_in));
      } else if (name.ss_family == AF_INET6 && msg.msg_namelen >= sizeof(sockaddr_in6)) {
        std::memcpy(peer.data(), &name, sizeof(sockaddr_in6));
      } else {
        continue;
      }
      out.push_back({peer, static_cast<int>(ee.ee_errno)});
    }
  }
  return out;
}

struct Listener {
  std::uint64_t id = 0;
  tcp::acceptor acceptor;
  explicit Listener(asio::io_context& io) : acceptor(io) {}
};

}  // namespace

struct Conn {
  using Clock = std::chrono::steady_clock;
  std::uint64_t id = 0;
  bool tls = false;
  bool inbound = false;
  bool closing = false;  // an answer to a framing fault is on its way; read no more
  std::size_t queued = 0;  // bytes in `out`
  std::optional<std::chrono::steady_clock::time_point> backlog_since;  // `out` not empty since
  Clock::time_point opened = Clock::now();
  Clock::time_point active = opened;  // last byte in or out
  std::optional<Clock::time_point> message_start;  // first byte of an unfinished message
  bool delivered = false;  // a complete message has come
  Clock::time_point last_message = opened;  // the last complete message came (or it opened)
  std::string key;     // outbound: transport|remote|name; inbound: empty
  std::string remote;  // "ip:port" once known, else as asked for
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  bool ready = false;
  bool writing = false;
  bool closed = false;
  std::optional<Clock::time_point> paused;  // read no more since then: its answers go unread
  std::deque<Outgoing> out;
  StreamParser parser;
  std::array<char, 16384> buf{};

  Conn(asio::io_context& io, asio::ssl::context& ctx, bool use_tls, Limits limits) : tls(use_tls), parser(limits) {
    if (tls) {
      secure.emplace(io, ctx);
    } else {
      plain.emplace(io);
    }
  }
  tcp::socket& Socket() { return tls ? secure->next_layer() : *plain; }
  const char* Name() const { return tls ? "TLS" : "TCP"; }
};

struct Transport::Impl {
  Options options;
  Deliver deliver;
  base::Logger log;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  IoScheduler scheduler{io};
  tcp::resolver tcp_resolver{io};
  udp::resolver udp_resolver{io};
  std::thread thread;
  std::atomic<bool> closed{false};

  // Touched on the I/O thread only.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<UdpSock>> udps;
  std::uint64_t default_udp = 0;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::string, std::shared_ptr<Conn>> by_key;
  std::size_t total_queued = 0;  // bytes waiting on every connection
  std::function<bool(std::uint64_t)> in_use;  // see Transport::SetInUse
  std::atomic<std::uint16_t> tcp_port{0};
  std::atomic<std::size_t> conn_count{0};
  std::atomic<std::size_t> inbound_count{0};
  std::atomic<std::uint64_t> answered_unreadable{0}, dropped_unreadable{0}, connections_refused{0},
      connections_evicted{0}, connections_timed_out{0}, connections_overflowed{0}, reads_paused{0};
  detail::DropLog drops;
  std::shared_ptr<base::Timer> sweep_timer;  // only while inbound connections exist

  Impl(Options o, Deliver d, base::Logger l)
      : options(std::move(o)),
        deliver(std::move(d)),
        log(std::move(l)),
        drops(log, &scheduler, options.drop_log_interval) {}

  void Counted() {
    conn_count = conns.size();
    std::size_t in = 0;
    for (const auto& [id, c] : conns) in += c->inbound ? 1 : 0;
    inbound_count = in;
    // Only inbound connections are swept, so an idle stack keeps no timer.
    if (in > 0 && !sweep_timer && !closed) {
      // Silent and slow peers are looked for a few times per message time-out.
      const auto period = std::max<std::chrono::nanoseconds>(
          std::min(options.message_timeout, options.idle_timeout) / 4, std::chrono::milliseconds(50));
      sweep_timer = scheduler.Every(period, [this] { Sweep(); });
    } else if (in == 0 && sweep_timer) {
      sweep_timer->Stop();
      sweep_timer.reset();
    }
  }

  // ------------------------------------------------------------------ refusals

  // Answers a message the parser refused when it may be answered (a request
  // with a usable Via), else counts it as dropped.
  void Refused(const base::Error& err, const Flow& from, SentFn after = {}) {
    auto answer = AnswerFor(err);
    if (!answer) {
      ++dropped_unreadable;
      drops.Count("unreadable message dropped");
      log.Debug("sip: unreadable message dropped", {{"from", from.remote}, {"err", err}});
      if (after) after();
      return;
    }
    ++answered_unreadable;
    drops.Count(fmt::format("unreadable request answered {}", answer->status));
    log.Debug("sip: unreadable request answered", {{"from", from.remote}, {"status", answer->status}, {"err", err}});
    Flow to = from;
    if (!from.Reliable()) {
      // RFC 3261 §18.2.2: the source address, at the sent-by port unless
      // rport asked for the source port.
      auto via = GetTopVia(*answer);
      if (via && !via->HasRport()) {
        auto hp = ParseHostPort(from.remote);
        if (hp) {
          std::string host;
          AppendHost(hp->host, host);
          to.remote = host + ":" + std::to_string(via->port == 0 ? 5060 : via->port);
        }
      }
      SendUdp(to, Print(*answer), {}, std::move(after));
      return;
    }
    SendStream(to, Print(*answer), [after](const base::Error&) { if (after) after(); }, after);
  }

  // Runs fn on the I/O thread and waits for its result.
  template <class F>
  auto OnIo(F fn) -> decltype(fn()) {
    if (io.get_executor().running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  // ------------------------------------------------------------------ UDP

  base::Result<UdpBinding> BindUdpOnIo(std::string_view addr) {
    if (addr.empty() && default_udp != 0) return UdpBinding{default_udp, EndpointText(udps[default_udp]->bound.address(), udps[default_udp]->bound.port())};
    auto hp = ParseHostPort(addr.empty() ? std::string_view("0.0.0.0:0") : addr);
    if (!hp) return base::Fail(hp.error());
    asio::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) return base::Fail(base::Errorf("{}: {} is no IP address", ErrTransport, base::Quote(hp->host)));
    udp::endpoint want(ip, hp->port);
    if (hp->port != 0) {
      for (auto& [id, s] : udps) {
        if (s->bound == want) return UdpBinding{id, EndpointText(s->bound.address(), s->bound.port())};
      }
    }
    auto sock = std::make_shared<UdpSock>(io);
    sock->socket.open(want.protocol(), ec);
    if (!ec) sock->socket.bind(want, ec);
    if (ec) return base::Fail(NetError("udp bind", addr, ec));
    ReportIcmpErrors(sock->socket, want.address().is_v6());
    sock->bound = sock->socket.local_endpoint(ec);
    sock->socket.non_blocking(true, ec);  // ReadUdp takes what is waiting without blocking
    if (ec) return base::Fail(NetError("udp bind", addr, ec));
    sock->id = ++next_id;
    udps[sock->id] = sock;
    if (addr.empty()) default_udp = sock->id;
    ReadUdp(sock);
    return UdpBinding{sock->id, EndpointText(sock->bound.address(), sock->bound.port())};
  }

  // A socket's turn takes the datagrams waiting, up to a batch: a turn of
  // a stream connection delivers all that one read brings (dozens of
  // messages from a peer that floods), and one datagram a turn would leave
  // UDP peers far behind them.
  void ReadUdp(const std::shared_ptr<UdpSock>& sock) {
    sock->socket.async_receive_from(
        asio::buffer(sock->buf), sock->sender, [this, sock](const asio::error_code& ec, std::size_t n) {
          if (ec) {
            if (ec != asio::error::operation_aborted && sock->socket.is_open()) {
              if (!FailUnreachable(*sock)) log.Warn("sip: udp receive failed", {{"err", ec.message()}});
              ReadUdp(sock);
            }
            return;
          }
          Datagram(*sock, n);
          for (int i = 1; i < kUdpBatch && sock->socket.is_open(); ++i) {
            asio::error_code more;
            n = sock->socket.receive_from(asio::buffer(sock->buf), sock->sender, 0, more);
            if (more) {
              // Nothing waiting (the socket does not block), or an ICMP
              // error reported in the data's place.
              if (more != asio::error::would_block && more != asio::error::try_again) FailUnreachable(*sock);
              break;
            }
            Datagram(*sock, n);
          }
          ReadUdp(sock);
        });
  }

  void Datagram(UdpSock& sock, std::size_t n) {
    std::string_view data(sock.buf.data(), n);
    // A bare CRLF is a keep-alive (RFC 5626 §3.5.1), not a message.
    if (data.find_first_not_of("\r\n") == std::string_view::npos) return;
    Flow from{"UDP", EndpointText(sock.sender.address(), sock.sender.port()), "", sock.id};
    auto msg = ParseMessage(data, options.limits);
    if (msg) {
      Stamp(*msg, from);
      deliver(std::move(*msg), from);
    } else {
      Refused(msg.error(), from);
    }
  }

  // Fails the senders waiting on each peer the socket's ICMP errors name;
  // false when none was queued (the receive failed for another reason).
  bool FailUnreachable(UdpSock& sock) {
    const std::vector<IcmpError> errors = ReadIcmpErrors(sock.socket);
    for (const IcmpError& e : errors) {
      const std::string peer = EndpointText(e.peer.address(), e.peer.port());
      const asio::error_code ec(e.err, asio::system_category());
      log.Debug("sip: udp peer unreachable", {{"peer", peer}, {"err", ec.message()}});
      for (ErrorFn& fn : sock.TakeWaiters(e.peer)) Report(fn, NetError("udp send to", peer, ec));
    }
    return !errors.empty();
  }

  void SendUdp(const Flow& flow, std::string bytes, ErrorFn on_error, SentFn on_sent) {
    std::shared_ptr<UdpSock> sock;
    if (flow.local != 0) {
      auto it = udps.find(flow.local);
      if (it == udps.end()) {
        Report(on_error, base::Errorf("{}: udp socket closed", ErrTransport));
        return;
      }
      sock = it->second;
    } else {
      auto b = BindUdpOnIo("");
      if (!b) {
        Report(on_error, b.error());
        return;
      }
      sock = udps[b->id];
    }
    auto hp = ParseHostPort(flow.remote);
    if (!hp) {
      Report(on_error, hp.error());
      return;
    }
    if (hp->port == 0) hp->port = 5060;
    auto payload = std::make_shared<std::string>(std::move(bytes));
    auto send = [this, sock, payload, on_error, on_sent](const udp::endpoint& to) {
      // Without on_sent a later failure may still be reported: an ICMP
      // error for this peer.
      if (on_error && !on_sent) sock->Wait(to, on_error);
      sock->socket.async_send_to(asio::buffer(*payload), to,
                                 [this, payload, on_error, on_sent, to](const asio::error_code& ec, std::size_t) {
                                   if (ec) {
                                     Report(on_error, NetError("udp send to", EndpointText(to.address(), to.port()), ec));
                                   } else if (on_sent) {
                                     on_sent();
                                   }
                                 });
    };
    asio::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      send(udp::endpoint(ip, hp->port));
      return;
    }
    udp_resolver.async_resolve(hp->host, std::to_string(hp->port),
                               [this, send, on_error, host = hp->host](const asio::error_code& rec, udp::resolver::results_type res) {
                                 if (rec || res.empty()) {
                                   Report(on_error, NetError("resolve", host, rec ? rec : asio::error::host_not_found));
                                   return;
                                 }
                                 send(Pick<udp>(res));
                               });
  }

  // IPv4 first: the advertised addresses of this phone are IPv4.
  template <class Proto>
  static typename Proto::endpoint Pick(const typename Proto::resolver::results_type& res) {
    for (const auto& e : res) {
      if (e.endpoint().address().is_v4()) return e.endpoint();
    }
    return res.begin()->endpoint();
  }

  // ------------------------------------------------------------------ TCP/TLS

  base::Result<UdpBinding> ListenOnIo(std::string_view addr) {
    auto hp = ParseHostPort(addr);
    if (!hp) return base::Fail(hp.error());
    asio::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) return base::Fail(base::Errorf("{}: {} is no IP address", ErrTransport, base::Quote(hp->host)));
    auto l = std::make_shared<Listener>(io);
    tcp::endpoint ep(ip, hp->port);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(NetError("tcp listen", addr, ec));
    l->id = ++next_id;
    auto bound = l->acceptor.local_endpoint(ec);
    listeners[l->id] = l;
    if (tcp_port == 0) tcp_port = bound.port();
    Accept(l);
    return UdpBinding{l->id, EndpointText(bound.address(), bound.port())};
  }

  void Accept(const std::shared_ptr<Listener>& l) {
    auto conn = std::make_shared<Conn>(io, ssl, false, options.limits);
    l->acceptor.async_accept(conn->Socket(), [this, l, conn](const asio::error_code& ec) {
      if (ec) {
        if (ec != asio::error::operation_aborted && l->acceptor.is_open()) Accept(l);
        return;
      }
      asio::error_code ignore;
      auto ep = conn->Socket().remote_endpoint(ignore);
      if (ignore) {
        conn->Socket().close(ignore);
        Accept(l);
        return;
      }
      if (inbound_count >= options.max_connections && !MakeRoom()) {
        // Every connection carries a transaction: the new one waits its turn.
        ++connections_refused;
        drops.Count("inbound connection refused: every connection busy");
        conn->Socket().close(ignore);
        Accept(l);
        return;
      }
      // Small messages must not wait for the peer's delayed ACK.
      conn->Socket().set_option(tcp::no_delay(true), ignore);
      conn->remote = EndpointText(ep.address(), ep.port());
      conn->id = ++next_id;
      conn->inbound = true;
      conn->opened = conn->active = conn->last_message = Conn::Clock::now();  // made before the accept began
      conn->ready = true;
      conns[conn->id] = conn;
      Counted();
      ReadConn(conn);
      Accept(l);
    });
  }

  // Closes the inbound connection that has gone longest without a complete
  // message: one that never carried any first (the oldest of them), so that
  // a flood of idle connections, from whatever address, cannot push out a
  // peer's connection that carries calls; never one with a transaction.
  // False when every one carries a transaction.
  bool MakeRoom() {
    std::vector<std::shared_ptr<Conn>> order;
    for (const auto& [id, c] : conns) {
      if (c->inbound && !c->closed) order.push_back(c);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a->delivered != b->delivered) return !a->delivered;
      return a->last_message < b->last_message;
    });
    for (const auto& victim : order) {
      if (victim->delivered && in_use && in_use(victim->id)) continue;
      ++connections_evicted;
      drops.Count("inbound connection closed to make room");
      Fail(victim, base::Errorf("{}: connection from {} closed to make room for another", ErrTransport, victim->remote));
      return true;
    }
    return order.empty();
  }

  static std::string HostOf(std::string_view remote) {
    auto hp = ParseHostPort(remote);
    return hp ? hp->host : std::string(remote);
  }

  // Closes inbound connections that are silent, slow or idle.
  void Sweep() {
    const auto now = Conn::Clock::now();
    std::vector<std::pair<std::shared_ptr<Conn>, const char*>> doomed;
    std::vector<std::shared_ptr<Conn>> unread;
    for (const auto& [id, c] : conns) {
      if (!c->inbound || c->closed) continue;
      if (c->paused) {
        if (!Resume(c) && now - *c->paused > options.message_timeout) unread.push_back(c);
        continue;
      }
      if (c->message_start && now - *c->message_start > options.message_timeout) {
        doomed.emplace_back(c, "message not completed in time");
      } else if (!c->delivered && now - c->opened > options.message_timeout) {
        doomed.emplace_back(c, "no message in time");
      } else if (now - c->active > options.idle_timeout) {
        doomed.emplace_back(c, "idle");
      }
    }
    for (auto& [c, why] : doomed) {
      ++connections_timed_out;
      drops.Count(fmt::format("inbound connection closed: {}", why));
      Fail(c, base::Errorf("{}: connection from {} closed: {}", ErrTransport, c->remote, why));
    }
    for (auto& c : unread) {
      ++connections_overflowed;
      drops.Count("inbound connection closed: its answers went unread");
      Fail(c, base::Errorf("{}: connection from {} closed: its answers went unread", ErrTransport, c->remote));
    }
  }

  // Bytes sent to the peer that it has not read: waiting here, and in the
  // socket (not sent yet, or not acknowledged).
  std::size_t Unread(Conn& c) {
    int in_socket = 0;
    if (::ioctl(c.Socket().native_handle(), SIOCOUTQ, &in_socket) != 0 || in_socket < 0) in_socket = 0;
    return c.queued + static_cast<std::size_t>(in_socket);
  }

  // Reads the connection on, unless its peer leaves too much unread.
  void ReadOrPause(const std::shared_ptr<Conn>& conn) {
    if (conn->inbound && Unread(*conn) > options.max_unread) {
      conn->paused = Conn::Clock::now();
      ++reads_paused;
      drops.Count("inbound connection read no more: its answers go unread");
      return;
    }
    ReadConn(conn);
  }

  // Reads a paused connection again once its peer has read half of what it
  // had left; true when it did.
  bool Resume(const std::shared_ptr<Conn>& conn) {
    if (!conn->paused || conn->closed || Unread(*conn) > options.max_unread / 2) return false;
    conn->paused.reset();
    if (conn->message_start) conn->message_start = Conn::Clock::now();  // its clock stood still
    ReadConn(conn);
    return true;
  }

  void SendStream(const Flow& flow, std::string bytes, ErrorFn on_error, SentFn on_sent) {
    std::shared_ptr<Conn> conn;
    if (flow.local != 0) {
      auto it = conns.find(flow.local);
      if (it == conns.end() || it->second->closed) {
        Report(on_error, base::Errorf("{}: {} connection to {} closed", ErrTransport, flow.transport, flow.remote));
        return;
      }
      conn = it->second;
    } else {
      const bool tls = flow.transport == "TLS";
      std::string key = flow.transport + "|" + flow.remote + "|" + (tls ? flow.server_name : "");
      auto it = by_key.find(key);
      if (it != by_key.end() && !it->second->closed) {
        conn = it->second;
      } else {
        if (conns.size() - inbound_count >= options.max_outbound_connections) {
          ++connections_refused;
          Report(on_error, base::Errorf("{}: too many connections", ErrTransport));
          return;
        }
        conn = std::make_shared<Conn>(io, ssl, tls, options.limits);
        conn->id = ++next_id;
        conn->key = key;
        conn->remote = flow.remote;
        conns[conn->id] = conn;
        by_key[key] = conn;
        Counted();
        Queue(conn, std::move(bytes), std::move(on_error), std::move(on_sent));
        Connect(conn, flow);
        return;
      }
    }
    if (!Queue(conn, std::move(bytes), std::move(on_error), std::move(on_sent))) return;
    if (conn->ready) Flush(conn);
  }

  // Queues bytes on a connection; a queue over its bound closes it (a peer
  // that does not read must not grow it without end).
  bool Queue(const std::shared_ptr<Conn>& conn, std::string bytes, ErrorFn on_error, SentFn on_sent) {
    if (conn->queued + bytes.size() > options.max_send_queue) {
      ++connections_overflowed;
      drops.Count("connection closed with a full send queue");
      base::Error err = base::Errorf("{}: send queue to {} full ({} bytes)", ErrTransport, conn->remote, conn->queued);
      Report(on_error, err);
      Fail(conn, err);
      return false;
    }
    conn->queued += bytes.size();
    total_queued += bytes.size();
    if (!conn->backlog_since) conn->backlog_since = Conn::Clock::now();
    conn->out.push_back({std::move(bytes), std::move(on_error), std::move(on_sent)});
    if (total_queued > options.max_total_send_queue) Shed();
    return !conn->closed;
  }

  // The queues together passed their bound (many peers that do not read):
  // closes the connections with the fullest queues, the longest waiting
  // first among equal ones, until the total is within it again.
  void Shed() {
    std::vector<std::shared_ptr<Conn>> queued;
    for (const auto& [id, c] : conns) {
      if (c->queued > 0) queued.push_back(c);
    }
    std::sort(queued.begin(), queued.end(), [](const auto& a, const auto& b) {
      if (a->queued != b->queued) return a->queued > b->queued;
      return a->backlog_since < b->backlog_since;
    });
    for (const auto& c : queued) {
      if (total_queued <= options.max_total_send_queue) break;
      ++connections_overflowed;
      drops.Count("connection closed: send queues over their total");
      Fail(c, base::Errorf("{}: send queues over their total of {} bytes: connection to {} closed with {} bytes",
                           ErrTransport, options.max_total_send_queue, c->remote, c->queued));
    }
  }

  void Connect(const std::shared_ptr<Conn>& conn, const Flow& flow) {
    auto hp = ParseHostPort(flow.remote);
    if (!hp) {
      Fail(conn, hp.error());
      return;
    }
    if (hp->port == 0) hp->port = conn->tls ? 5061 : 5060;
    std::string name = flow.server_name.empty() ? hp->host : flow.server_name;
    auto connect = [this, conn, name](const tcp::endpoint& ep) {
      conn->Socket().async_connect(ep, [this, conn, name, ep](const asio::error_code& ec) {
        if (conn->closed) return;
        if (ec) {
          Fail(conn, NetError(std::string(conn->Name()) + " connect to", EndpointText(ep.address(), ep.port()), ec));
          return;
        }
        asio::error_code ignore;
        conn->Socket().set_option(tcp::no_delay(true), ignore);
        if (!conn->tls) {
          Opened(conn);
          return;
        }
        Handshake(conn, name);
      });
    };
    asio::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      connect(tcp::endpoint(ip, hp->port));
      return;
    }
    tcp_resolver.async_resolve(hp->host, std::to_string(hp->port),
                               [this, conn, connect, host = hp->host](const asio::error_code& rec, tcp::resolver::results_type res) {
                                 if (conn->closed) return;
                                 if (rec || res.empty()) {
                                   Fail(conn, NetError("resolve", host, rec ? rec : asio::error::host_not_found));
                                   return;
                                 }
                                 connect(Pick<tcp>(res));
                               });
  }

  void Handshake(const std::shared_ptr<Conn>& conn, const std::string& name) {
    SSL* s = conn->secure->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    asio::error_code ec;
    asio::ip::make_address(name, ec);
    bool ok;
    if (!ec) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
           SSL_set_tlsext_host_name(s, name.c_str()) == 1;
    }
    if (!ok) {
      Fail(conn, base::Errorf("{}: cannot verify TLS peer name {}", ErrTransport, base::Quote(name)));
      return;
    }
    conn->secure->set_verify_mode(asio::ssl::verify_peer);
    conn->secure->async_handshake(asio::ssl::stream_base::client, [this, conn, name](const asio::error_code& hec) {
      if (conn->closed) return;
      if (hec) {
        std::string why = hec.message();
        long verify = SSL_get_verify_result(conn->secure->native_handle());
        if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
        Fail(conn, base::Errorf("{}: TLS handshake with {} ({}): {}", ErrTransport, conn->remote, base::Quote(name), why));
        return;
      }
      Opened(conn);
    });
  }

  void Opened(const std::shared_ptr<Conn>& conn) {
    asio::error_code ignore;
    auto ep = conn->Socket().remote_endpoint(ignore);
    if (!ignore) conn->remote = EndpointText(ep.address(), ep.port());
    conn->ready = true;
    ReadConn(conn);
    Flush(conn);
  }

  template <class F>
  void WithStream(Conn& c, F&& f) {
    if (c.tls) {
      f(*c.secure);
    } else {
      f(*c.plain);
    }
  }

  void Flush(const std::shared_ptr<Conn>& conn) {
    if (conn->writing || conn->out.empty() || conn->closed) return;
    conn->writing = true;
    WithStream(*conn, [&](auto& stream) {
      asio::async_write(stream, asio::buffer(conn->out.front().bytes), [this, conn](const asio::error_code& ec, std::size_t) {
        conn->writing = false;
        if (conn->closed) return;
        if (ec) {
          Fail(conn, NetError(std::string(conn->Name()) + " write to", conn->remote, ec));
          return;
        }
        SentFn sent = std::move(conn->out.front().on_sent);
        conn->queued -= conn->out.front().bytes.size();
        total_queued -= conn->out.front().bytes.size();
        if (conn->queued == 0) conn->backlog_since.reset();
        conn->active = Conn::Clock::now();
        conn->out.pop_front();
        if (sent) sent();
        if (conn->out.empty()) (void)Resume(conn);
        Flush(conn);
      });
    });
  }

  void ReadConn(const std::shared_ptr<Conn>& conn) {
    WithStream(*conn, [&](auto& stream) {
      stream.async_read_some(asio::buffer(conn->buf), [this, conn](const asio::error_code& ec, std::size_t n) {
        if (conn->closed) return;
        if (ec) {
          Fail(conn, NetError(std::string(conn->Name()) + " read from", conn->remote, ec));
          return;
        }
        conn->active = Conn::Clock::now();
        if (!conn->message_start) conn->message_start = conn->active;
        conn->parser.Feed(std::string_view(conn->buf.data(), n));
        Flow from{conn->Name(), conn->remote, "", conn->id};
        bool got = false;
        while (true) {
          auto next = conn->parser.Next();
          if (!next) {
            // A framing fault leaves the stream unusable: answer what can
            // be answered, then close. A message that only failed its
            // checks was skipped and the stream goes on.
            if (conn->parser.Failed()) {
              conn->closing = true;
              base::Error err = base::Errorf("{}: {}", ErrTransport, next.error());
              std::weak_ptr<Conn> weak = conn;
              Refused(next.error(), from, [this, weak, err] {
                if (auto c = weak.lock()) Fail(c, err);
              });
              return;
            }
            Refused(next.error(), from);
            continue;
          }
          if (!next->has_value()) break;
          conn->delivered = got = true;
          conn->last_message = Conn::Clock::now();
          Stamp(**next, from);
          deliver(std::move(**next), from);
          if (conn->closed) return;
        }
        // The clock of an unfinished message starts with its first byte.
        if (conn->parser.Buffered() == 0) {
          conn->message_start.reset();
        } else if (got) {
          conn->message_start = conn->active;
        }
        ReadOrPause(conn);
      });
    });
  }

  void Fail(const std::shared_ptr<Conn>& conn, const base::Error& err) {
    if (conn->closed) return;
    conn->closed = true;
    asio::error_code ignore;
    conn->Socket().close(ignore);
    conns.erase(conn->id);
    if (!conn->key.empty()) {
      auto it = by_key.find(conn->key);
      if (it != by_key.end() && it->second == conn) by_key.erase(it);
    }
    Counted();
    auto pending = std::move(conn->out);
    conn->out.clear();
    total_queued -= conn->queued;
    conn->queued = 0;
    conn->backlog_since.reset();
    for (auto& o : pending) Report(o.on_error, err);
  }

  void Report(const ErrorFn& on_error, const base::Error& err) {
    if (!on_error) return;
    // Never from within Send: the caller may hold its lock.
    asio::post(io, [on_error, err] { on_error(err); });
  }

  static void Stamp(AnyMessage& msg, const Flow& from) {
    std::visit(
        [&](auto& m) {
          m.transport = from.transport;
          m.source = from.remote;
        },
        msg);
  }

  void CloseAll() {
    if (sweep_timer) sweep_timer->Stop();
    drops.Stop();
    asio::error_code ignore;
    for (auto& [id, s] : udps) s->socket.close(ignore);
    for (auto& [id, l] : listeners) l->acceptor.close(ignore);
    auto all = conns;
    for (auto& [id, c] : all) Fail(c, base::Errorf("{}: transport closed", ErrTransport));
    udps.clear();
    listeners.clear();
    by_key.clear();
    tcp_resolver.cancel();
    udp_resolver.cancel();
  }
};

base::Result<std::unique_ptr<Transport>> Transport::Create(Options options, Deliver deliver, base::Logger log) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(deliver), std::move(log));
  const TlsConfig& tls = impl->options.tls;
  asio::error_code ec;
  SSL_CTX_set_min_proto_version(impl->ssl.native_handle(), TLS1_2_VERSION);
  impl->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3,
                        ec);
  if (tls.system_roots) impl->ssl.set_default_verify_paths(ec);
  if (!tls.ca_pem.empty()) {
    impl->ssl.add_certificate_authority(asio::buffer(tls.ca_pem), ec);
    if (ec) return base::Fail(base::Errorf("{}: CA certificates: {}", ErrTransport, ec.message()));
  }
  if (tls.cert_pem.empty() != tls.key_pem.empty()) {
    return base::Fail(base::Errorf("{}: a client certificate needs its key and a key its certificate", ErrTransport));
  }
  if (!tls.cert_pem.empty()) {
    impl->ssl.use_certificate_chain(asio::buffer(tls.cert_pem), ec);
    if (!ec) impl->ssl.use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("{}: client certificate: {}", ErrTransport, ec.message()));
  }
  impl->ssl.set_verify_mode(asio::ssl::verify_peer);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() { Close(); }

void Transport::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->OnIo([this] {
    impl_->CloseAll();
    return 0;
  });
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<UdpBinding> Transport::BindUdp(std::string_view addr) {
  if (impl_->closed) return base::Fail(base::Errorf("{}: transport closed", ErrTransport));
  std::string a(addr);
  return impl_->OnIo([this, a] { return impl_->BindUdpOnIo(a); });
}

void Transport::CloseUdp(std::uint64_t id) {
  if (impl_->closed) return;
  impl_->OnIo([this, id] {
    auto it = impl_->udps.find(id);
    if (it != impl_->udps.end()) {
      asio::error_code ignore;
      it->second->socket.close(ignore);
      if (impl_->default_udp == id) impl_->default_udp = 0;
      impl_->udps.erase(it);
    }
    return 0;
  });
}

base::Result<UdpBinding> Transport::ListenTcp(std::string_view addr) {
  if (impl_->closed) return base::Fail(base::Errorf("{}: transport closed", ErrTransport));
  std::string a(addr);
  return impl_->OnIo([this, a] { return impl_->ListenOnIo(a); });
}

void Transport::CloseListener(std::uint64_t id) {
  if (impl_->closed) return;
  impl_->OnIo([this, id] {
    auto it = impl_->listeners.find(id);
    if (it != impl_->listeners.end()) {
      asio::error_code ignore;
      it->second->acceptor.close(ignore);
      impl_->listeners.erase(it);
      impl_->tcp_port = 0;
      for (auto& [lid, l] : impl_->listeners) {
        auto ep = l->acceptor.local_endpoint(ignore);
        impl_->tcp_port = ep.port();
        break;
      }
    }
    return 0;
  });
}

std::uint16_t Transport::TcpPort() const { return impl_->tcp_port; }

std::size_t Transport::ConnectionCount() const { return impl_->conn_count; }

Transport::Stats Transport::GetStats() const {
  const Impl& i = *impl_;
  return Stats{i.inbound_count,        i.conn_count - std::min<std::size_t>(i.conn_count, i.inbound_count),
               i.answered_unreadable,  i.dropped_unreadable,
               i.connections_refused,  i.connections_evicted,
               i.connections_timed_out, i.connections_overflowed, i.reads_paused};
}

base::Scheduler& Transport::Timers() { return impl_->scheduler; }

void Transport::SetInUse(std::function<bool(std::uint64_t)> fn) {
  asio::post(impl_->io, [impl = impl_.get(), fn = std::move(fn)]() mutable { impl->in_use = std::move(fn); });
}

void Transport::Send(const Flow& flow, std::string bytes, std::function<void(const base::Error&)> on_error) {
  Send(flow, std::move(bytes), std::move(on_error), {});
}

void Transport::Send(const Flow& flow, std::string bytes, std::function<void(const base::Error&)> on_error,
                     std::function<void()> on_sent) {
  if (impl_->closed) return;
  asio::post(impl_->io, [impl = impl_.get(), flow, bytes = std::move(bytes), on_error = std::move(on_error),
                         on_sent = std::move(on_sent)]() mutable {
    if (flow.transport == "UDP") {
      impl->SendUdp(flow, std::move(bytes), std::move(on_error), std::move(on_sent));
    } else if (flow.transport == "TCP" || flow.transport == "TLS") {
      impl->SendStream(flow, std::move(bytes), std::move(on_error), std::move(on_sent));
    } else {
      impl->Report(on_error, base::Errorf("{}: unknown transport {}", ErrTransport, base::Quote(flow.transport)));
    }
  });
}

}  // namespace tovu::platform::sip
