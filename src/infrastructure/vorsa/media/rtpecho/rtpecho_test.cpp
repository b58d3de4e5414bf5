/*
 * Drives the engine through real UDP sockets on the loopback interface, with Peer playing the
 * remote end. The session tests create a session, apply the peer's description and then compare
 * the datagrams that arrive with the engine's counters. Timing is real, so waits are chosen
 * against the engine's 20 ms tick. The ports come from fixed ranges starting at 41000 and 41100,
 * and the port-stepping test needs 41100, 41102 and 41104 to be free when it starts. The remaining
 * tests cover description parsing and the error replies.
 */
#include "infrastructure/vorsa/media/rtpecho/rtpecho.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovu::rtpecho {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A UDP peer on 127.0.0.1 that sends RTP to the engine and reads its echo.
class Peer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads back
  // which one it was.
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  int Port() const { return port_; }
  std::string Sdp() const {
    return "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port_) + " RTP/AVP 8\r\n";
  }
  void SendRtp(int to_port, std::uint8_t pt, std::vector<std::uint8_t> payload) {
    // Version 2 with no extras, sequence 1, timestamp 160 and an arbitrary SSRC. Each call repeats
    // these values, which is fine because the engine does not look at them.
    std::vector<std::uint8_t> pkt{0x80, pt, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(to_port));
    ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within the wait, or nothing.
  std::optional<std::vector<std::uint8_t>> Read(std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both are reported as nothing.
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(1500);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(std::size_t(n));
    return buf;
  }
  // Reads until a packet of payload type pt arrives.
  std::optional<std::vector<std::uint8_t>> ReadPt(std::uint8_t pt) {
    // Packets sent before the engine saw the new payload may still be queued, so others are
    // skipped. At one every 20 ms, 100 packets cover about two seconds.
    for (int i = 0; i < 100; ++i) {
      auto p = Read();
      if (!p) return std::nullopt;
      if (((*p)[1] & 0x7f) == pt) return p;
    }
    return std::nullopt;
  }
  // 50 ms without a packet is longer than two ticks, so this returns once sending has stopped.
  // Call it only while sending is gated, as a running sender would keep it looping.
  void Drain() {
    while (Read(50ms)) {
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The default range holds 100 candidate ports, (41198 - 41000) / 2 + 1.
std::shared_ptr<Engine> NewEngine(int min = 41000, int max = 41198) {
  auto e = Engine::New(Config{"127.0.0.1", min, max});
  // ASSERT_TRUE cannot be used here, because it returns without a value and this function has to
  // return one.
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Reads the big-endian field at bytes 2 and 3: 0x01 0x02 gives 258.
std::uint16_t Seq(const std::vector<std::uint8_t>& p) { return std::uint16_t((p[2] << 8) | p[3]); }
std::uint32_t Ts(const std::vector<std::uint8_t>& p) {
  // Widening to 32 bits unsigned first keeps the shift by 24 out of the sign bit of int.
  return (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
}

TEST(RtpEcho, NewNeedsALocalAddress) {
  auto e = Engine::New(Config{"", 41000, 41010});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "rtpecho: local ip required");
}

TEST(RtpEcho, HandlesCountUpAndPortsSkipTakenOnesByTwo) {
  // Hold the first port of the range so the engine must step over it.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The address stays zero, meaning all interfaces, the same as the engine's bind, so the two
  // collide on this port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(41100);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With 41100 taken, just 41102 and 41104 remain: two sessions fit and the third must fail.
  auto e = NewEngine(41100, 41104);
  auto ctx = base::Context::Background();
  auto s1 = e->CreateSession(ctx, {});
  auto s2 = e->CreateSession(ctx, {});
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Handle, "echo-1");
  EXPECT_EQ(s2->Handle, "echo-2");
  EXPECT_EQ(s1->Local.Addr, (vport::RtpAddr{"127.0.0.1", 41102}));
  EXPECT_EQ(s2->Local.Addr.Port, 41104);
  EXPECT_EQ(s1->Local.Codec, (vport::CodecInfo{"pcmu", 0, 8000, 1}));
  EXPECT_EQ(s1->Local.SDP, BuildOffer("127.0.0.1", 41102));
  EXPECT_THAT(s1->Local.SDP, HasSubstr("m=audio 41102 RTP/AVP 0 8 101\r\n"));
  auto s3 = e->CreateSession(ctx, {});
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().Message(), "rtpecho: no free RTP port in 41100-41104");
  // A closed session frees its port and its number is never reused.
  e->Close(s1->Handle);
  // The failed third attempt stopped before a number was drawn, so this session is echo-3. Close
  // dropped the last reference to the first session, which closed its socket, so 41102 can be
  // bound at once.
  auto s4 = e->CreateSession(ctx, {});
  ASSERT_TRUE(s4);
  EXPECT_EQ(s4->Handle, "echo-3");
  EXPECT_EQ(s4->Local.Addr.Port, 41102);
  ::close(blocker);
}

TEST(RtpEcho, RemoteAudioEndpoint) {
  // An empty err marks a case that must parse to ip and port; otherwise err only has to occur
  // within the message, so the detail after the common prefix is left open.
  struct Case {
    std::string sdp;
    std::string ip;
    int port;
    std::string err;
  } cases[] = {
      {"v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n", "10.0.0.1", 4000, ""},
      {"v=0\nc=IN IP4 10.0.0.1\nm=audio 4000 RTP/AVP 0\nc=IN IP4 10.0.0.2\n", "10.0.0.2", 4000, ""},
      {"v=0\r\nm=video 5000 RTP/AVP 96\r\nc=IN IP4 10.0.0.9\r\nm=audio 4002 RTP/AVP 0\r\nc=IN IP4 10.0.0.3\r\n",
       "10.0.0.3", 4002, ""},
      // Only the first audio description counts, even when it is unusable.
      {"v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 0 RTP/AVP 0\r\nm=audio 4000 RTP/AVP 0\r\n", "", 0,
       "rtpecho: sdp has no audio endpoint"},
      {"v=0\r\nm=audio 4000 RTP/AVP 0\r\n", "", 0, "rtpecho: sdp has no audio endpoint"},
      {"v=0\r\nc=IN IP4 10.0.0.1\r\nm=video 4000 RTP/AVP 96\r\n", "", 0, "rtpecho: sdp has no audio endpoint"},
      {"hello", "", 0, "rtpecho: parse sdp: "},
      {"v=0\r\nm=audio x RTP/AVP 0\r\n", "", 0, "rtpecho: parse sdp: "},
  };
  for (const auto& c : cases) {
    auto r = ParseRemoteAudio(c.sdp);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.sdp << r.error().Message();
      EXPECT_EQ(r->IP, c.ip) << c.sdp;
      EXPECT_EQ(r->Port, c.port) << c.sdp;
    } else {
      ASSERT_FALSE(r) << c.sdp;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.sdp;
    }
  }
}

TEST(RtpEcho, SendsSilenceFirstThenEchoesTheLastPayloadToTheNewestSource) {
  auto e = NewEngine();
  auto ctx = base::Context::Background();
  auto s = e->CreateSession(ctx, {});
  ASSERT_TRUE(s);
  Peer peer;
  auto nm = e->ApplyRemoteSdp(ctx, s->Handle, {peer.Sdp()});
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->Remote, (vport::RtpAddr{"127.0.0.1", peer.Port()}));
  EXPECT_EQ(nm->Codec.Name, "pcmu");

  // Nothing has been sent to the engine yet, so this is the fallback packet: a 12-byte header and
  // 160 bytes of 0xFF under payload type 0.
  auto first = peer.Read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 12u + 160u);
  EXPECT_EQ((*first)[0], 0x80);
  EXPECT_EQ((*first)[1], 0);
  EXPECT_EQ((*first)[12], 0xFF);
  auto second = peer.Read();
  ASSERT_TRUE(second);
  // The cast makes the expected value wrap from 65535 to 0 as the engine's does; the start is
  // random, so this can happen.
  EXPECT_EQ(Seq(*second), std::uint16_t(Seq(*first) + 1));
  EXPECT_EQ(Ts(*second), Ts(*first) + 160);

  // Type 8 sets the echo apart from the silence of type 0 that may still be queued. The three
  // bytes must come back at their own length, not padded to 160.
  peer.SendRtp(s->Local.Addr.Port, 8, {1, 2, 3});
  auto echo = peer.ReadPt(8);
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::vector<std::uint8_t>(echo->begin() + 12, echo->end()), (std::vector<std::uint8_t>{1, 2, 3}));
  // The engine repeats the stored payload on each tick, but it has received just one packet.
  EXPECT_EQ(e->RxPackets(s->Handle), 1u);

  // A second source takes over the destination.
  Peer other;
  other.SendRtp(s->Local.Addr.Port, 18, {9});
  auto moved = other.ReadPt(18);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->back(), 9);
  auto [rx, tx] = e->Counters(s->Handle);
  EXPECT_EQ(rx, 2u);
  // At least four packets have been read by the two peers. The counter is raised after the send
  // returns, so it may lag by one and still be above 2.
  EXPECT_GT(tx, 2u);

  // A later description only moves the destination.
  auto again = e->ApplyRemoteSdp(ctx, s->Handle, {peer.Sdp()});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsZero());
  // The first peer now gets type 18, which it never sent: the stored payload is still the other
  // peer's, and only the address has changed.
  EXPECT_TRUE(peer.ReadPt(18));

  // Junk that is not RTP counts for nothing.
  peer.SendRtp(s->Local.Addr.Port, 0, {});
  e->Close(s->Handle);
  // The handle is unknown after Close, so the count reads 0 although packets had arrived.
  EXPECT_EQ(e->RxPackets(s->Handle), 0u);
  e->Close(s->Handle);  // twice is harmless
}

