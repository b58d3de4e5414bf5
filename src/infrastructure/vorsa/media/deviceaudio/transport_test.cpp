// Two transports in one process on loopback UDP, optionally through a
// relay the test owns, which sees every datagram on the wire.
#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

udp::Addr Loop(std::uint16_t port) { return *udp::Addr::Parse("127.0.0.1", port); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A voice payload whose text must never show on the wire when keyed.
Bytes Voice(int i) {
  std::string s = "TOVU-CLEAR-VOICE-" + std::to_string(i) + "-";
  Bytes b(s.begin(), s.end());
  b.resize(160, 'v');
  return b;
}

struct TransportSide {
  testsupport::RecordingHandler log;
  std::unique_ptr<Transport> t;
  std::mutex mu;
  std::vector<Bytes> got;

  explicit TransportSide(call::SrtpMode mode) {
    TransportConfig cfg;
    cfg.Mode = mode;
    cfg.PortMin = 47000;
    cfg.PortMax = 47998;
    cfg.RtcpInterval = 60ms;
    cfg.DtlsTimeout = 8s;
    cfg.Log = log.Logger();
    auto r = Transport::Open(cfg);
    EXPECT_TRUE(r) << r.error().Message();
    t = std::move(*r);
  }
  // The receive task writes `got`: stop it before the members go.
  ~TransportSide() {
    if (t) t->Close();
  }
  void Start() {
    t->Start([this](const rtp::Packet& p, const udp::Addr&) {
      std::lock_guard lock(mu);
      got.emplace_back(p.Payload.begin(), p.Payload.end());
    });
  }
  void Send(int frames) {
    for (int i = 0; i < frames; ++i) {
      const rtp::Header h = t->NextHeader(0, false);
      (void)t->SendRtp(h, Voice(i));
      t->AdvanceTimestamp(160);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t Got() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::vector<Bytes> Received() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Forwards between two transports and keeps a copy of every datagram. a
// talks to `forA`, b to `forB`; each leg forwards from the other socket.
class Relay {
 public:
  Relay() : forA_(*udp::Socket::Bind("127.0.0.1", 0)), forB_(*udp::Socket::Bind("127.0.0.1", 0)) {}
  ~Relay() { Stop(); }
  udp::Addr ForA() const { return *forA_.LocalAddr(); }
  udp::Addr ForB() const { return *forB_.LocalAddr(); }
  void Start(udp::Addr a, udp::Addr b) {
    legs_.emplace_back([this, b] { Pump(forA_, forB_, b); });
    legs_.emplace_back([this, a] { Pump(forB_, forA_, a); });
  }
  void Stop() {
    forA_.Interrupt();
    forB_.Interrupt();
    for (auto& l : legs_) l.join();
    legs_.clear();
  }
  std::vector<Bytes> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Changes what the leg towards b forwards (tampering, replay).
  std::function<std::vector<Bytes>(Bytes)> towardsB = [](Bytes b) { return std::vector<Bytes>{std::move(b)}; };
  // The socket whose address b sees a's packets come from.
  const udp::Socket& SocketTowardsB() const { return forB_; }

 private:
  void Pump(const udp::Socket& in, const udp::Socket& out, udp::Addr to) {
    Bytes buf(2048);
    for (;;) {
      auto d = in.RecvFrom(buf);
      if (!d) return;
      Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->Len));
      {
        std::lock_guard lock(mu_);
        seen_.push_back(pkt);
      }
      std::vector<Bytes> send{pkt};
      if (&in == &forA_) {
        std::lock_guard lock(mu_);
        send = towardsB(pkt);
      }
      for (const auto& s : send) (void)out.SendTo(s, to);
    }
  }
  udp::Socket forA_, forB_;
  std::mutex mu_;
  std::vector<Bytes> seen_;
  std::vector<std::thread> legs_;
};

bool HasBytes(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

enum class Security { Plain, Sdes, DtlsAClient, DtlsAServer };

struct Keys {
  EngineCert certA, certB;
};

void Secure(Security s, TransportSide& a, TransportSide& b, Keys& k) {
  if (s == Security::Sdes) {
    auto offered = sdputil::NewOfferCryptos();
    auto answer = sdputil::NewCryptoKey();
    ASSERT_TRUE(offered && answer);
    const sdputil::CryptoAttr ours = offered->at(0);
    const sdputil::CryptoAttr theirs{ours.Tag, ours.Suite, *answer};
    ASSERT_TRUE(a.t->KeySdes(ours, theirs));
    ASSERT_TRUE(b.t->KeySdes(theirs, ours));
  } else if (s == Security::DtlsAClient || s == Security::DtlsAServer) {
    const bool aClient = s == Security::DtlsAClient;
    a.t->SetDtls(k.certA, aClient ? "client" : "server", k.certB.Get()->Fingerprint);
    b.t->SetDtls(k.certB, aClient ? "server" : "client", k.certA.Get()->Fingerprint);
  }
}

call::SrtpMode ModeOf(Security s) {
  switch (s) {
    case Security::Plain:
      return call::SrtpMode::Disabled;
    case Security::Sdes:
      return call::SrtpMode::SdesRequired;
    default:
      return call::SrtpMode::DtlsRequired;
  }
}

class LoopbackCall : public ::testing::TestWithParam<Security> {};

TEST_P(LoopbackCall, CarriesAudioBothWaysAndRtcp) {
  const Security sec = GetParam();
  TransportSide a(ModeOf(sec)), b(ModeOf(sec));
  Keys keys;
  Relay relay;
  a.t->ApplyRemote(relay.ForA(), true);
  b.t->ApplyRemote(relay.ForB(), true);
  relay.Start(Loop(a.t->RtpPort()), Loop(b.t->RtpPort()));
  Secure(sec, a, b, keys);
  a.Start();
  b.Start();
  if (sec != Security::Plain) {
    ASSERT_TRUE(Eventually([&] { return a.t->Secure() && b.t->Secure(); })) << "not keyed";
  }

  constexpr int kFrames = 30;
  a.Send(kFrames);
  b.Send(kFrames);
  ASSERT_TRUE(Eventually([&] { return a.Got() == kFrames && b.Got() == kFrames; }))
      << a.Got() << " / " << b.Got();
  EXPECT_EQ(a.Received().at(7), Voice(7));
  EXPECT_EQ(b.Received().at(29), Voice(29));

  // Reports flow both ways and carry reception blocks once media arrived.
  ASSERT_TRUE(Eventually([&] {
    return a.t->Stats().Counters.RtcpReceived >= 2 && b.t->Stats().Counters.RtcpReceived >= 2;
  }));
  const TransportStats sa = a.t->Stats();
  EXPECT_EQ(sa.Counters.TxPackets, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(sa.Counters.TxOctets, 160u * kFrames);
  EXPECT_EQ(sa.Counters.RxPackets, static_cast<std::uint64_t>(kFrames));
  // (Under DTLS the peer's first reports may beat our keys and be gated.)
  EXPECT_EQ(sa.Counters.UnprotectFailures + sa.Counters.RxStray + sa.Counters.RxMalformed, 0u)
      << sa.Counters.UnprotectFailures << "/" << sa.Counters.RxStray << "/" << sa.Counters.RxMalformed;
  EXPECT_EQ(sa.LossPercent, 0);
  EXPECT_GE(sa.Mos, 4.0);
  EXPECT_EQ(a.t->PeerSSRC(), b.t->SSRC());
  ASSERT_TRUE(Eventually([&] { return a.t->Stats().Peer.PeerCumulativeLost == 0 &&
                                      a.t->Stats().Peer.ReportsAboutUs > 0; }));

  // On the wire: no voice and no CNAME in the clear unless the call is plain.
  relay.Stop();
  const auto seen = relay.Seen();
  std::size_t clearVoice = 0, clearCname = 0, rtcp = 0;
  for (const auto& d : seen) {
    clearVoice += HasBytes(d, "TOVU-CLEAR-VOICE") ? 1 : 0;
    clearCname += HasBytes(d, a.t->CnameText()) || HasBytes(d, b.t->CnameText()) ? 1 : 0;
    rtcp += rtp::Classify(d, true) == rtp::Kind::Rtcp ? 1 : 0;
  }
  EXPECT_GE(rtcp, 4u);
  if (sec == Security::Plain) {
    EXPECT_EQ(clearVoice, 2u * kFrames);
    EXPECT_GE(clearCname, rtcp);
  } else {
    EXPECT_EQ(clearVoice, 0u);
    EXPECT_EQ(clearCname, 0u);
  }
  a.t->Close();
  b.t->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopbackCall,
                         ::testing::Values(Security::Plain, Security::Sdes, Security::DtlsAClient,
                                           Security::DtlsAServer),
                         [](const auto& info) {
                           switch (info.param) {
                             case Security::Plain:
                               return "Plain";
                             case Security::Sdes:
                               return "Sdes";
                             case Security::DtlsAClient:
                               return "DtlsClient";
                             default:
                               return "DtlsServer";
                           }
                         });

TEST(Transport, RtcpOnItsOwnPortWithoutMux) {
  TransportSide a(call::SrtpMode::Disabled), b(call::SrtpMode::Disabled);
  a.t->ApplyRemote(Loop(b.t->RtpPort()), false);
  b.t->ApplyRemote(Loop(a.t->RtpPort()), false);
  a.Start();
  b.Start();
  a.Send(5);
  b.Send(5);
  ASSERT_TRUE(Eventually([&] {
    return a.t->Stats().Counters.RtcpReceived >= 2 && b.t->Stats().Counters.RtcpReceived >= 2;
  }));
  EXPECT_EQ(a.t->CnameText(), Cname(a.t->SSRC(), "127.0.0.1"));
}

TEST(Transport, PeerUsingOurSsrcMakesUsDrawAnother) {
  TransportSide a(call::SrtpMode::Disabled);
  auto peer = *udp::Socket::Bind("127.0.0.1", 0);
  a.t->ApplyRemote(*peer.LocalAddr(), true);
  a.Start();
  const std::uint32_t before = a.t->SSRC();
  const rtp::Header first = a.t->NextHeader(0, false);
  ASSERT_TRUE(peer.SendTo(rtp::Marshal(rtp::Header{false, 0, 1, 0, before}, Bytes(10)), Loop(a.t->RtpPort())));
  ASSERT_TRUE(Eventually([&] { return a.Got() == 1u; }));
  EXPECT_NE(a.t->SSRC(), before);
  const rtp::Header next = a.t->NextHeader(0, false);
  EXPECT_EQ(next.SSRC, a.t->SSRC());
  EXPECT_EQ(next.Seq, static_cast<std::uint16_t>(first.Seq + 1));
}

// A packet counts as received once its handler is done with it, so a count
// read by another thread never runs ahead of what the handler stored.
TEST(Transport, APacketIsCountedOnceItsHandlerReturns) {
  TransportSide a(call::SrtpMode::Disabled);
  auto peer = *udp::Socket::Bind("127.0.0.1", 0);
  a.t->ApplyRemote(*peer.LocalAddr(), true);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  a.t->Start([&](const rtp::Packet&, const udp::Addr&) {
    entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(peer.SendTo(rtp::Marshal(rtp::Header{false, 0, 1, 0, 77}, Bytes(10)), Loop(a.t->RtpPort())));
  entered.get_future().wait();
  EXPECT_EQ(a.t->Stats().Counters.RxPackets, 0u);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return a.t->Stats().Counters.RxPackets == 1u; }));
}

TEST(Transport, FailureInsideTheReceiveTaskEndsItWithOneErrorLine) {
  TransportSide a(call::SrtpMode::Disabled);
  auto peer = *udp::Socket::Bind("127.0.0.1", 0);
  a.t->ApplyRemote(*peer.LocalAddr(), true);
  a.t->Start([](const rtp::Packet&, const udp::Addr&) { throw std::runtime_error("decoder blew up"); });
  ASSERT_TRUE(peer.SendTo(rtp::Marshal(rtp::Header{false, 0, 1, 0, 77}, Bytes(10)), Loop(a.t->RtpPort())));
  ASSERT_TRUE(Eventually([&] { return !a.log.WithMessage("deviceaudio: audio task failure caught").empty(); }));
  const auto r = a.log.WithMessage("deviceaudio: audio task failure caught").at(0);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(r, "where"), "receiveLoop");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(r, "panic"), "decoder blew up");
  // The task is over: later packets are not read.
  ASSERT_TRUE(peer.SendTo(rtp::Marshal(rtp::Header{false, 0, 2, 0, 77}, Bytes(10)), Loop(a.t->RtpPort())));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.t->Stats().Counters.RxPackets, 1u);
}

