/*
 * Builds and runs the SIP endpoint: it creates the user agent, clients and server, keeps the table
 * of account lines, and decides which account an inbound request belongs to and whether it may
 * start anything. New assembles the parts, Listen binds the UDP socket and swaps in a client that
 * sends from it, and Stop cancels, closes and joins the tasks. Each line has a random token;
 * attribution and screening look for it in the Request-URI before they turn to weaker evidence.
 * mu_ guards the tables, clients and local address, and on a shared adapter the methods ending in
 * Locked need it held.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/stun/stun.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultUserAgent = "Tovu-Phone/dev";
constexpr std::string_view kDefaultListen = "0.0.0.0:0";
constexpr auto kListenReady = 3s;
constexpr auto kRefusalLogEvery = 1min;
constexpr std::size_t kRefusalSources = 1024;

// The address of the interface that routes to the Internet: connecting a
// UDP socket sends nothing but picks the source address.
std::string ProbeLocalIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(53);
  ::inet_pton(AF_INET, "9.9.9.9", &remote.sin_addr);
  std::string out = "127.0.0.1";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

// Gives no error to the caller: a failed discovery or a mapping that is not IPv4 is logged and
// answered with the local address, so the result can be assigned straight to LocalIP.
std::string StunPublicV4(const Context& ctx, const base::Logger& log, std::string_view server, std::string_view local) {
  auto mapped = stun::DiscoverV4(ctx, server);
  if (!mapped) {
    log.Warn("sip: STUN discovery failed -- advertising the local address",
             {{"stun", server}, {"local", local}, {"err", mapped.error()}});
    return std::string(local);
  }
  if (!mapped->v4) {
    log.Warn(
        "sip: STUN returned a non-IPv4 address -- advertising the local address (an IPv6 Contact breaks "
        "inbound routing)",
        {{"stun", server}, {"local", local}, {"public", mapped->ip}});
    return std::string(local);
  }
  log.Info("sip: STUN public IPv4 applied to Via/Contact",
           {{"stun", server}, {"local", local}, {"public", mapped->ip}});
  return mapped->ip;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) { return base::ToLowerAscii(a) == base::ToLowerAscii(b); }

// The value of the URI parameter named exactly `name` (case counts).
std::optional<std::string_view> ExactParam(const psip::Params& params, std::string_view name) {
  // The first match decides. A parameter without a value gives an empty view and a missing one
  // gives nullopt, so callers test for both.
  for (const psip::Param& p : params) {
    if (p.name == name) return p.value ? std::optional<std::string_view>(*p.value) : std::string_view();
  }
  return std::nullopt;
}

std::string CallIdOf(const psip::Message& m) { return std::string(m.headers.Get("Call-ID").value_or("")); }

// The host of "host:port" (or of a bare host).
std::string SourceHost(std::string_view source) {
  std::string host, port;
  if (SplitHostPort(source, host, port)) return host;
  return std::string(source);
}

// Two IP texts naming the same address (IPv6 spelt either way).
bool SameIP(std::string_view a, std::string_view b) {
  // Compares binary addresses, so that ::1 equals 0:0:0:0:0:0:0:1. Nothing is resolved: a host
  // name gives an empty string, which matches nothing, not even the same name.
  auto bytes = [](std::string_view text) {
    std::string t = SourceHost(text);
    if (t.size() >= 2 && t.front() == '[') t = t.substr(1, t.size() - 2);
    unsigned char buf[sizeof(in6_addr)] = {};
    if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
    return std::string();
  };
  std::string x = bytes(a);
  return !x.empty() && x == bytes(b);
}

// A To tag marks a request inside a dialog. A To header that cannot be read counts as having no
// tag, so such a request is screened like a new one.
bool HasToTag(const psip::Request& req) {
  auto to = psip::GetTo(req);
  return to && to->Tag().has_value();
}

}  // namespace

// ---------------------------------------------------------------------
// Errors, tokens, Contact

// A reason phrase is the peer's text: made valid UTF-8 before it becomes an
// error that callers show or send on.
base::Error SipError(int code, std::string_view reason) {
  std::string phrase = base::ToValidUtf8(reason);
  // The message is formatted before the phrase is moved into the payload, because the object of a
  // member call is evaluated before the arguments.
  return base::Error(fmt::format("sip {} {}", code, phrase)).WithPayload(SipFinal{code, std::move(phrase)});
}

// Looks for the most exact source first: our own SipFinal payload, then a final response kept by
// the stack. Code 0 means that the error carries no SIP status, and the reason is then the error's
// message.
FailureDetail FailureDetails(const base::Error& err) {
  if (const SipFinal* f = base::As<SipFinal>(err)) return {f->code, f->reason};
  if (const psip::Response* r = psip::FinalResponseOf(err)) return {r->status, base::ToValidUtf8(r->reason)};
  return {0, base::ToValidUtf8(err.Message())};
}

std::string LineToken() {
  std::array<unsigned char, kLineTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A guessable token would let anyone in: no random source, no line.
    std::abort();
  }
  std::string out;
  out.reserve(2 * bytes.size());
  // Two digits per byte, with a leading zero where needed (10 gives 0a), keep the token's length
  // fixed.
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

psip::Uri ContactURI(std::string_view user, std::string_view host, int port, std::string_view line,
                     std::string_view transport) {
  psip::Uri u;
  u.scheme = "sip";
  u.user = std::string(user);
  u.host = std::string(host);
  // The range is tested before the cast: 70596 cut to 16 bits would come out as the plausible port
  // 5060, whereas here it becomes 0.
  u.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  if (!line.empty()) u.params.Set("line", std::string(line));
  std::string t = base::ToLowerAscii(transport);
  // UDP is the default transport of a sip URI, so it is left out.
  if (!t.empty() && t != "udp") u.params.Set("transport", t);
  return u;
}

// Changes only the host and port of the first Contact; its user and parameters, the line token
// among them, stay. The request is left as it was when the new address is unusable or the Contact
// is missing, unreadable or the star form, which has no address to change.
void SetContactHostPort(psip::Request& req, std::string_view host, int port) {
  if (host.empty() || port <= 0 || port > 65535) return;
  auto contacts = psip::GetContacts(req);
  if (!contacts || contacts->star || contacts->addrs.empty()) return;
  psip::NameAddr first = contacts->addrs.front();
  first.uri.host = std::string(host);
  first.uri.port = static_cast<std::uint16_t>(port);
  req.headers.Set("Contact", first.String());
}

bool IsStream(std::string_view transport) {
  std::string t = base::ToLowerAscii(transport);
  return t == "tcp" || t == "tls";
}

// Reads what follows the last colon, so "[::]:5060" gives 5060. The whole rest must be a number
// from 1 to 65535: "5060x", a missing port and port 0 all give 0, which callers take as no known
// port.
int ListenPortOf(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = addr.substr(colon + 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

base::Result<psip::Uri> ParseStackURI(std::string_view text) {
  auto u = psip::ParseUri(text);
  if (!u) return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), u.error()));
  return u;
}

// ---------------------------------------------------------------------
// NAT binding

std::pair<std::string, int> NatBinding::Get() const {
  // An empty host or a port of 0 means that this half is not known; contactForLocked fills each
  // half separately. The port is atomic because Learn exchanges it without the lock.
  std::lock_guard lock(mu_);
  return {host_, port_.load()};
}

void NatBinding::Reset() {
  std::lock_guard lock(mu_);
  host_.clear();
  port_.store(0);
}

void NatBinding::Set(std::string_view host, int port) {
  std::lock_guard lock(mu_);
  host_ = std::string(host);
  // An invalid port clears the old one instead of leaving it beside the new host.
  port_.store(port > 0 && port <= 65535 ? port : 0);
}

// Reads the top Via of a response, where the server notes the address (received) and source port
// (rport) it saw the request come from. Each is learned independently, and a missing, empty or
// malformed value keeps what was known before.
void NatBinding::Learn(const psip::Response* resp, const base::Logger& log, std::string_view account) {
  if (!resp) return;
  auto via = psip::GetTopVia(*resp);
  if (!via || via->params.empty()) return;
  if (auto received = ExactParam(via->params, "received"); received && !received->empty()) {
    std::lock_guard lock(mu_);
    if (*received != host_)
      log.Info("sip: NAT binding learned (received)", {{"account", account}, {"host", *received}});
    host_ = std::string(*received);
  }
  if (auto rport = ExactParam(via->params, "rport"); rport && !rport->empty()) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(rport->data(), rport->data() + rport->size(), port);
    if (ec == std::errc() && ptr == rport->data() + rport->size() && port > 0 && port <= 65535) {
      // The exchange returns the previous port, so a repeated response with the same rport logs
      // nothing.
      if (port_.exchange(port) != port) {
        log.Info("sip: NAT binding learned (rport)",
                 {{"account", account}, {"port", port}, {"note", "Contact now advertises the real source port"}});
      }
    }
  }
}

// ---------------------------------------------------------------------
// Construction

Adapter::Adapter(Deps deps, Config config, std::shared_ptr<sip::Tracer> tracer, base::Logger log, Resolver3263 resolver)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      tracer_(std::move(tracer)),
      log_(std::move(log)),
      resolver_(std::move(resolver)),
      tasks_(std::make_shared<Tasks>()) {}

base::Result<std::shared_ptr<Adapter>> Adapter::New(const Context& ctx, Deps deps, Config config) {
  if (!deps.Sink || !deps.Secret) return base::Fail(base::Error("sip adapter: sink and secret resolver are required"));
  base::Logger given = deps.Logger ? *deps.Logger : base::DefaultLogger();
  auto tracer = std::make_shared<sip::Tracer>(given);
  // The tracer is given the plain logger and the wrapping handler goes on top of it. Replacing
  // deps.Logger lets the parts that log through the dependencies use the wrapped one as well.
  base::Logger log(std::make_shared<TracingHandler>(given.GetHandler(), tracer));
  deps.Logger = log;
  if (!deps.Now) deps.Now = [] { return std::chrono::steady_clock::now(); };

  if (config.UserAgent.empty()) config.UserAgent = kDefaultUserAgent;
  if (config.ListenAddr.empty()) config.ListenAddr = kDefaultListen;
  if (config.LocalIP.empty()) config.LocalIP = ProbeLocalIP();
  // Comes after the probe because the probed or configured address is what StunPublicV4 falls back
  // to.
  if (!config.StunServer.empty()) config.LocalIP = StunPublicV4(ctx, log, config.StunServer, config.LocalIP);

  // The stack verifies every server certificate and speaks TLS 1.2 at least.
  psip::TlsConfig tls = config.TLS ? *config.TLS : psip::TlsConfig{};
  Resolver3263 resolver(deps.Dns);
  std::shared_ptr<Adapter> a(new Adapter(std::move(deps), std::move(config), tracer, log, std::move(resolver)));
  // The wrapper must be made from the caller's sink before the pointer is replaced. valid_sink_
  // owns it, and deps_.Sink only points to it.
  a->valid_sink_ = ValidTextSink(a->deps_.Sink);
  a->deps_.Sink = a->valid_sink_.get();

  psip::UserAgentOptions opts;
  opts.name = a->config_.UserAgent;
  opts.tls = std::move(tls);
  opts.log = log;
  auto ua = psip::UserAgent::Create(std::move(opts));
  if (!ua) return base::Fail(base::Wrap("sip adapter: new ua", ua.error()));
  a->ua_ = std::move(*ua);

  // Until Listen pins it to the listening socket, the UDP client sends from
  // an ephemeral port: binding ListenAddr here would take the port Listen
  // needs, or fail New when another process holds it.
  auto client = a->newStackClient(a->config_.LocalIP, a->udpClientAddrLocked(), "udp");
  if (!client) {
    a->ua_->Close();
    return base::Fail(base::Wrap("sip adapter: new client", client.error()));
  }
  auto stream = a->newStackClient(a->config_.LocalIP, a->config_.ListenAddr, "tcp");
  if (!stream) {
    a->ua_->Close();
    return base::Fail(base::Wrap("sip adapter: new stream client", stream.error()));
  }
  a->client_ = std::move(*client);
  a->stream_client_ = std::move(*stream);
  a->server_ = std::make_unique<psip::Server>(a->ua_);

  // Derived from the caller's context, so cancelling that one ends the adapter's work too. The
  // handlers are set up after server_ exists, because handle registers with it.
  auto [root, cancel] = base::WithCancel(ctx);
  a->root_ctx_ = root;
  a->root_cancel_ = cancel;
  a->initCalls();
  InitEventHandlers(*a);
  InitInDialogHandlers(*a);
  InitSessionHandlers(*a);
  return a;
}

// The adapter's tasks: running ones by number, and those that have ended
// and wait to be joined.
struct Adapter::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::thread> running;
  // A thread cannot join itself, so it moves its handle here when done; the next spawn or
  // joinTasks joins it.
  std::vector<std::thread> ended;
};

namespace {
// The adapter whose task this thread runs, and the task's number.
thread_local const Adapter* tl_task_of = nullptr;
// Numbers start at 1, so 0 means that this thread runs no task.
thread_local std::uint64_t tl_task_id = 0;
// How long Stop waits for the tasks before it says which it waits for.
constexpr auto kStopTaskNotice = std::chrono::seconds(5);
}  // namespace

// Runs fn on a thread of its own, or returns false without running it once joinTasks has set the
// stopped flag.
bool Adapter::spawn(std::function<void()> fn) {
  // The thread keeps its own reference to the table: releasing fn may destroy the adapter, and the
  // thread still needs the lock and the table afterwards.
  auto tasks = tasks_;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(tasks->mu);
    if (tasks->stopped) return false;
    // Each new task clears away the threads that ended before it, so their handles do not pile up
    // while the adapter runs.
    ended.swap(tasks->ended);
    const std::uint64_t id = ++tasks->next;
    // The task takes the lock before it ends: it finds itself in the table.
    tasks->running.emplace(id, std::thread([this, tasks, id, fn = std::move(fn)]() mutable {
      tl_task_of = this;
      tl_task_id = id;
      fn();
      // What fn holds goes here, on the task: the adapter it may keep alive
      // is then stopped on a task of its own, which Stop recognises.
      fn = nullptr;
      tl_task_of = nullptr;
      tl_task_id = 0;
      std::lock_guard lock(tasks->mu);
      // The entry is missing when joinTasks ran on this very thread: it has detached and removed
      // it already.
      if (auto it = tasks->running.find(id); it != tasks->running.end()) {
        tasks->ended.push_back(std::move(it->second));
        tasks->running.erase(it);
      }
      tasks->cv.notify_all();
    }));
  }
  for (auto& t : ended) t.join();  // they have returned: nothing to wait for
  return true;
}

// Waits until no other task runs, then joins those that have ended. With tasks 3 and 4 running and
// the call made on task 3, it waits for one, since waiting for itself would never end.
void Adapter::joinTasks() {
  // When the last owner let go on one of the tasks, Stop runs on it: that
  // one goes on by itself.
  const std::uint64_t self = tl_task_of == this ? tl_task_id : 0;
  std::unique_lock lock(tasks_->mu);
  // From here spawn refuses new tasks, so the number waited for can only fall.
  tasks_->stopped = true;
  auto others = [&] { return tasks_->running.size() - (tasks_->running.contains(self) ? 1 : 0); };
  // The first wait is limited only so that a hang shows up in the log; the second has no limit,
  // because a task may still use the adapter.
  if (!tasks_->cv.wait_for(lock, kStopTaskNotice, [&] { return others() == 0; })) {
    log_.Warn("sip: stop: tasks still running", {{"tasks", others()}});
    tasks_->cv.wait(lock, [&] { return others() == 0; });
  }
  std::vector<std::thread> ended;
  ended.swap(tasks_->ended);
  if (auto it = tasks_->running.find(self); it != tasks_->running.end()) {
    // Destroying a std::thread that is still joinable terminates the program, so the own handle is
    // detached before it is erased.
    it->second.detach();
    tasks_->running.erase(it);
  }
  lock.unlock();
  for (auto& t : ended) t.join();
}

Adapter::~Adapter() { Stop(); }

base::Result<std::shared_ptr<psip::Client>> Adapter::newStackClient(std::string_view local_ip,
                                                                    std::string_view listen_addr,
                                                                    std::string_view transport) const {
  psip::ClientOptions opts;
  opts.host = std::string(local_ip);
  // Asks the server to report the source port it sees, which NatBinding::Learn later reads from
  // the response.
  opts.rport = true;
  std::string t = base::ToLowerAscii(transport);
  if (!t.empty() && t != "udp") {
    opts.kind = psip::ClientKind::Stream;
  } else {
    opts.kind = psip::ClientKind::Udp;
    std::string host, port;
    // A listen address without a host, such as ":5060", binds all IPv4 interfaces; without a
    // usable port the result is 0 and the system picks one. Stream clients do not use listen_addr
    // at all.
    if (!SplitHostPort(listen_addr, host, port) || host.empty()) host = "0.0.0.0";
    opts.local_addr = JoinHostPort(host, ListenPortOf(listen_addr));
  }
  auto c = psip::Client::Create(ua_, std::move(opts));
  if (!c) return base::Fail(c.error());
  return std::make_shared<psip::Client>(std::move(*c));
}

// ---------------------------------------------------------------------
// Listening

base::Status Adapter::Listen() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> bound;
    std::optional<base::Error> err;
  };
  // Shared with the listener task, which outlives this call and may still write to it after the
  // wait has timed out.
  auto w = std::make_shared<Wait>();
  std::string addr;
  {
    std::lock_guard lock(mu_);
    addr = config_.ListenAddr;
  }
  listener_ = base::Task(root_ctx_, [this, w, addr](const Context& ctx) {
    auto r = server_->ListenAndServe(ctx, "udp", addr, [w](const std::string& bound) {
      std::lock_guard lock(w->mu);
      w->bound = bound;
      w->cv.notify_all();
    });
    // An end through cancellation is the normal stop and stays quiet. Once the socket was bound, a
    // later error reaches only the log, since nobody waits for it any more.
    if (!r && !ctx.Done()) {
      log_.Error("sip: listener stopped", {{"addr", addr}, {"err", r.error()}});
      std::lock_guard lock(w->mu);
      if (!w->err) w->err = r.error();  // one slot: the first error counts
      w->cv.notify_all();
    }
  });

  std::string bound;
  {
    std::unique_lock lock(w->mu);
    if (!w->cv.wait_for(lock, kListenReady, [&] { return w->bound || w->err; })) {
      return base::Fail(base::Error(fmt::format("sip adapter: listener not ready on {} after 3s", addr)));
    }
    if (!w->bound) {
      return base::Fail(base::Errorf("sip adapter: listen {} (another process holding the port?): {}", addr, *w->err));
    }
    bound = *w->bound;
  }
  int port = ListenPortOf(bound);
  if (port <= 0)
    return base::Fail(base::Error(fmt::format("sip adapter: listener reported no port ({})", base::Quote(bound))));
  bound_port_.store(port);
  // Requests leave from the listening socket, so that a NAT maps replies and
  // inbound requests to the address the Contact names.
  auto pinned = newStackClient(LocalIP(), bound, "udp");
  if (!pinned) return base::Fail(base::Errorf("sip adapter: pin client to {}: {}", bound, pinned.error()));
  {
    std::lock_guard lock(mu_);
    client_ = std::move(*pinned);
  }
  // The dialog caches send by the pinned client and name the bound port.
  initCalls();
  log_.Info("sip: listening", {{"addr", bound}});
  return {};
}

// Runs once: a concurrent second caller waits for the first to finish, and a later one returns at
// once. The destructor calls it too, so an explicit call beforehand is optional.
void Adapter::Stop() {
  std::call_once(stopped_, [this] {
    // Cancelling comes first, since presenceOf gives nothing once the root context is done and so
    // cannot refill the table cleared below. New can fail before the context or user agent exists,
    // hence the tests here and before Close.
    if (root_cancel_) root_cancel_();
    listener_.Stop();
    stopCalls();
    std::vector<std::shared_ptr<PresenceState>> states;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, loop] : loops_) {
        if (loop->cancel) loop->cancel();
      }
      loops_.clear();
      for (auto& [id, loop] : mwi_) {
        if (loop->cancel) loop->cancel();
      }
      mwi_.clear();
      for (auto& [id, st] : presence_) states.push_back(st);
      presence_.clear();
      sub_calls_.clear();
      order_.clear();
      peers_.clear();
    }
    // Done after mu_ is released, so that stopping a state may use methods that take this lock.
    for (auto& st : states) st->Stop();
    if (ua_) ua_->Close();
    // Every task sees the root context end and the user agent close.
    joinTasks();
  });
}

// Only wakes the loops; each line keeps its token and its learned NAT binding.
void Adapter::Reconnect() {
  std::lock_guard lock(mu_);
  for (auto& [id, loop] : loops_) loop->kick.Signal();
}

// Returns true only when the advertised address changed and both clients were rebuilt for it.
// False covers an empty address, an unchanged one and a failed rebuild.
bool Adapter::OnNetworkChange(std::string_view new_ip) {
  std::string candidate(new_ip);
  if (!new_ip.empty() && !config_.StunServer.empty()) {
    // The STUN query goes over the network, so it runs before mu_ is taken. What counts below is
    // the public address: a new local one behind the same public address is no change.
    candidate = StunPublicV4(root_ctx_, log_, config_.StunServer, new_ip);
  }
  std::string old;
  {
    std::lock_guard lock(mu_);
    if (candidate.empty() || candidate == config_.LocalIP) return false;
    old = config_.LocalIP;
    std::string local = udpClientAddrLocked();
    // Both clients are built before anything is replaced, so a failure leaves the old address and
    // clients working together. The stream client is not tried when the UDP one failed, which is
    // why the error is picked in that order.
    auto udp = newStackClient(candidate, local, "udp");
    auto stream = udp ? newStackClient(candidate, local, "tcp") : base::Result<std::shared_ptr<psip::Client>>();
    if (!udp || !stream) {
      base::Error err = !udp ? udp.error() : stream.error();
      log_.Error("sip: network change rebind failed -- keeping old address",
                 {{"old", old}, {"new", candidate}, {"err", err}});
      return false;
    }
    config_.LocalIP = candidate;
    client_ = std::move(*udp);
    stream_client_ = std::move(*stream);
  }
  initCalls();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, loop] : loops_) {
      // The learned address belongs to the old network. It is dropped before the loop wakes, so
      // that the Contact falls back to the new LocalIP.
      loop->nat.Reset();
      loop->kick.Signal();
    }
    for (auto& [id, loop] : mwi_) {
      // Set before the signal, so that the woken loop finds the flag.
      loop->reset_dialog.store(true);
      loop->kick.Signal();
    }
    for (auto& [id, st] : presence_) st->AddressMoved();
  }
  log_.Warn("sip: network changed -- re-anchored", {{"old", old}, {"new", candidate}});
  return true;
}

std::string Adapter::udpClientAddrLocked() const {
  std::string host, port;
  if (!SplitHostPort(config_.ListenAddr, host, port)) return config_.ListenAddr;
  return JoinHostPort(host, std::max(bound_port_.load(), 0));
}

std::string Adapter::LocalIP() const {
  std::lock_guard lock(mu_);
  return config_.LocalIP;
}

// ---------------------------------------------------------------------
// Clients and Contact

std::shared_ptr<psip::Client> Adapter::cli() const {
  // The returned pointer keeps the client alive for its user while Listen or OnNetworkChange puts
  // another in its place.
  std::lock_guard lock(mu_);
  return client_;
}

std::shared_ptr<psip::Client> Adapter::streamCli() const {
  std::lock_guard lock(mu_);
  return stream_client_;
}

std::shared_ptr<psip::Client> Adapter::cliFor(std::string_view transport) const {
  return IsStream(transport) ? streamCli() : cli();
}

std::string Adapter::fallbackContactHost() const {
  std::lock_guard lock(mu_);
  return config_.LocalIP;
}

int Adapter::fallbackContactPort() const {
  std::lock_guard lock(mu_);
  return fallbackContactPortLocked();
}

// The bound port wins over the configured one; 0 comes back when neither is known.
int Adapter::fallbackContactPortLocked() const {
  if (int bound = bound_port_.load(); bound > 0) return bound;
  return ListenPortOf(config_.ListenAddr);
}

std::pair<std::string, int> Adapter::contactFor(std::string_view account_id) const {
  std::lock_guard lock(mu_);
  return contactForLocked(account_id);
}

std::pair<std::string, int> Adapter::contactForLocked(std::string_view account_id) const {
  std::string host;
  int port = 0;
  // Takes the binding's own mutex while mu_ is held, so code that holds that mutex must not ask
  // for mu_.
  if (auto it = loops_.find(account_id); it != loops_.end()) std::tie(host, port) = it->second->nat.Get();
  // Host and port fall back separately: a learned host without a learned port is combined with the
  // bound port.
  if (host.empty()) host = config_.LocalIP;
  if (port < 1) port = fallbackContactPortLocked();
  return {host, port};
}

// Puts a fresh line with its own token and context in the account's place and returns it. Starting
// work on the line is left to the caller.
std::shared_ptr<RegLoop> Adapter::attachLine(const port::AccountSnapshot& account,
                                             const std::function<void(RegLoop& fresh, RegLoop* old)>& adopt) {
  auto loop = std::make_shared<RegLoop>();
  loop->snap = account;
  loop->line = LineToken();
  auto [ctx, cancel] = base::WithCancel(root_ctx_);
  loop->ctx = ctx;
  loop->cancel = cancel;
  std::shared_ptr<RegLoop> old;
  {
    std::lock_guard lock(mu_);
    auto it = loops_.find(account.AccountID);
    if (it != loops_.end()) old = it->second;
    // Runs under mu_ and before the new line is visible in the table, so it can carry state over
    // in one step. It must not call methods that take mu_, and old is null for an account without
    // a line.
    if (adopt) adopt(*loop, old.get());
    if (old) {
      it->second = loop;
    } else {
      loops_.emplace(account.AccountID, loop);
      // Only an account not yet in the list is added, so replacing a line keeps its place in the
      // order that attribution falls back on.
      if (std::find(order_.begin(), order_.end(), account.AccountID) == order_.end()) {
        order_.push_back(account.AccountID);
      }
    }
  }
  // Cancelled after the swap, so lookups find the new line by then. The old token no longer
  // matches, unless adopt carried it over.
  if (old && old->cancel) old->cancel();
  return loop;
}

std::shared_ptr<RegLoop> Adapter::detachLine(std::string_view account_id) { return detachAccount(account_id).line; }

// Takes the line and the mwi entry out of their tables under the lock and cancels them after it.
// An account with none of these gives empty pointers.
Adapter::Detached Adapter::detachAccount(std::string_view account_id) {
  Detached d;
  {
    std::lock_guard lock(mu_);
    if (auto it = loops_.find(account_id); it != loops_.end()) {
      d.line = it->second;
      loops_.erase(it);
      peers_.erase(std::string(account_id));
    }
    // A line attached again later comes last, behind the lines that stayed.
    std::erase(order_, account_id);
    if (auto it = mwi_.find(account_id); it != mwi_.end()) {
      d.mwi = it->second;
      mwi_.erase(it);
    }
    // The presence state is handed out but stays in the table, so presenceOf returns the same one
    // when the account comes back.
    if (auto it = presence_.find(account_id); it != presence_.end()) d.presence = it->second;
  }
  if (d.line && d.line->cancel) d.line->cancel();
  if (d.mwi && d.mwi->cancel) d.mwi->cancel();
  return d;
}

std::shared_ptr<PresenceState> Adapter::presenceOf(std::string_view account_id) {
  std::lock_guard lock(mu_);
  if (root_ctx_.Done()) return nullptr;  // stopped: nothing may start again
  auto it = presence_.find(account_id);
  if (it != presence_.end()) return it->second;
  // Created under mu_, so that two callers cannot make two states for one account; the constructor
  // function must therefore not take this lock.
  std::shared_ptr<PresenceState> st = NewPresenceState(*this, account_id);
  presence_.emplace(std::string(account_id), st);
  return st;
}

std::shared_ptr<RegLoop> Adapter::lineOf(std::string_view account_id) const {
  std::lock_guard lock(mu_);
  auto it = loops_.find(account_id);
  return it == loops_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------
// Inbound attribution and screening

std::vector<LiveAccount> Adapter::liveAccounts() const {
  std::lock_guard lock(mu_);
  return liveAccountsLocked();
}

std::vector<LiveAccount> Adapter::liveAccountsLocked() const {
  std::vector<LiveAccount> out;
  // Follows the order of attachment, which makes front() the longest-attached account still live.
  // An account whose AOR does not parse is left out, and so is not found by its token either.
  for (const std::string& id : order_) {
    auto it = loops_.find(id);
    if (it == loops_.end()) continue;
    auto aor = psip::ParseUri(it->second->snap.AOR);
    if (!aor) continue;
    out.push_back({id, it->second->line, std::move(*aor)});
  }
  return out;
}

// Goes from the strongest evidence to the weakest: line token, To address, Request-URI user,
// default account, first live account. It works on a copy of the accounts, so the DefaultAccount
// callback runs without mu_ held.
std::string Adapter::attributeInbound(const psip::Request& req, std::string_view method) const {
  std::vector<LiveAccount> live = liveAccounts();
  std::string call_id = CallIdOf(req);

  if (auto line = ExactParam(req.uri.params, "line"); line && !line->empty()) {
    for (const LiveAccount& a : live) {
      if (a.line == *line) return a.id;
    }
    log_.Warn("sip: inbound line parameter names no live account",
              {{"method", method}, {"line", *line}, {"call-id", call_id}});
  }
  if (auto to = psip::GetTo(req); to && !to->uri.user.empty() && !to->uri.host.empty()) {
    std::vector<const LiveAccount*> hits;
    for (const LiveAccount& a : live) {
      // The user part is compared exactly and the host without regard to case, as SIP has it.
      if (a.aor.user == to->uri.user && EqualFoldAscii(a.aor.host, to->uri.host)) hits.push_back(&a);
    }
    if (hits.size() == 1) {
      log_.Warn("sip: inbound request attributed by its To header (no line parameter matched)",
                {{"method", method}, {"account", hits[0]->id}, {"call-id", call_id}});
      return hits[0]->id;
    }
  }
  if (!req.uri.user.empty()) {
    std::vector<const LiveAccount*> hits;
    for (const LiveAccount& a : live) {
      if (a.aor.user == req.uri.user) hits.push_back(&a);
    }
    // Only a single hit decides. Two accounts with user 100 on different hosts can be told apart
    // by To above but not here, so such a request goes on to the default account.
    if (hits.size() == 1) {
      log_.Warn("sip: inbound request attributed by its Request-URI user (no line parameter or To matched)",
                {{"method", method}, {"account", hits[0]->id}, {"call-id", call_id}});
      return hits[0]->id;
    }
  }
  if (deps_.DefaultAccount) {
    std::string def = deps_.DefaultAccount();
    if (!def.empty()) {
      for (const LiveAccount& a : live) {
        // A default that is not live is passed over, and the first live account is taken instead.
        if (a.id == def) {
          log_.Warn("sip: inbound request attributed to the default account (nothing in it names one)",
                    {{"method", method}, {"account", def}, {"call-id", call_id}});
          return def;
        }
      }
    }
  }
  if (live.empty()) {
    log_.Warn("sip: inbound request with no account registered", {{"method", method}, {"call-id", call_id}});
    return {};
  }
  log_.Warn("sip: inbound request attributed to the first account registered (nothing in it names one, no default)",
            {{"method", method}, {"account", live.front().id}, {"call-id", call_id}});
  return live.front().id;
}

// Admits a request that names a live line's token or comes from the address of a live account's
// server. A wrong token does not refuse by itself, since the source may still match; without a
// source there is nothing left to go by.
bool Adapter::admitUnsolicited(const psip::Request& req) const {
  std::lock_guard lock(mu_);
  std::vector<LiveAccount> live = liveAccountsLocked();
  if (auto line = ExactParam(req.uri.params, "line"); line && !line->empty()) {
    for (const LiveAccount& a : live) {
      if (a.line == *line) return true;
    }
  }
  std::string source = SourceHost(req.source);
  if (source.empty()) return false;
  for (const LiveAccount& a : live) {
    if (fromAccountServerLocked(source, a.id)) return true;
  }
  return false;
}

bool Adapter::fromAccountServerLocked(std::string_view source, std::string_view account_id) const {
  auto line = loops_.find(account_id);
  if (source.empty() || line == loops_.end()) return false;
  const RegLoop& loop = *line->second;
  for (const std::string* text : {&loop.snap.Registrar, &loop.snap.OutboundProxy}) {
    // This matches only servers configured as IP addresses, as SameIP resolves nothing. Those
    // configured by name are recognised through the addresses that rememberPeers has collected.
    if (auto u = psip::ParseUri(*text); u && SameIP(u->host, source)) return true;
  }
  if (auto it = peers_.find(account_id); it != peers_.end()) {
    for (const std::string& cand : it->second) {
      if (SameIP(cand, source)) return true;
    }
  }
  return false;
}

bool Adapter::cameThroughAccountServer(const psip::Request& req, std::string_view account_id) const {
  std::lock_guard lock(mu_);
  return fromAccountServerLocked(SourceHost(req.source), account_id);
}

// Answers each refused request with 403, but logs a source at most once within kRefusalLogEvery
// while its entry is kept, so a flood does not fill the log.
void Adapter::refuseUnsolicited(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx,
                                std::string_view method) {
  std::string source = SourceHost(req.source);
  auto now = deps_.Now();
  bool log = true;
  {
    std::lock_guard lock(refused_mu_);
    auto it = refused_logged_.find(source);
    // With the default clock this is steady time, so setting the system clock does not shift the
    // interval.
    if (it != refused_logged_.end() && now - it->second < kRefusalLogEvery) {
      log = false;
    } else {
      if (refused_logged_.size() >= kRefusalSources) {
        // At 1024 sources the expired entries go first. When all are recent the whole table is
        // emptied, at the price of logging some sources again early.
        std::erase_if(refused_logged_, [&](const auto& e) { return now - e.second >= kRefusalLogEvery; });
        if (refused_logged_.size() >= kRefusalSources) refused_logged_.clear();  // keep memory bounded
      }
      refused_logged_[source] = now;
    }
  }
  if (log) {
    log_.Warn("sip: unsolicited request refused -- it names no line of ours and comes from no server of ours",
              {{"method", method}, {"source", req.source}, {"call-id", CallIdOf(req)}});
  }
  (void)tx->Respond(psip::MakeResponse(req, 403, "Forbidden"));
}

void Adapter::traceMessage(std::string_view label, const psip::AnyMessage& msg) const {
  if (!log_.Enabled(base::Level::Debug)) return;  // no printing when nobody listens
  log_.Debug(fmt::format("{} {}", kTracePrefix, label), {{"wire", "\n" + psip::Print(msg)}});
}

void Adapter::setDialogMatcher(std::string_view part, DialogMatcher matcher) {
  std::lock_guard lock(handlers_mu_);
  // Each part has one matcher, and setting it again replaces it. One without methods or without a
  // function removes the part's entry.
  if (matcher.methods.empty() || !matcher.matches) {
    if (auto it = dialog_matchers_.find(part); it != dialog_matchers_.end()) dialog_matchers_.erase(it);
    return;
  }
  dialog_matchers_[std::string(part)] = std::move(matcher);
}

bool Adapter::admitScreened(const psip::Request& req) const {
  // Without a To tag there is no dialog to match, so the token or the source has to decide.
  if (!HasToTag(req)) return admitUnsolicited(req);
  std::vector<std::function<bool(const psip::Request&)>> matchers;
  bool answered = false;
  {
    std::lock_guard lock(handlers_mu_);
    for (const auto& [part, m] : dialog_matchers_) {
      if (std::find(m.methods.begin(), m.methods.end(), req.method) == m.methods.end()) continue;
      // The functions are copied out under the lock, and answers_strays is noted if one of the
      // interested parts sets it.
      matchers.push_back(m.matches);
      answered = answered || m.answers_strays;
    }
  }
  // No part has a say in this method, so the request goes on to its handler.
  if (matchers.empty()) return true;
  // Matched outside the lock: a matcher takes its part's own locks.
  for (const auto& matches : matchers) {
    if (matches(req)) return true;
  }
  // No part knows the dialog. The request still passes when a part answers such strays itself;
  // otherwise it needs a token or a known source like a new request.
  return answered || admitUnsolicited(req);
}

void Adapter::handle(std::string_view method, InboundHandler handler) {
  std::string m(method);
  {
    std::lock_guard lock(handlers_mu_);
    // The table entry and the server registration hold separate copies, so a handler is changed by
    // calling this again and not by editing the table.
    handlers_[m] = handler;
  }
  if (!handler) {
    server_->Handle(m, {});
    return;
  }
  // Only these three methods are screened; requests of other methods go straight to their handler.
  const bool screened = m == "INVITE" || m == "MESSAGE" || m == "NOTIFY";
  server_->Handle(m,
                  [this, m, screened, handler](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                    // A request without a To tag starts something new: only our servers
                    // and PBXs routing to our registered Contact may do that.
                    if (screened && !admitScreened(req)) {
                      refuseUnsolicited(req, tx, m);
                      return;
                    }
                    handler(req, std::move(tx));
                  });
}

// With a server name configured, an account is accepted only when its registrar has that host,
// whatever the case of the letters. Without a configured name the registrar is not even parsed.
base::Status Adapter::checkTLSServerName(const port::AccountSnapshot& account) const {
  if (!config_.TLS || config_.TLS->server_name.empty()) return {};
  auto registrar = ParseStackURI(account.Registrar);
  if (!registrar) return base::Fail(base::Wrap("sip adapter: registrar", registrar.error()));
  if (EqualFoldAscii(registrar->host, config_.TLS->server_name)) return {};
  return base::Fail(base::Errorf("{}: registrar {}, server name {}", ErrTlsServerName, base::Quote(registrar->host),
                                 base::Quote(config_.TLS->server_name)));
}

void Adapter::rememberPeers(std::string_view account, const std::vector<std::string>& candidates) {
  if (account.empty() || candidates.empty()) return;
  std::lock_guard lock(mu_);
  // Keeps a lookup that finishes late from bringing back the entry that detachAccount has erased.
  if (loops_.find(account) == loops_.end()) return;  // only live accounts
  auto& known = peers_[std::string(account)];
  for (const std::string& c : candidates) {
    // New addresses go to the end, so the trimming below drops the oldest first. A known address
    // keeps its place when it is seen again.
    if (std::find(known.begin(), known.end(), c) == known.end()) known.push_back(c);
  }
  // A server's addresses change rarely; keep the list small all the same.
  if (known.size() > 4 * kMaxCandidates) known.erase(known.begin(), known.end() - 4 * kMaxCandidates);
}

}  // namespace tovu::vorsa::sip