TEST(RtpEcho, HoldAndMuteGateSendingWithoutGapsInSequence) {
  auto e = NewEngine();
  auto ctx = base::Context::Background();
  auto s = e->CreateSession(ctx, {});
  ASSERT_TRUE(s);
  Peer peer;
  ASSERT_TRUE(e->ApplyRemoteSdp(ctx, s->Handle, {peer.Sdp()}));
  ASSERT_TRUE(peer.Read());

  auto held = e->SetHold(s->Handle, true);
  ASSERT_TRUE(held);
  EXPECT_THAT(held->SDP, HasSubstr("a=sendonly"));
  EXPECT_TRUE(held->Addr.IsZero());
  // Clears packets sent before the hold took effect, so the silence check that follows sees only
  // new ones. Its 100 ms span about five ticks.
  peer.Drain();
  auto last = e->Counters(s->Handle).second;
  EXPECT_FALSE(peer.Read(100ms));
  EXPECT_EQ(e->Counters(s->Handle).second, last);

  // Receiving and counting go on while held.
  peer.SendRtp(s->Local.Addr.Port, 8, {7});
  // Receiving runs on its own task, so the count is polled for up to about 500 ms instead of being
  // read once.
  for (int i = 0; i < 100 && e->RxPackets(s->Handle) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(e->RxPackets(s->Handle), 1u);

  // Muting before the hold is lifted leaves no moment with both flags clear. The silence after the
  // resume then shows that mute gates sending by itself.
  ASSERT_TRUE(e->SetMute(s->Handle, true));
  auto resumed = e->SetHold(s->Handle, false);
  ASSERT_TRUE(resumed);
  EXPECT_THAT(resumed->SDP, HasSubstr("a=sendrecv"));
  EXPECT_FALSE(peer.Read(100ms));
  ASSERT_TRUE(e->SetMute(s->Handle, false));
  auto p1 = peer.Read();
  auto p2 = peer.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(Seq(*p2), std::uint16_t(Seq(*p1) + 1));
  e->Close(s->Handle);
}

TEST(RtpEcho, UnsupportedAndUnknown) {
  auto e = NewEngine();
  auto ctx = base::Context::Background();
  vport::SessionSpec video;
  video.WithVideo = true;
  auto v = e->CreateSession(ctx, video);
  ASSERT_FALSE(v);
  // The sentinel must still be recognised after the detail text has been added to it.
  EXPECT_TRUE(base::Is(v.error(), ErrUnsupported));
  EXPECT_EQ(v.error().Message(), "rtpecho: unsupported in walking skeleton: video");
  // The handle does not exist, yet the reply is "unsupported", because the call is refused without
  // a lookup.
  auto d = e->SendDtmf("nope", U'5');
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "rtpecho: unsupported in walking skeleton: dtmf");
  EXPECT_TRUE(base::Is(e->EnableVideo(ctx, "x", "").error(), ErrUnsupported));

  EXPECT_EQ(e->SetMute("echo-9", true).error().Message(), "rtpecho: unknown session \"echo-9\"");
  EXPECT_FALSE(e->SetHold("echo-9", true));
  // The description is well formed, so the failure can only come from the handle.
  EXPECT_FALSE(e->ApplyRemoteSdp(ctx, "echo-9", {"v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4 RTP/AVP 0\r\n"}));
  EXPECT_EQ(e->Counters("echo-9"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(e->Stats("echo-9"), vport::QualityStats{});
  // Closing an unknown handle returns quietly; reaching the end of the test is the check.
  e->Close("echo-9");
}

}  // namespace
}  // namespace tovu::rtpecho
