#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/presentation/mcp/client_test/accepted.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"
#include "infrastructure/presentation/mcp/wire.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace ts = testsupport;

constexpr std::string_view kToken = "s3cret-token";
constexpr auto kSafety = 20s;  // a liveness bound, never a timing

std::string Init(int id = 1) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
      .dump();
}

// A client connection on a plain socket, for what an HTTP library will not
// send: partial heads, slow bytes, oversized sections, raw framing.
class Raw {
 public:
  explicit Raw(int port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // False once the server no longer takes bytes (it closed).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer: head and the body its Content-Length gives; what arrived
  // when the server closed or the time ran out otherwise.
  std::string Answer(std::chrono::milliseconds limit = kSafety) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = buf_.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(buf_.substr(at + 16));
        }
        if (buf_.size() >= end + 4 + length) {
          std::string one = buf_.substr(0, end + 4 + length);
          buf_.erase(0, one.size());
          return one;
        }
      }
      if (!Fill(until)) return std::exchange(buf_, "");
    }
  }

  // True when the server closes the connection within the limit.
  bool Closes(std::chrono::milliseconds limit = kSafety) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Fill(until)) {
    }
    return closed_;
  }

  // Still open as far as can be seen now.
  bool Open() {
    pollfd p{fd_, POLLIN, 0};
    return !closed_ && ::poll(&p, 1, 0) == 0;
  }

  int Fd() const { return fd_; }

 private:
  // Reads what comes before `until`; false at the end, the time or an error.
  bool Fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class EndpointTest : public ::testing::Test {
 protected:
  std::string Bearer() const { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }
  std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  void StartServer(Config cfg = {}) {
    cfg.RequireToken = true;
    cfg.Token = std::string(kToken);
    cfg.Version = "1.0.0";
    cfg.Log = rec.Logger();
    if (!cfg.APIHandler) {
      cfg.APIHandler = [](const base::Context&, const HttpRequest& req) {
        return Respond(200, "application/json", Json{{"target", req.Target}}.dump());
      };
    }
    auto s = Server::Start({}, std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = std::move(*s);
    port = std::stoi(SplitHostPort(server->Addr())->Port);
  }

  httplib::Headers Base() const {
    return {{"Authorization", "Bearer " + std::string(kToken)}, {"Accept", "application/json, text/event-stream"}};
  }

  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers h,
                       const std::string& type = "application/json") {
    httplib::Client cli("127.0.0.1", port);
    return cli.Post(path.c_str(), h, body, type.c_str());
  }

  // A new session's identifier.
  std::string Session() {
    auto r = Post("/mcp", Init(), Base());
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->get_header_value("Mcp-Session-Id") : "";
  }

  // Opens the session's event stream on a thread of its own; the future is
  // ready when the stream has ended (by the server).
  std::future<int> OpenStream(const std::string& session) {
    auto opened = std::make_shared<std::promise<void>>();
    auto done = std::async(std::launch::async, [this, session, opened] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(60, 0);
      auto h = Base();
      h.emplace("Mcp-Session-Id", session);
      bool first = true;
      int status = 0;
      auto r = cli.Get(
          "/mcp", h,
          [&](const httplib::Response& res) {
            status = res.status;
            opened->set_value();
            first = false;
            return true;
          },
          [](const char*, size_t) { return true; });
      if (first) opened->set_value();
      return r ? status : -1;
    });
    EXPECT_EQ(opened->get_future().wait_for(kSafety), std::future_status::ready);
    return done;
  }

  ts::RecordingHandler rec;
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(EndpointTest, GuardsAndProtocolTable) {
  StartServer();
  const std::string session = Session();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Case {
    std::string name, method, path;
    std::map<std::string, std::string> set;  // header changes; "" removes
    std::string body;
    std::string type;
    int status;
    std::string contains;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::vector<Case> cases = {
      {"no token", "POST", "/mcp", {{"Authorization", ""}}, ping, "application/json", 401, "unauthorized"},
      {"wrong token", "POST", "/api/calls", {{"Authorization", "Bearer nope"}}, "", "", 401, "unauthorized"},
      {"lower-case scheme", "POST", "/mcp", {{"Authorization", "bearer s3cret-token"}}, ping, "application/json", 401,
       "unauthorized"},
      {"two spaces", "GET", "/api/calls", {{"Authorization", "Bearer  s3cret-token"}}, "", "", 401, "unauthorized"},
      {"spoofed Host on /mcp", "POST", "/mcp", {{"Host", "evil.example.com"}}, ping, "application/json", 403,
       R"(Forbidden: invalid Host header "evil.example.com")"},
      {"spoofed Host on /api/", "GET", "/api/calls", {{"Host", "evil.example.com:8766"}}, "", "", 403,
       "invalid Host header"},
      {"localhost Host", "GET", "/api/calls", {{"Host", "localhost:" + std::to_string(port)}}, "", "", 200, "/api/calls"},
      {"cross-site Origin", "POST", "/api/calls", {{"Origin", "https://evil.example.com"}}, "{}", "application/json", 403,
       "cross-origin"},
      {"loopback Origin", "GET", "/api/calls", {{"Origin", "http://127.0.0.1:5173"}}, "", "", 200, "/api/calls"},
      {"form post", "POST", "/api/calls", {}, "target=6001", "application/x-www-form-urlencoded", 415, "application/json"},
      {"text/plain post", "POST", "/mcp", {{"Mcp-Session-Id", session}}, ping, "text/plain", 415, "application/json"},
      {"raw target reaches the API", "GET", "/api/conversations/sip%3A6001%40pbx?x=1", {}, "", "", 200,
       "/api/conversations/sip%3A6001%40pbx?x=1"},
      {"missing session", "POST", "/mcp", {}, ping, "application/json", 400, "Mcp-Session-Id"},
      {"unknown session", "POST", "/mcp", {{"Mcp-Session-Id", "feed"}}, ping, "application/json", 404,
       "Session not found"},
      {"no event streams accepted", "POST", "/mcp", {{"Mcp-Session-Id", session}, {"Accept", "application/json"}}, ping,
       "application/json", 406, "Not Acceptable"},
      {"GET without event streams", "GET", "/mcp", {{"Mcp-Session-Id", session}, {"Accept", "application/json"}}, "",
       "", 406, "Not Acceptable"},
      {"unsupported protocol version", "POST", "/mcp", {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}},
       ping, "application/json", 400, "unsupported protocol version"},
      {"batch", "POST", "/mcp", {{"Mcp-Session-Id", session}}, "[" + ping + "]", "application/json", 400, "-32600"},
      {"ping", "POST", "/mcp", {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-06-18"}}, ping,
       "application/json", 200, R"("result":{})"},
      {"notification", "POST", "/mcp", {{"Mcp-Session-Id", session}},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json", 202, ""},
      {"other method", "PUT", "/mcp", {{"Mcp-Session-Id", session}}, "{}", "application/json", 405, ""},
      {"unknown path, no guard", "GET", "/elsewhere", {{"Authorization", ""}}, "", "", 404, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h = Base();
    h.emplace("Host", host);
    for (const auto& [k, v] : tc.set) {
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    httplib::Client cli("127.0.0.1", port);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    req.headers = h;
    req.body = tc.body;
    if (!tc.type.empty()) req.set_header("Content-Type", tc.type);
    auto r = cli.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status) << r->body;
    EXPECT_THAT(r->body, HasSubstr(tc.contains));
    if (tc.status == 401) {
      EXPECT_EQ(r->body, "unauthorized\n");  // never what was sent
    }
  }
  // DELETE ends the session; it is then unknown.
  httplib::Client cli("127.0.0.1", port);
  auto h = Base();
  h.emplace("Mcp-Session-Id", session);
  EXPECT_EQ(cli.Delete("/mcp", h)->status, 200);
  EXPECT_EQ(cli.Delete("/mcp", h)->status, 404);
  EXPECT_EQ(Post("/mcp", ping, h)->status, 404);
}

// Host, Origin, the token and the content type are judged on the header
// section, before any body is read; bodies and header sections are bounded,
// chunked or not. A refused connection is closed.
TEST_F(EndpointTest, GuardsJudgeTheHeadBeforeAnyBody) {
  StartServer();
  const std::string post = "POST /mcp HTTP/1.1\r\n" + HostLine() + "Content-Type: application/json\r\n";
  std::string pad;
  for (int i = 0; i < 5; ++i) pad += fmt::format("X-Pad-{}: {}\r\n", i, std::string(8000, 'a'));
  struct Case {
    std::string name;
    std::string sent;  // the body, when there is one, is never sent
    std::string status;
  };
  const std::vector<Case> cases = {
      {"chunked POST without the token", post + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"100 MB POST without the token", post + "Content-Length: 100000000\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"chunked POST from another site", post + Bearer() + "Origin: https://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"multipart POST", "POST /api/calls HTTP/1.1\r\n" + HostLine() + Bearer() +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"body over the limit by its length", post + Bearer() + "Content-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"40 KB of header lines", post + Bearer() + pad + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"both framings", post + Bearer() + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unknown transfer coding", post + Bearer() + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"folded header line", post + Bearer() + "X-Folded: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"another version", "GET /mcp HTTP/2.0\r\n" + HostLine() + "\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw c(port);
    ASSERT_TRUE(c.Send(tc.sent));
    const std::string answer = c.Answer();
    EXPECT_EQ(StatusLine(answer), tc.status);
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(c.Closes());
  }

  // A client that sends its whole body before reading still gets the
  // answer: what it sends after the refusal is read and dropped.
  {
    Raw c(port);
    ASSERT_TRUE(c.Send(post + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string piece = fmt::format("10000\r\n{}\r\n", std::string(0x10000, ' '));
    bool sent = true;
    for (int i = 0; i < 256 && sent; ++i) sent = c.Send(piece);  // 16 MB
    EXPECT_TRUE(sent);
    EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 401 Unauthorized");
  }
  // A chunked body beyond the limit is refused once it gets there.
  {
    Raw c(port);
    std::string body = post + Bearer() + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) body += fmt::format("10000\r\n{}\r\n", std::string(0x10000, ' '));
    c.Send(body);  // the server may close before the last of it
    EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 413 Content Too Large");
  }
  // Within the limit, chunked bodies reach the handler; a client that asks
  // first gets 100 Continue, and the connection serves the next request.
  {
    Raw c(port);
    const std::string init = Init();
    const std::string accept = "Accept: application/json, text/event-stream\r\n";
    ASSERT_TRUE(c.Send(post + Bearer() + accept + "Transfer-Encoding: chunked\r\n\r\n" +
                       fmt::format("{:x};ext=1\r\n{}\r\n", 10, init.substr(0, 10)) +
                       fmt::format("{:x}\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n", init.size() - 10, init.substr(10))));
    const std::string first = c.Answer();
    EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
    EXPECT_THAT(first, HasSubstr("Mcp-Session-Id: "));
    EXPECT_THAT(first, HasSubstr("\r\nKeep-Alive: timeout=30\r\n"));
    ASSERT_TRUE(c.Send(post + Bearer() + accept + "Expect: 100-continue\r\n" +
                       fmt::format("Content-Length: {}\r\n\r\n", init.size())));
    EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.Send(init));
    EXPECT_EQ(StatusLine(c.Answer()), "HTTP/1.1 200 OK");
  }
}

// Connections that have not passed the guards wait on no thread: 140 slow
// senders without the token (more than there are workers) leave the agent
// served at once, and one client address keeps only its newest 32 of them.
TEST_F(EndpointTest, SlowSendersHoldNoThreadAndTheirOldestGo) {
  StartServer();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 140; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(slow.back()->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(clienttest::Accepted(port, kSafety));  // so the server holds them all before the agent comes
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  auto r = cli.Get("/api/calls", Base());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The agent's own connection took a place too, closing one more.
  for (std::size_t i = 0; i < 109; ++i) EXPECT_TRUE(slow[i]->Closes()) << i;
  for (std::size_t i = 109; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->Open()) << i;
}

// The caps count per client address, and a full server closes the oldest
// unproven connection, never a kept one that passed the guards.
TEST_F(EndpointTest, FullServerClosesTheOldestUnprovenConnection) {
  Config cfg;
  cfg.Limits.MaxUnprovenPerClient = 4;
  cfg.Limits.MaxConnections = 10;
  cfg.Limits.IdleTime = kSafety;
  StartServer(std::move(cfg));
  const std::string get = "GET /api/calls HTTP/1.1\r\n" + HostLine() + Bearer() + "\r\n";
  Raw agent(port);
  ASSERT_TRUE(agent.Send(get));
  ASSERT_EQ(StatusLine(agent.Answer()), "HTTP/1.1 200 OK");
  std::map<std::string, std::vector<std::unique_ptr<Raw>>> by;
  auto open = [&](const char* from) {
    by[from].push_back(std::make_unique<Raw>(port, from));
    ASSERT_TRUE(by[from].back()->Send("GET /mcp HTTP/1.1\r\n"));
  };
  for (int i = 0; i < 4; ++i) open("127.0.0.1");
  for (int i = 0; i < 4; ++i) open("127.0.0.2");
  open("127.0.0.1");  // a fifth of one client: its first goes
  EXPECT_TRUE(by["127.0.0.1"][0]->Closes());
  EXPECT_TRUE(by["127.0.0.2"][0]->Open());
  open("127.0.0.3");  // the tenth connection
  open("127.0.0.3");  // one too many: the oldest unproven goes, whoever's
  EXPECT_TRUE(by["127.0.0.1"][1]->Closes());
  for (const auto& [from, conns] : by) {
    for (std::size_t i = from == "127.0.0.1" ? 2 : 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->Open()) << from << i;
  }
  ASSERT_TRUE(agent.Send(get));  // kept, and still served
  EXPECT_EQ(StatusLine(agent.Answer()), "HTTP/1.1 200 OK");
}

// The header section has one deadline, however slowly its bytes come, and
// a TLS handshake is part of it.
TEST_F(EndpointTest, TheHeaderSectionHasOneDeadline) {
  Config cfg;
  cfg.Limits.HeaderTime = 300ms;
  StartServer(std::move(cfg));
  Raw trickle(port);
  const std::string head = "GET /api/calls HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  std::size_t sent = 0;
  for (pollfd p{trickle.Fd(), POLLIN, 0}; sent < head.size(); ++sent) {
    // A byte every 50 ms, until the server closes: a per-read limit would never fire.
    if (::poll(&p, 1, 50) > 0 || !trickle.Send(head.substr(sent, 1))) break;
  }
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(trickle.Closes());

  ts::TempDir dir;
  Config tls;
  tls.TLS = true;
  tls.StateDir = dir.path().string();
  tls.Limits.HeaderTime = 300ms;
  auto s = Server::Start({}, tls);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Raw silent(std::stoi(SplitHostPort((*s)->Addr())->Port));
  EXPECT_TRUE(silent.Closes());
}

TEST_F(EndpointTest, NewStreamReplacesTheOldOne) {
  StartServer();
  const std::string session = Session();
  auto first = OpenStream(session);
  auto second = OpenStream(session);
  ASSERT_EQ(first.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);  // still open
  httplib::Client cli("127.0.0.1", port);
  auto h = Base();
  h.emplace("Mcp-Session-Id", session);
  EXPECT_EQ(cli.Delete("/mcp", h)->status, 200);  // ends the session's stream too
  ASSERT_EQ(second.wait_for(kSafety), std::future_status::ready);
}

// A handler that throws answers a fixed 500: the exception's text goes to
// the log, never to the client.
TEST_F(EndpointTest, AFailingHandlerAnswersAFixed500) {
  Config cfg;
  cfg.APIHandler = [](const base::Context&, const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
  };
  StartServer(std::move(cfg));
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/api/calls", Base());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  for (const auto& [k, v] : r->headers) EXPECT_THAT(k + ": " + v, Not(HasSubstr("UTF-8")));
  const auto logged = rec.WithMessage("mcp: request failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(ts::RecordingHandler::AttrText(logged[0], "err"), HasSubstr("invalid UTF-8 byte"));
  EXPECT_EQ(cli.Get("/api/calls", Base())->status, 500);  // and the server goes on
}

// Sessions are bounded; with all 32 streaming, ordinary requests are still
// served, a 33rd initialize is refused clearly, and Stop ends everything
// without running out of its time.
TEST_F(EndpointTest, SessionCapStreamsAndStop) {
  StartServer();
  std::vector<std::string> sessions;
  std::vector<std::future<int>> streams;
  for (std::size_t i = 0; i < Streamable::kMaxSessions; ++i) {
    sessions.push_back(Session());
    streams.push_back(OpenStream(sessions.back()));
  }
  auto refused = Post("/mcp", Init(), Base());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->body, HasSubstr("too many sessions (32)"));

  auto h = Base();
  h.emplace("Mcp-Session-Id", sessions[3]);
  auto ping = Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", h);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_THAT(ping->body, HasSubstr("qiv_health"));

  // A kept connection waiting for its next request does not hold Stop up.
  Raw kept(port);
  ASSERT_TRUE(kept.Send("GET /api/calls HTTP/1.1\r\n" + HostLine() + Bearer() + "\r\n"));
  ASSERT_EQ(StatusLine(kept.Answer()), "HTTP/1.1 200 OK");

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  server->Stop(ctx);
  cancel();
  EXPECT_TRUE(rec.WithMessage("mcp: stop ran out of time with requests still running").empty());
  EXPECT_TRUE(kept.Closes());  // by Stop, long before its idle time is up
  for (auto& s : streams) ASSERT_EQ(s.wait_for(kSafety), std::future_status::ready);
  httplib::Client cli("127.0.0.1", port);
  EXPECT_FALSE(cli.Get("/api/calls", Base()));  // nothing listens any more
  server->Stop(base::Context::Background());    // a second Stop does nothing
}

// Idle sessions end after 30 minutes and free their places; one with an
// open stream is in use however quiet.
TEST(EndpointSessions, IdleOnesExpire) {
  auto now = std::chrono::steady_clock::time_point{};
  Streamable s(std::make_shared<ToolServer>("x", "1"), [&] { return now; });
  auto post = [&](const std::string& body, const std::string& session = "") {
    HttpRequest req{"POST", "/mcp", {{"Accept", "application/json, text/event-stream"}}, body, "127.0.0.1", ""};
    if (!session.empty()) req.Headers.emplace_back("Mcp-Session-Id", session);
    return s.Handle(base::Context::Background(), req);
  };
  auto sessionOf = [](const HttpResponse& r) {
    for (const auto& [k, v] : r.Headers) {
      if (k == "Mcp-Session-Id") return v;
    }
    return std::string();
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < Streamable::kMaxSessions; ++i) ids.push_back(sessionOf(post(Init())));
  HttpRequest get{"GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", ids[0]}}, "", "127.0.0.1", ""};
  ASSERT_TRUE(s.Handle(base::Context::Background(), get).Stream);
  EXPECT_EQ(post(Init()).Status, 503);
  now += 29min;
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ids[1]).Status, 200);  // touched
  now += 2min;
  EXPECT_EQ(post(Init()).Status, 200);  // the idle ones are gone
  EXPECT_EQ(s.Sessions(), 3u);          // the streaming one, the touched one, the new one
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ids[2]).Status, 404);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ids[0]).Status, 200);
  s.CloseAll();
}

