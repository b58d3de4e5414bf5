#include <sys/stat.h>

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

#include "infrastructure/presentation/mcp/internal.hpp"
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

class EndpointTest : public ::testing::Test {
 protected:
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

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  server->Stop(ctx);
  cancel();
  EXPECT_TRUE(rec.WithMessage("mcp: stop ran out of time with requests still running").empty());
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
  EXPECT_EQ(Refuse(g, remote)->Status, 403);
  g.RequireToken = true;
  g.Token = "t";
  EXPECT_EQ(Refuse(g, remote)->Status, 401);  // the token guard comes first
  remote.Headers.emplace_back("Authorization", "Bearer t");
  EXPECT_EQ(Refuse(g, remote)->Status, 403);
  // A configured name is accepted beside the loopback ones, nothing else.
  GuardConfig named{false, "", "phone.example", {}};
  HttpRequest local{"GET", "/mcp", {{"Host", "phone.example:8766"}}, "", "127.0.0.1", "127.0.0.1"};
  EXPECT_FALSE(Refuse(named, local).has_value());
  local.Headers = {{"Host", "other.example"}};
  EXPECT_EQ(Refuse(named, local)->Status, 403);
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
  EXPECT_THAT(AltNames(first->CertPEM, GEN_DNS), ::testing::ElementsAre("localhost"));
  EXPECT_THAT(AltNames(first->CertPEM, GEN_IPADD), ::testing::ElementsAre("4", "16"));
  EXPECT_EQ(rec.WithMessage("mcp: generated the per-install TLS identity").size(), 1u);

  auto again = GeneratedKeyPair(dir.path().string(), "", rec.Logger());
  EXPECT_EQ(again->CertPEM, first->CertPEM);  // reused
  auto named = GeneratedKeyPair(dir.path().string(), "phone.example", rec.Logger());
  EXPECT_NE(named->CertPEM, first->CertPEM);  // replaced: the old one does not cover the name
  EXPECT_THAT(AltNames(named->CertPEM, GEN_DNS), ::testing::ElementsAre("localhost", "phone.example"));
  EXPECT_EQ(ts::ReadFile(tlsDir / "cert.pem"), named->CertPEM);
  auto ip = MintSelfSigned("192.0.2.7");
  EXPECT_THAT(AltNames(ip->CertPEM, GEN_DNS), ::testing::ElementsAre("localhost"));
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
