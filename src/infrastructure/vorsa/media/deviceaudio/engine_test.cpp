#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"
#include "infrastructure/vorsa/media/deviceaudio/tonecheck_test.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "platform/udp/udp.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

namespace port = vorsa::port;
const base::Context bg = base::Context::Background();

port::SessionSpec Spec(std::string offer = "", std::string mode = "", bool video = false) {
  port::SessionSpec s;
  s.CallID = "call";
  s.SrtpMode = std::move(mode);
  s.WithVideo = video;
  s.RemoteOffer = std::move(offer);
  return s;
}

struct Side {
  std::shared_ptr<audiotest::FakeBackend> dev = std::make_shared<audiotest::FakeBackend>();
  std::shared_ptr<AudioContext> audio = std::make_shared<AudioContext>(dev);
  testsupport::RecordingHandler log;
  std::unique_ptr<Engine> engine;

  int frames = 160;

  explicit Side(std::optional<codec::Registry> reg = std::nullopt, std::string preferred = "", bool media48k = false,
                DSPConfig dsp = {})
      : frames(media48k ? 960 : 160) {
    Config cfg;
    cfg.LocalIP = "127.0.0.1";
    cfg.PortMin = 42000;
    cfg.PortMax = 42998;
    cfg.Registry = std::move(reg);
    cfg.PreferredCodec = std::move(preferred);
    cfg.Media48k = media48k;
    cfg.DSP = dsp;
    cfg.Audio = audio;
    cfg.Log = log.Logger();
    cfg.ManualTransmit = true;
    engine = *Engine::New(std::move(cfg));
  }
  // One device period: capture `mic`, answer what was played.
  std::vector<std::int16_t> Period(std::span<const std::int16_t> mic) {
    auto streams = dev->OpenStreams();
    if (streams.empty()) return {};
    auto out = streams.front()->Period(frames, mic);
    engine->PumpTransmit();
    return out;
  }
};

// offerer's handle, answerer's handle
std::pair<std::string, std::string> Connect(Engine& offerer, Engine& answerer, std::string mode = "") {
  // Required SDES keys only ever cross TLS signalling, which these calls
  // stand for.
  if (mode == "sdes-required") {
    offerer.SetSignalingSecure(true);
    answerer.SetSignalingSecure(true);
  }
  auto off = offerer.CreateSession(bg, Spec("", mode));
  EXPECT_TRUE(off.has_value()) << off.error().Message();
  auto ans = answerer.CreateSession(bg, Spec(off->Local.SDP, mode));
  EXPECT_TRUE(ans.has_value()) << ans.error().Message();
  auto a = answerer.ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP});
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  auto o = offerer.ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP});
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  return {off->Handle, ans->Handle};
}

using tonecheck::Goertzel;
using tonecheck::Sine;

// Runs periods on both sides (b's microphone silent) and keeps what b played
// after the first `skip` periods. The receive tasks run on their own, so each
// period leaves them a moment.
std::vector<std::int16_t> Exchange(Side& a, Side& b, int periods, const std::function<std::vector<std::int16_t>(int)>& mic,
                                   int skip = 25) {
  std::vector<std::int16_t> heard, silence(static_cast<std::size_t>(b.frames));
  for (int p = 0; p < periods; ++p) {
    a.Period(mic(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto out = b.Period(silence);
    if (p >= skip) heard.insert(heard.end(), out.begin(), out.end());
  }
  return heard;
}

// A plain description of the far end at port, listing the formats given.
std::string PeerOffer(int port, std::string_view formats, std::string_view rtpmaps, std::string_view dir = "sendrecv") {
  return fmt::format(
      "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} RTP/AVP {}\r\n{}"
      "a=rtpmap:101 telephone-event/8000\r\na={}\r\n",
      port, formats, rtpmaps, dir);
}

TEST(Engine, NewAndSessionErrors) {
  Config cfg;
  cfg.Audio = std::make_shared<AudioContext>(std::make_shared<audiotest::FakeBackend>());
  auto e = Engine::New(cfg);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "deviceaudio: local ip required");

  Side s;
  auto v = s.engine->CreateSession(bg, Spec("", "", true));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "deviceaudio: unsupported: video");
  EXPECT_TRUE(base::Is(v.error(), ErrUnsupported));
  EXPECT_EQ(s.engine->SetMute("dev-9", true).error().Message(), "deviceaudio: unknown session \"dev-9\"");
}

TEST(Engine, SettingsKeepOnlyValidValues) {
  Side s;
  Engine& e = *s.engine;
  for (auto [lo, hi] : std::vector<std::pair<int, int>>{{0, 100}, {500, 500}, {600, 500}}) {
    e.SetRtpRange(lo, hi);
    EXPECT_EQ(e.RtpRange(), (std::pair{42000, 42998})) << lo << "-" << hi;
  }
  EXPECT_EQ(e.Dscp(), 46);
  e.SetQosPolicy(64, 40, 160);
  EXPECT_EQ(e.Dscp(), 46);
  EXPECT_EQ(e.JitterFrames(), (std::pair{2, 8}));
  e.SetQosPolicy(10, 100, 60);  // bounds refused, DSCP taken
  EXPECT_EQ(e.Dscp(), 10);
  EXPECT_EQ(e.JitterFrames(), (std::pair{2, 8}));
  e.SetQosPolicy(0, 30, 50);
  EXPECT_EQ(e.Dscp(), 46);
  EXPECT_EQ(e.JitterFrames(), (std::pair{2, 3}));
  e.SetQosPolicy(0, 10, 20);  // 1 and 1 frame: the defaults apply
  EXPECT_EQ(e.JitterFrames(), (std::pair{2, 8}));
}

TEST(Engine, OffersThePreferredCodecFirstAndCountsHandles) {
  const auto reg = codec::NewRegistry({g711::PCMU(), g711::PCMA(), opus::Opus()});
  struct Case {
    std::string preferred, mode;
    std::vector<std::string> order;
    std::string srtp;
  } cases[] = {
      {"OPUS ", "", {"opus", "pcmu", "pcma"}, "disabled"},
      {"g729", "", {"pcmu", "pcma", "opus"}, "disabled"},
      {"pcma", "sdes", {"pcma", "pcmu", "opus"}, "disabled"},  // unknown mode text: plain
  };
  for (const auto& c : cases) {
    Side s(reg, c.preferred);
    auto one = s.engine->CreateSession(bg, Spec("", c.mode));
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    std::vector<std::string> got;
    for (const auto& oc : sdputil::OfferedAudioCodecs(one->Local.SDP)) got.push_back(oc.Name);
    EXPECT_EQ(got, c.order) << c.preferred;
    EXPECT_EQ(one->Local.Codec.Name, c.order.front());
    EXPECT_EQ(one->Local.SrtpMode, c.srtp);
    EXPECT_EQ(sdputil::MediaProfile(one->Local.SDP), "RTP/AVP");
    EXPECT_EQ(one->Handle, "dev-1");
    s.engine->Close(one->Handle);
    EXPECT_EQ(s.engine->CreateSession(bg, Spec())->Handle, "dev-2");  // never reused
  }
}

