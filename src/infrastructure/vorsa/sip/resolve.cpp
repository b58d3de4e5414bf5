/*
 * Turns a host, port and transport into an ordered list of "address:port" candidates. Resolve
 * answers IP literals without DNS, takes a host with an explicit port straight to address
 * look-ups, and otherwise asks for SRV records, orders them with OrderSrv and expands the targets
 * through Addresses. DNS sits behind the DnsLookups interface; the implementation here opens a
 * c-ares channel per call, lets callbacks fill a struct on the caller's stack and polls until the
 * queries end. The text helpers add brackets to an IPv6 address when a port follows and strip them
 * before parsing.
 */
#include "infrastructure/vorsa/sip/resolve.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "base/text.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;

// "[::1]" becomes "::1"; a host with a single bracket comes back unchanged. The size test has to
// come first, since front() and back() are undefined on an empty view.
std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// One c-ares channel per look-up: cheap, and no state is shared between
// threads. The channel is driven here until its queries finish or ctx ends.
class CaresDns final : public DnsLookups {
 public:
  explicit CaresDns(std::string servers) : servers_(std::move(servers)) {
    // The c-ares library set-up is process-wide and not thread-safe, so the first instance runs it
    // once for all later ones.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }

  base::Result<std::vector<std::string>> LookupIPAddr(const base::Context& ctx, std::string_view host) override {
    // The callback writes here through a raw pointer. It is declared before the channel so that it
    // is destroyed after it: ares_destroy still runs the callbacks of pending queries.
    struct State {
      // If no callback ever ran, the look-up would end as a failure and not as an empty success.
      int status = ARES_ENOTFOUND;
      std::vector<std::string> v4, v6;
    } st;
    auto holder = NewChannel();
    if (!holder) return base::Fail(holder.error());
    ares_channel ch = (*holder)->ch;
    ares_addrinfo_hints hints{};
    // Asks for A and AAAA records in one call; the callback then runs once with both.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // A string_view need not end in a zero byte, and c-ares wants a C string.
    std::string name(host);
    ares_getaddrinfo(
        ch, name.c_str(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* res) {
          auto* s = static_cast<State*>(arg);
          s->status = status;
          if (status != ARES_SUCCESS || !res) return;
          char text[INET6_ADDRSTRLEN];
          for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
            if (n->ai_family == AF_INET) {
              ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
              s->v4.emplace_back(text);
            } else if (n->ai_family == AF_INET6) {
              ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
              s->v6.emplace_back(text);
            }
          }
          // The callback owns the result list and must free it, after the texts have been copied
          // out.
          ares_freeaddrinfo(res);
        },
        &st);
    // Checked before the status: cancelling sets the status to a c-ares code, which would hide the
    // context's own error from callers that test for it.
    if (auto err = Drive(ctx, ch)) return base::Fail(*err);
    if (st.status != ARES_SUCCESS) return base::Fail(base::Error(ares_strerror(st.status)));
    // The answer order within each family is kept; the caller sorts families.
    std::vector<std::string> out = std::move(st.v4);
    out.insert(out.end(), st.v6.begin(), st.v6.end());
    return out;
  }