TEST(EndpointStart, AddressesAndRefusals) {
  struct Case {
    std::string addr;
    std::string err;  // empty: starts
    std::string urlPattern;
  };
  for (const Case& tc : {Case{"0.0.0.0:8766", "mcp: refusing non-loopback bind \"0.0.0.0:8766\" (agent endpoint must stay on 127.0.0.1)", ""},
                         Case{":8766", "refusing non-loopback bind", ""}, Case{"127.0.0.1", "mcp: bad addr", ""},
                         Case{"", "", "http://127.0.0.1:[0-9]+/mcp"}, Case{"localhost:0", "", "http://.*:[0-9]+/mcp"},
                         Case{"[::1]:0", "", "http://\\[::1\\]:[0-9]+/mcp"}}) {
    SCOPED_TRACE(tc.addr);
    Config cfg;
    cfg.Addr = tc.addr;
    auto s = Server::Start({}, cfg);
    if (!tc.err.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().Message(), HasSubstr(tc.err));
      continue;
    }
    if (!s && tc.addr == "[::1]:0") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_THAT((*s)->URL(), ::testing::MatchesRegex(tc.urlPattern));
    EXPECT_NE(SplitHostPort((*s)->Addr())->Port, "0");
  }
  Config blank;
  blank.RequireToken = true;
  blank.Token = "   ";
  EXPECT_EQ(Server::Start({}, blank).error().Message(), "mcp: RequireToken with an empty token -- refusing to start");
  Server::Start({}, Config{}).value()->Stop(base::Context::Background());
}