// A changed codec set applies to the next session, offered and accepted;
// a session keeps the set it was made with. The device rate follows once
// no session is left, since every session shares the one device.
// A session that requires SDES is made only over TLS signalling: elsewhere
// its keys would be readable on the way and the call's own rule would end it
// once answered. The refusal takes no port and no handle.
TEST(Engine, RequiredSdesIsRefusedOutsideTlsSignalling) {
  Side a;
  const auto peer = PeerOffer(40000, "0", "a=rtpmap:0 PCMU/8000\r\n");
  for (const std::string& offer : {std::string(), peer}) {
    auto refused = a.engine->CreateSession(bg, Spec(offer, "sdes-required"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), port::ErrSdesNeedsTls)) << refused.error().Message();
  }
  auto optional = a.engine->CreateSession(bg, Spec("", "sdes-optional"));
  ASSERT_TRUE(optional.has_value()) << optional.error().Message();
  EXPECT_EQ(optional->Handle, "dev-1");
  a.engine->SetSignalingSecure(true);
  auto required = a.engine->CreateSession(bg, Spec("", "sdes-required"));
  ASSERT_TRUE(required.has_value()) << required.error().Message();
  EXPECT_EQ(sdputil::MediaProfile(required->Local.SDP), "RTP/SAVP");
}

TEST(Engine, ChangedCodecsApplyToTheNextSession) {
  Side a;  // PCMU and PCMA at 8000 Hz
  const auto g722Only = PeerOffer(40000, "9", "a=rtpmap:9 G722/8000\r\n");
  auto before = a.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(a.engine->CreateSession(bg, Spec(g722Only)).has_value());

  a.engine->SetCodecs(codec::NewRegistry({g711::PCMU(), g711::PCMA(), g722::G722()}), true);
  auto during = a.engine->CreateSession(bg, Spec(g722Only));
  ASSERT_TRUE(during.has_value()) << during.error().Message();
  EXPECT_THAT(during->Local.SDP, ::testing::HasSubstr("RTP/AVP 9\r\n"));
  // The earlier session still has only what it offered.
  auto kept = a.engine->ApplyRemoteSdp(bg, before->Handle, {PeerOffer(40002, "9", "a=rtpmap:9 G722/8000\r\n")});
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(base::Is(kept.error(), port::ErrIncompatibleSdp));
  // Started while an 8000 Hz session exists: the device stays at 8000 Hz.
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, during->Handle, {g722Only}).has_value());
  ASSERT_EQ(a.dev->OpenStreams().size(), 1u);
  EXPECT_EQ(a.dev->OpenStreams().front()->Config().SampleRate, 8000);
  a.engine->Close(before->Handle);
  a.engine->Close(during->Handle);

  auto next = a.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(next.has_value());
  std::vector<std::string> offered;
  for (const auto& oc : sdputil::OfferedAudioCodecs(next->Local.SDP)) offered.push_back(oc.Name);
  EXPECT_EQ(offered, (std::vector<std::string>{"pcmu", "pcma", "g722"}));
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, next->Handle, {PeerOffer(40004, "9", "a=rtpmap:9 G722/8000\r\n")}).has_value());
  ASSERT_EQ(a.dev->OpenStreams().size(), 1u);
  EXPECT_EQ(a.dev->OpenStreams().front()->Config().SampleRate, 48000);
  EXPECT_EQ((*a.engine->Get(next->Handle))->SendPayloadType(), 9);
}

TEST(Engine, SkipsPortPairsInUse) {
  // An even port that is free, then taken by someone else.
  std::optional<udp::Socket> taken;
  int p = 43000;
  for (; p < 43900 && !taken; p += 2) {
    if (auto sock = udp::Socket::Bind("0.0.0.0", static_cast<std::uint16_t>(p))) taken = std::move(*sock);
  }
  ASSERT_TRUE(taken);
  p -= 2;
  Side s;
  s.engine->SetRtpRange(p, p + 40);
  auto one = s.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(one.has_value());
  EXPECT_GT(one->Local.Addr.Port, p);
  EXPECT_EQ(one->Local.Addr.Port % 2, 0);

  s.engine->SetRtpRange(p, p + 1);  // the only pair is busy
  auto none = s.engine->CreateSession(bg, Spec());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), fmt::format("deviceaudio: no free RTP/RTCP port pair in {}-{}", p, p + 1));
}

TEST(Engine, DeviceThatWillNotOpenLeavesTheSessionIdle) {
  Side a, b;
  b.dev->FailOpen(base::Error("no card"));
  auto off = a.engine->CreateSession(bg, Spec());
  auto ans = b.engine->CreateSession(bg, Spec(off->Local.SDP));
  auto r = b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP});
  ASSERT_FALSE(r.has_value());
  // The fake system lists no device at all: the microphone is what is missing.
  EXPECT_EQ(r.error().Message(), "deviceaudio: start device: audio: no microphone found: no card");
  EXPECT_TRUE(base::Is(r.error(), vorsa::port::ErrNoMicrophone));
  EXPECT_TRUE(b.dev->OpenStreams().empty());
  // The next start opens the device afresh and the failed session stays out.
  b.dev->FailOpen(std::nullopt);
  Connect(*a.engine, *b.engine);
  ASSERT_EQ(b.dev->OpenStreams().size(), 1u);
}

// Two engines in one process call each other over loopback; what b plays
// has the frequency a's microphone heard.
TEST(Engine, CallCarriesTheToneThroughEachCodec) {
  for (const auto& c : {g711::PCMU(), g722::G722(), opus::Opus()}) {
    const auto reg = codec::NewRegistry({c});
    Side a(reg), b(reg);
    const auto offerer = Connect(*a.engine, *b.engine).first;
    auto heard = Exchange(a, b, 75, [](int p) { return Sine(1000, 8000, p); });
    const double on = Goertzel(heard, 1000), off = Goertzel(heard, 1600);
    EXPECT_GT(on, 100 * off) << c->Info().Name;
    EXPECT_GT(on, 0) << c->Info().Name;
    EXPECT_EQ((*a.engine->Get(offerer))->RtpFrame(), c->Info().ClockRate / 50) << c->Info().Name;
  }
}

// At the 48 kHz device rate every codec rate is converted, and voice
// processing runs at 16 kHz between two more converters.
TEST(Engine, CallAtTheHighDeviceRateWithVoiceProcessing) {
  for (const auto& c : {g711::PCMU(), g722::G722(), opus::Opus()}) {
    const auto reg = codec::NewRegistry({c});
    Side a(reg, "", true, {.EchoCancel = true, .Denoise = true, .AGC = false}), b(reg, "", true);
    Connect(*a.engine, *b.engine);
    auto heard = Exchange(a, b, 75, [](int p) { return Sine(1000, 8000, p, 48000); });
    const double on = Goertzel(heard, 1000, 48000), off = Goertzel(heard, 1600, 48000);
    EXPECT_GT(on, 100 * off) << c->Info().Name;
  }
}

TEST(Engine, KeyFeedbackPlaysLocallyOneDigitAtATime) {
  Side a, b;
  const auto hb = Connect(*a.engine, *b.engine).second;
  for (char32_t k : {U'1', U'x', U'2'}) b.audio->OfferKeyFeedback(hb, k);  // x: no such key
  auto heard = Exchange(a, b, 12, [](int) { return std::vector<std::int16_t>(160); }, 0);
  const std::span<const std::int16_t> first(heard.data(), 720), second(heard.data() + 720, 720);
  EXPECT_GT(Goertzel(first, 1209), 100 * Goertzel(first, 1336));
  EXPECT_GT(Goertzel(first, 697), 100 * Goertzel(first, 1633));
  EXPECT_GT(Goertzel(second, 1336), 100 * Goertzel(second, 1209));
  // The unknown key took one sample to drop, so the second tone ends a sample late.
  for (std::size_t i = 1441; i < heard.size(); ++i) ASSERT_LT(std::abs(heard[i]), 10) << i;

  b.engine->SetVolumes(100, 0, 100);
  b.audio->OfferKeyFeedback(hb, U'3');
  for (auto v : Exchange(a, b, 5, [](int) { return std::vector<std::int16_t>(160); }, 0)) ASSERT_EQ(v, 0);
}

