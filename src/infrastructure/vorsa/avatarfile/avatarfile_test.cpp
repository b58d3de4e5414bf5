#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"

namespace tovu::avatarfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using sqlitedb::testing::TempDir;

const base::Context kCtx = base::Context::Background();
// Both names satisfy the naming rule and share their first part, so the two pictures can lie side
// by side in one folder.
const std::string kPng = "01hz0000000000000000000001-0123456789abcdef.png";
const std::string kGif = "01hz0000000000000000000001-fedcba9876543210.gif";

// Copies the characters only, without a terminating zero, so a picture put from "0123456789" is
// exactly 10 bytes long.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing picture shows up as a failed comparison and not as a crash.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- store

TEST(AvatarStore, PutWritesPrivateFilesAndMakesThePrivateFolder) {
  TempDir tmp;
  // Two levels are missing here, so the put has to make the parent folder as well as the pictures
  // folder.
  Store store(tmp / "cache" / "avatars");
  ASSERT_TRUE(store.PutAvatar(kCtx, contact::Avatar(kPng), Bytes("first")));
  // Putting the same name twice must succeed and replace the content, which the rename over the
  // existing file provides.
  ASSERT_TRUE(store.PutAvatar(kCtx, contact::Avatar(kPng), Bytes("second")));
  EXPECT_EQ(ReadFile(store.Dir() / kPng), "second");
  // The mask leaves only the owner, group and other bits to compare: exactly 0700 for the folder
  // and 0600 for the file, with nothing for group or others.
  EXPECT_EQ(fs::status(store.Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store.Dir() / kPng).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The rename consumes the temporary sibling, so a finished put leaves one file per picture.
  EXPECT_FALSE(fs::exists(store.Dir() / (kPng + ".tmp")));
}

TEST(AvatarStore, NamesOutsideTheRuleNeverTouchTheDisk) {
  TempDir tmp;
  Store store(tmp / "avatars");
  // In order: a step out of the folder, an extra path segment, upper case letters, an extension
  // outside the rule, and no name at all.
  for (const std::string& name : std::vector<std::string>{"../" + kPng, kPng + "/x", "01HZ0000000000000000000001-0123456789abcdef.png",
                                 "01hz0000000000000000000001-0123456789abcdef.jpg", ""}) {
    auto put = store.PutAvatar(kCtx, contact::Avatar(name), Bytes("x"));
    ASSERT_FALSE(put.has_value()) << name;
    EXPECT_TRUE(base::Is(put.error(), contact::ErrPicture)) << name;
    EXPECT_TRUE(base::Is(store.DeleteAvatar(kCtx, contact::Avatar(name)).error(), contact::ErrPicture));
  }
  // The folder was missing at the start and still is, which shows that the name is checked before
  // the folder is made.
  EXPECT_FALSE(fs::exists(tmp / "avatars"));
}

TEST(AvatarStore, RemovingWhatIsNotThereSucceeds) {
  TempDir tmp;
  Store store(tmp / "avatars");
  // The first two calls meet a missing folder; after the put, the second delete meets an existing
  // folder without the file. Both kinds of absence count as success.
  EXPECT_TRUE(store.DeleteAvatar(kCtx, contact::Avatar(kPng)));
  EXPECT_TRUE(store.Clear());
  ASSERT_TRUE(store.PutAvatar(kCtx, contact::Avatar(kPng), Bytes("x")));
  EXPECT_TRUE(store.DeleteAvatar(kCtx, contact::Avatar(kPng)));
  EXPECT_TRUE(store.DeleteAvatar(kCtx, contact::Avatar(kPng)));
  EXPECT_TRUE(store.Clear());
  EXPECT_FALSE(fs::exists(store.Dir()));
}

TEST(AvatarStore, AFolderReplacedByALinkIsNotFollowed) {
  TempDir tmp;
  fs::create_directory(tmp / "elsewhere");
  // The link leads to a real, writable folder, so a put that followed it would succeed and leave a
  // file in "elsewhere".
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "avatars");
  Store store(tmp / "avatars");
  EXPECT_FALSE(store.PutAvatar(kCtx, contact::Avatar(kPng), Bytes("x")).has_value());
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// ---------------------------------------------------------------- handler

class AvatarHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each byte of this picture is the digit of its own offset, so the expected body of a range
    // can be read off directly: bytes 2-4 are "234".
    ASSERT_TRUE(store_.PutAvatar(kCtx, contact::Avatar(kPng), Bytes("0123456789")));
    ASSERT_TRUE(store_.PutAvatar(kCtx, contact::Avatar(kGif), Bytes("GIF89a")));
    // A fixed modification time for the conditional requests.
    const timespec times[2] = {{1767225600, 0}, {1767225600, 0}};  // 2026-01-01T00:00:00Z
    // This must come after the put, because writing the file sets a fresh modification time. Only
    // the PNG gets the fixed time, so date checks have to use that one.
    ASSERT_EQ(::utimensat(AT_FDCWD, (store_.Dir() / kPng).c_str(), times, 0), 0);
  }
  // Hands the request straight to the handler. The path goes through unaltered, so dot-dot
  // segments reach the handler as written.
  Response Get(const std::string& path, std::vector<Header> headers = {}, std::string method = "GET") {
    return handler_(Request{std::move(method), path, std::move(headers)});
  }

  // The order of these members matters: the store is built from the temporary folder and the
  // handler from the store's folder. They are destroyed in reverse, so the folder goes last.
  TempDir tmp_;
  Store store_{tmp_ / "avatars"};
  HandlerFunc handler_ = Handler(store_.Dir(), [](const Request& r) {
    Response next;
    // The status and the body are unlike anything the avatar handler answers, so a test can tell
    // that a request was passed on, and with which path.
    next.Status = 299;
    next.Body = "next " + r.Path;
    return next;
  });
};