TEST(EndpointChecks, LoopbackAndURLs) {
  for (std::string_view h : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) EXPECT_TRUE(HostIsLoopback(h)) << h;
  for (std::string_view h : {"", "LOCALHOST", "localhost.", "0.0.0.0", "192.168.1.2", "::", "example.com"}) {
    EXPECT_FALSE(HostIsLoopback(h)) << h;
  }
  EXPECT_TRUE(RemoteIsLoopback("127.0.0.1:5555"));
  EXPECT_TRUE(RemoteIsLoopback("::1"));
  EXPECT_FALSE(RemoteIsLoopback("192.0.2.1"));
  EXPECT_EQ(BuildURL(false, "", "[::1]:8766"), "http://[::1]:8766/mcp");
  EXPECT_EQ(BuildURL(true, "phone.example", "127.0.0.1:8766"), "https://phone.example:8766/mcp");
  EXPECT_EQ(BuildURL(true, "", "garbage"), "");

  GuardConfig g{false, "", "", {}};
  HttpRequest remote{"GET", "/mcp", {{"Host", "127.0.0.1"}}, "", "192.0.2.1", "127.0.0.1"};
  EXPECT_EQ(Refuse(g, remote, false)->Status, 403);
  g.RequireToken = true;
  g.Token = "t";
  EXPECT_EQ(Refuse(g, remote, false)->Status, 401);  // the token guard comes first
  remote.Headers.emplace_back("Authorization", "Bearer t");
  EXPECT_EQ(Refuse(g, remote, false)->Status, 403);
  // A configured name is accepted beside the loopback ones, nothing else.
  GuardConfig named{false, "", "phone.example", {}};
  HttpRequest local{"GET", "/mcp", {{"Host", "phone.example:8766"}}, "", "127.0.0.1", "127.0.0.1"};
  EXPECT_FALSE(Refuse(named, local, false).has_value());
  local.Headers = {{"Host", "other.example"}};
  EXPECT_EQ(Refuse(named, local, false)->Status, 403);
}