TEST(Engine, MediaDebugLogsEveryFiftiethFrameAndHundredthPacket) {
  Side a, b;
  SetMediaDebug(true);
  Connect(*a.engine, *b.engine);
  // What each side agreed, once its remote description is applied.
  for (const auto* side : {&a, &b}) {
    const auto negotiated = side->log.WithMessage("media-debug negotiated");
    ASSERT_EQ(negotiated.size(), 1u);
    EXPECT_EQ(negotiated[0].level, base::Level::Warn);
    std::vector<std::string> keys;
    for (const auto& attr : negotiated[0].attrs) keys.push_back(std::string(attr.key));
    EXPECT_EQ(keys, (std::vector<std::string>{"call", "codec", "payT", "recvPTs", "dtmfPT", "rtcpMux", "srtp",
                                              "secure", "remote"}));
    EXPECT_FALSE(testsupport::RecordingHandler::AttrText(negotiated[0], "codec").empty());
    EXPECT_EQ(testsupport::RecordingHandler::AttrText(negotiated[0], "srtp"), "disabled");
    EXPECT_THAT(testsupport::RecordingHandler::AttrText(negotiated[0], "remote"), ::testing::StartsWith("127.0.0.1:"));
  }
  Exchange(a, b, 110, [](int p) { return Sine(500, 4000, p); });
  SetMediaDebug(false);
  const auto tx = a.log.WithMessage("media-debug tx");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[0].level, base::Level::Warn);
  std::vector<std::string> keys;
  for (const auto& attr : tx[0].attrs) keys.push_back(std::string(attr.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"call", "micLevel", "payloadBytes", "payT", "dst", "srtp", "reqSec",
                                            "muted", "held", "txPkts"}));
  EXPECT_EQ(b.log.WithMessage("media-debug rx").size(), 1u);
  Exchange(a, b, 60, [](int p) { return Sine(500, 4000, p); });
  EXPECT_EQ(a.log.WithMessage("media-debug tx").size(), 2u);  // off again
}

// b has two calls with a; a sends a full-scale square wave on both.
struct TwoCalls : ::testing::Test {
  Side a, b;
  std::string a1, b1, b2;
  void SetUp() override {
    std::tie(a1, b1) = Connect(*a.engine, *b.engine);
    b2 = Connect(*a.engine, *b.engine).second;
  }
  std::vector<std::int16_t> Heard(int periods = 60) {
    return Exchange(a, b, periods, [](int) {
      std::vector<std::int16_t> sq(160);
      for (int i = 0; i < 160; ++i) sq[static_cast<std::size_t>(i)] = (i / 20) % 2 ? -32768 : 32767;
      return sq;
    });
  }
};

TEST_F(TwoCalls, FullScaleSessionsClampInsteadOfWrapping) {
  auto heard = Heard();
  std::size_t clamped = 0, wrongSign = 0;
  for (auto v : heard) {
    if (v == 32767 || v == -32768) ++clamped;
    if (v > -20000 && v < 20000) ++wrongSign;  // a wrapped sum lands near zero
  }
  EXPECT_GT(clamped, heard.size() * 3 / 4);
  EXPECT_LT(wrongSign, heard.size() / 10);
}

TEST_F(TwoCalls, HeldSessionIsSilentAndItsBufferReset) {
  ASSERT_TRUE(b.engine->SetHold(b1, true).has_value());
  auto heard = Heard();
  for (auto v : heard) ASSERT_LT(std::abs(v), 32700);  // only the other call: never clamped
  EXPECT_FALSE((*b.engine->Get(b1))->Jitter().Snapshot().Primed);
  EXPECT_TRUE((*b.engine->Get(b2))->Jitter().Snapshot().Primed);
}

TEST_F(TwoCalls, MutedSessionKeepsSendingSilence) {
  ASSERT_TRUE(a.engine->SetMute(a1, true).has_value());
  auto heard = Heard();
  for (auto v : heard) ASSERT_LT(std::abs(v), 32700);  // only the other call's square
  auto& rx = (*b.engine->Get(b1))->Net();
  // One packet per period all the same; the receive thread counts them on
  // its own time.
  EXPECT_TRUE(testsupport::PollUntil([&] { return rx.Stats().Counters.RxPackets > 50u; }))
      << rx.Stats().Counters.RxPackets;
}

TEST_F(TwoCalls, VoiceGainZeroSilencesPlayback) {
  b.engine->SetVolumes(100, 0, 100);
  for (auto v : Heard(40)) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace tovu::deviceaudio

namespace tovu::deviceaudio {
namespace {

// Records digits; blocks in its first call until released.
class SlowSink final : public port::MediaEventSink {
 public:
  void OnDtmfReceived(std::string_view callID, char32_t key) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    EXPECT_EQ(callID, "call");
    keys_.push_back(key);
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::u32string WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return keys_.size() >= n; });
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::u32string keys_;
};

// The engine offers; a plain socket plays the peer with the answer below.
TEST(Engine, ReceivesEveryNegotiatedPayloadTypeAndQueuesKeyEvents) {
  Side s(codec::NewRegistry({g711::PCMU(), g711::PCMA(), opus::Opus()}));
  auto sink = std::make_shared<SlowSink>();
  s.engine->SetEventSink(sink);
  std::optional<udp::Socket> peer;
  for (int p = 44000; p < 44900 && !peer; p += 2) {
    if (auto sock = udp::Socket::Bind("127.0.0.1", static_cast<std::uint16_t>(p))) peer = std::move(*sock);
  }
  ASSERT_TRUE(peer);
  const int peerPort = peer->LocalAddr()->Port();
  auto off = s.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(off.has_value());
  const std::string answer = fmt::format(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio {} RTP/AVP 8 0 101 102\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/48000\r\na=sendrecv\r\n",
      peerPort);
  auto applied = s.engine->ApplyRemoteSdp(bg, off->Handle, {answer});
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(applied->Codec.Name, "pcma");
  const auto to = udp::Addr::Parse("127.0.0.1", static_cast<std::uint16_t>(off->Local.Addr.Port)).value();

  std::uint16_t seq = 1000;
  auto send = [&](std::uint8_t pt, std::uint32_t ts, std::vector<std::uint8_t> payload) {
    rtp::Header h;
    h.PayloadType = pt;
    h.Seq = seq++;
    h.Timestamp = ts;
    h.SSRC = 0x1234;
    ASSERT_TRUE(peer->SendTo(rtp::Marshal(h, payload), to).has_value());
  };
  // "5" with updates and three ends on one timestamp, "5" again, a flash
  // (16, ignored), "#" at the 48 kHz event type.
  for (int i = 0; i < 8; ++i) send(101, 8000, {5, i >= 5 ? std::uint8_t{0x80} : std::uint8_t{0}, 0, 160});
  send(101, 9600, {5, 0x80, 0, 160});
  send(101, 11200, {16, 0x80, 0, 160});
  send(102, 12800, {11, 0x80, 0, 160});
  // While the sink still blocks, voice keeps arriving: PCMA as negotiated
  // and PCMU, the other codec of the answer.
  std::vector<std::uint8_t> voice(160, 0xd5);
  for (int i = 0; i < 3; ++i) send(8, 20000 + 160 * i, voice);
  for (int i = 0; i < 3; ++i) send(0, 20480 + 160 * i, voice);
  auto session = *s.engine->Get(off->Handle);
  testsupport::PollUntil([&] { return session->Net().Stats().Counters.RxPackets >= 17; });
  EXPECT_EQ(session->Net().Stats().Counters.RxPackets, 17u);  // read although the sink is stuck
  EXPECT_TRUE(session->Jitter().Snapshot().Primed);
  // Six voice frames in the buffer: six real pulls before a concealment.
  std::array<std::int16_t, 160> out;
  auto& jb = session->Jitter();
  for (int i = 0; i < 6; ++i) jb.Pull(out);
  EXPECT_EQ(jb.Snapshot().Concealed, 0u);

  sink->Release();
  EXPECT_EQ(sink->WaitFor(3), U"55#");
}

// A plain socket as the far end of a session the engine offered: the answer
// names PCMU and, unless told otherwise, telephone-event 101.
struct RawPeer {
  Side side;
  udp::Socket sock;
  std::string handle;

  explicit RawPeer(bool telephoneEvent = true) {
    for (int p = 44000; p < 44900 && !sock.Valid(); p += 2) {
      if (auto s = udp::Socket::Bind("127.0.0.1", static_cast<std::uint16_t>(p))) sock = std::move(*s);
    }
    EXPECT_TRUE(sock.Valid());
    auto off = side.engine->CreateSession(bg, Spec());
    EXPECT_TRUE(off.has_value());
    handle = off->Handle;
    const std::string answer = fmt::format(
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} RTP/AVP 0{}\r\n"
        "a=rtpmap:0 PCMU/8000\r\n{}a=sendrecv\r\n",
        sock.LocalAddr()->Port(), telephoneEvent ? " 101" : "",
        telephoneEvent ? "a=rtpmap:101 telephone-event/8000\r\n" : "");
    auto applied = side.engine->ApplyRemoteSdp(bg, handle, {answer});
    EXPECT_TRUE(applied.has_value()) << applied.error().Message();
  }
  void Periods(int n) {
    std::vector<std::int16_t> mic(160, 1000);
    for (int i = 0; i < n; ++i) side.Period(mic);
  }
  // Every packet the engine sent so far (they are already queued on loopback).
  std::vector<rtp::Packet> Drain(std::vector<std::vector<std::uint8_t>>& keep) {
    const auto sent = (*side.engine->Get(handle))->Net().Stats().Counters.TxPackets;
    std::vector<rtp::Packet> out;
    keep.reserve(static_cast<std::size_t>(sent));
    while (out.size() < sent) {
      std::vector<std::uint8_t> buf(1500);
      auto d = sock.RecvFrom(buf);
      if (!d) break;
      buf.resize(d->Len);
      keep.push_back(std::move(buf));
      if (auto p = rtp::Parse(keep.back())) out.push_back(*p);
    }
    return out;
  }
};

