// Accepted TCP connections turn off Nagle's algorithm, as outgoing ones do:
// a small answer must not wait for the peer's delayed ACK. The option is
// not visible from the peer's side, so this test binary wraps setsockopt
// and notes which connections (by the peer's port) had TCP_NODELAY set.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/sip/sip.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace {

std::mutex g_mu;
std::set<std::uint16_t> g_nodelay_peers;  // peer ports of sockets given TCP_NODELAY

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
  int rc = real(fd, level, name, value, len);
  if (rc == 0 && level == IPPROTO_TCP && name == TCP_NODELAY && len == sizeof(int) &&
      *static_cast<const int*>(value) != 0) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.ss_family == AF_INET) {
      std::lock_guard lock(g_mu);
      g_nodelay_peers.insert(ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port));
    }
  }
  return rc;
}

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;

TEST(TcpNoDelay, AcceptedConnectionsSendAtOnce) {
  auto ua = *UserAgent::Create({.name = "Test", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 2,
                                .handler_queue = 16, .log = base::Logger()});
  Server server(ua);
  server.Handle("OPTIONS", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    (void)tx->Respond(MakeResponse(req, 200));
  });
  auto listening = std::move(*server.Listen("tcp", "127.0.0.1:0"));

  rawpeer::Tcp peer(listening->Port());
  ASSERT_TRUE(peer.Connected());
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  ASSERT_TRUE(peer.Send("OPTIONS sip:ua@127.0.0.1 SIP/2.0\r\n"
                        "Via: SIP/2.0/TCP " + me + ";branch=z9hG4bKnodelay\r\n"
                        "From: <sip:t@127.0.0.1>;tag=t1\r\nTo: <sip:ua@127.0.0.1>\r\n"
                        "Call-ID: nodelay\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"));
  // The answer arrives once the connection was accepted and set up.
  auto answer = peer.Receive(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("SIP/2.0 200 ")) << *answer;
  {
    std::lock_guard lock(g_mu);
    EXPECT_TRUE(g_nodelay_peers.contains(peer.Port()));
  }
  listening.reset();
  ua->Close();
}

}  // namespace
}  // namespace tovu::platform::sip