TEST(Transport, RequiredModesSendAndAcceptNothingWithoutKeys) {
  TransportSide a(call::SrtpMode::SdesRequired), b(call::SrtpMode::Disabled);
  a.t->ApplyRemote(Loop(b.t->RtpPort()), true);
  b.t->ApplyRemote(Loop(a.t->RtpPort()), true);
  a.Start();
  b.Start();
  a.Send(3);
  a.t->SendRtcp();
  b.Send(3);
  b.t->SendRtcp();
  ASSERT_TRUE(Eventually([&] { return a.t->Stats().Counters.RxGated >= 4; }));
  EXPECT_EQ(a.Got(), 0u);
  EXPECT_GE(a.t->Stats().Counters.TxGated, 4u);  // 3 RTP, our report and any the sender task tried
  EXPECT_EQ(a.t->Stats().Counters.TxPackets, 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.Got(), 0u);
  EXPECT_FALSE(a.t->Secure());
}

TEST(Transport, BadInputIsDroppedAndCounted) {
  TransportSide a(call::SrtpMode::SdesRequired), b(call::SrtpMode::SdesRequired);
  Keys keys;
  Relay relay;
  a.t->ApplyRemote(relay.ForA(), true);
  b.t->ApplyRemote(relay.ForB(), true);
  // The leg towards b tampers with the 3rd packet and replays the 4th.
  std::atomic<int> n{0};
  relay.towardsB = [&](Bytes pkt) {
    if (rtp::Classify(pkt, true) != rtp::Kind::Rtp) return std::vector<Bytes>{pkt};
    const int i = n++;
    if (i == 2) pkt[20] ^= 0x40;
    if (i == 3) return std::vector<Bytes>{pkt, pkt};
    return std::vector<Bytes>{pkt};
  };
  relay.Start(Loop(a.t->RtpPort()), Loop(b.t->RtpPort()));
  Secure(Security::Sdes, a, b, keys);
  a.Start();
  b.Start();
  a.Send(6);
  ASSERT_TRUE(Eventually([&] { return b.Got() == 5u; }));

  // Junk straight from a stranger.
  auto stranger = *udp::Socket::Bind("127.0.0.1", 0);
  const udp::Addr to = Loop(b.t->RtpPort());
  Bytes padded = rtp::Marshal(rtp::Header{}, Bytes(10));
  padded[0] |= 0x20;
  padded.back() = 99;
  const std::vector<Bytes> junk{
      Bytes{0x80, 0, 1},                 // truncated
      Bytes(40, 0x40),                   // version 1
      Bytes(1600, 0x80),                 // oversized
      padded,                            // padding longer than the packet (SRTP fails first)
      Bytes{22, 254, 253, 0, 0, 0, 0},   // DTLS garbage from a third address
      Bytes{0x00, 0x01, 0x00, 0x00},     // STUN-range byte
  };
  for (const auto& j : junk) ASSERT_TRUE(stranger.SendTo(j, to));
  ASSERT_TRUE(Eventually([&] {
    const auto c = b.t->Stats().Counters;
    return c.RxMalformed >= 3 && c.RxOversized >= 1 && c.DtlsDropped >= 1 && c.UnprotectFailures >= 3;
  })) << "malformed " << b.t->Stats().Counters.RxMalformed << " unprotect " << b.t->Stats().Counters.UnprotectFailures;
  const auto c = b.t->Stats().Counters;
  EXPECT_EQ(c.RxPackets, 5u);
  EXPECT_EQ(c.DtlsDropped, 1u);
  EXPECT_EQ(c.RxOversized, 1u);
  EXPECT_EQ(b.Got(), 5u);
}