// One digit replaces the voice of eight periods; the stream's sequence
// numbers run on and the next voice is eight frames after the event. Hold
// and mute silence the voice, never the keys.
TEST(EngineDtmf, OneDigitIsTheExactPacketSequence) {
  for (const char* state : {"live", "held", "muted"}) {
    SCOPED_TRACE(state);
    RawPeer peer;
    auto& e = *peer.side.engine;
    if (std::string_view(state) == "held") {
      ASSERT_TRUE(e.SetHold(peer.handle, true).has_value());
    }
    if (std::string_view(state) == "muted") {
      ASSERT_TRUE(e.SetMute(peer.handle, true).has_value());
    }
    peer.Periods(1);
    ASSERT_TRUE(e.SendDtmf(peer.handle, U'a').has_value());
    peer.Periods(9);
    std::vector<std::vector<std::uint8_t>> bufs;
    auto pkts = peer.Drain(bufs);
    ASSERT_EQ(pkts.size(), 10u);
    const std::uint32_t voiceTS = pkts[0].H.Timestamp, eventTS = voiceTS + 160;
    EXPECT_EQ(pkts[0].H.PayloadType, 0);
    const std::uint16_t durations[] = {160, 320, 480, 640, 800, 800, 800, 800};
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const auto& p = pkts[i + 1];
      EXPECT_EQ(p.H.PayloadType, 101);
      EXPECT_EQ(p.H.Marker, i == 0);
      EXPECT_EQ(p.H.Timestamp, eventTS);
      EXPECT_EQ(p.H.SSRC, pkts[0].H.SSRC);
      const std::vector<std::uint8_t> want{12, static_cast<std::uint8_t>(i >= 5 ? 0x8A : 0x0A),
                                           static_cast<std::uint8_t>(durations[i] >> 8),
                                           static_cast<std::uint8_t>(durations[i] & 0xff)};
      EXPECT_EQ(std::vector<std::uint8_t>(p.Payload.begin(), p.Payload.end()), want);
    }
    EXPECT_EQ(pkts[9].H.PayloadType, 0);
    EXPECT_EQ(pkts[9].H.Timestamp, eventTS + 1280);
    for (std::size_t i = 1; i < pkts.size(); ++i)
      EXPECT_EQ(static_cast<std::uint16_t>(pkts[i].H.Seq - pkts[i - 1].H.Seq), 1) << i;
    EXPECT_EQ((*e.Get(peer.handle))->Net().Stats().Counters.TxOctets, 2u * 160 + 8 * 4);
  }
}

TEST(EngineDtmf, QueueOfEightDigitsSentTwelvePeriodsApart) {
  RawPeer peer;
  auto& e = *peer.side.engine;
  const std::u32string digits = U"0123*#Bd";
  for (char32_t d : digits) ASSERT_TRUE(e.SendDtmf(peer.handle, d).has_value());
  auto ninth = e.SendDtmf(peer.handle, U'9');
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().Message(), "deviceaudio: dtmf queue full");
  peer.Periods(8 * 12);
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> starts;
  for (const auto& p : peer.Drain(bufs)) {
    if (p.H.PayloadType == 101 && p.H.Marker) {
      codes.push_back(p.Payload[0]);
      starts.push_back(p.H.Timestamp);
    }
  }
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 1, 2, 3, 10, 11, 13, 15}));
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 12u * 160) << i;
}

TEST(EngineDtmf, RefusesWhatCannotBeSent) {
  RawPeer peer;
  auto bad = peer.side.engine->SendDtmf(peer.handle, U'x');
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "deviceaudio: invalid dtmf digit \"x\"");
  auto unknown = peer.side.engine->SendDtmf("dev-99", U'1');
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "deviceaudio: unknown session \"dev-99\"");
  RawPeer plain(false);
  auto none = plain.side.engine->SendDtmf(plain.handle, U'1');
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), port::ErrNoTelephoneEvent));
  EXPECT_EQ(none.error().Message(), "media: telephone-event not negotiated");
}

// Two engines: a digit sent by each is reported once by the other.
TEST(EngineDtmf, DigitsCrossBetweenTwoEngines) {
  Side a, b;
  auto sinkA = std::make_shared<SlowSink>(), sinkB = std::make_shared<SlowSink>();
  sinkA->Release();
  sinkB->Release();
  a.engine->SetEventSink(sinkA);
  b.engine->SetEventSink(sinkB);
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  ASSERT_TRUE(a.engine->SendDtmf(ha, U'7').has_value());
  ASSERT_TRUE(b.engine->SendDtmf(hb, U'#').has_value());
  std::vector<std::int16_t> silence(160);
  for (int i = 0; i < 12; ++i) {
    a.Period(silence);
    b.Period(silence);
  }
  EXPECT_EQ(sinkB->WaitFor(1), U"7");
  EXPECT_EQ(sinkA->WaitFor(1), U"#");
}

// The session version of a description's origin line.
unsigned long long OriginVersion(const std::string& sdp) {
  const auto o = sdp.find("o=");
  std::istringstream in(sdp.substr(o, sdp.find('\r', o) - o));
  std::string user, id, ver;
  in >> user >> id >> ver;
  return std::stoull(ver);
}