// Heads and chunked bodies come in any pieces: byte by byte they parse as
// they do whole, and what follows them stays for the next request.
TEST(EndpointChecks, HeadsAndChunkedBodiesParseInAnyPieces) {
  const std::string head =
      "\r\nPOST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1\nX-Empty:\r\nConnection: keep-alive, close\r\n"
      "Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\nNEXT";
  std::size_t scanned = 0;
  std::optional<wire::HeadResult> whole;
  for (std::size_t n = 1; n <= head.size() && !whole; ++n) whole = wire::ParseHead(head.substr(0, n), {}, scanned);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Status, 0);
  EXPECT_EQ(head.substr(whole->Used), "NEXT");
  EXPECT_EQ(whole->Head.Method, "POST");
  EXPECT_EQ(whole->Head.Target, "/mcp?x=1");
  EXPECT_THAT(whole->Head.Headers, ::testing::Contains(std::pair<std::string, std::string>("X-Empty", "")));
  EXPECT_EQ(whole->Head.Body, wire::BodyKind::Chunked);
  EXPECT_FALSE(whole->Head.KeepAlive);
  EXPECT_TRUE(whole->Head.ExpectContinue);

  const std::string body = "4;name=\"v\"\r\nWiki\r\n5 \r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: 1\r\n\r\nNEXT";
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    wire::ChunkedBody decoder(64);
    std::string out, rest;
    auto st = wire::ChunkedBody::State::More;
    for (std::size_t at = 0; at < body.size() && st == wire::ChunkedBody::State::More; at += piece) {
      std::string in = rest + body.substr(at, piece);
      std::size_t used = 0;
      st = decoder.Feed(in, used, out);
      rest = in.substr(used);
    }
    EXPECT_EQ(st, wire::ChunkedBody::State::Done);
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.");
  }
  for (const auto& [bad, want] : std::vector<std::pair<std::string, wire::ChunkedBody::State>>{
           {"x\r\n", wire::ChunkedBody::State::Bad},
           {"-1\r\n", wire::ChunkedBody::State::Bad},
           {"4\r\nWikiX\r\n", wire::ChunkedBody::State::Bad},
           {"41\r\n", wire::ChunkedBody::State::TooLarge},
           {"ffffffffffffffffff\r\n", wire::ChunkedBody::State::TooLarge},
           {std::string(10000, '0'), wire::ChunkedBody::State::TooLarge}}) {
    wire::ChunkedBody decoder(64);
    std::string out;
    std::size_t used = 0;
    EXPECT_EQ(decoder.Feed(bad, used, out), want) << bad.substr(0, 20);
  }
}

