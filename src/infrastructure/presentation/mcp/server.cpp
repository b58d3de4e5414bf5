// The endpoint's HTTP server: a listener and one event loop that reads every
// connection's header section, judges it by the guards and reads a body only
// for a request they let through, then hands the request to a worker thread.
//
// Nothing holds a thread while a client is slow to send: a connection
// waiting for bytes costs a socket and its buffer, its header section has a
// deadline as a whole, and one client address can keep only so many
// connections that have not yet passed the guards (a new one closes its
// oldest). Workers run handlers and write answers; an open event stream keeps
// its worker until it ends. Kept connections wait in the loop, so Stop
// closes them at once and waits only for requests actually running.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/mcp/conn.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"

namespace tovu::mcp {
namespace {

constexpr std::size_t kMaxWorkers = 128;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::chrono::seconds kKeepAliveComment{15};
// How long a refused connection's further bytes are read and dropped, so
// the client reads the answer rather than a reset.
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a worker waits for a kept connection's next request before it
// hands the connection back to the loop.
constexpr std::chrono::milliseconds kStayFor{5};

// Writes to a socket the client closed fail with EPIPE instead of killing
// the process (TLS writes go through OpenSSL, which cannot ask for
// MSG_NOSIGNAL).
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Threads for requests, started as needed up to kMaxWorkers and reused;
// beyond that, requests wait their turn. The threads share the queue's
// state, so threads left running by a Stop that ran out of time keep it.
class Workers {
 public:
  void Enqueue(std::function<void()> fn) {
    std::lock_guard lock(q_->mu);
    q_->jobs.push_back(std::move(fn));
    // Idle threads woken but not yet at their job still count as idle: a new
    // thread is due whenever jobs outnumber them.
    if (q_->jobs.size() <= q_->idle) {
      q_->cv.notify_one();
    } else if (threads_.size() < kMaxWorkers) {
      threads_.emplace_back([q = q_] { Work(*q); });
    }
  }

  // Ends the threads once the queue is empty; joins them, or with `wait`
  // false leaves them to end on their own.
  void Stop(bool wait) {
    {
      std::lock_guard lock(q_->mu);
      q_->shutdown = true;
    }
    q_->cv.notify_all();
    for (std::thread& t : threads_) wait ? t.join() : t.detach();
    threads_.clear();
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool shutdown = false;
  };