// Each hold or resume re-offer is a changed description: its origin version
// rises every time (RFC 3264), and the stored description follows.
TEST(EngineHold, ReOffersRaiseTheOriginVersion) {
  Side a, b;
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  std::vector<unsigned long long> versions;
  for (bool hold : {true, false, true}) {
    auto r = a.engine->SetHold(ha, hold);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->SDP.find(hold ? "a=sendonly" : "a=sendrecv"), std::string::npos);
    versions.push_back(OriginVersion(r->SDP));
  }
  EXPECT_EQ(versions[1], versions[0] + 1);
  EXPECT_EQ(versions[2], versions[1] + 1);
  auto unknown = a.engine->SetHold("dev-99", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "deviceaudio: unknown session \"dev-99\"");
}

// Stats are all zeros until RTP arrives; then they carry the levels and the
// signal figures of both directions.
TEST(EngineStats, LevelsAndSignalFiguresOfACall) {
  Side a, b;
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  EXPECT_EQ(b.engine->Stats(hb), port::QualityStats{});
  EXPECT_EQ(b.engine->Stats("dev-99"), port::QualityStats{});
  Exchange(a, b, 60, [](int p) { return Sine(440, 8000, p); });
  const auto rx = b.engine->Stats(hb);
  EXPECT_GT(rx.RxLevel, 50);
  EXPECT_EQ(rx.TxLevel, 0);  // b's microphone is silent
  EXPECT_GT(rx.SigRxSpeechPct, 0.5);
  EXPECT_LT(rx.SigSpeechDbfs, -10);
  EXPECT_GT(rx.SigSpeechDbfs, -20);
  EXPECT_EQ(rx.SigTxSpeechPct, 0);
  EXPECT_GT(rx.MosEstimate, 4);
  EXPECT_GT(a.engine->Stats(ha).SigTxSpeechPct, 0.9);
}

// Far-end speech (noise in syllables) reaches a's device; a's microphone hears
// what a played, `delay_ms` later, 6 dB down through a short room response,
// over faint near-end noise. What b receives from a is the echo the engine
// leaves after 2 s of convergence. Returns the echo return loss enhancement
// (echo heard by a's microphone against what b plays) and what speex wrote.
// `wide`: G.722 on 48 kHz devices, where the canceller runs at 16 kHz and
// its output goes to the encoder at that rate.
struct EngineEcho {
  double erle_db = 0;
  std::string warnings;
};

EngineEcho EchoThroughTheEngine(int delay_ms, bool wide = false) {
  const int kFrame = wide ? 960 : 160, kPeriods = 50 * 8;  // 8 s
  const std::size_t perMs = static_cast<std::size_t>(kFrame / 20);
  std::mt19937 rng(7);
  std::normal_distribution<double> white(0, 1);
  std::uniform_int_distribution<int> syllable(5, 15);  // periods of 20 ms
  std::vector<std::int16_t> far(static_cast<std::size_t>(kFrame * kPeriods));
  bool on = true;
  for (std::size_t i = 0; i < far.size();) {
    const std::size_t end = std::min(far.size(), i + static_cast<std::size_t>(syllable(rng) * kFrame));
    for (; i < end; ++i) far[i] = static_cast<std::int16_t>(std::clamp(white(rng) * (on ? 4000 : 130), -32000.0, 32000.0));
    on = !on;
  }
  const auto reg = codec::NewRegistry({wide ? g722::G722() : g711::PCMU()});
  Side a(reg, "", wide, {.EchoCancel = true, .Denoise = false, .AGC = false}), b(reg, "", wide);
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  auto received = [](Side& s, const std::string& h) { return (*s.engine->Get(h))->Net().Stats().Counters.RxPackets; };
  // Each side's receive task runs on its own: the next period waits for the
  // packet the other side has just sent.
  auto waitFor = [&](Side& s, const std::string& h, std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received(s, h) < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  const std::size_t delay = perMs * static_cast<std::size_t>(delay_ms), tap = 3 * perMs / 8;
  constexpr double kRoom[] = {0.5, 0.2, -0.12, 0.06, -0.03};
  std::vector<std::int16_t> played;  // a's device output, sample by sample
  std::normal_distribution<double> faint(0, 40);
  double echo = 0, left = 0;
  ::testing::internal::CaptureStderr();
  for (int p = 0; p < kPeriods; ++p) {
    const auto heard = b.Period(
        std::span<const std::int16_t>(far).subspan(static_cast<std::size_t>(p * kFrame), static_cast<std::size_t>(kFrame)));
    waitFor(a, ha, static_cast<std::uint64_t>(p + 1));
    std::vector<std::int16_t> mic(static_cast<std::size_t>(kFrame));
    for (int j = 0; j < kFrame; ++j) {
      const std::size_t i = static_cast<std::size_t>(p * kFrame + j);
      double v = 0;
      for (std::size_t k = 0; k < std::size(kRoom); ++k) {
        if (i >= delay + tap * k && i - delay - tap * k < played.size()) v += kRoom[k] * played[i - delay - tap * k];
      }
      if (p >= 100) echo += v * v;
      mic[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(std::clamp(v + faint(rng), -32768.0, 32767.0));
    }
    const auto out = a.Period(mic);
    played.insert(played.end(), out.begin(), out.end());
    waitFor(b, hb, static_cast<std::uint64_t>(p + 1));
    if (p >= 100) {
      for (auto x : heard) left += static_cast<double>(x) * x;
    }
  }
  EngineEcho r;
  r.warnings = ::testing::internal::GetCapturedStderr();
  r.erle_db = 10 * std::log10(echo / std::max(left, 1.0));
  return r;
}

// The canceller gets the very samples the device played, in step with the
// microphone, so the echo is cancelled as well as on the bare path.
TEST(EngineEchoCancel, EchoOverADelayedRoomPath) {
  for (int delay_ms : {40, 80, 120}) {
    const auto r = EchoThroughTheEngine(delay_ms);
    EXPECT_GE(r.erle_db, 20.0) << delay_ms << " ms";
    EXPECT_EQ(r.warnings.find("slapped"), std::string::npos) << delay_ms << " ms: " << r.warnings;
    RecordProperty("erle_db_" + std::to_string(delay_ms) + "ms", std::to_string(r.erle_db));
  }
  const auto wide = EchoThroughTheEngine(80, true);
  EXPECT_GE(wide.erle_db, 20.0) << "G.722 at 48 kHz";
  EXPECT_EQ(wide.warnings.find("slapped"), std::string::npos) << wide.warnings;
  RecordProperty("erle_db_g722_48k", std::to_string(wide.erle_db));
}

// Collects the recorded blocks as samples.
class BlockSink final : public port::WriteCloser {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    sizes_.push_back(bytes.size());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      pcm_.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return bytes.size();
  }
  base::Status Close() override { return {}; }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<std::int16_t> Pcm() {
    std::lock_guard lock(mu_);
    return pcm_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::vector<std::int16_t> pcm_;
};

// One block of 160 samples at 8000 Hz per period, at either device rate; the
// recording holds both directions and stops at StopRecording.
TEST(EngineRecording, BlocksAtBothDeviceRatesHoldBothDirections) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "48000" : "8000");
    Side a(std::nullopt, "", wide), b(std::nullopt, "", wide);
    auto [ha, hb] = Connect(*a.engine, *b.engine);
    auto sink = std::make_shared<BlockSink>();
    ASSERT_TRUE(b.engine->StartRecording(hb, sink).has_value());
    auto again = b.engine->StartRecording(hb, sink);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), fmt::format("deviceaudio: session {} already recording", hb));
    const int rate = wide ? 48000 : 8000;
    for (int p = 0; p < 50; ++p) {
      a.Period(Sine(440, 8000, p, rate));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      b.Period(Sine(1500, 8000, p, rate));
    }
    ASSERT_TRUE(b.engine->StopRecording(hb).has_value());
    ASSERT_TRUE(b.engine->StopRecording(hb).has_value());  // not recording: fine
    std::vector<std::int16_t> silence(static_cast<std::size_t>(b.frames));
    b.Period(silence);
    const auto sizes = sink->Sizes();
    EXPECT_EQ(sizes.size(), 50u);
    if (!wide) {
      EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](auto n) { return n == 320; }));
    }
    auto pcm = sink->Pcm();
    const std::span<const std::int16_t> tail(pcm.data() + pcm.size() / 2, pcm.size() / 2);
    EXPECT_GT(Goertzel(tail, 440), 100 * Goertzel(tail, 1000));   // the far end
    EXPECT_GT(Goertzel(tail, 1500), 100 * Goertzel(tail, 1000));  // our microphone
  }
}