// ---------------------------------------------------------------- TLS

std::vector<std::string> AltNames(const std::string& pem, int type) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    if (type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    } else {
      out.push_back(std::to_string(ASN1_STRING_length(n->d.iPAddress)));  // 4 or 16 bytes
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

int Mode(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EndpointTls, PerInstallIdentityIsStoredReusedAndReplaced) {
  ts::TempDir dir;
  ts::RecordingHandler rec;
  auto first = GeneratedKeyPair(dir.path().string(), "", rec.Logger());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const auto tlsDir = dir / "mcp-tls";
  EXPECT_EQ(Mode(tlsDir), 0700);
  EXPECT_EQ(Mode(tlsDir / "cert.pem"), 0600);
  EXPECT_EQ(Mode(tlsDir / "key.pem"), 0600);
  EXPECT_THAT(ts::ReadFile(tlsDir / "key.pem"), HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_THAT(AltNames(first->CertPEM, GEN_DNS), ::testing::ElementsAre("localhost", "localhost.localdomain"));
  EXPECT_THAT(AltNames(first->CertPEM, GEN_IPADD), ::testing::ElementsAre("4", "16"));
  EXPECT_EQ(rec.WithMessage("mcp: generated the per-install TLS identity").size(), 1u);

  auto again = GeneratedKeyPair(dir.path().string(), "", rec.Logger());
  EXPECT_EQ(again->CertPEM, first->CertPEM);  // reused
  auto named = GeneratedKeyPair(dir.path().string(), "phone.example", rec.Logger());
  EXPECT_NE(named->CertPEM, first->CertPEM);  // replaced: the old one does not cover the name
  EXPECT_THAT(AltNames(named->CertPEM, GEN_DNS),
              ::testing::ElementsAre("localhost", "localhost.localdomain", "phone.example"));
  EXPECT_EQ(ts::ReadFile(tlsDir / "cert.pem"), named->CertPEM);
  auto ip = MintSelfSigned("192.0.2.7");
  EXPECT_THAT(AltNames(ip->CertPEM, GEN_DNS), ::testing::ElementsAre("localhost", "localhost.localdomain"));
  EXPECT_THAT(AltNames(ip->CertPEM, GEN_IPADD), ::testing::ElementsAre("4", "16", "4"));
  EXPECT_TRUE(CheckPair(*ip, "192.0.2.7").has_value());
  EXPECT_FALSE(CheckPair(KeyPair{ip->CertPEM, first->KeyPEM}, "").has_value());  // key of another pair
}

TEST(EndpointTls, ServesHttpsWithTheMintedIdentity) {
  ts::TempDir dir;
  Config cfg;
  cfg.TLS = true;
  cfg.StateDir = dir.path().string();
  cfg.CertFile = (dir / "only-one-of-two.pem").string();  // ignored without a key file
  auto s = Server::Start({}, cfg);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_THAT((*s)->URL(), ::testing::StartsWith("https://127.0.0.1:"));
  httplib::SSLClient cli("127.0.0.1", std::stoi(SplitHostPort((*s)->Addr())->Port));
  cli.set_ca_cert_path((dir / "mcp-tls" / "cert.pem").c_str());
  cli.enable_server_certificate_verification(true);
  auto r = cli.Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, Init(), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->get_header_value("Mcp-Session-Id").empty());
}

// ---------------------------------------------------------------- token

class MapSecrets final : public shared::port::SecretStore {
 public:
  base::Status Delete(std::string_view key) override {
    entries.erase(std::string(key));
    return {};
  }
  base::Result<std::string> Get(std::string_view key) override {
    if (failGet) return base::Fail(base::Error("vault locked"));
    auto it = entries.find(std::string(key));
    if (it == entries.end() || it->second.empty()) return base::Fail(base::Errorf("{}: {}", key, shared::port::ErrNotFound));
    return it->second;
  }
  base::Status Put(std::string_view key, std::string_view value) override {
    entries[std::string(key)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> entries;
  bool failGet = false;
};

TEST(EndpointToken, MadeStoredReusedAndRegenerated) {
  auto t = NewToken();
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(*t, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_NE(*NewToken(), *t);

  MapSecrets store;
  store.entries[std::string(kTokenEntry)] = "";  // stored but empty: replaced
  const std::string made = *BearerToken(store);
  EXPECT_EQ(made.size(), 43u);
  EXPECT_EQ(store.entries[std::string(kTokenEntry)], made);
  EXPECT_EQ(*BearerToken(store), made);
  const std::string fresh = *RegenerateToken(store);
  EXPECT_NE(fresh, made);
  EXPECT_EQ(store.entries[std::string(kTokenEntry)], fresh);
  store.failGet = true;
  EXPECT_EQ(BearerToken(store).error().Message(), "vault locked");
}

}  // namespace
}  // namespace tovu::mcp