  // Works like LookupIPAddr, but with a raw query: "sip", "udp" and "pbx.example.com" ask for
  // "_sip._udp.pbx.example.com", without the search domains of the system configuration.
  base::Result<std::vector<SrvRecord>> LookupSRV(const base::Context& ctx, std::string_view service,
                                                 std::string_view proto, std::string_view name) override {
    struct State {
      int status = ARES_ENOTFOUND;
      std::vector<SrvRecord> records;
    } st;
    auto holder = NewChannel();
    if (!holder) return base::Fail(holder.error());
    ares_channel ch = (*holder)->ch;
    std::string query = fmt::format("_{}._{}.{}", service, proto, name);
    ares_query(
        ch, query.c_str(), 1 /* IN */, 33 /* SRV */,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* s = static_cast<State*>(arg);
          s->status = status;
          if (status != ARES_SUCCESS) return;
          ares_srv_reply* reply = nullptr;
          // The parser's result replaces the query's status, so a reply that arrives but cannot be
          // parsed counts as a failed look-up. The list then stays null and the loop is skipped.
          s->status = ares_parse_srv_reply(abuf, alen, &reply);
          for (ares_srv_reply* r = reply; r; r = r->next) {
            s->records.push_back({r->host ? r->host : "", r->port, r->priority, r->weight});
          }
          // Frees the whole chain, not just its head.
          if (reply) ares_free_data(reply);
        },
        &st);
    if (auto err = Drive(ctx, ch)) return base::Fail(*err);
    if (st.status != ARES_SUCCESS) return base::Fail(base::Error(ares_strerror(st.status)));
    // The move is spelled out because a member of a local is not moved implicitly on return.
    return std::move(st.records);
  }

 private:
  // Destroys the channel on every return path. A copy would destroy it twice, so it is passed
  // around by shared_ptr.
  struct ChannelHolder {
    ares_channel ch = nullptr;
    ~ChannelHolder() {
      if (ch) ares_destroy(ch);
    }
  };

  // With no servers the mask stays 0 and c-ares applies its defaults from the system.
  base::Result<std::shared_ptr<ChannelHolder>> NewChannel() const {
    auto h = std::make_shared<ChannelHolder>();
    ares_options opts{};
    int mask = 0;
    char lookups[] = "b";
    if (!servers_.empty()) {
      opts.lookups = lookups;  // only the servers given: no hosts file
      mask |= ARES_OPT_LOOKUPS;
    }
    int rc = ares_init_options(&h->ch, &opts, mask);
    if (rc != ARES_SUCCESS) return base::Fail(base::Error(fmt::format("dns: {}", ares_strerror(rc))));
    if (!servers_.empty()) {
      // Needs an initialised channel, and replaces the servers that initialisation read from the
      // system. If it fails, the holder still destroys the channel.
      rc = ares_set_servers_ports_csv(h->ch, servers_.c_str());
      if (rc != ARES_SUCCESS) return base::Fail(base::Error(fmt::format("dns: servers: {}", ares_strerror(rc))));
    }
    return h;
  }

  // Runs the channel's queries to their end; the context's error when it
  // ends first (the queries are then cancelled and their callbacks run).
  static std::optional<base::Error> Drive(const base::Context& ctx, ares_channel ch) {
    // The socket set is asked for afresh in each round, because processing may open or close
    // sockets, for example on a retry or a switch to TCP.
    for (;;) {
      if (auto err = ctx.Err()) {
        ares_cancel(ch);
        return err;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      if (fds.empty()) return std::nullopt;  // nothing pending: done
      // Caps the wait at 50 ms so that a cancelled context is noticed soon even when the next
      // c-ares time-out is seconds away.
      timeval max{0, 50'000}, tv{};
      timeval* t = ares_timeout(ch, &max, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      // A remainder below one millisecond rounds to 0, which would make poll return at once and
      // the loop spin; hence at least 1.
      int rc = ::poll(fds.data(), fds.size(), std::max(ms, 1));
      if (rc <= 0) {
        ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (const pollfd& p : fds) {
        // Errors and hang-ups count as readable so that c-ares reads, sees the failure and gives
        // the socket up. Otherwise poll would report the same socket again at once.
        ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
      }
    }
  }

  std::string servers_;
};

struct SrvNames {
  const char* service;
  const char* proto;
};

// Any transport other than tcp or tls, the empty one included, is looked up as udp. The names are
// string literals, so the pointers stay valid.
SrvNames SrvService(std::string_view transport) {
  std::string t = base::ToLowerAscii(transport);
  if (t == "tcp") return {"sip", "tcp"};
  if (t == "tls") return {"sips", "tcp"};
  return {"sip", "udp"};
}

// "::ffff:a.b.c.d" counts as IPv4 and is written as such.
std::optional<std::string> AsV4(const std::string& ip) {
  in_addr a4;
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ip;
  in6_addr a6;
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<DnsLookups> NewCaresDns(std::string servers) { return std::make_shared<CaresDns>(std::move(servers)); }

std::uint16_t DefaultSipPort(std::string_view transport) {
  return base::ToLowerAscii(transport) == "tls" ? 5061 : 5060;
}

bool IsIPLiteral(std::string_view host) {
  std::string h = StripBrackets(host);
  // Large enough for either family; the parsed bytes are not used, just the verdict.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string JoinHostPort(std::string_view host, int port) {
  // Stripped first so that a host already in brackets does not get a second pair. Any colon left
  // is taken as a sign of IPv6.
  std::string h = StripBrackets(host);
  if (h.find(':') != std::string::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is the candidate separator. For "2001:db8::1" that leaves "2001:db8:", which
  // has a colon but no brackets, so the split is refused and both outputs stay untouched. The port
  // text is not checked: "host:" gives an empty port.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.find(':') != std::string_view::npos && !(h.size() >= 2 && h.front() == '[' && h.back() == ']')) {
    return false;  // a bare IPv6 address without a port
  }
  host = StripBrackets(h);
  port = std::string(addr.substr(colon + 1));
  return true;
}

std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records,
                                const std::function<std::uint32_t(std::uint32_t)>& pick) {
  // Stable, so equal priorities keep their answer order and a scripted pick gives a repeatable
  // result.
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  for (std::size_t start = 0; start < records.size();) {
    std::size_t end = start;
    while (end < records.size() && records[end].priority == records[start].priority) ++end;
    // RFC 2782: zero weights first, then draw by running sums.
    std::vector<SrvRecord> group(records.begin() + start, records.begin() + end);
    // Behind a weight of 60, a zero weight would add nothing to the sum, and the 60 would already
    // have caught each draw up to there. In front, it wins on a draw of 0.
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord& r) { return r.weight == 0; });
    while (!group.empty()) {
      std::uint32_t sum = 0;
      for (const SrvRecord& r : group) sum += r.weight;
      // With weights 0, 60 and 40 the running sums are 0, 60 and 100: a draw of 61 takes the third
      // record, and the next round draws from 0 to 60.
      std::uint32_t draw = pick(sum);
      std::uint32_t running = 0;
      // Holds when pick returns more than the sum, so the index stays in range.
      std::size_t chosen = group.size() - 1;
      for (std::size_t i = 0; i < group.size(); ++i) {
        running += group[i].weight;
        if (running >= draw) {
          chosen = i;
          break;
        }
      }
      out.push_back(std::move(group[chosen]));
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    start = end;
  }
  return out;
}

Resolver3263::Resolver3263(std::shared_ptr<DnsLookups> dns, std::function<std::uint32_t(std::uint32_t)> pick)
    : dns_(dns ? std::move(dns) : NewCaresDns()), pick_(std::move(pick)) {
  if (!pick_) {
    pick_ = [](std::uint32_t n) {
      // One generator per thread, seeded on first use, lets several threads resolve at once
      // without a lock.
      thread_local std::mt19937 gen{std::random_device{}()};
      return std::uniform_int_distribution<std::uint32_t>(0, n)(gen);
    };
  }
}

base::Result<std::vector<std::string>> Resolver3263::Addresses(const base::Context& ctx, std::string_view host,
                                                               std::uint16_t port) const {
  auto ips = dns_->LookupIPAddr(ctx, host);
  if (!ips) return base::Fail(base::Errorf("resolve {}: {}", host, ips.error()));
  std::vector<std::string> v4, v6;
  for (const std::string& ip : *ips) {
    // Tried before the literal test, since a mapped address also parses as IPv6 and would land in
    // the wrong family.
    if (auto a = AsV4(ip)) {
      v4.push_back(JoinHostPort(*a, port));
    } else if (IsIPLiteral(ip)) {
      v6.push_back(JoinHostPort(ip, port));
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  // Cut after the merge, so IPv6 gives way first: six IPv4 and four IPv6 addresses leave six and
  // two.
  if (v4.size() > kMaxCandidates) v4.resize(kMaxCandidates);
  if (v4.empty()) return base::Fail(base::Error(fmt::format("resolve {}: no addresses", host)));
  return v4;
}

base::Result<std::vector<std::string>> Resolver3263::Resolve(const base::Context& ctx, std::string_view host, int port,
                                                             std::string_view transport) const {
  if (host.empty()) return base::Fail(base::Error("resolve: empty host"));
  // Must precede the 16-bit cast below, where 70000 would wrap to 4464. Zero and negative ports
  // count as not given.
  if (port > 65535) return base::Fail(base::Error(fmt::format("resolve {}: port {} out of range", host, port)));
  std::uint16_t fallback = DefaultSipPort(transport);
  if (IsIPLiteral(host)) return std::vector<std::string>{JoinHostPort(host, port > 0 ? port : fallback)};
  if (port > 0) return Addresses(ctx, host, static_cast<std::uint16_t>(port));

  SrvNames names = SrvService(transport);
  std::vector<std::string> out;
  // A failed SRV look-up is treated like an empty one: both fall through to the host's own
  // addresses.
  if (auto srv = dns_->LookupSRV(ctx, names.service, names.proto, host); srv && !srv->empty()) {
    for (SrvRecord& rec : OrderSrv(std::move(*srv), pick_)) {
      std::string_view target = rec.target;
      if (!target.empty() && target.back() == '.') target.remove_suffix(1);
      // "." says the service is not offered there; port 0 reaches nothing.
      if (target.empty() || rec.port == 0) continue;
      auto addrs = Addresses(ctx, target, rec.port);
      if (!addrs) {
        // Once the context has ended, further targets would fail too; candidates found so far are
        // still returned.
        if (ctx.Done()) break;
        continue;
      }
      out.insert(out.end(), addrs->begin(), addrs->end());
      if (out.size() >= kMaxCandidates) {
        out.resize(kMaxCandidates);
        return out;
      }
    }
    if (!out.empty()) return out;
  }
  // Reports the context's own error instead of starting another look-up that is bound to fail.
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(fmt::format("resolve {}", host), *err));
  return Addresses(ctx, host, fallback);
}

}  // namespace tovu::vorsa::sip