// While held the recording is silence plus the beep; two requests 100 ms
// apart make one beep of 400 ms. A beep while muted reaches the peer, the
// muted microphone does not.
TEST(EngineRecording, NoticeBeepWhileHeldAndMuted) {
  Side a, b;
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  auto sink = std::make_shared<BlockSink>();
  ASSERT_TRUE(b.engine->SetHold(hb, true).has_value());
  ASSERT_TRUE(b.engine->StartRecording(hb, sink).has_value());
  std::vector<std::int16_t> silence(160);
  ASSERT_TRUE(b.engine->NoticeBeep(hb).has_value());
  for (int p = 0; p < 40; ++p) {
    if (p == 5) {
      ASSERT_TRUE(b.engine->NoticeBeep(hb).has_value());
    }
    a.Period(Sine(440, 8000, p));
    b.Period(Sine(1500, 8000, p));
  }
  const auto pcm = sink->Pcm();
  // Periods that carry the beep: 20 of 20 ms.
  int beeping = 0;
  for (std::size_t k = 0; k + 160 <= pcm.size(); k += 160)
    beeping += std::any_of(pcm.begin() + static_cast<std::ptrdiff_t>(k), pcm.begin() + static_cast<std::ptrdiff_t>(k + 160),
                           [](auto v) { return v != 0; });
  EXPECT_EQ(pcm.size(), 40u * 160);
  EXPECT_EQ(beeping, 20);
  EXPECT_GT(Goertzel(pcm, 1000), 100 * Goertzel(pcm, 440));
  EXPECT_FALSE(b.engine->NoticeBeep("dev-99").has_value());

  ASSERT_TRUE(b.engine->SetHold(hb, false).has_value());
  ASSERT_TRUE(b.engine->SetMute(hb, true).has_value());
  ASSERT_TRUE(b.engine->NoticeBeep(hb).has_value());
  auto heard = Exchange(b, a, 20, [](int p) { return Sine(1500, 8000, p); }, 0);
  EXPECT_GT(Goertzel(heard, 1000), 100 * Goertzel(heard, 1500));
}

// A move to a new local address rewrites the stored description each time
// with a raised origin version; while held the re-offer stays sendonly.
TEST(EngineHold, ReanchorMovesTheAddressAndRaisesTheVersion) {
  Side a, b;
  auto [ha, hb] = Connect(*a.engine, *b.engine);
  a.engine->SetLocalIP("127.0.0.2");
  auto first = a.engine->Reanchor(ha);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->SDP.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos);
  EXPECT_EQ(first->SDP.find("127.0.0.1"), std::string::npos);
  ASSERT_TRUE(a.engine->SetHold(ha, true).has_value());
  auto second = a.engine->Reanchor(ha);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->SDP.find("a=sendonly"), std::string::npos);
  EXPECT_EQ(OriginVersion(second->SDP), OriginVersion(first->SDP) + 2);  // hold, then the move
  EXPECT_FALSE(a.engine->Reanchor("dev-99").has_value());
}

// The peer moves the call from PCMU to G.722: the answer names G.722 only
// and carries the next origin version of the same session, a repeated offer
// keeps that version, and once the peer has taken up the answer the tone
// crosses both ways in the new codec (the old decoder is gone, so PCMU would
// be heard as silence).
TEST(EngineReoffer, CodecSwitchKeepsAudioFlowingBothWays) {
  const auto reg = codec::NewRegistry({g711::PCMU(), g722::G722()});
  Side a(reg), b(reg);
  auto off = a.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(off.has_value());
  auto ans = b.engine->CreateSession(bg, Spec(off->Local.SDP));
  ASSERT_TRUE(ans.has_value());
  ASSERT_TRUE(b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP}).has_value());
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP}).has_value());
  ASSERT_EQ((*b.engine->Get(ans->Handle))->SendPayloadType(), 0);
  // PCMU is still arriving at b while it switches.
  auto before = Exchange(a, b, 30, [](int p) { return Sine(1000, 8000, p); }, 0);
  EXPECT_GT(Goertzel(before, 1000), 100 * Goertzel(before, 1600));

  const auto reoffer = PeerOffer(off->Local.Addr.Port, "9 101", "a=rtpmap:9 G722/8000\r\n");
  auto answer = b.engine->AnswerReoffer(bg, ans->Handle, reoffer);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_NE(answer->SDP.find(fmt::format("m=audio {} RTP/AVP 9 101\r\n", ans->Local.Addr.Port)), std::string::npos)
      << answer->SDP;
  EXPECT_NE(answer->SDP.find("a=rtpmap:9 G722/8000"), std::string::npos);
  EXPECT_EQ(answer->SDP.find("PCMU"), std::string::npos);
  EXPECT_EQ(OriginVersion(answer->SDP), OriginVersion(ans->Local.SDP) + 1);
  EXPECT_EQ(answer->Codec.Name, "g722");
  EXPECT_EQ((*b.engine->Get(ans->Handle))->SendPayloadType(), 9);
  auto again = b.engine->AnswerReoffer(bg, ans->Handle, reoffer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->SDP, answer->SDP);

  // The far end takes up what was agreed.
  ASSERT_TRUE(a.engine->AnswerReoffer(bg, off->Handle, answer->SDP).has_value());
  EXPECT_EQ((*a.engine->Get(off->Handle))->SendPayloadType(), 9);
  auto atB = Exchange(a, b, 75, [](int p) { return Sine(1000, 8000, p); });
  EXPECT_GT(Goertzel(atB, 1000), 100 * Goertzel(atB, 1600));
  EXPECT_GT(Goertzel(atB, 1000), 0);
  auto atA = Exchange(b, a, 75, [](int p) { return Sine(1600, 8000, p); });
  EXPECT_GT(Goertzel(atA, 1600), 100 * Goertzel(atA, 1000));
  EXPECT_GT(Goertzel(atA, 1600), 0);
}

