/*
 * Runs both ends of a handshake in one process over an in-memory link and looks at what each end
 * reports. Pair gives the server its own thread and the client the test's thread, each with an End
 * of one Link; an End can be muted or made to lose datagrams. Expect pins the one certificate a
 * side accepts. Both connections are closed and the Link is gone by the time a test sees the
 * Outcome, so tests use only what a Conn can answer without the network.
 */
#include "platform/dtls/dtls.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace tovu::dtls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Two ends of an in-memory datagram link with read deadlines.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> toA, toB;
};

class End final : public PacketConn {
 public:
  // The queues are crossed: what one end writes is what the other reads.
  End(Link& l, bool isA) : l_(l), in_(isA ? l.toA : l.toB), out_(isA ? l.toB : l.toA) {}
  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(l_.mu);
    auto ready = [&] { return !in_.empty(); };
    // The zero time means no deadline; given to wait_until it would count as long past and return
    // at once.
    if (deadline_ == Clock::time_point{}) {
      l_.cv.wait(lock, ready);
    } else if (!l_.cv.wait_until(lock, deadline_, ready)) {
      // Handshake looks for ErrTimeout inside the error to decide whether to keep waiting; any
      // other error would end it.
      return base::Fail(base::Error::Wrapping("test: deadline", {base::Error(ErrTimeout)}));
    }
    Bytes d = std::move(in_.front());
    in_.pop_front();
    const std::size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }
  base::Status WriteTo(std::span<const std::uint8_t> d) override {
    {
      std::lock_guard lock(l_.mu);
      // With drop_ at 1 the first write finds 1 <= 0 false and is lost, leaving 0; the second
      // finds 0 <= 0 true and is delivered, as are those after it. The writer is told of success
      // either way, as on a real network.
      if (!mute_ && drop_-- <= 0) out_.emplace_back(d.begin(), d.end());
    }
    // Both ends wait on the same condition variable, so waking just one could wake the wrong one.
    l_.cv.notify_all();
    return {};
  }
  void SetReadDeadline(Clock::time_point t) override { deadline_ = t; }
  bool mute_ = false;
  int drop_ = 0;  // datagrams to lose before delivering

 private:
  Link& l_;
  std::deque<Bytes>& in_;
  std::deque<Bytes>& out_;
  Clock::time_point deadline_{};
};

struct Identity {
  Key key;
  Certificate cert;
};

Identity NewIdentity() {
  auto k = Key::GenerateP256();
  EXPECT_TRUE(k);
  const auto now = std::chrono::system_clock::now();
  // Starting an hour back makes the certificate valid already, whatever the rounding to whole
  // seconds.
  auto c = Certificate::SelfSigned(*k, {"test", 42, now - 1h, now + 24h});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return {*k, *c};
}

PeerCheck Expect(const Bytes& der) {
  return [der](std::span<const std::vector<std::uint8_t>> chain) -> base::Status {
    if (chain.empty()) return base::Fail(base::Error("no certificate"));
    if (chain[0] != der) return base::Fail(base::Error("wrong certificate"));
    return {};
  };
}

struct Outcome {
  base::Result<std::unique_ptr<Conn>> client, server;
};

Outcome Pair(Config c, Config s, bool muteServer = false, int loseFromClient = 0) {
  Link link;
  End a(link, true), b(link, false);
  b.mute_ = muteServer;
  a.drop_ = loseFromClient;
  auto ctx = base::Context::Background();
  // The async policy is needed: a deferred server would start only at get(), after the client had
  // already timed out waiting for it.
  auto fs = std::async(std::launch::async, [&] { return Handshake(ctx, s, b); });
  auto rc = Handshake(ctx, c, a);
  auto rs = fs.get();
  // Close while the link is alive (close_notify goes through it).
  if (rc) (*rc)->Close();
  if (rs) (*rs)->Close();
  return {std::move(rc), std::move(rs)};
}

TEST(Dtls, HandshakeAgreesOnProfileAndKeys) {
  const Identity ci = NewIdentity(), si = NewIdentity();
  Config c{Role::Client, ci.key, ci.cert, Expect(si.cert.Der())};
  Config s{Role::Server, si.key, si.cert, Expect(ci.cert.Der())};
  Outcome o = Pair(c, s);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();
  // Both sides list this profile first in Handshake, so it wins over the 32-bit tag.
  EXPECT_EQ((*o.client)->SelectedSrtpProfile(), kSrtpAes128Sha1_80);
  EXPECT_EQ((*o.server)->SelectedSrtpProfile(), kSrtpAes128Sha1_80);
  auto kc = (*o.client)->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 60);
  auto ks = (*o.server)->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 60);
  ASSERT_TRUE(kc && ks);
  EXPECT_EQ(*kc, *ks);
  // Equal buffers could also mean that neither was filled, which this rules out.
  EXPECT_NE(*kc, Bytes(60, 0));
}

TEST(Dtls, RetransmissionRecoversALostFlight) {
  const Identity ci = NewIdentity(), si = NewIdentity();
  // The lost datagram is the client's opening message, so the server stays silent until the
  // client's retransmission timer fires, well inside the default 8 s.
  Outcome o = Pair({Role::Client, ci.key, ci.cert, Expect(si.cert.Der())},
                   {Role::Server, si.key, si.cert, Expect(ci.cert.Der())}, false, /*loseFromClient=*/1);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();
}

TEST(Dtls, FailuresEndTheHandshake) {
  const Identity ci = NewIdentity(), si = NewIdentity(), other = NewIdentity();
  {
    // The client refuses a server certificate it was not told about.
    Outcome o = Pair({Role::Client, ci.key, ci.cert, Expect(other.cert.Der())},
                    {Role::Server, si.key, si.cert, Expect(ci.cert.Der())});
    ASSERT_FALSE(o.client);
    // The exact text shows that the error of the peer check comes back without a prefix.
    EXPECT_EQ(o.client.error().Message(), "wrong certificate");
    EXPECT_FALSE(o.server);  // told by an alert, not left keyed
  }
  {
    // A server demands a client certificate.
    Config c{Role::Client, ci.key, Certificate{}, Expect(si.cert.Der())};
    Config s{Role::Server, si.key, si.cert, Expect(ci.cert.Der())};
    s.timeout = 2s;
    c.timeout = 2s;
    Outcome o = Pair(c, s);
    EXPECT_FALSE(o.server);
    EXPECT_FALSE(o.client);
  }
  {
    // A silent peer: the client gives up at its deadline.
    Config c{Role::Client, ci.key, ci.cert, Expect(si.cert.Der())};
    c.timeout = 300ms;
    Config s{Role::Server, si.key, si.cert, Expect(ci.cert.Der())};
    s.timeout = 300ms;
    // The server still hears the client, but its answers are lost. The client wakes at its 200 ms
    // poll, then at 300 ms, and finds the deadline reached.
    Outcome o = Pair(c, s, /*muteServer=*/true);
    ASSERT_FALSE(o.client);
    EXPECT_TRUE(base::Is(o.client.error(), ErrHandshakeTimeout));
  }
}

TEST(Dtls, SelfSignedCertificateFields) {
  const Identity id = NewIdentity();
  EXPECT_GT(id.cert.Der().size(), 100u);
  // A second certificate from the same key differs (serial, signature).
  auto again = Certificate::SelfSigned(id.key, {"test", 43, std::chrono::system_clock::now(),
                                                std::chrono::system_clock::now() + 1h});
  ASSERT_TRUE(again);
  EXPECT_NE(again->Der(), id.cert.Der());
}

}  // namespace
}  // namespace tovu::dtls