TEST(Transport, FingerprintMismatchKeepsMediaGated) {
  TransportSide a(call::SrtpMode::DtlsRequired), b(call::SrtpMode::DtlsRequired);
  EngineCert certA, certB, stranger;
  a.t->ApplyRemote(Loop(b.t->RtpPort()), true);
  b.t->ApplyRemote(Loop(a.t->RtpPort()), true);
  a.t->SetDtls(certA, "client", stranger.Get()->Fingerprint);  // not b's
  b.t->SetDtls(certB, "server", certA.Get()->Fingerprint);
  a.Start();
  b.Start();
  ASSERT_TRUE(Eventually([&] {
    return !a.log.WithMessage("deviceaudio: dtls handshake failed -- media stays gated").empty();
  }));
  const auto w = a.log.WithMessage("deviceaudio: dtls handshake failed -- media stays gated");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(w[0], "role"), "client");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(w[0], "err"), "dtls: certificate fingerprint mismatch");
  EXPECT_FALSE(a.t->Secure());
  // The refusal reaches b as an alert: it is not left keyed either.
  ASSERT_TRUE(Eventually([&] {
    return !b.log.WithMessage("deviceaudio: dtls handshake failed -- media stays gated").empty();
  }));
  EXPECT_FALSE(b.t->Secure());
  a.Send(3);
  b.Send(3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Got(), 0u);
  EXPECT_EQ(b.Got(), 0u);
  EXPECT_GE(a.t->Stats().Counters.TxGated, 3u);  // and any reports
  EXPECT_EQ(a.t->Stats().Counters.TxPackets, 0u);
}