// A re-offer from another port and with another codec: the media follows to
// the new port in the new codec, and the answer honours the offer's
// direction.
TEST(EngineReoffer, NewPortAndDirection) {
  RawPeer peer;
  udp::Socket moved;
  for (int p = 44900; p < 45800 && !moved.Valid(); p += 2) {
    if (auto s = udp::Socket::Bind("127.0.0.1", static_cast<std::uint16_t>(p))) moved = std::move(*s);
  }
  ASSERT_TRUE(moved.Valid());
  const int port = moved.LocalAddr()->Port();
  auto answer =
      peer.side.engine->AnswerReoffer(bg, peer.handle, PeerOffer(port, "8 101", "a=rtpmap:8 PCMA/8000\r\n", "sendonly"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_NE(answer->SDP.find("RTP/AVP 8 101\r\n"), std::string::npos) << answer->SDP;
  EXPECT_EQ(sdputil::Direction(answer->SDP), "recvonly");
  peer.Periods(5);
  for (int i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> buf(1500);
    auto d = moved.RecvFrom(buf);  // already queued on loopback
    ASSERT_TRUE(d.has_value());
    buf.resize(d->Len);
    auto pkt = rtp::Parse(buf);
    ASSERT_TRUE(pkt.has_value());
    EXPECT_EQ(pkt->H.PayloadType, 8);
  }
}

// Refusals leave the session as it was: still PCMU to the first address.
TEST(EngineReoffer, Refusals) {
  RawPeer peer;
  Side a, b;
  auto [secure, other] = Connect(*a.engine, *b.engine, "sdes-required");
  auto idle = peer.side.engine->CreateSession(bg, Spec());
  ASSERT_TRUE(idle.has_value());
  const auto opusOnly = PeerOffer(peer.sock.LocalAddr()->Port(), "111", "a=rtpmap:111 opus/48000/2\r\n");
  const auto pcma = PeerOffer(peer.sock.LocalAddr()->Port(), "8", "a=rtpmap:8 PCMA/8000\r\n");
  struct Case {
    const char* name;
    Engine& engine;
    std::string handle, offer;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"unknown handle", *peer.side.engine, "dev-99", pcma, "unknown session"},
      {"not started", *peer.side.engine, idle->Handle, pcma, "before it started"},
      {"secure session", *a.engine, secure, pcma, "re-offer on a secure session"},
      {"nothing in common", *peer.side.engine, peer.handle, opusOnly, "incompatible"},
      {"no audio", *peer.side.engine, peer.handle, "v=0\r\n", "deviceaudio"},
  };
  for (const auto& c : cases) {
    auto r = c.engine.AnswerReoffer(bg, c.handle, c.offer);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ((*peer.side.engine->Get(peer.handle))->SendPayloadType(), 0);
  std::vector<std::vector<std::uint8_t>> keep;
  peer.Periods(3);
  auto got = peer.Drain(keep);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().H.PayloadType, 0);
}

// No codec goes out under another's payload type. As the offerer (PCMU and
// PCMA offered under RTP/AVP), an answer whose profile or formats the offer
// did not carry is refused before anything is keyed or sent; as the
// answerer, the codec sent is the one our answer names, not the first of
// the offer.
TEST(EngineAnswer, NoCodecIsSentUnderAnotherPayloadType) {
  RawPeer peer(false);
  const int port = peer.sock.LocalAddr()->Port();
  const auto answer = [&](std::string_view mline, std::string_view rtpmaps) {
    return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} {}\r\n{}"
                       "a=sendrecv\r\n",
                       port, mline, rtpmaps);
  };
  const std::pair<std::string, std::string> refused[] = {
      {"RTP/SAVP 9", "a=rtpmap:9 G722/8000\r\n"},
      {"RTP/AVP 9", "a=rtpmap:9 G722/8000\r\n"},
      {"RTP/AVP 9", ""},
      {"RTP/SAVP 0", ""},
  };
  for (const auto& [mline, rtpmaps] : refused) {
    SCOPED_TRACE(mline + " " + rtpmaps);
    Side a;
    auto off = a.engine->CreateSession(bg, Spec());
    ASSERT_TRUE(off.has_value());
    auto got = a.engine->ApplyRemoteSdp(bg, off->Handle, {answer(mline, rtpmaps)});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), port::ErrIncompatibleSdp)) << got.error().Message();
    a.Period(std::vector<std::int16_t>(160, 1000));
    EXPECT_EQ((*a.engine->Get(off->Handle))->Net().Stats().Counters.TxPackets, 0u);
  }

  // The peer offers G.722 first, which this side does not have.
  Side b;
  auto ans = b.engine->CreateSession(
      bg, Spec(PeerOffer(port, "9 8 101", "a=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\n")));
  ASSERT_TRUE(ans.has_value()) << ans.error().Message();
  EXPECT_THAT(ans->Local.SDP, ::testing::HasSubstr("RTP/AVP 8 101\r\n"));
  auto applied = b.engine->ApplyRemoteSdp(
      bg, ans->Handle, {PeerOffer(port, "9 8 101", "a=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\n")});
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(applied->Codec.Name, "pcma");
  EXPECT_EQ(applied->Codec.PayloadType, 8);
  EXPECT_EQ((*b.engine->Get(ans->Handle))->SendPayloadType(), 8);
}

// A local three-way call: a bridges its calls with b and c; each far end
// hears a and the other far end, and a hears both.
TEST(EngineBridge, EachPartyHearsTheOtherTwo) {
  Side a, b, c;
  auto [ab, ba] = Connect(*a.engine, *b.engine);
  auto [ac, ca] = Connect(*a.engine, *c.engine);
  EXPECT_EQ(a.engine->Join(ab, ab).error().Message(), "deviceaudio: cannot join a session with itself");
  ASSERT_TRUE(a.engine->Join(ab, ac).has_value());
  std::vector<std::int16_t> heardA, heardB, heardC;
  for (int p = 0; p < 80; ++p) {
    auto outA = a.Period(Sine(1500, 6000, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto outB = b.Period(Sine(440, 6000, p));
    auto outC = c.Period(Sine(700, 6000, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (p >= 30) {
      heardA.insert(heardA.end(), outA.begin(), outA.end());
      heardB.insert(heardB.end(), outB.begin(), outB.end());
      heardC.insert(heardC.end(), outC.begin(), outC.end());
    }
  }
  auto hears = [](const std::vector<std::int16_t>& x, double hz) { return Goertzel(x, hz) > 100 * Goertzel(x, 2500); };
  EXPECT_TRUE(hears(heardA, 440) && hears(heardA, 700));
  EXPECT_TRUE(hears(heardB, 1500) && hears(heardB, 700));
  EXPECT_TRUE(hears(heardC, 1500) && hears(heardC, 440));

  // Closing one side ends the bridge; unjoining an unknown handle still
  // clears the known one and reports the lookup error.
  a.engine->Close(ac);
  EXPECT_FALSE(a.engine->Unjoin(ab, ac).has_value());
  EXPECT_FALSE(a.engine->Join(ab, ac).has_value());
}

// A whole encrypted conference: a bridges its calls with b and c under one
// keying mode, then keys cross both ways, a mutes one leg, and b holds and
// resumes. Each party's tone shows who hears whom in every phase.
class EngineConference : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineConference, BridgeHoldMuteAndKeysUnderEncryption) {
  const std::string mode = GetParam();
  Side a, b, c;
  auto sinkA = std::make_shared<SlowSink>(), sinkB = std::make_shared<SlowSink>(), sinkC = std::make_shared<SlowSink>();
  for (auto* sink : {sinkA.get(), sinkB.get(), sinkC.get()}) sink->Release();
  a.engine->SetEventSink(sinkA);
  b.engine->SetEventSink(sinkB);
  c.engine->SetEventSink(sinkC);
  auto [ab, ba] = Connect(*a.engine, *b.engine, mode);
  auto [ac, ca] = Connect(*a.engine, *c.engine, mode);
  ASSERT_TRUE(a.engine->Join(ab, ac).has_value());

  struct Heard {
    std::vector<std::int16_t> a, b, c;
  };
  int period = 0;
  // One phase: `periods` of all three tones; what each side played after
  // the first `skip` (the buffers still hold the previous phase).
  auto phase = [&](int periods, int skip = 30) {
    Heard h;
    for (int i = 0; i < periods; ++i, ++period) {
      auto outA = a.Period(Sine(1500, 6000, period));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto outB = b.Period(Sine(440, 6000, period));
      auto outC = c.Period(Sine(700, 6000, period));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (i >= skip) {
        h.a.insert(h.a.end(), outA.begin(), outA.end());
        h.b.insert(h.b.end(), outB.begin(), outB.end());
        h.c.insert(h.c.end(), outC.begin(), outC.end());
      }
    }
    return h;
  };
  auto secure = [&] {
    return (*a.engine->Get(ab))->Net().Secure() && (*a.engine->Get(ac))->Net().Secure() &&
           (*b.engine->Get(ba))->Net().Secure() && (*c.engine->Get(ca))->Net().Secure();
  };
  for (int i = 0; i < 750 && !secure(); ++i) phase(1, 1);  // DTLS handshakes run meanwhile
  ASSERT_TRUE(secure());

  // Present: well above an unused frequency; absent: far below a present one.
  auto hears = [](const std::vector<std::int16_t>& x, double hz) { return Goertzel(x, hz) > 100 * Goertzel(x, 2500); };
  auto lacks = [](const std::vector<std::int16_t>& x, double hz, double present) {
    return Goertzel(x, hz) * 100 < Goertzel(x, present);
  };

  auto h = phase(70);
  EXPECT_TRUE(hears(h.a, 440) && hears(h.a, 700)) << "bridged: a";
  EXPECT_TRUE(hears(h.b, 1500) && hears(h.b, 700)) << "bridged: b";
  EXPECT_TRUE(hears(h.c, 1500) && hears(h.c, 440)) << "bridged: c";

  // Keys both ways on the bridged legs.
  ASSERT_TRUE(a.engine->SendDtmf(ab, U'5').has_value());
  ASSERT_TRUE(a.engine->SendDtmf(ac, U'*').has_value());
  ASSERT_TRUE(b.engine->SendDtmf(ba, U'9').has_value());
  ASSERT_TRUE(c.engine->SendDtmf(ca, U'#').has_value());
  phase(15, 15);
  EXPECT_EQ(sinkB->WaitFor(1), U"5");
  EXPECT_EQ(sinkC->WaitFor(1), U"*");
  std::u32string atA = sinkA->WaitFor(2);
  std::sort(atA.begin(), atA.end());
  EXPECT_EQ(atA, U"#9");

  // a mutes its leg to b: b still hears c through the bridge, not a; c
  // still hears a.
  ASSERT_TRUE(a.engine->SetMute(ab, true).has_value());
  h = phase(70);
  EXPECT_TRUE(hears(h.b, 700) && lacks(h.b, 1500, 700)) << "muted: b";
  EXPECT_TRUE(hears(h.c, 1500) && hears(h.c, 440)) << "muted: c";
  ASSERT_TRUE(a.engine->SetMute(ab, false).has_value());

  // b holds (a takes the re-offer): b plays nothing and sends silence, so
  // a and c hear only each other. Then b resumes and hears both again.
  auto held = b.engine->SetHold(ba, true);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, ab, {held->SDP}).has_value());
  h = phase(70);
  EXPECT_TRUE(std::all_of(h.b.begin(), h.b.end(), [](auto v) { return v == 0; })) << "held: b";
  EXPECT_TRUE(hears(h.a, 700) && lacks(h.a, 440, 700)) << "held: a";
  EXPECT_TRUE(hears(h.c, 1500) && lacks(h.c, 440, 1500)) << "held: c";
  auto resumed = b.engine->SetHold(ba, false);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, ab, {resumed->SDP}).has_value());
  h = phase(70);
  EXPECT_TRUE(hears(h.b, 1500) && hears(h.b, 700)) << "resumed: b";
  EXPECT_TRUE(hears(h.a, 440) && hears(h.a, 700)) << "resumed: a";

  // Nothing was refused by the decryption on any leg.
  for (auto [e, hd] : {std::pair{a.engine.get(), ab}, {a.engine.get(), ac}, {b.engine.get(), ba}, {c.engine.get(), ca}}) {
    const auto counters = (*e->Get(hd))->Net().Stats().Counters;
    EXPECT_EQ(counters.UnprotectFailures, 0u) << hd;
    EXPECT_GT(counters.RxPackets, 200u) << hd;
  }
}