  static void Work(Queue& q) {
    BlockSigpipe();
    std::unique_lock lock(q.mu);
    for (;;) {
      ++q.idle;
      q.cv.wait(lock, [&] { return q.shutdown || !q.jobs.empty(); });
      --q.idle;
      if (q.jobs.empty()) return;  // shutting down with nothing left
      auto fn = std::move(q.jobs.front());
      q.jobs.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the job held goes before the next wait
      lock.lock();
    }
  }

  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::list<std::thread> threads_;  // touched by the loop thread and Stop, one after the other
};

std::string SockAddrHost(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  }
  return buf;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

HttpResponse PlainText(int status, std::string body) {
  return Respond(status, "text/plain; charset=utf-8", std::move(body));
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The status line and header fields of an answer, the framing ours: the
// handler's own framing fields are dropped, and so is any field that would
// break the head.
enum class Framing { Sized, Chunked, None };

std::string AnswerHead(const HttpResponse& res, bool keep, const ServerLimits& limits, Framing framing) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.Status, Reason(res.Status));
  for (const auto& [k, v] : res.Headers) {
    const std::string name = base::ToLowerAscii(k);
    if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive") {
      continue;
    }
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += fmt::format("{}: {}\r\n", k, v);
  }
  if (framing == Framing::Sized) {
    head += fmt::format("Content-Length: {}\r\n", res.Body.size());
  } else if (framing == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (keep) {
    head += fmt::format("Keep-Alive: timeout={}\r\n",
                        std::chrono::duration_cast<std::chrono::seconds>(limits.IdleTime).count());
  } else {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

struct Server::Impl {
  // Shared with the loop and the workers, which may outlive a Stop that ran
  // out of time.
  struct State {
    ~State() {
      for (int fd : {listenFd, epollFd, wakeFd}) {
        if (fd >= 0) ::close(fd);
      }
      if (tls != nullptr) SSL_CTX_free(tls);
    }

    void Wake() const {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }

    ServerLimits limits;
    GuardConfig guard;
    std::unique_ptr<Streamable> mcp;
    HttpHandler api;
    base::Logger log;
    SSL_CTX* tls = nullptr;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    Workers workers;  // Enqueue on the loop thread; Stop after the loop ended

    std::mutex mu;  // guards what follows
    std::condition_variable cv;
    std::vector<std::shared_ptr<Conn>> returned;  // by workers, for the loop
    std::size_t active = 0;                       // requests handed to workers and not yet back
    bool loopDone = false;
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  base::Logger log;
  std::string addr;
  std::string url;
  base::Task loop;
  std::mutex stopMu;
  bool stopped = false;
};

namespace {

using State = Server::Impl::State;

enum class Step { NeedMore, Moved, Ready };

// An answer of the server's own (a refusal or a bad request): written, then
// the connection closes, without reading any body.
void AnswerWith(const ServerLimits& lim, Conn& c, const HttpResponse& res) {
  std::string out = AnswerHead(res, false, lim, Framing::Sized);
  out += res.Body;
  c.Out = std::move(out);
  c.In.clear();
  c.Req.Body.clear();
  c.Chunked.reset();
  c.AfterFlush = Phase::Linger;
  c.State = Phase::Flush;
  c.Deadline = SteadyClock::now() + lim.WriteTime;
}

// Uses what has been read of the connection's request: a complete request
// passed by the guards is Ready; Moved when the connection went on to
// another phase (an answer of ours to write, a body to read).
Step Judge(State& s, Conn& c) {
  const ServerLimits& lim = s.limits;
  if (c.State == Phase::Idle) {
    if (c.In.empty()) return Step::NeedMore;
    c.State = Phase::Head;
    c.Deadline = SteadyClock::now() + lim.HeaderTime;
  }
  if (c.State == Phase::Head) {
    auto parsed = wire::ParseHead(c.In, {lim.MaxHeaderBytes, kMaxHeaderFields}, c.Scanned);
    if (!parsed) return Step::NeedMore;
    if (parsed->Status != 0) {
      AnswerWith(lim, c, PlainText(parsed->Status, fmt::format("{}\n", base::ToLowerAscii(Reason(parsed->Status)))));
      return Step::Moved;
    }
    c.In.erase(0, parsed->Used);
    c.Scanned = 0;
    c.Head = std::move(parsed->Head);
    c.Req = HttpRequest{std::move(c.Head.Method), std::move(c.Head.Target), std::move(c.Head.Headers), "",
                         c.Remote, c.Local};
    const std::string_view path = PathOf(c.Req.Target);
    c.Target = path == "/mcp" ? Route::Mcp : (s.api && path.starts_with("/api/")) ? Route::Api : Route::None;
    if (c.Target == Route::None) {
      AnswerWith(lim, c, PlainText(404, "404 page not found\n"));
      return Step::Moved;
    }
    if (auto refused = Refuse(s.guard, c.Req, c.Head.Body != wire::BodyKind::None)) {
      AnswerWith(lim, c, std::move(*refused));
      return Step::Moved;
    }
    c.Proven = true;
    switch (c.Head.Body) {
      case wire::BodyKind::None:
        return Step::Ready;
      case wire::BodyKind::Sized:
        if (c.Head.Length > lim.MaxBody) {
          AnswerWith(lim, c, PlainText(413, "request body too large\n"));
          return Step::Moved;
        }
        break;
      case wire::BodyKind::Chunked:
        c.Chunked.emplace(lim.MaxBody);
        break;
    }
    c.State = Phase::Body;
    c.Deadline = SteadyClock::now() + lim.ReadTime;
    if (c.Head.ExpectContinue) {
      c.Out = "HTTP/1.1 100 Continue\r\n\r\n";
      c.AfterFlush = Phase::Body;
      c.State = Phase::Flush;
      c.Deadline = SteadyClock::now() + lim.WriteTime;
    }
    return Step::Moved;
  }
  // The body.
  if (c.Chunked) {
    std::size_t used = 0;
    const auto st = c.Chunked->Feed(c.In, used, c.Req.Body);
    c.In.erase(0, used);
    switch (st) {
      case wire::ChunkedBody::State::More:
        return Step::NeedMore;
      case wire::ChunkedBody::State::Done:
        c.Chunked.reset();
        return Step::Ready;
      case wire::ChunkedBody::State::TooLarge:
        AnswerWith(lim, c, PlainText(413, "request body too large\n"));
        return Step::Moved;
      case wire::ChunkedBody::State::Bad:
        AnswerWith(lim, c, PlainText(400, "bad chunked body\n"));
        return Step::Moved;
    }
  }
  const std::size_t take = std::min<std::size_t>(c.In.size(), c.Head.Length - c.Req.Body.size());
  c.Req.Body.append(c.In, 0, take);
  c.In.erase(0, take);
  if (c.Req.Body.size() < c.Head.Length) return Step::NeedMore;
  return Step::Ready;
}

// Runs the connection's request and writes its answer; false when the
// connection is not to be kept.
bool RunOne(State& st, Conn& c) {
  HttpResponse res;
  std::optional<std::string> failed;
  try {
    res = c.Target == Route::Mcp ? st.mcp->Handle(base::Context::Background(), c.Req)
                                 : st.api(base::Context::Background(), c.Req);
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown exception";
  }
  if (failed) {
    // The client learns nothing of the failure but that it happened.
    st.log.Error("mcp: request failed", {{"method", c.Req.Method}, {"path", PathOf(c.Req.Target)}, {"err", *failed}});
    res = PlainText(500, "internal server error\n");
  }
  bool keep = c.Head.KeepAlive && !st.stopping;
  const bool head = c.Req.Method == "HEAD";
  bool ok = true;
  if (res.Stream) {
    ok = c.WriteAll(AnswerHead(res, keep, st.limits, Framing::Chunked), st.limits.WriteTime);
    static constexpr std::string_view kComment = "e\r\n: keep-alive\n\n\r\n";  // one chunk of 14 bytes
    while (ok && !head) {
      if (res.Stream->WaitClosed(kKeepAliveComment)) {
        ok = c.WriteAll("0\r\n\r\n", st.limits.WriteTime);
        break;
      }
      ok = c.WriteAll(kComment, st.limits.WriteTime);
    }
    // A stream whose client left is over: its session may expire.
    res.Stream->Close();
  } else {
    const bool none = res.Status == 204 || res.Status < 200;
    std::string out = AnswerHead(res, keep, st.limits, none ? Framing::None : Framing::Sized);
    if (!none && !head) out += res.Body;
    ok = c.WriteAll(out, st.limits.WriteTime);
  }
  return keep && ok;
}

// Takes the connection's next request on this worker when it follows at
// once (calls made back to back), sparing two hand-overs; true when one is
// ready to run. Anything slower, or an answer of the server's own to write,
// goes back to the loop, so a worker never waits on a client for long.
bool NextHere(State& st, Conn& c) {
  c.State = Phase::Idle;
  c.Deadline = SteadyClock::now() + st.limits.IdleTime;
  c.Req = {};
  const auto until = SteadyClock::now() + kStayFor;
  char buf[kReadChunk];
  while (!st.stopping) {
    switch (Judge(st, c)) {
      case Step::Ready:
        return true;
      case Step::Moved:
        if (c.State == Phase::Body) continue;
        return false;
      case Step::NeedMore:
        break;
    }
    const Io r = c.Read(buf, sizeof buf);
    if (r.Kind == Io::Data) {
      c.In.append(buf, r.N);
      continue;
    }
    if (r.Kind != Io::WantRead && r.Kind != Io::WantWrite) {
      c.Reuse = false;
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    pollfd p{c.Fd(), static_cast<short>(r.Kind == Io::WantRead ? POLLIN : POLLOUT), 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  }
  return false;
}

// A worker's part: the request, and those that follow at once on the same
// connection; then the connection goes back to the loop, to wait there for
// its next request or to be closed.
void Serve(State& st, const std::shared_ptr<Conn>& c) {
  c->Reuse = RunOne(st, *c);
  while (c->Reuse && NextHere(st, *c)) c->Reuse = RunOne(st, *c);
  std::lock_guard lock(st.mu);
  --st.active;
  if (!st.loopDone) {
    st.returned.push_back(c);
    st.Wake();
  }
  st.cv.notify_all();
}

class Loop {
 public:
  explicit Loop(std::shared_ptr<State> st) : st_(std::move(st)), s_(*st_) {}

  const std::shared_ptr<State>& Shared() const { return st_; }

  void Run() {
    BlockSigpipe();
    std::vector<epoll_event> events(64);
    while (!s_.stopping) {
      const int n = ::epoll_wait(s_.epollFd, events.data(), static_cast<int>(events.size()), Timeout());
      if (n < 0 && errno != EINTR) {
        s_.log.Error("mcp: server stopped unexpectedly", {{"err", std::strerror(errno)}});
        break;
      }
      for (int i = 0; i < n && !s_.stopping; ++i) {
        const int fd = events[i].data.fd;
        if (fd == s_.wakeFd) {
          std::uint64_t v = 0;
          (void)!::read(s_.wakeFd, &v, sizeof v);
          TakeReturned();
        } else if (fd == s_.listenFd) {
          Accept();
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          Drive(it->second);
        }
      }
      Expire();
    }
    // Stopping: nothing new is accepted and every connection not with a
    // worker ends now; workers close theirs when done.
    ::close(s_.listenFd);
    s_.listenFd = -1;
    std::vector<std::shared_ptr<Conn>> left;
    {
      std::lock_guard lock(s_.mu);
      s_.loopDone = true;
      left.swap(s_.returned);
      s_.cv.notify_all();
    }
    conns_.clear();
  }

 private:
  int Timeout() const {
    std::optional<SteadyClock::time_point> next;
    for (const auto& [fd, c] : conns_) {
      if (!c->Lent && (!next || c->Deadline < *next)) next = c->Deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void Expire() {
    const auto now = SteadyClock::now();
    std::vector<int> due;
    for (const auto& [fd, c] : conns_) {
      if (!c->Lent && c->Deadline <= now) due.push_back(fd);
    }
    for (int fd : due) Close(fd);
  }

  void Close(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    if (it->second->Events != 0) ::epoll_ctl(s_.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(it);
    Listen(true);
  }

  void Watch(Conn& c, std::uint32_t events) {
    if (c.Events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.Fd();
    ::epoll_ctl(s_.epollFd, c.Events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.Fd(), &ev);
    c.Events = events;
  }

  // ---- admission

  void Accept() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(s_.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room, or stop listening until a
          // connection closes (the listener would otherwise wake us at once).
          if (const int victim = Victim(); victim >= 0) {
            Close(victim);
            continue;
          }
          Listen(false);
        }
        return;
      }
      int port = 0;
      Admit(fd, SockAddrHost(peer, &port));
    }
  }

  // What a worker holds is not the loop's to look at.
  static bool Unproven(const Conn& c) { return !c.Lent && !c.Proven; }

  // The oldest connection that `pick` accepts.
  template <class Pred>
  int Oldest(Pred pick) const {
    int fd = -1;
    std::uint64_t serial = 0;
    for (const auto& [f, c] : conns_) {
      if (pick(*c) && (fd < 0 || c->Serial < serial)) {
        fd = f;
        serial = c->Serial;
      }
    }
    return fd;
  }

  // The connection to close for room: the oldest unproven one, else the
  // oldest kept one waiting, else the oldest not running a request; -1 when
  // all run one.
  int Victim() const {
    int victim = Oldest(Unproven);
    if (victim < 0) victim = Oldest([](const Conn& c) { return !c.Lent && c.State == Phase::Idle; });
    if (victim < 0) victim = Oldest([](const Conn& c) { return !c.Lent; });
    return victim;
  }

  void Listen(bool on) {
    if (on == listening_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s_.listenFd;
    ::epoll_ctl(s_.epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s_.listenFd, &ev);
    listening_ = on;
  }

  void Admit(int fd, std::string remote) {
    const ServerLimits& lim = s_.limits;
    std::size_t mine = 0;
    for (const auto& [f, c] : conns_) mine += Unproven(*c) && c->Remote == remote ? 1 : 0;
    if (mine >= lim.MaxUnprovenPerClient) {
      Close(Oldest([&](const Conn& c) { return Unproven(c) && c.Remote == remote; }));
    }
    if (conns_.size() >= lim.MaxConnections) {
      const int victim = Victim();
      if (victim < 0) {
        ::close(fd);  // every connection is running a request
        return;
      }
      Close(victim);
    }
    SSL* ssl = nullptr;
    if (s_.tls != nullptr) {
      ssl = SSL_new(s_.tls);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        return;
      }
      SSL_set_accept_state(ssl);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>(fd, ssl);
    c->Serial = ++serial_;
    c->Remote = std::move(remote);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    int port = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) c->Local = SockAddrHost(local, &port);
    c->State = ssl != nullptr ? Phase::Handshake : Phase::Head;
    c->Deadline = SteadyClock::now() + lim.HeaderTime;
    conns_.emplace(fd, c);
    Drive(c);
  }

  // ---- reading and judging requests

  // Moves the connection on as far as the bytes at hand allow.
  void Drive(std::shared_ptr<Conn> c) {
    char buf[kReadChunk];
    for (;;) {
      switch (c->State) {
        case Phase::Handshake: {
          const Io r = c->Handshake();
          if (r.Kind == Io::Data) {
            c->State = Phase::Head;
            continue;
          }
          if (!Wait(*c, r)) return Close(c->Fd());
          return;
        }
        case Phase::Flush: {
          while (!c->Out.empty()) {
            const Io r = c->Write(c->Out);
            if (r.Kind != Io::Data) {
              if (!Wait(*c, r)) Close(c->Fd());
              return;
            }
            c->Out.erase(0, r.N);
          }
          if (c->AfterFlush == Phase::Body) {
            c->State = Phase::Body;
            c->Deadline = SteadyClock::now() + s_.limits.ReadTime;
            continue;
          }
          c->CloseWrite();
          c->State = Phase::Linger;
          c->Deadline = SteadyClock::now() + kLinger;
          continue;
        }
        case Phase::Linger: {
          for (int i = 0; i < 4; ++i) {  // a fair share; the rest on the next round
            const Io r = c->ReadRaw(buf, sizeof buf);
            if (r.Kind == Io::Data) continue;
            if (r.Kind == Io::WantRead) return Watch(*c, EPOLLIN);
            return Close(c->Fd());
          }
          return Watch(*c, EPOLLIN);
        }
        case Phase::Idle:
        case Phase::Head:
        case Phase::Body: {
          const Step step = Judge(s_, *c);
          if (step == Step::Ready) return Dispatch(c);
          if (step == Step::Moved) continue;
          const Io r = c->Read(buf, sizeof buf);
          if (r.Kind != Io::Data) {
            if (!Wait(*c, r)) Close(c->Fd());
            return;
          }
          c->In.append(buf, r.N);
          if (c->State == Phase::Body) c->Deadline = SteadyClock::now() + s_.limits.ReadTime;
          continue;
        }
      }
    }
  }

  // Waits for the socket as the last I/O asked; false when it failed or ended.
  bool Wait(Conn& c, const Io& r) {
    if (r.Kind == Io::WantRead) {
      Watch(c, EPOLLIN);
      return true;
    }
    if (r.Kind == Io::WantWrite) {
      Watch(c, EPOLLOUT);
      return true;
    }
    return false;
  }

  void Dispatch(const std::shared_ptr<Conn>& c) {
    if (c->Events != 0) {
      ::epoll_ctl(s_.epollFd, EPOLL_CTL_DEL, c->Fd(), nullptr);
      c->Events = 0;
    }
    c->Lent = true;
    {
      std::lock_guard lock(s_.mu);
      ++s_.active;
    }
    s_.workers.Enqueue([st = st_, c] { Serve(*st, c); });
  }

  // Connections back from workers: kept ones wait for their next request
  // (which may have arrived already), the others close.
  void TakeReturned() {
    std::vector<std::shared_ptr<Conn>> back;
    {
      std::lock_guard lock(s_.mu);
      back.swap(s_.returned);
    }
    for (auto& c : back) {
      c->Lent = false;
      if (!c->Reuse) {
        Close(c->Fd());
        continue;
      }
      Drive(c);  // from where the worker left it: waiting, or a request begun
    }
  }

  std::shared_ptr<State> st_;
  State& s_;
  std::unordered_map<int, std::shared_ptr<Conn>> conns_;
  std::uint64_t serial_ = 0;
  bool listening_ = true;  // the listener is watched (Start adds it)
};

// A listening socket on the loopback address, non-blocking.
base::Result<int> OpenListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Fail(base::Error(gai_strerror(rc)));
  }
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::Fail(base::Error(std::strerror(err)));
  return fd;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  Stop(ctx);
  cancel();
}

const std::string& Server::Addr() const { return impl_->addr; }
const std::string& Server::URL() const { return impl_->url; }

base::Result<std::unique_ptr<Server>> Server::Start(const std::vector<Registrar>& registrars, Config cfg) {
  auto impl = std::make_unique<Impl>();
  impl->log = cfg.Log.value_or(base::Logger());
  const base::Logger& log = impl->log;
  if (cfg.RequireToken && base::TrimSpace(cfg.Token).empty()) {
    return base::Fail(base::Error("mcp: RequireToken with an empty token -- refusing to start"));
  }
  const std::string addr = cfg.Addr.empty() ? "127.0.0.1:0" : cfg.Addr;
  auto bind = RequireLoopback(addr);
  if (!bind) return base::Fail(bind.error());
  int port = 0;
  if (auto [end, ec] = std::from_chars(bind->Port.data(), bind->Port.data() + bind->Port.size(), port);
      ec != std::errc() || end != bind->Port.data() + bind->Port.size() || port < 0 || port > 65535) {
    return base::Fail(base::Errorf("mcp: bad addr {}: invalid port", base::Quote(addr)));
  }

  auto tools = std::make_shared<ToolServer>(std::string(kServerName), cfg.Version);
  RegisterHealth(*tools, cfg.Version);
  for (const Registrar& r : registrars) {
    if (r) r(*tools);
  }
  auto& st = *impl->state;
  st.limits = cfg.Limits;
  st.log = log;
  st.mcp = std::make_unique<Streamable>(tools);
  st.api = cfg.APIHandler;
  st.guard = GuardConfig{cfg.RequireToken, cfg.Token, HostIsLoopback(cfg.Host) ? "" : cfg.Host, log};
  if (!cfg.RequireToken) log.Warn("mcp: token auth DISABLED -- relying on loopback binding only (mcp.requireToken=false)");
  if (st.api) log.Info("mcp: REST command API mounted at /api/");

  if (cfg.TLS) {
    base::Result<KeyPair> pair = base::Fail(base::Error("no identity"));
    if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
      auto cert = base::ReadFile(cfg.CertFile);
      auto key = base::ReadFile(cfg.KeyFile);
      if (!cert || !key) {
        return base::Fail(base::Errorf("mcp: load TLS cert ({}): {}", cfg.CertFile, !cert ? cert.error() : key.error()));
      }
      pair = KeyPair{*cert, *key};
      if (auto ok = CheckPair(*pair, ""); !ok) {
        return base::Fail(base::Errorf("mcp: load TLS cert ({}): {}", cfg.CertFile, ok.error()));
      }
    } else {
      pair = GeneratedKeyPair(cfg.StateDir, cfg.Host, log);
      if (!pair) return base::Fail(base::Errorf("mcp: self-signed TLS cert: {}", pair.error()));
    }
    st.tls = SSL_CTX_new(TLS_server_method());
    if (st.tls == nullptr) return base::Fail(base::Errorf("mcp: load TLS cert ({}): no TLS context", cfg.CertFile));
    SSL_CTX_set_options(st.tls, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(st.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (auto ok = UseKeyPair(st.tls, *pair); !ok) {
      return base::Fail(base::Errorf("mcp: load TLS cert ({}): {}", cfg.CertFile, ok.error()));
    }
  }

  auto listener = OpenListener(bind->Host, port);
  if (!listener) return base::Fail(base::Errorf("mcp: listen {}: {}", base::Quote(addr), listener.error()));
  st.listenFd = *listener;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int boundPort = 0;
  const std::string boundHost =
      getsockname(st.listenFd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? SockAddrHost(local, &boundPort) : "";
  if (!RemoteIsLoopback(boundHost)) {
    return base::Fail(base::Errorf("mcp: listener bound to non-loopback {} -- refusing", boundHost));
  }
  impl->addr = JoinHostPort(boundHost, std::to_string(boundPort));
  impl->url = BuildURL(cfg.TLS, cfg.Host, impl->addr);

  st.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  st.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (st.epollFd < 0 || st.wakeFd < 0) {
    return base::Fail(base::Errorf("mcp: listen {}: {}", base::Quote(addr), std::strerror(errno)));
  }
  for (int fd : {st.listenFd, st.wakeFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(st.epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  auto loop = std::make_shared<Loop>(impl->state);
  impl->loop = base::Task(base::Context::Background(), [loop](const base::Context& ctx) {
    auto hook = ctx.OnDone([st = loop->Shared()] {
      st->stopping = true;
      st->Wake();
    });
    loop->Run();
  });
  log.Info("mcp: agent endpoint listening", {{"url", impl->url}, {"tls", cfg.TLS}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop(const base::Context& ctx) {
  std::lock_guard stopLock(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  auto& st = impl_->state;
  st->mcp->CloseAll();  // streams end at once, so only running requests are waited for
  impl_->loop.Stop();   // the loop ends at once, closing every connection not with a worker
  bool done = false;
  {
    auto hook = ctx.OnDone([&st] {
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return (st->loopDone && st->active == 0) || ctx.Done(); });
    done = st->loopDone && st->active == 0;
  }
  if (!done) {
    // The requests still running keep the state alive until they end.
    impl_->log.Warn("mcp: stop ran out of time with requests still running");
  }
  st->workers.Stop(done);
}

}  // namespace tovu::mcp