// The peer behind a NAT: its description names an address nothing listens
// on, its packets arrive from the relay. Plain RTP from there latches, and
// the handshake follows the latch.
TEST(Transport, DtlsHandshakeFollowsTheLatchedAddress) {
#if defined(__SANITIZE_THREAD__)
  // Two handshakes and a restart under ThreadSanitizer's slowdown outrun the
  // handshake deadline on a loaded machine; the sanitizer build runs it.
  GTEST_SKIP() << "timing-bound under ThreadSanitizer";
#endif
  TransportSide a(call::SrtpMode::DtlsRequired), b(call::SrtpMode::DtlsRequired);
  Keys keys;
  Relay nat;
  a.t->ApplyRemote(nat.ForA(), true);
  b.t->ApplyRemote(Loop(9), true);  // the private address of a's description
  nat.Start(Loop(a.t->RtpPort()), Loop(b.t->RtpPort()));
  Secure(Security::DtlsAClient, a, b, keys);
  a.Start();
  b.Start();
  // a's ClientHello arrives from the NAT address, which is not b's peer yet.
  ASSERT_TRUE(Eventually([&] { return b.t->Stats().Counters.DtlsDropped >= 1; }));
  EXPECT_FALSE(b.t->Secure());
  // Media from behind the NAT: four in-sequence packets latch.
  for (std::uint16_t seq = 10; seq < 14; ++seq) {
    ASSERT_TRUE(nat.SocketTowardsB().SendTo(rtp::Marshal(rtp::Header{false, 0, seq, 0, 0x5151}, Bytes(20)),
                                        Loop(b.t->RtpPort())));
  }
  ASSERT_TRUE(Eventually([&] { return a.t->Secure() && b.t->Secure(); }, 15s))
      << "b sends to " << b.t->Remote().String() << ", dropped " << b.t->Stats().Counters.DtlsDropped
      << " DTLS datagrams";
  EXPECT_EQ(b.t->Remote(), nat.ForB());
  a.Send(5);
  b.Send(5);
  ASSERT_TRUE(Eventually([&] { return a.Got() == 5u && b.Got() == 5u; }));
  EXPECT_TRUE(b.log.WithMessage("deviceaudio: dtls handshake failed -- media stays gated").empty());
}

}  // namespace
}  // namespace tovu::deviceaudio