INSTANTIATE_TEST_SUITE_P(Keying, EngineConference, ::testing::Values("sdes-required", "dtls-required"),
                         [](const auto& info) { return info.param == "dtls-required" ? "Dtls" : "Sdes"; });

// A start whose device will not open leaves the same session ready for a
// retry that carries the call.
TEST(EngineStart, FailedStartOfASessionCanBeRetried) {
  Side a, b;
  auto off = a.engine->CreateSession(bg, Spec());
  auto ans = b.engine->CreateSession(bg, Spec(off->Local.SDP));
  b.dev->FailOpen(base::Error("no card"));
  ASSERT_FALSE(b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP}).has_value());
  b.dev->FailOpen(std::nullopt);
  ASSERT_TRUE(b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP}).has_value());
  ASSERT_TRUE(a.engine->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP}).has_value());
  auto heard = Exchange(a, b, 60, [](int p) { return Sine(440, 8000, p); });
  EXPECT_GT(Goertzel(heard, 440), 100 * Goertzel(heard, 1000));
}

// Apply, hold, mute, keys and close of one session from several threads at
// once: nothing breaks, and after the close every operation reports the
// session unknown.
TEST(EngineStart, SessionOperationsRaceWithClose) {
  Side a, b;
  for (int round = 0; round < 10; ++round) {
    auto off = a.engine->CreateSession(bg, Spec());
    auto ans = b.engine->CreateSession(bg, Spec(off->Local.SDP));
    const std::string h = ans->Handle, remote = off->Local.SDP;
    std::vector<std::thread> ts;
    ts.emplace_back([&] { (void)b.engine->ApplyRemoteSdp(bg, h, {remote}); });
    ts.emplace_back([&] { (void)b.engine->SetHold(h, true); });
    ts.emplace_back([&] { (void)b.engine->SetMute(h, true); });
    ts.emplace_back([&] { (void)b.engine->SendDtmf(h, U'1'); });
    ts.emplace_back([&] { b.engine->Close(h); });
    for (auto& t : ts) t.join();
    std::vector<std::int16_t> silence(160);
    b.Period(silence);
    EXPECT_FALSE(b.engine->ApplyRemoteSdp(bg, h, {remote}).has_value());
    EXPECT_FALSE(b.engine->Get(h).has_value());
    a.engine->Close(off->Handle);
  }
  EXPECT_TRUE(b.dev->OpenStreams().empty());
}
}  // namespace
}  // namespace tovu::deviceaudio

namespace tovu::deviceaudio {
namespace {

// The engine on a real device: a private PulseAudio whose null sink's
// monitor is the capture device, so what the engine plays comes back as its
// microphone. A fake-device engine sends a tone and hears it returned.
TEST(EnginePulse, PlaysAReceivedToneAndItsCaptureReturnsIt) {
  std::string why;
  auto pulse = audiotest::PrivatePulse::Start(&why);
  if (!pulse) GTEST_SKIP() << why;
  auto ctx = NewAudioContext();
  ASSERT_TRUE(ctx) << ctx.error().Message();
  Config cfg;
  cfg.LocalIP = "127.0.0.1";
  cfg.PortMin = 46000;
  cfg.PortMax = 46998;
  cfg.Audio = *ctx;
  auto real = Engine::New(std::move(cfg));
  ASSERT_TRUE(real);
  (*real)->SetSelection(DeviceID("pulse:tovu_null.monitor"), DeviceID("pulse:tovu_null"));
  Side far;
  Connect(*far.engine, **real);

  // Real time, with room for the sound server's start-up delay.
  std::vector<std::int16_t> heard;
  auto next = std::chrono::steady_clock::now();
  for (int p = 0; p < 300; ++p) {
    auto out = far.Period(Sine(1000, 8000, p));
    if (p >= 200) heard.insert(heard.end(), out.begin(), out.end());
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  const double on = Goertzel(heard, 1000), off = Goertzel(heard, 1600);
  EXPECT_GT(on, 100 * off);
  double energy = 0;
  for (auto v : heard) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy / static_cast<double>(heard.size()), 1000.0 * 1000.0);  // well above silence (rms > 1000)
}

}  // namespace
}  // namespace tovu::deviceaudio
