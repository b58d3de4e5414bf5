// The endpoint's HTTP server: our guards and handlers on cpp-httplib.
//
// Every connection gets a thread of its own (up to kMaxConnections), so an
// open event stream never holds up an ordinary request; Stop closes the
// streams first, so it waits only for requests actually running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"

namespace tovu::mcp {
namespace {

constexpr std::size_t kMaxConnections = 128;
constexpr std::chrono::seconds kKeepAliveComment{15};
constexpr std::size_t kMaxBody = 1 << 20;

// A thread per connection, reused when idle; beyond the cap, connections
// wait their turn.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    // Idle threads that were woken but have not taken their job yet are
    // still counted idle: a new thread is due whenever jobs outnumber them.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxConnections) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // shutting down with nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // touched by enqueue and shutdown, both on the accept thread
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// Reaches the listening socket, which cpp-httplib keeps to itself.
template <class Base>
class Listening final : public Base {
 public:
  using Base::Base;
  int Socket() const { return this->svr_sock_; }
  // Closes the listening socket: the accept loop ends, even when it has not
  // reached accept yet (unlike stop(), which waits for that).
  void CloseListener() {
    const int sock = this->svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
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

HttpRequest FromHttplib(const httplib::Request& r) {
  HttpRequest req;
  req.Method = r.method;
  req.Target = r.target;
  for (const auto& [k, v] : r.headers) req.Headers.emplace_back(k, v);
  req.Body = r.body;
  req.RemoteAddr = r.remote_addr;
  req.LocalAddr = r.local_addr;
  return req;
}

void ToHttplib(HttpResponse in, httplib::Response& res) {
  res.status = in.Status;
  std::string type;
  for (auto& [k, v] : in.Headers) {
    if (base::ToLowerAscii(k) == "content-type") {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (in.Stream) {
    auto stream = std::move(in.Stream);
    res.set_chunked_content_provider(type, [stream](std::size_t, httplib::DataSink& sink) {
      if (stream->WaitClosed(kKeepAliveComment)) {
        sink.done();
        return true;
      }
      static constexpr std::string_view kComment = ": keep-alive\n\n";
      return sink.write(kComment.data(), kComment.size());
    });
  } else if (!in.Body.empty() || !type.empty()) {
    res.set_content(std::move(in.Body), type);
  }
}

}  // namespace

struct Server::Impl {
  // Shared with the accept thread, which may outlive a Stop that ran out of time.
  struct State {
    std::unique_ptr<httplib::Server> http;
    std::function<void()> closeListener;
    std::function<int()> socket;
    std::unique_ptr<Streamable> mcp;
    HttpHandler api;
    GuardConfig guard;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // the accept thread has returned
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  base::Logger log;
  std::string addr;
  std::string url;
  std::thread acceptor;
  std::mutex stopMu;
  bool stopped = false;
};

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
  st.mcp = std::make_unique<Streamable>(tools);
  st.api = cfg.APIHandler;
  st.guard = GuardConfig{cfg.RequireToken, cfg.Token, HostIsLoopback(cfg.Host) ? "" : cfg.Host, log};
  if (!cfg.RequireToken) log.Warn("mcp: token auth DISABLED -- relying on loopback binding only (mcp.requireToken=false)");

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
    std::optional<base::Error> tlsErr;
    auto server = std::make_unique<Listening<httplib::SSLServer>>([&](SSL_CTX& ctx) {
      if (auto ok = UseKeyPair(&ctx, *pair); !ok) tlsErr = ok.error();
      return !tlsErr.has_value();
    });
    if (tlsErr) return base::Fail(base::Errorf("mcp: load TLS cert ({}): {}", cfg.CertFile, *tlsErr));
    st.closeListener = [s = server.get()] { s->CloseListener(); };
    st.socket = [s = server.get()] { return s->Socket(); };
    st.http = std::move(server);
  } else {
    auto server = std::make_unique<Listening<httplib::Server>>();
    st.closeListener = [s = server.get()] { s->CloseListener(); };
    st.socket = [s = server.get()] { return s->Socket(); };
    st.http = std::move(server);
  }

  httplib::Server& http = *st.http;
  http.new_task_queue = [] { return new ConnectionPool(); };
  http.set_read_timeout(std::chrono::seconds(10));
  http.set_write_timeout(std::chrono::seconds(5));
  // Idle kept connections end soon, so Stop never waits long for them.
  http.set_keep_alive_timeout(1);
  http.set_keep_alive_max_count(1000);
  http.set_payload_max_length(kMaxBody);
  // Headers and body leave in separate writes: without this each answer
  // waits for the peer's delayed acknowledgement.
  http.set_tcp_nodelay(true);

  // A handler that throws: the client learns only that it failed, never the
  // exception's text; the log keeps that.
  http.set_exception_handler([log](const httplib::Request& r, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log.Error("mcp: request failed", {{"method", r.method}, {"path", r.path}, {"err", what}});
    res.status = 500;
    res.headers.clear();
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  });

  Impl::State* s = &st;  // the state outlives the server's handlers
  auto serve = [s](HttpHandler handler) {
    return [s, handler = std::move(handler)](const httplib::Request& r, httplib::Response& res) {
      const HttpRequest req = FromHttplib(r);
      if (auto refused = Refuse(s->guard, req)) return ToHttplib(std::move(*refused), res);
      ToHttplib(handler(base::Context::Background(), req), res);
    };
  };
  const auto mcpRoute =
      serve([s](const base::Context& ctx, const HttpRequest& req) { return s->mcp->Handle(ctx, req); });
  http.Get("/mcp", mcpRoute).Post("/mcp", mcpRoute).Delete("/mcp", mcpRoute);
  http.Put("/mcp", mcpRoute).Patch("/mcp", mcpRoute).Options("/mcp", mcpRoute);
  if (st.api) {
    // Our router reads the raw target; this pattern only hands every
    // request under /api/ to it.
    const auto apiRoute = serve(st.api);
    const std::string api = "/api/.*";
    http.Get(api, apiRoute).Post(api, apiRoute).Delete(api, apiRoute);
    http.Put(api, apiRoute).Patch(api, apiRoute).Options(api, apiRoute);
    log.Info("mcp: REST command API mounted at /api/");
  }

  errno = 0;
  const bool bound = port == 0 ? (port = http.bind_to_any_port(bind->Host)) > 0 : http.bind_to_port(bind->Host, port);
  if (!bound) {
    const int err = errno;
    return base::Fail(base::Errorf("mcp: listen {}: {}", base::Quote(addr),
                                   err != 0 ? std::strerror(err) : "cannot bind the address"));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int boundPort = 0;
  const int sock = st.socket();
  const std::string boundHost =
      getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? SockAddrHost(local, &boundPort) : "";
  if (!RemoteIsLoopback(boundHost)) {
    st.closeListener();
    return base::Fail(base::Errorf("mcp: listener bound to non-loopback {} -- refusing", boundHost));
  }
  impl->addr = JoinHostPort(boundHost, std::to_string(boundPort));
  impl->url = BuildURL(cfg.TLS, cfg.Host, impl->addr);

  std::shared_ptr<Impl::State> shared = impl->state;
  impl->acceptor = std::thread([shared, log] {
    const bool ok = shared->http->listen_after_bind();
    if (!ok && !shared->stopping) log.Error("mcp: server stopped unexpectedly", {{"err", "accept failed"}});
    {
      std::lock_guard lock(shared->mu);
      shared->finished = true;
    }
    shared->cv.notify_all();
  });
  log.Info("mcp: agent endpoint listening", {{"url", impl->url}, {"tls", cfg.TLS}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop(const base::Context& ctx) {
  std::lock_guard stopLock(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  auto& st = impl_->state;
  st->stopping = true;
  st->mcp->CloseAll();  // streams end at once, so only running requests are waited for
  st->closeListener();
  std::unique_lock lock(st->mu);
  {
    auto hook = ctx.OnDone([&st] {
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    });
    lock.unlock();
    lock.lock();
    st->cv.wait(lock, [&] { return st->finished || ctx.Done(); });
  }
  const bool finished = st->finished;
  lock.unlock();
  if (finished) {
    impl_->acceptor.join();
  } else {
    // The requests still running keep the state alive until they end.
    impl_->log.Warn("mcp: stop ran out of time with requests still running");
    impl_->acceptor.detach();
  }
}

}  // namespace tovu::mcp