TEST_F(AvatarHandler, ServesPicturesWithTheirTypeAndAYearOfCache) {
  auto png = Get("/avatar/" + kPng);
  EXPECT_EQ(png.Status, 200);
  EXPECT_EQ(png.Body, "0123456789");
  // The content is ten digits and no real PNG, so the type cannot have come from looking at the
  // bytes. The lower-case name also exercises the case-blind header lookup.
  EXPECT_EQ(png.Get("content-type"), "image/png");
  // 31536000 seconds are 365 days of 24 hours. A missing header would fail here too, since an
  // empty optional is unequal to any string.
  EXPECT_EQ(png.Get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(png.Get("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(png.Get("Content-Length"), "10");
  EXPECT_EQ(Get("/avatar/" + kGif).Get("Content-Type"), "image/gif");

  // HEAD must describe the same answer as GET: the length stays 10 although no body is sent.
  auto head = Get("/avatar/" + kPng, {}, "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Get("Content-Length"), "10");

  EXPECT_EQ(Get("/recordings/x.wav").Body, "next /recordings/x.wav");
  // Without the slash after it, "/avatar" is not a picture path and belongs to the next handler.
  EXPECT_EQ(Get("/avatar").Body, "next /avatar");
}

TEST_F(AvatarHandler, EveryRefusalIsTheSame404) {
  fs::create_directory(store_.Dir() / "01hz0000000000000000000002-0123456789abcdef.png");
  // The link leads to a picture that is served under its own name, in the same folder, so only the
  // refusal to follow links can produce the 404.
  fs::create_symlink(store_.Dir() / kPng, store_.Dir() / "01hz0000000000000000000003-0123456789abcdef.png");
  // The names break the rule by upper case, dot-dot, extension and a short first part. The last
  // three are well formed but stand for a missing file, a directory and a symbolic link.
  for (const std::string& name : std::vector<std::string>
       {std::string("01HZ0000000000000000000001-0123456789abcdef.png"), "../avatars/" + kPng,
        std::string("01hz0000000000000000000001-0123456789abcdef.jpg"), std::string("01hz01-0123456789abcdef.png"),
        std::string("01hz0000000000000000000009-0123456789abcdef.png"),
        std::string("01hz0000000000000000000002-0123456789abcdef.png"),
        std::string("01hz0000000000000000000003-0123456789abcdef.png")}) {
    auto r = Get("/avatar/" + name);
    EXPECT_EQ(r.Status, 404) << name;
    EXPECT_EQ(r.Body, "404 page not found\n") << name;
  }
}

TEST_F(AvatarHandler, RangesAndConditions) {
  // The file has 10 bytes. A suffix of 3 starts at 10 - 3 = 7, and an end of 100 is cut to 9. The
  // ranges 0-7 and 2-9 add up to 16 bytes, more than the file, so the whole file is sent instead.
  // A range starting at 10 fits nothing, and malformed ranges get the same 416. If-None-Match
  // takes precedence over If-Modified-Since, and an If-Range that does not match turns the range
  // request into a full answer.
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string body, content_range;
  } cases[] = {
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=0-7,2-9"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=10-"}}, 416, "invalid range\n", "bytes */10"},
      {{{"Range", "bytes=4-2"}}, 416, "invalid range\n", "bytes */10"},
      {{{"Range", "pages=1"}}, 416, "invalid range\n", "bytes */10"},
      {{{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200, "0123456789", ""},
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 412, "", ""},
      {{{"If-Match", "\"abc\""}}, 412, "", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Wed, 31 Dec 2025 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = Get("/avatar/" + kPng, c.headers);
    // Labels a failure by the first header only, so each case needs at least one.
    const std::string what = c.headers[0].Name + ": " + c.headers[0].Value;
    EXPECT_EQ(r.Status, c.status) << what;
    EXPECT_EQ(r.Body, c.body) << what;
    // An empty expected value stands for a header that is absent.
    EXPECT_EQ(r.Get("Content-Range").value_or(""), c.content_range) << what;
  }
  // These two ranges add up to 3 of the 10 bytes, so they are sent as separate parts, unlike the
  // overlapping pair in the table.
  auto multi = Get("/avatar/" + kPng, {{"Range", "bytes=0-0,5-6"}});
  EXPECT_EQ(multi.Status, 206);
  // The boundary is read from the answer, so the check holds for whatever boundary the handler
  // picks. The same text must then separate the parts and, with two more dashes, close the body.
  const std::string type = multi.Get("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.Body, "--" + b + "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: image/png\r\n\r\n0\r\n--" + b +
                            "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: image/png\r\n\r\n56\r\n--" + b + "--\r\n");
  // The length covers the part headers and boundaries too, not just the 3 picture bytes.
  EXPECT_EQ(multi.Get("Content-Length"), std::to_string(multi.Body.size()));

  // A range applies to HEAD as well: the length is that of the range, 3, not that of the file.
  auto head = Get("/avatar/" + kPng, {{"Range", "bytes=2-4"}}, "HEAD");
  EXPECT_EQ(head.Status, 206);
  EXPECT_EQ(head.Get("Content-Length"), "3");
  EXPECT_EQ(head.Body, "");
}

// ---------------------------------------------------------------- fetcher

// Every block of the special-purpose registries at its edges, the globally
// reachable exceptions inside them, and IPv4 carried in IPv6.
TEST(AvatarFetcher, OnlyGloballyReachableAddressesAreDestinations) {
  struct Case {
    const char* ip;
    bool global;
  } cases[] = {
      // IPv4
      {"8.8.8.8", true}, {"93.184.216.34", true}, {"1.0.0.0", true}, {"223.255.255.255", true},
      {"0.0.0.0", false}, {"0.255.255.255", false}, {"10.1.2.3", false}, {"9.255.255.255", true},
      {"11.0.0.0", true}, {"100.63.255.255", true}, {"100.64.0.0", false}, {"100.127.255.255", false},
      {"100.128.0.0", true}, {"127.0.0.1", false}, {"127.8.9.1", false}, {"169.254.1.1", false},
      {"172.15.255.255", true}, {"172.16.0.1", false}, {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.0.0.1", false}, {"192.0.0.8", false}, {"192.0.0.9", true}, {"192.0.0.10", true},
      {"192.0.0.170", false}, {"192.0.1.1", true}, {"192.0.2.1", false}, {"192.31.196.1", true},
      {"192.52.193.1", true}, {"192.88.99.1", false}, {"192.168.1.1", false}, {"192.175.48.1", true},
      {"198.17.255.255", true}, {"198.18.0.1", false}, {"198.19.255.255", false}, {"198.20.0.0", true},
      {"198.51.100.7", false}, {"203.0.113.9", false}, {"224.0.0.1", false}, {"224.0.1.1", false},
      {"233.252.0.1", false}, {"239.255.255.250", false}, {"240.0.0.1", false}, {"255.255.255.255", false},
      // IPv6
      {"2001:4860::8888", true}, {"2a00:1450:4001::200e", true}, {"2c0f:fb50::1", true},
      {"::", false}, {"::1", false}, {"::8.8.8.8", false}, {"::ffff:0:808:808", false},
      {"100::1", false}, {"100:0:0:1::1", false}, {"fc00::1", false}, {"fd00::1", false}, {"fe80::1", false},
      {"fec0::1", false}, {"ff02::1", false}, {"ff0e::1", false}, {"4000::1", false}, {"5f00::1", false},
      {"2001::1", false}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false}, {"2001:2::1", false},
      {"2001:10::1", false}, {"2001:1::1", true}, {"2001:1::2", true}, {"2001:1::3", true}, {"2001:1::4", false},
      {"2001:3::1", true}, {"2001:4:112::1", true}, {"2001:4:113::1", false}, {"2001:20::1", true},
      {"2001:2f:ffff::1", true}, {"2001:30::1", true}, {"2001:40::1", false}, {"2001:200::1", true},
      {"2001:db8::1", false}, {"2002::1", false}, {"2002:808:808::1", false}, {"3fff::1", false},
      {"3fff:fff::1", false}, {"3fff:1000::1", true},
      // IPv4 in IPv6: judged as the IPv4 address it leads to.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:100.64.0.1", false},
      {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false}, {"64:ff9b::7f00:1", false},
      {"64:ff9b::c612:1", false}, {"64:ff9b::808:808", true}, {"64:ff9b:1::808:808", false},
      {"64:ff9b:0:0:1::808:808", false},
      // Not an address at all.
      {"not an address", false}, {"", false}, {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGlobalAddress(c.ip), c.global) << c.ip;
}

TEST(AvatarFetcher, AddressesThatAreNotHttpNeverReachTheNetwork) {
  const Fetcher f;
  for (const std::string& address : std::vector<std::string>{std::string("ftp://example.com/a.png"), std::string("file:///etc/passwd"),
                                    std::string("http://"), std::string("example.com/a.png"), std::string("http:x"),
                                    "http://example.com/" + std::string(2049 - 19, 'a')}) {
    auto r = f.Fetch(kCtx, address);
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_TRUE(base::Is(r.error(), ErrNotHTTP)) << address << ": " << r.error().Message();
  }
  // An address that is too long is reported by its length and not quoted back.
  EXPECT_EQ(f.Fetch(kCtx, "http://example.com/" + std::string(2049 - 19, 'a')).error().Message(),
            "avatarfile: not an http or https address: 2049 characters");
}

// A tiny HTTP server on 127.0.0.1 answering fixed responses by path; with a
// TLS context, an https server.
class TestServer {
 public:
  explicit TestServer(std::map<std::string, std::string> routes, SSL_CTX* tls = nullptr)
      : routes_(std::move(routes)), tls_(tls) {
    // A client that drops a TLS connection must not end the test with SIGPIPE.
    if (tls_ != nullptr) ::signal(SIGPIPE, SIG_IGN);
    // The address below leaves the port at zero, so the system picks a free one and getsockname
    // reads it back. This lets several servers run at once without agreeing on ports.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Records the failure without leaving the constructor, where a fatal assertion cannot be
      // used.
      ADD_FAILURE() << "test server";
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last because the loop uses the socket at once. The socket is already
    // listening, so a client that connects before the first accept waits in the queue.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    // The flag is raised first, so that a loop waiting in "/slow" ends early; shutting down the
    // socket then wakes a blocked accept. Closing waits until the thread has ended, otherwise the
    // loop could accept on a descriptor number that has been given out again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  // Serves one connection at a time, with one request each, and closes it after the answer. Every
  // canned response says "Connection: close" to match.
  void Loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Counted before the TLS handshake and before anything is read, so zero means that no
      // connection was accepted at all.
      ++connections_;
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
        // A client that rejects the certificate ends the handshake here. Only this connection is
        // dropped, and the loop goes on to the next.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      // These two lambdas hide whether the connection is plain or TLS, so the request and answer
      // code below exists once.
      auto receive = [&](char* b, std::size_t n) -> ssize_t {
        return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::read(c, b, n);
      };
      auto send = [&](const char* b, std::size_t n) -> ssize_t {
        return ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::send(c, b, n, MSG_NOSIGNAL);
      };
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers, or until the client is gone.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = receive(buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces. In "GET /jpeg HTTP/1.1" they are at 3 and 9,
      // which gives 9 - 3 - 1 = 5 characters, "/jpeg".
      const auto sp = req.find(' ');
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (path == "/slow") {
        // Stays silent for up to 100 times 20 ms, about two seconds, in short naps so that the
        // destructor need not wait for all of it.
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (auto it = routes_.find(path); it != routes_.end()) {
        out = it->second;
      }
      std::size_t done = 0;
      // A send may take only part of a large answer, so the rest is offered again. A client that
      // stops reading, as the fetcher does over the size cap, ends the loop.
      while (done < out.size()) {
        const ssize_t n = send(out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> routes_;
  // Borrowed, never freed here: the context must outlive the server.
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Shared between the test's thread and the loop's thread, as is the connection count, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string Answer(std::string_view type, std::size_t size, bool declared = true) {
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n", type);
  // Without a declared length the end of the body is marked by closing the connection, so the
  // fetcher learns the size only by counting.
  if (declared) out += fmt::format("Content-Length: {}\r\n", size);
  return out + "\r\n" + std::string(size, 'x');
}

std::string Redirect(const std::string& to) {
  // The four bytes "move" are there to be ignored: a picture reached through redirects must
  // contain none of them.
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 4\r\nConnection: close\r\n\r\nmove", to);
}

// Options that let the fetcher reach the test's own servers on 127.0.0.1.
FetcherOptions Local(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                     std::string trusted_certificates = "") {
  FetcherOptions o;
  o.Timeout = timeout;
  // Opens loopback only. Private and shared networks stay refused, which the redirect routes to
  // such addresses rely on.
  o.AllowLoopback = true;
  o.TrustedCertificates = std::move(trusted_certificates);
  return o;
}

class AvatarFetch : public ::testing::Test {
 protected:
  // The sizes sit on both sides of the cap of 5242880 bytes, with and without a declared length.
  // The chain from "/r0" takes four redirects to reach the picture and the one from "/r1" three.
  // The type of "/notype" has a parameter without a name.
  TestServer server_{{
      {"/exact", Answer("image/png", kFetchMax)},
      {"/exact-undeclared", Answer("image/gif", kFetchMax, false)},
      {"/over-declared", Answer("image/png", kFetchMax + 1)},
      {"/over-undeclared", Answer("image/png", kFetchMax + 1, false)},
      {"/jpeg", Answer("image/JPEG; charset=binary", 3)},
      {"/html", Answer("text/html; charset=utf-8", 3)},
      {"/notype", Answer("image/png; =x", 3)},
      {"/r0", Redirect("/r1")},
      {"/r1", Redirect("/r2")},
      {"/r2", Redirect("/r3")},
      {"/r3", Redirect("/jpeg")},
      {"/ftp", Redirect("ftp://127.0.0.1/a.png")},
      {"/to-private", Redirect("http://10.255.255.1/a.png")},
      {"/to-shared", Redirect("http://100.64.0.1/a.png")},
      {"/to-nat64", Redirect("http://[64:ff9b::a00:1]/a.png")},
  }};
  Fetcher local_{Local()};
};

TEST_F(AvatarFetch, AnswersAreJudgedByStatusTypeAndSize) {
  struct Case {
    std::string path;
    const base::Sentinel* err;  // null: fetched
    std::size_t size;
    // An empty message means that only the kind of error is compared.
    std::string type, message;
  } cases[] = {
      {"/exact", nullptr, kFetchMax, "image/png", ""},
      {"/exact-undeclared", nullptr, kFetchMax, "image/gif", ""},
      {"/jpeg", nullptr, 3, "image/jpeg", ""},
      {"/r1", nullptr, 3, "image/jpeg", ""},  // three redirects
      {"/over-declared", &ErrTooLarge, 0, "", "avatarfile: the image is over the size cap: 5242881 bytes"},
      {"/over-undeclared", &ErrTooLarge, 0, "", "avatarfile: the image is over the size cap: more than 5242880 bytes"},
      {"/html", &ErrNotImage, 0, "",
       "avatarfile: the address answered something other than an image: \"text/html; charset=utf-8\""},
      {"/notype", &ErrNotImage, 0, "", ""},
      {"/missing", &ErrNoAnswer, 0, "", "avatarfile: the address did not answer: status 404"},
      {"/r0", &ErrNoAnswer, 0, "", "avatarfile: the address did not answer: stopped after 3 redirects"},
      {"/ftp", &ErrNotHTTP, 0, "", ""},
      // Every hop's address is checked, not only the first one's.
      {"/to-private", &ErrRefusedDestination, 0, "",
       "avatarfile: the address did not answer: avatarfile: the address leads to a local or private network: "
       "10.255.255.1"},
      {"/to-shared", &ErrRefusedDestination, 0, "", ""},
      {"/to-nat64", &ErrRefusedDestination, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = local_.Fetch(kCtx, server_.URL(c.path));
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(r->Bytes.size(), c.size) << c.path;
      EXPECT_EQ(r->MediaType, c.type) << c.path;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    // The sentinel may be wrapped inside another, as a refused destination is within ErrNoAnswer,
    // so the chain is searched and not just its outermost error.
    EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.path << ": " << r.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.path;
    }
  }
}

TEST_F(AvatarFetch, ASilentServerRunsIntoTheTimeLimit) {
  // The limit of 200 ms is far below the two seconds the server stays silent.
  const Fetcher quick(Local(std::chrono::milliseconds(200)));
  auto r = quick.Fetch(kCtx, server_.URL("/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNoAnswer)) << r.error().Message();

  // Here the context is cancelled before the fetch begins, and the caller still gets ErrNoAnswer
  // as the kind of error.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_TRUE(base::Is(local_.Fetch(ctx, server_.URL("/slow")).error(), ErrNoAnswer));
}

TEST_F(AvatarFetch, LocalDestinationsAreRefusedBeforeConnecting) {
  // Default options, so loopback is not allowed. The same machine is then named by number, by host
  // name and as IPv4 mapped into IPv6.
  const Fetcher strict;
  for (const std::string& url : std::vector<std::string>{server_.URL("/jpeg"), fmt::format("http://localhost:{}/jpeg", server_.Port()),
                                fmt::format("http://[::ffff:127.0.0.1]:{}/jpeg", server_.Port())}) {
    auto r = strict.Fetch(kCtx, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(base::Is(r.error(), ErrNoAnswer)) << url;
    EXPECT_TRUE(base::Is(r.error(), ErrRefusedDestination)) << url << ": " << r.error().Message();
  }
  // The refusal comes when the socket is asked for, so the server must not have seen even a bare
  // connection.
  EXPECT_EQ(server_.Connections(), 0);
}

// A key and a self-signed certificate for 127.0.0.1, made for one test and
// trusted by nothing but the fetcher that is given its file.
class TestCertificate {
 public:
  TestCertificate() {
    X509* x = cert_.get();
    // The field counts from zero, so 2 stands for version 3, the version that may carry the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the key that signs is the one certified, which
    // makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key_.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // The first extension marks the certificate as an authority, so it can serve as its own trust
    // anchor. The second is what a client compares when the address in the URL is a number.
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok_ = ok_ && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
      // X509_add_ext stores a copy, so this one is freed in any case; freeing null does nothing.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    ok_ = ok_ && X509_sign(x, key_.get(), EVP_sha256()) > 0;
  }
  bool Ok() const { return ok_; }
  bool WritePem(const fs::path& path) const {
    // Writes the certificate alone, without the key, which is all a client needs in order to trust
    // it.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
    return f && PEM_write_X509(f.get(), cert_.get()) == 1;
  }
  // A server context presenting the certificate.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ServerContext() const {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (ctx && (SSL_CTX_use_certificate(ctx.get(), cert_.get()) != 1 ||
                SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) != 1)) {
      // A context without its certificate or key is given up, so the caller has to test for null
      // only.
      ctx.reset();
    }
    return ctx;
  }

 private:
  // The order of these members matters: the key and the certificate must exist before ok_ is
  // initialised from them.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert_{X509_new(), X509_free};
  bool ok_ = key_ != nullptr && cert_ != nullptr;
};

// Over https a redirect may stay on https but never step down to http: the
// plain hop is refused before it is made.
TEST_F(AvatarFetch, HttpsNeverRedirectsToHttp) {
  TempDir dir;
  const TestCertificate cert;
  ASSERT_TRUE(cert.Ok());
  ASSERT_TRUE(cert.WritePem(dir / "trusted.pem"));
  auto tls = cert.ServerContext();
  ASSERT_TRUE(tls);
  // Declared after the context, so it is destroyed first and its thread has ended before the
  // context is freed.
  TestServer secure({{"/jpeg", Answer("image/jpeg", 3)},
                     {"/stay", Redirect("/jpeg")},
                     {"/down", Redirect(server_.URL("/jpeg"))}},
                    tls.get());
  const Fetcher fetcher(Local(std::chrono::milliseconds(10000), (dir / "trusted.pem").string()));

  // The Location is just "/jpeg", so this also covers a relative redirect, resolved against the
  // https address.
  auto stayed = fetcher.Fetch(kCtx, secure.URL("/stay"));
  ASSERT_TRUE(stayed.has_value()) << stayed.error().Message();
  EXPECT_EQ(stayed->MediaType, "image/jpeg");

  auto down = fetcher.Fetch(kCtx, secure.URL("/down"));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(base::Is(down.error(), ErrNotHTTP)) << down.error().Message();
  EXPECT_EQ(down.error().Message(),
            fmt::format("avatarfile: not an http or https address: redirect from https to \"{}\"", server_.URL("/jpeg")));
  EXPECT_EQ(server_.Connections(), 0) << "the http hop must never be made";

  // The same server is not trusted without the test's certificate.
  const Fetcher system_trust(Local());
  // Loopback is still allowed here, so the refusal comes from the certificate. It is reported as
  // ErrNoAnswer, like other failed connections.
  auto untrusted = system_trust.Fetch(kCtx, secure.URL("/jpeg"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(base::Is(untrusted.error(), ErrNoAnswer)) << untrusted.error().Message();
}

}  // namespace
}  // namespace tovu::avatarfile
