/*
 * Carries the voice of calls between one shared sound device and an RTP transport per session.
 * CreateSession opens the transport and writes the local description, ApplyRemoteSdp settles codec
 * and keys and puts the session on the device, and Close takes it off, closing the device with the
 * last. Per device period OnMix queues microphone frames, sends them through TransmitFrame, then
 * mixes the jitter buffers into the speaker output. OnRtp fills those buffers and queues key
 * events for DispatchEvents. mu_ guards the session table, audioMu_ the live list and the device;
 * the callback only tries audioMu_.
 */
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstring>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "base/text.hpp"

namespace tovu::deviceaudio {

namespace port = vorsa::port;

namespace {

constexpr int kDefaultPortMin = 40000, kDefaultPortMax = 40198;
constexpr int kResampleQuality = 5;

// The casts matter: isspace is undefined for a negative char, which a UTF-8 byte can be.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

const codec::Registry& DefaultRegistry() {
  // Built on the first call and shared from then on; the Engine constructor takes a copy.
  static const codec::Registry reg = codec::NewRegistry({g711::PCMU(), g711::PCMA()});
  return reg;
}

// Every "a=rtpmap:<pt> telephone-event/<rate>" of a description.
std::vector<std::uint8_t> TelephoneEventPTs(std::string_view sdp) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while ((pos = sdp.find("a=rtpmap:", pos)) != std::string_view::npos) {
    // Steps over the nine characters of "a=rtpmap:", so pos stands on the payload type and the
    // next search cannot find the same line again.
    pos += 9;
    std::size_t sp = sdp.find(' ', pos);
    std::size_t eol = sdp.find_first_of("\r\n", pos);
    // A space beyond the line end belongs to a later line. On the last line eol may be npos, which
    // compares greater than any position, so the test still holds.
    if (sp == std::string_view::npos || sp > eol) continue;
    if (base::ToLowerAscii(sdp.substr(sp + 1, std::min(eol, sdp.size()) - sp - 1)).starts_with("telephone-event/")) {
      int pt = 0;
      bool ok = sp > pos;
      for (std::size_t i = pos; i < sp && ok; ++i) {
        ok = std::isdigit(static_cast<unsigned char>(sdp[i])) != 0;
        pt = pt * 10 + (sdp[i] - '0');
      }
      // RTP has seven bits for the payload type. "a=rtpmap:101 telephone-event/8000" gives 101; a
      // type with a non-digit in it is left out.
      if (ok && pt < 128) out.push_back(static_cast<std::uint8_t>(pt));
    }
  }
  return out;
}

// The RFC 4733 event code of a key we send; lower-case letters as upper.
std::optional<std::uint8_t> EventCode(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<std::uint8_t>(c - U'0');
  if (c == U'*') return 10;
  if (c == U'#') return 11;
  // The letters follow the # in the code table, so B gives 12 + 1 = 13.
  if (c >= U'A' && c <= U'D') return static_cast<std::uint8_t>(12 + (c - U'A'));
  if (c >= U'a' && c <= U'd') return static_cast<std::uint8_t>(12 + (c - U'a'));
  return std::nullopt;
}

// The inverse of EventCode, in upper case. Codes above 15 are events but not keys, and give
// nullopt.
std::optional<char32_t> EventChar(std::uint8_t code) {
  if (code <= 9) return static_cast<char32_t>(U'0' + code);
  if (code == 10) return U'*';
  if (code == 11) return U'#';
  if (code <= 15) return static_cast<char32_t>(U'A' + (code - 12));
  return std::nullopt;
}

int JitterFramesOf(int ms, int fallback) {
  if (ms <= 0) return fallback;
  // Rounds to the nearest 20 ms frame: 49 ms gives 2 and 50 ms gives 3. Below 10 ms the result is
  // 0, and the fallback is used.
  int n = (ms + 10) / 20;
  return n < 1 ? fallback : n;
}

// Sums of several voices saturate here; a plain cast would wrap a loud peak round to the opposite
// sign.
std::int16_t Clamp16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// One switch for the whole process, shared by every engine in it.
std::atomic<bool> mediaDebug{false};

}  // namespace

void SetMediaDebug(bool on) { mediaDebug = on; }

// Sizes the working buffers from the device frame, 160 samples at 8000 Hz or 960 at 48000 Hz, so
// the device callback can fill them without allocating. The accumulators hold eight frames, which
// leaves room for a device that delivers more or less than one frame per period.
Session::Session(int devRate, int devFrame, int jbMin, int jbMax)
    : devRate_(devRate),
      devFrame_(devFrame),
      jb_(std::make_unique<JitterBuffer>(jbMin, jbMax, static_cast<std::size_t>(devFrame) * 2)),
      txFrame_(static_cast<std::size_t>(devFrame)),
      txPayload_(rtp::kMaxPacket),
      micAcc_(static_cast<std::size_t>(devFrame) * 8),
      spkAcc_(static_cast<std::size_t>(devFrame) * 8),
      aecRef_(static_cast<std::size_t>(devFrame)),
      recPcm_(static_cast<std::size_t>(devFrame) * 8),
      recOut_(static_cast<std::size_t>(devFrame) * 8 + 16),
      recBuf_(static_cast<std::size_t>(devFrame) * 16 + 32),
      bridgeIn_(static_cast<std::size_t>(devFrame)),
      nbTick_(static_cast<std::size_t>(devFrame) * 8) {
  // The slots get their full size now; TxCapture later only copies into them and notes how much of
  // the beep and bridge parts is valid.
  for (auto& slot : txRing_) {
    slot.mic.resize(static_cast<std::size_t>(devFrame));
    slot.ref.resize(static_cast<std::size_t>(devFrame));
    slot.beep.resize(static_cast<std::size_t>(devFrame));
    slot.bridge.resize(static_cast<std::size_t>(devFrame));
  }
}

// ---------------------------------------------------------------------------
// Configuration

Engine::Engine(Config cfg)
    : config_(std::move(cfg)),
      codecs_(std::make_shared<const codec::Registry>(config_.Registry ? *config_.Registry : DefaultRegistry())),
      audio_(config_.Audio),
      log_(config_.Log),
      manualTx_(config_.ManualTransmit) {}

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.LocalIP.empty()) return base::Fail(base::Error("deviceaudio: local ip required"));
  if (!cfg.Audio) {
    auto ctx = NewAudioContext();
    if (!ctx) return base::Fail(ctx.error());
    cfg.Audio = *ctx;
  }
  // Each bound is filled in by itself, so a caller may set just one of them.
  if (cfg.PortMin == 0) cfg.PortMin = kDefaultPortMin;
  if (cfg.PortMax == 0) cfg.PortMax = kDefaultPortMax;
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  Engine* self = e.get();
  // Holds a bare pointer to the engine, which is why the destructor takes this callback out before
  // anything else.
  e->audio_->SetKeyFeedback([self](const port::MediaSessionHandle& h, char32_t key) { self->FeedbackKey(h, key); });
  e->eventTask_ = base::Task(base::Context::Background(), [self](const base::Context& ctx) {
    NameThread("media-events");
    self->DispatchEvents(ctx);
  });
  return e;
}

// Undoes New in an order that matters: the key callback first, as it points here, then the
// sessions, then the event queue and the task that reads it. The handles are copied because Close
// takes mu_ itself and erases from the map being walked.
Engine::~Engine() {
  audio_->SetKeyFeedback(nullptr);
  std::vector<std::string> handles;
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, s] : sessions_) handles.push_back(h);
  }
  for (const auto& h : handles) Close(h);
  events_.Close();
  eventTask_.Stop();
  std::unique_ptr<audio::Stream> dev;
  {
    std::lock_guard lock(audioMu_);
    // Moved out under the lock and closed outside it, for the same reason as in Close.
    dev = std::move(mixDev_);
  }
  if (dev) dev->Close();
}

void Engine::SetLocalIP(std::string ip) {
  if (ip.empty()) return;
  std::lock_guard lock(mu_);
  config_.LocalIP = std::move(ip);
}

void Engine::SetRtpRange(int min, int max) {
  // A range that is empty, reversed or not positive is ignored whole, and the old one stays.
  if (!(0 < min && min < max)) return;
  std::lock_guard lock(mu_);
  config_.PortMin = min;
  config_.PortMax = max;
}

std::pair<int, int> Engine::RtpRange() const {
  std::lock_guard lock(mu_);
  return {config_.PortMin, config_.PortMax};
}

void Engine::SetPreferredCodec(std::string name) {
  std::lock_guard lock(mu_);
  config_.PreferredCodec = std::move(name);
}

void Engine::SetCodecs(codec::Registry reg, bool media48k) {
  // A new registry replaces the old one as a whole. Sessions hold the one they were created with
  // in reg_, so a change here does not touch a call in progress.
  auto next = std::make_shared<const codec::Registry>(std::move(reg));
  std::lock_guard lock(mu_);
  codecs_ = std::move(next);
  config_.Media48k = media48k;
}

void Engine::SetSrtpMode(std::string mode) {
  std::lock_guard lock(mu_);
  config_.SrtpMode = std::move(mode);
}

// Only stores the choice. StartAudio resolves the IDs when it opens the device, so a device
// already running is not switched by this.
void Engine::SetSelection(std::string captureID, std::string playbackID) {
  audio_->SetCaptureDevice(std::move(captureID));
  audio_->SetPlaybackDevice(std::move(playbackID));
}

void Engine::SetDSP(DSPConfig dsp) {
  std::lock_guard lock(mu_);
  // StartAudio copies these settings when a session goes on the device; a session already there
  // keeps its processor.
  config_.DSP = dsp;
}

// Percentages for microphone and voice, held to 0 to 100 because Gain and MixInto divide by 100
// and must not amplify. The ring value goes to the audio context as it came.
void Engine::SetVolumes(int mic, int voice, int ring) {
  micGain_ = std::clamp(mic, 0, 100);
  voiceGain_ = std::clamp(voice, 0, 100);
  audio_->SetRingGain(ring);
}

void Engine::SetEventSink(std::shared_ptr<port::MediaEventSink> sink) {
  // A null sink is ignored, so a sink once set can be replaced but not removed.
  if (!sink) return;
  std::lock_guard lock(sinkMu_);
  sink_ = std::move(sink);
}

void Engine::SetQosPolicy(int dscp, int jbMinMs, int jbMaxMs) {
  // DSCP is a six-bit field, hence 63. The two halves of the policy are judged apart: a bad jitter
  // range does not stop a good DSCP from being stored, and the reverse.
  if (0 <= dscp && dscp <= 63) dscp_ = dscp;
  if (0 < jbMinMs && jbMinMs < jbMaxMs) {
    std::lock_guard lock(mu_);  // the two bounds change together
    jbMinMs_ = jbMinMs;
    jbMaxMs_ = jbMaxMs;
  }
}

int Engine::Dscp() const {
  const int d = dscp_.load();
  // A stored 0 stands for not set, so a policy of 0 gives the default too.
  return d == 0 ? kDefaultDscp : d;
}

std::pair<int, int> Engine::JitterFrames() const {
  std::lock_guard lock(mu_);
  int minN = JitterFramesOf(jbMinMs_.load(), 2), maxN = JitterFramesOf(jbMaxMs_.load(), 8);
  // Rounding can make two different bounds equal: 60 and 65 ms both give 3 frames. The pair then
  // falls back together to 2 and 8 frames, that is 40 and 160 ms.
  if (maxN <= minN) minN = 2, maxN = 8;
  return {minN, maxN};
}

// ---------------------------------------------------------------------------
// Sessions

std::vector<std::string> Engine::OfferOrder(const codec::Registry& reg, std::string_view preferred) const {
  // The preferred name goes first and is skipped in the loop, so it appears once. With "PCMA "
  // preferred and a registry of PCMU and PCMA, the order is pcma, pcmu.
  std::vector<std::string> order;
  const std::string pref = base::ToLowerAscii(Trim(preferred));
  if (!pref.empty()) order.push_back(pref);
  for (const auto& c : reg.All()) {
    if (!codec::AsAudio(c)) continue;
    std::string name = base::ToLowerAscii(c->Info().Name);
    if (name != pref) order.push_back(std::move(name));
  }
  return order;
}

// Looks for an audio codec by name, then by payload type, then as type 0, and last takes the first
// audio codec of the registry. When there is none, the session is left unchanged. Called once with
// no name at creation, for a provisional codec, and again when the remote description is known.
void Engine::SetCodec(Session& s, const codec::Registry& reg, std::uint8_t pt, std::string_view name) {
  auto audioOf = [](const codec::CodecPtr& c) { return codec::AsAudio(c) ? c : nullptr; };
  codec::CodecPtr c;
  if (!name.empty()) c = audioOf(reg.ByName(name));
  if (!c) c = audioOf(reg.ByPayloadType(pt));
  if (!c) c = audioOf(reg.ByPayloadType(0));
  if (!c) {
    for (const auto& any : reg.All()) {
      if ((c = audioOf(any))) break;
    }
  }
  if (!c) return;
  const auto* ac = codec::AsAudio(c);
  s.info_ = c->Info();
  s.enc_ = ac->NewEncoder();
  if (s.info_.ClockRate != 0) {
    // Units of the RTP clock for 20 ms: 160 at 8000 Hz, 960 at 48000 Hz. A key's tone lasts five
    // of them, so 800 or 4800.
    s.rtpFrame_ = s.info_.ClockRate / 50;
    s.dtmfFrameUnits_ = static_cast<std::uint16_t>(s.rtpFrame_);
    s.dtmfToneUnits_ = static_cast<std::uint16_t>(s.rtpFrame_ * 5);
    s.tr_->SetClockRate(s.info_.ClockRate);
  }
  s.txRs_.reset();
  // The sample rate, not the RTP clock, decides about resampling. The two can differ: G.722 counts
  // 8000 per second but samples at 16000.
  const int rate = static_cast<int>(s.info_.PCMRate());
  if (rate > 0 && rate != s.devRate_) {
    if (auto rs = speex::NewResampler(s.devRate_, rate, kResampleQuality)) {
      s.txRs_ = std::move(*rs);
      // Room for the largest output of one frame, so that SendVoice need not allocate.
      s.txPcm_.resize(s.txRs_->MaxOut(static_cast<std::size_t>(s.devFrame_)));
    }
  }
}

// Everything that can fail comes before the session enters the table, so an error leaves no handle
// behind. A remote offer in the spec makes this side the answerer; without one it writes the offer
// itself.
base::Result<port::CreatedSession> Engine::CreateSession(const base::Context&, const port::SessionSpec& spec) {
  if (spec.WithVideo) return base::Fail(base::Errorf("{}: video", ErrUnsupported));
  Config cfg;
  std::shared_ptr<const codec::Registry> codecs;
  int devRate = 8000;
  {
    std::lock_guard lock(mu_);
    cfg.LocalIP = config_.LocalIP;
    cfg.PreferredCodec = config_.PreferredCodec;
    cfg.SrtpMode = config_.SrtpMode;
    cfg.PortMin = config_.PortMin;
    cfg.PortMax = config_.PortMax;
    codecs = codecs_;
    // Every session shares the one device: while any is left, a new one
    // runs at its rate; a changed rate waits for the next call alone.
    devRate = sessions_.empty() ? (config_.Media48k ? 48000 : 8000) : sessions_.begin()->second->devRate_;
  }
  const codec::Registry& reg = *codecs;
  const auto modeText = spec.SrtpMode.empty() ? cfg.SrtpMode : spec.SrtpMode;
  const call::SrtpMode mode = call::ParseSrtpMode(modeText).value_or(call::SrtpMode::Disabled);
  // SDES keys travel in the signalling: outside TLS a call that requires
  // them could only be made with its keys readable on the way, and the
  // call's own rule would end it once answered.
  if (mode == call::SrtpMode::SdesRequired && !signalingTLS_.load()) {
    return base::Fail(base::Errorf("deviceaudio: {}", port::ErrSdesNeedsTls));
  }

  TransportConfig tc;
  tc.LocalIP = cfg.LocalIP;
  tc.PortMin = cfg.PortMin;
  tc.PortMax = cfg.PortMax;
  tc.Mode = mode;
  tc.Dscp = Dscp();
  tc.Log = log_;
  // Opened this early because the port it gets is written into the description.
  auto tr = Transport::Open(tc);
  if (!tr) return base::Fail(tr.error());
  const int port = (*tr)->RtpPort();

  const auto order = OfferOrder(reg, cfg.PreferredCodec);
  const auto offer = reg.Offer(order, codec::Kind::Audio);

  const auto [jbMin, jbMax] = JitterFrames();
  // A fiftieth of a second per frame: 160 samples at 8000 Hz, 960 at 48000 Hz.
  auto s = std::make_shared<Session>(devRate, devRate / 50, jbMin, jbMax);
  s->callID_ = spec.CallID;
  s->reg_ = codecs;
  s->mode_ = mode;
  s->tr_ = std::move(*tr);

  std::string fingerprint;
  if (mode == call::SrtpMode::DtlsRequired) {
    const auto& bundle = cert_.Get();
    if (!bundle) return base::Fail(bundle.error());
    fingerprint = bundle->Fingerprint;
  }
  std::string sdp;
  if (!spec.RemoteOffer.empty()) {
    // The answerer knows both sides' keys already and sets them here. negotiated_ tells
    // ApplyRemoteSdp not to key the transport a second time.
    s->negotiated_ = true;
    auto ans = sdputil::NegotiateAnswer(spec.RemoteOffer, mode, cfg.LocalIP, port, offer, fingerprint);
    if (!ans) return base::Fail(ans.error());
    if (ans->Ours && ans->Peer) {
      if (auto st = s->tr_->KeySdes(*ans->Ours, *ans->Peer); !st) return base::Fail(base::Wrap("deviceaudio", st.error()));
    }
    if (!ans->DtlsRole.empty()) s->tr_->SetDtls(cert_, ans->DtlsRole, ans->PeerFingerprint);
    sdp = std::move(ans->SDP);
  } else {
    auto off = sdputil::BuildOffer(mode, cfg.LocalIP, port, offer, fingerprint);
    if (!off) {
      if (mode == call::SrtpMode::SdesOptional || mode == call::SrtpMode::SdesRequired)
        return base::Fail(base::Wrap("deviceaudio: srtp key", off.error()));
      return base::Fail(off.error());
    }
    // Kept for ApplyRemoteSdp, which checks the answer against the keys offered here.
    s->localKeys_ = std::move(off->Offered);
    sdp = std::move(off->SDP);
  }
  // With DTLS the keys do not pass through the signalling, so its protection does not matter; SDES
  // keys are only as private as the signalling. Stats reports a call as secure only when this
  // holds too.
  s->keysConfidential_ = signalingTLS_.load() || mode == call::SrtpMode::DtlsRequired;
  s->localSDP_ = sdp;
  // A provisional codec, so that encoder and frame units exist before the remote description is
  // known.
  SetCodec(*s, reg, 0, "");

  port::CreatedSession out;
  {
    std::lock_guard lock(mu_);
    out.Handle = fmt::format("dev-{}", ++nextID_);
    sessions_[out.Handle] = s;
  }
  out.Local.SDP = std::move(sdp);
  out.Local.Addr = {cfg.LocalIP, port};
  out.Local.SrtpMode = call::String(mode);
  // Reports the codec offered first, which may still change in ApplyRemoteSdp. A channel count of
  // 0 means one.
  if (!offer.empty()) {
    const auto& c = offer.front();
    out.Local.Codec = {base::ToLowerAscii(c.Name), c.PayloadType, c.ClockRate, static_cast<std::uint8_t>(c.Channels == 0 ? 1 : c.Channels)};
  }
  return out;
}

// Returns a shared pointer, so the session outlives a Close that runs meanwhile. The caller may
// therefore hold a session already closed, which ApplyRemoteSdp checks for under opMu_.
base::Result<std::shared_ptr<Session>> Engine::Get(const port::MediaSessionHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return base::Fail(base::Error(fmt::format("deviceaudio: unknown session {}", base::Quote(h))));
  return it->second;
}

base::Status Engine::SetupReceive(Session& s, std::string_view negotiatedSdp, const codec::Registry& reg) {
  s.rx_.clear();
  for (const auto& oc : sdputil::OfferedAudioCodecs(negotiatedSdp)) {
    // A payload type listed without an rtpmap has no name and is looked up by its number alone.
    codec::CodecPtr c = oc.Name.empty() ? reg.ByPayloadType(oc.PayloadType) : reg.ByName(oc.Name);
    const auto* ac = codec::AsAudio(c);
    if (!ac) continue;
    Session::RxCodec rc;
    rc.pt = oc.PayloadType;
    rc.clock = c->Info().ClockRate;
    rc.dec = ac->NewDecoder();
    const int rate = static_cast<int>(c->Info().PCMRate());
    // The decoder's output is brought to the device rate on arrival, so the jitter buffer holds
    // device samples whatever codec a packet used.
    if (rate != s.devRate_) {
      auto rs = speex::NewResampler(rate, s.devRate_, kResampleQuality);
      if (!rs) return base::Fail(base::Wrap("deviceaudio", rs.error()));
      rc.toDevice = std::move(*rs);
    }
    s.rx_.push_back(std::move(rc));
  }
  // The codec's own payload type is accepted too, when the peer renumbered it.
  const bool haveOwn = std::any_of(s.rx_.begin(), s.rx_.end(), [&](const auto& r) { return r.pt == s.info_.PayloadType; });
  // Looked up by name, since the registry entry has the same name under the type we know it by.
  // This adds a second entry with its own decoder, next to the one for the peer's number.
  if (!haveOwn && s.enc_) {
    if (auto c = reg.ByName(s.info_.Name); const auto* ac = codec::AsAudio(c)) {
      Session::RxCodec rc;
      rc.pt = s.info_.PayloadType;
      rc.clock = s.info_.ClockRate;
      rc.dec = ac->NewDecoder();
      if (static_cast<int>(s.info_.PCMRate()) != s.devRate_) {
        if (auto rs = speex::NewResampler(static_cast<int>(s.info_.PCMRate()), s.devRate_, kResampleQuality))
          rc.toDevice = std::move(*rs);
      }
      s.rx_.push_back(std::move(rc));
    }
  }
  // These are the types recognised on receiving; dtmfPT_ is the one used for sending and is chosen
  // apart from them.
  s.dtmfPTs_ = TelephoneEventPTs(negotiatedSdp);
  return {};
}

void Engine::LogNegotiated(Session& s, std::string_view remote, bool rtcpMux) {
  if (!mediaDebug.load(std::memory_order_relaxed)) return;
  std::string recvPTs;
  for (const auto& r : s.rx_) recvPTs += fmt::format("{}{}", recvPTs.empty() ? "" : ",", r.pt);
  log_.Warn("media-debug negotiated", {{"call", s.callID_},
                                       {"codec", base::ToLowerAscii(s.info_.Name)},
                                       {"payT", s.payT_},
                                       {"recvPTs", recvPTs},
                                       {"dtmfPT", s.dtmfPT_},
                                       {"rtcpMux", rtcpMux},
                                       {"srtp", call::String(s.mode_)},
                                       {"secure", s.tr_->Secure()},
                                       {"remote", std::string(remote)}});
}

base::Result<port::NegotiatedMedia> Engine::ApplyRemoteSdp(const base::Context&, const port::MediaSessionHandle& h,
                                                           const port::RemoteSdp& sdp) {
  auto got = Get(h);
  if (!got) return base::Fail(got.error());
  Session& s = **got;
  // Held to the end, so a Close of the same session waits until the device and the transport are
  // up, and two descriptions cannot be applied at once.
  std::lock_guard op(s.opMu_);
  if (s.closed_) return base::Fail(base::Error(fmt::format("deviceaudio: unknown session {}", base::Quote(h))));
  auto remote = sdputil::ParseRemoteAudio(sdp.SDP);
  if (!remote) return base::Fail(base::Wrap("deviceaudio", remote.error()));
  auto addr = udp::Addr::Parse(remote->Address, static_cast<std::uint16_t>(remote->Port));
  if (!addr) return base::Fail(base::Wrap("deviceaudio", addr.error()));
  // A later description on a running call moves just the address and the RTCP setting. Codec, keys
  // and decoders stay, and the empty result says nothing was negotiated anew.
  if (s.started_.load()) {
    s.tr_->ApplyRemote(*addr, remote->RtcpMux);
    return port::NegotiatedMedia{};
  }
  const codec::Registry& reg = *s.reg_;
  std::string local;
  {
    std::lock_guard lock(s.sdpMu_);
    local = s.localSDP_;
  }
  // What is sent is a codec both descriptions name, under the number of
  // the answer (ours when we answered): never a codec the offer did not
  // carry, nor one under another's payload type. As the offerer nothing is
  // keyed before the answer is known to stay within our offer.
  auto send = s.negotiated_ ? sdputil::ChooseSendFormat(sdp.SDP, local) : sdputil::ChooseSendFormat(local, sdp.SDP);
  if (!send) return base::Fail(send.error());
  // ChooseSendFormat works on the two texts; this makes sure the registry has an audio codec
  // behind the chosen name.
  if (!codec::AsAudio(reg.ByName(send->VoiceCodec))) {
    return base::Fail(base::Errorf("{}: no common codec", port::ErrIncompatibleSdp));
  }
  if (!s.negotiated_) {
    auto sec = sdputil::CheckAnswer(sdp.SDP, s.mode_, s.localKeys_);
    if (!sec) return base::Fail(sec.error());
    if (sec->Sdes) {
      if (auto st = s.tr_->KeySdes(sec->Sdes->Offered, sec->Sdes->Answer); !st)
        return base::Fail(base::Wrap("deviceaudio", st.error()));
    }
    if (!sec->DtlsRole.empty()) s.tr_->SetDtls(cert_, sec->DtlsRole, sec->PeerFingerprint);
  }
  SetCodec(s, reg, send->VoicePT, send->VoiceCodec);
  s.payT_ = send->VoicePT;
  s.dtmfPT_ = send->TelephoneEventPT;
  // In both cases this is the answer: our own text when the peer offered, the peer's when we did.
  if (auto st = SetupReceive(s, s.negotiated_ ? std::string_view(local) : std::string_view(sdp.SDP), reg); !st)
    return base::Fail(st.error());

  s.tr_->ApplyRemote(*addr, remote->RtcpMux);
  // The device first: when it will not open, no task has seen the decoders
  // yet, so dropping them leaves the session as it was and a retry starts
  // clean.
  if (auto st = StartAudio(*got); !st) {
    s.rx_.clear();
    s.dtmfPT_ = 0;
    return base::Fail(base::Wrap("deviceaudio: start device", st.error()));
  }
  Session* sp = &s;
  // Comes after SetupReceive, so the first packet already finds its decoder in rx_.
  s.tr_->Start([this, sp](const rtp::Packet& p, const udp::Addr& from) { OnRtp(*sp, p, from); });
  LogNegotiated(s, addr->String(), remote->RtcpMux);

  port::NegotiatedMedia out;
  out.Remote = {remote->Address, remote->Port};
  out.Codec = {base::ToLowerAscii(s.info_.Name), s.payT_, s.info_.ClockRate,
               static_cast<std::uint8_t>(s.info_.Channels == 0 ? 1 : s.info_.Channels)};
  out.Secure = s.tr_->Secure();
  out.KeysConfidential = s.keysConfidential_;
  return out;
}

// Takes the session apart from the outside in: table, partners, live list, recording, transport.
// An unknown handle does nothing, so a second Close is harmless.
void Engine::Close(const port::MediaSessionHandle& h) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    // From here on Get no longer finds the session; what follows deals with callers that got it
    // earlier.
    sessions_.erase(it);
  }
  std::lock_guard op(s->opMu_);
  s->closed_ = true;
  // Copied under mu_ and used after its release. Join takes mu_ while it holds audioMu_, so taking
  // them here in the other order could deadlock.
  std::vector<std::shared_ptr<Session>> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, o] : sessions_) others.push_back(o);
  }
  std::unique_ptr<audio::Stream> dev;
  {
    std::lock_guard lock(audioMu_);  // waits out a running callback
    for (const auto& o : others) {
      // partner_ is a bare pointer, and MixInto would write through it after the session is gone.
      if (o->partner_ == s.get()) o->partner_ = nullptr;
    }
    s->partner_ = nullptr;
    std::erase(live_, s.get());
    s->started_ = false;
    // The last live session gives up the device, and the next one to start opens it again with the
    // selection of that time.
    if (live_.empty()) dev = std::move(mixDev_);
  }
  if (dev) dev->Close();  // outside the lock: closing waits for the callback
  {
    std::lock_guard rec(s->recMu_);  // detached, never closed: the owner closes it
    s->rec_.reset();
  }
  // Waits for a transmit in progress, so the transport is not closed in the middle of a frame.
  std::lock_guard tx(txMu_);
  s->tr_->Close();
}

base::Result<port::SdpFragment> Engine::EnableVideo(const base::Context&, const port::MediaSessionHandle&,
                                                    std::string_view) {
  return base::Fail(base::Errorf("{}: video", ErrUnsupported));
}

base::Status Engine::SendDtmf(const port::MediaSessionHandle& h, char32_t key) {
  auto got = Get(h);
  if (!got) return base::Fail(got.error());
  Session& s = **got;
  // Refused here, where the caller can be told; PumpDtmf has nobody to report to.
  if (!EventCode(key)) {
    std::string text;
    base::AppendUtf8(text, key);
    return base::Fail(base::Error(fmt::format("deviceaudio: invalid dtmf digit {}", base::Quote(text))));
  }
  if (s.dtmfPT_.load() == 0) return base::Fail(port::ErrNoTelephoneEvent);
  std::lock_guard lock(s.dtmfMu_);
  if (s.dtmfCount_ >= Session::kDtmfSlots) return base::Fail(base::Error("deviceaudio: dtmf queue full"));
  // A ring: with the head at slot 2 and three keys waiting, the next goes to slot 5, counted round
  // at kDtmfSlots. PumpDtmf takes them from the head, so keys go out in the order they were
  // dialled.
  s.dtmfQ_[(s.dtmfHead_ + s.dtmfCount_) % Session::kDtmfSlots] = key;
  ++s.dtmfCount_;
  return {};
}

// Sets the flag that silences both directions and rewrites the description for the re-offer. The
// audio follows held_ at the next period, without waiting for the peer's reply.
base::Result<port::LocalSdp> Engine::SetHold(const port::MediaSessionHandle& h, bool hold) {
  auto s = Get(h);
  if (!s) return base::Fail(s.error());
  std::lock_guard op((*s)->opMu_);
  (*s)->held_ = hold;
  port::LocalSdp out;
  std::lock_guard lock((*s)->sdpMu_);
  // Stored with its raised origin version, so each re-offer raises it again.
  (*s)->localSDP_ = sdputil::WithDirection((*s)->localSDP_, hold ? "sendonly" : "sendrecv");
  out.SDP = (*s)->localSDP_;
  return out;
}

base::Result<port::LocalSdp> Engine::Reanchor(const port::MediaSessionHandle& h) {
  auto s = Get(h);
  if (!s) return base::Fail(s.error());
  std::string ip;
  {
    std::lock_guard lock(mu_);
    // Read and released before the session's own locks are taken.
    ip = config_.LocalIP;
  }
  if (ip.empty()) return base::Fail(base::Error("deviceaudio: reanchor with no local ip"));
  std::lock_guard op((*s)->opMu_);
  std::lock_guard lock((*s)->sdpMu_);
  (*s)->localSDP_ = sdputil::WithConnectionAddress((*s)->localSDP_, ip);
  port::LocalSdp out;
  // Held: the re-offer keeps saying so; the stored text keeps its direction.
  out.SDP = (*s)->held_.load() ? sdputil::WithDirection((*s)->localSDP_, "sendonly") : (*s)->localSDP_;
  return out;
}

base::Status Engine::Join(const port::MediaSessionHandle& a, const port::MediaSessionHandle& b) {
  if (a == b) return base::Fail(base::Error("deviceaudio: cannot join a session with itself"));
  auto sa = Get(a);
  if (!sa) return base::Fail(sa.error());
  auto sb = Get(b);
  if (!sb) return base::Fail(sb.error());
  // Both sessions are looked up again under this lock. One that Close has already passed would
  // otherwise keep a bare pointer nobody clears.
  std::lock_guard lock(audioMu_);
  if (!Get(a) || !Get(b)) return base::Fail(base::Error("deviceaudio: session closed while joining"));  // Close clears partners under this lock
  (*sa)->partner_ = sb->get();
  (*sb)->partner_ = sa->get();
  return {};
}

base::Status Engine::Unjoin(const port::MediaSessionHandle& a, const port::MediaSessionHandle& b) {
  auto sa = Get(a);
  auto sb = Get(b);
  {
    // A side that still exists is cleared even when the other is unknown; the error for the
    // missing one is returned after that.
    std::lock_guard lock(audioMu_);
    if (sa) (*sa)->partner_ = nullptr;
    if (sb) (*sb)->partner_ = nullptr;
  }
  if (!sa) return base::Fail(sa.error());
  if (!sb) return base::Fail(sb.error());
  return {};
}

// Muting replaces the voice with zeros but keeps the packets flowing. Dialled keys, notice beeps
// and a joined partner are still sent.
base::Status Engine::SetMute(const port::MediaSessionHandle& h, bool mute) {
  auto s = Get(h);
  if (!s) return base::Fail(s.error());
  (*s)->muted_ = mute;
  return {};
}

// An unknown handle gives the same zeros as a call that has heard nothing yet.
port::QualityStats Engine::Stats(const port::MediaSessionHandle& h) {
  port::QualityStats q;
  auto s = Get(h);
  if (!s) return q;
  const auto t = (*s)->tr_->Stats();
  if (t.Counters.RxPackets == 0) return q;  // nothing heard yet: all zeros
  q.RxJitterMs = t.RxJitterMs;
  q.TxJitterMs = t.TxJitterMs;
  q.LossPercent = t.LossPercent;
  q.RttMs = t.RttMs;
  q.MosEstimate = t.Mos;
  // Encryption alone is not enough: the way the keys were exchanged must have been confidential as
  // well.
  q.Secure = (*s)->tr_->Secure() && (*s)->keysConfidential_;
  q.SigConcealPct = (*s)->jb_->ConcealRatio() * 100;
  q.TxLevel = (*s)->txLevel_.load();
  q.RxLevel = (*s)->rxLevel_.load();
  const auto f = (*s)->sig_.Snapshot();
  q.SigClippingPct = f.ClippingPct;
  q.SigSilenceRatio = f.SilenceRatio;
  q.SigSnrDb = f.SnrDb;
  q.SigSpeechDbfs = f.SpeechDbfs;
  q.SigRxSpeechPct = f.RxSpeech;
  q.SigTxSpeechPct = f.TxSpeech;
  return q;
}

// ---------------------------------------------------------------------------
// The shared device

base::Status Engine::StartAudio(const std::shared_ptr<Session>& sp) {
  // Prepares the voice processing before audioMu_ is taken, so that building resamplers does not
  // silence the other calls. Then it joins the live list and opens the device if no session has
  // done so yet.
  Session& s = *sp;
  DSPConfig dsp;
  {
    std::lock_guard lock(mu_);
    dsp = config_.DSP;
  }
  if (dsp.Any()) {
    int rate = s.devRate_, frame = s.devFrame_;
    // The processor runs at 16000 Hz at most. A faster device gets three resamplers: microphone
    // down, echo reference down, and the cleaned frame back up.
    if (rate > 16000) {
      auto a = speex::NewResampler(rate, 16000, kResampleQuality);
      auto b = speex::NewResampler(rate, 16000, kResampleQuality);
      auto c = speex::NewResampler(16000, rate, kResampleQuality);
      if (!a || !b || !c) return base::Fail(base::Error("deviceaudio: voice processing resamplers"));
      s.dspMicIn_ = std::move(*a);
      s.dspRefIn_ = std::move(*b);
      s.dspMicOut_ = std::move(*c);
      rate = 16000;
      frame = 320;
      const auto devFrame = static_cast<std::size_t>(s.devFrame_);
      s.dspMic16_.resize(s.dspMicIn_->MaxOut(devFrame));
      s.dspRef16_.resize(s.dspRefIn_->MaxOut(devFrame));
      s.dspBack_.resize(s.dspMicOut_->MaxOut(static_cast<std::size_t>(frame)));
      // Reserved for the larger of its uses, so the assign in TransmitFrame stays within this
      // room.
      s.txWide_.reserve(std::max(s.dspMic16_.size(), static_cast<std::size_t>(frame)));
    }
    speex::ProcessorConfig pc;
    pc.FrameSize = frame;
    pc.SampleRate = rate;
    // 128 ms of samples, rounded up and then raised to whole frames. At 8000 Hz that is 1024
    // samples, which become 7 frames of 160 = 1120; at 16000 Hz 2048 become 7 frames of 320 =
    // 2240.
    const int tail = (rate * 128 + 999) / 1000;
    pc.EchoTail = (tail + frame - 1) / frame * frame;
    pc.EchoCancel = dsp.EchoCancel;
    pc.Denoise = dsp.Denoise;
    pc.AGC = dsp.AGC;
    pc.AGCLevel = 8000;
    pc.NoiseSuppressDB = -25;
    pc.EchoSuppressDB = -40;
    s.dsp_ = speex::New(pc);
  }
  std::lock_guard lock(audioMu_);
  live_.push_back(&s);
  s.started_ = true;
  // Another session has the device open already. Being in live_ is enough to be served from the
  // next period on.
  if (mixDev_) return {};
  audio::StreamConfig sc;
  sc.SampleRate = s.devRate_;
  sc.FramesPerPeriod = s.devFrame_;
  sc.Capture = sc.Playback = true;
  // A chosen device that is no longer there becomes an empty key; the call is not refused for it.
  sc.CaptureKey = audio_->ResolveDevice(true, audio_->CaptureDevice()).value_or("");
  sc.PlaybackKey = audio_->ResolveDevice(false, audio_->PlaybackDevice()).value_or("");
  // Must have its size before the device opens, because OnMix takes its length as the limit of a
  // period.
  mixAcc_.assign(static_cast<std::size_t>(s.devFrame_) * 8, 0);
  auto dev = audio_->OpenStarted(sc, [this](std::span<std::int16_t> out, std::span<const std::int16_t> in) { OnMix(out, in); });
  if (!dev) {
    // audioMu_ was held throughout, so the last entry is still this session. A callback that ran
    // meanwhile failed to get the lock and played silence.
    live_.pop_back();
    s.started_ = false;
    return base::Fail(dev.error());
  }
  mixDev_ = std::move(*dev);
  return {};
}

void Engine::OnMix(std::span<std::int16_t> out, std::span<const std::int16_t> in) {
  std::unique_lock lock(audioMu_, std::try_to_lock);
  if (!lock.owns_lock()) {  // a session is joining or leaving: one silent period
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  try {
    // The order below matters. The beep is made first because both sending and mixing use it. The
    // microphone is queued and sent before MixInto runs, so the echo reference and a partner's
    // voice in a frame come from the period before.
    const std::size_t n = std::min(out.size(), mixAcc_.size());
    for (Session* s : live_) {
      BeepTick(*s, n);
      TxCapture(*s, in);
    }
    if (!manualTx_) TransmitLive();
    std::fill_n(mixAcc_.begin(), n, 0);
    for (Session* s : live_) MixInto(*s, in, n);
    // Sums stay in 32 bits until this point, so 30000 + 10000 - 20000 comes out as 20000; clamping
    // after each session would have given 12767.
    for (std::size_t i = 0; i < n; ++i) out[i] = Clamp16(mixAcc_[i]);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
  } catch (const std::exception& e) {
    // The device keeps running; the next period is processed as usual.
    log_.Error("deviceaudio: audio task failure caught", {{"where", "onMix"}, {"panic", e.what()}});
  }
}

void Engine::TxCapture(Session& s, std::span<const std::int16_t> in) {
  // The device period need not match the frame, so samples collect here. With 100 left over and
  // 160 new ones, 260 give one frame of 160 and leave 100. Input beyond the room is dropped.
  const std::size_t room = s.micAcc_.size() - s.micLen_;
  const std::size_t take = std::min(room, in.size());
  std::copy_n(in.begin(), take, s.micAcc_.begin() + static_cast<std::ptrdiff_t>(s.micLen_));
  s.micLen_ += take;
  const auto frame = static_cast<std::size_t>(s.devFrame_);
  std::size_t used = 0;
  while (s.micLen_ - used >= frame) {
    const std::size_t head = s.txHead_.load(std::memory_order_relaxed);
    // Both counters only count up, so their difference is the number of frames waiting. A full
    // ring drops the new frame and counts it, and the device thread does not wait.
    if (head - s.txTail_.load(std::memory_order_acquire) >= Session::kTxSlots) {
      s.txOverruns_.fetch_add(1, std::memory_order_relaxed);
    } else {
      auto& slot = s.txRing_[head % Session::kTxSlots];
      std::copy_n(s.micAcc_.begin() + static_cast<std::ptrdiff_t>(used), frame, slot.mic.begin());
      std::copy_n(s.aecRef_.begin(), frame, slot.ref.begin());
      // This period's beep rides with the first frame sent in it.
      slot.beepN = s.nbTxDone_ ? 0 : std::min(s.nbTickN_, frame);
      std::copy_n(s.nbTick_.begin(), slot.beepN, slot.beep.begin());
      s.nbTxDone_ = true;
      slot.bridgeN = std::min(s.bridgeN_, frame);
      std::copy_n(s.bridgeIn_.begin(), slot.bridgeN, slot.bridge.begin());
      // Used up, so a second frame in the same period does not repeat the partner's voice.
      s.bridgeN_ = 0;
      // Published last, with release order: a reader that sees the new head also sees the finished
      // slot.
      s.txHead_.store(head + 1, std::memory_order_release);
    }
    used += frame;
  }
  if (used > 0) {
    std::copy(s.micAcc_.begin() + static_cast<std::ptrdiff_t>(used),
              s.micAcc_.begin() + static_cast<std::ptrdiff_t>(s.micLen_), s.micAcc_.begin());
    s.micLen_ -= used;
  }
}

void Engine::MixInto(Session& s, std::span<const std::int16_t> in, std::size_t n) {
  if (s.held_.load()) {
    // Drops what was buffered, so old speech is not played when the call is taken off hold.
    s.jb_->Reset();
    s.rxLevel_ = 0;
    s.spkLen_ = 0;
    TapRecording(s, {}, {}, n);  // silence and the beep
    return;
  }
  const auto frame = static_cast<std::size_t>(s.devFrame_);
  // Pulls whole frames until the period is covered. What goes beyond n stays in spkAcc_ for the
  // next period.
  while (s.spkLen_ < n && s.spkLen_ + frame * 2 <= s.spkAcc_.size()) {
    s.spkLen_ += s.jb_->Pull(std::span(s.spkAcc_).subspan(s.spkLen_, frame));
  }
  const std::size_t m = std::min(n, s.spkLen_);
  const std::span<const std::int16_t> block(s.spkAcc_.data(), m);
  s.sig_.AddRx(block);
  s.rxLevel_.store(MicLevel(block), std::memory_order_relaxed);
  TapRecording(s, s.muted_.load() ? std::span<const std::int16_t>{} : in, block, n);
  if (s.partner_) {  // the partner sends what we received with its own voice
    // Read by the partner's TxCapture in the next period, since OnMix has run the captures of this
    // one already.
    s.partner_->bridgeN_ = std::min(m, s.partner_->bridgeIn_.size());
    std::copy_n(block.begin(), s.partner_->bridgeN_, s.partner_->bridgeIn_.begin());
  }
  const int g = voiceGain_.load();
  const std::size_t beepN = std::min(s.nbTickN_, n);
  // The beep may run longer than the received audio, so the longer of the two sets the length.
  for (std::size_t i = 0; i < std::max(m, beepN); ++i) {
    std::int32_t c = i < m ? MixFeedback(s, s.spkAcc_[i]) : 0;
    if (i < beepN) c = Clamp16(c + s.nbTick_[i]);
    // The voice gain covers speech, key tone and beep alike. The recording and the partner got
    // their samples before it.
    if (g < 100) c = g <= 0 ? 0 : g * c / 100;
    mixAcc_[i] += c;
  }
  // The echo reference for the next captured frame. It has to be taken before the shift below
  // overwrites the front of the buffer.
  if (s.dsp_ && m >= frame) std::copy_n(s.spkAcc_.begin(), frame, s.aecRef_.begin());
  std::copy(s.spkAcc_.begin() + static_cast<std::ptrdiff_t>(m), s.spkAcc_.begin() + static_cast<std::ptrdiff_t>(s.spkLen_),
            s.spkAcc_.begin());
  s.spkLen_ -= m;
}

// Generates this period's part of a requested notice beep: 300 ms of
// 1000 Hz; a request during a beep starts the 300 ms again.
void Engine::BeepTick(Session& s, std::size_t n) {
  // At 8000 Hz this is 2400 samples, or 15 periods of 160. The exchange takes the request and
  // clears it in one step, so a request made meanwhile is not lost.
  if (s.nbReq_.exchange(false)) s.nbLeft_ = s.devRate_ * 300 / 1000;
  s.nbTickN_ = 0;
  s.nbTxDone_ = false;
  const double step = 2 * std::numbers::pi * 1000 / s.devRate_;
  while (s.nbTickN_ < std::min(n, s.nbTick_.size()) && s.nbLeft_ > 0) {
    s.nbTick_[s.nbTickN_++] = static_cast<std::int16_t>(9000 * std::sin(s.nbPh_));
    // The phase is kept from one period to the next, so the tone has no jump at the seams. At 8000
    // Hz a step is an eighth of a circle.
    s.nbPh_ += step;
    if (s.nbPh_ > 2 * std::numbers::pi) s.nbPh_ -= 2 * std::numbers::pi;
    --s.nbLeft_;
  }
}

// One block per period to the attached writer, 16-bit little-endian at
// 8000 Hz: microphone (absent while muted or held) + received + beep.
void Engine::TapRecording(Session& s, std::span<const std::int16_t> mic, std::span<const std::int16_t> rx,
                          std::size_t n) {
  std::unique_lock lock(s.recMu_, std::try_to_lock);  // busy only while attaching or detaching
  if (!lock.owns_lock() || !s.rec_) return;
  // A whole block is written even when both inputs are empty, so silence keeps its length in the
  // recording.
  n = std::min(n, s.recPcm_.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t v = 0;
    if (i < mic.size()) v += mic[i];
    if (i < rx.size()) v += rx[i];
    if (i < s.nbTickN_) v += s.nbTick_[i];
    s.recPcm_[i] = Clamp16(v);
  }
  std::span<const std::int16_t> pcm(s.recPcm_.data(), n);
  if (s.recRs_) {  // into room made with the session: this thread never allocates
    pcm = std::span<const std::int16_t>(s.recOut_.data(), s.recRs_->ProcessInto(pcm, s.recOut_));
  }
  const std::size_t bytes = std::min(pcm.size() * 2, s.recBuf_.size());
  for (std::size_t i = 0; i * 2 < bytes; ++i) {
    // Made unsigned first so that the shift is plain: -2 is 0xFFFE and is written as fe ff.
    const auto u = static_cast<std::uint16_t>(pcm[i]);
    s.recBuf_[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    s.recBuf_[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  (void)s.rec_->Write(std::span<const std::uint8_t>(s.recBuf_.data(), bytes));  // the recorder counts drops
}

base::Status Engine::NoticeBeep(const port::MediaSessionHandle& h) {
  auto s = Get(h);
  if (!s) return base::Fail(s.error());
  (*s)->nbReq_ = true;
  return {};
}

base::Status Engine::StartRecording(const port::MediaSessionHandle& h, std::shared_ptr<port::WriteCloser> sink) {
  auto got = Get(h);
  if (!got) return base::Fail(got.error());
  Session& s = **got;
  std::lock_guard lock(s.recMu_);
  if (s.rec_) return base::Fail(base::Error(fmt::format("deviceaudio: session {} already recording", h)));
  // Built before the sink is stored, so a failure leaves no recording half started. It stays with
  // the session and is used again by a later recording.
  if (s.devRate_ != 8000 && !s.recRs_) {
    auto rs = speex::NewResampler(s.devRate_, 8000, kResampleQuality);
    if (!rs) return base::Fail(base::Wrap("deviceaudio", rs.error()));
    s.recRs_ = std::move(*rs);
  }
  s.rec_ = std::move(sink);
  return {};
}

base::Status Engine::StopRecording(const port::MediaSessionHandle& h) {
  auto got = Get(h);
  if (!got) return base::Fail(got.error());
  // Waits for a block being written, so the sink gets nothing more once this returns.
  std::lock_guard lock((*got)->recMu_);
  (*got)->rec_.reset();
  return {};
}

void Engine::FeedbackKey(const port::MediaSessionHandle& h, char32_t key) {
  auto s = Get(h);
  if (!s) return;
  Session& ss = **s;
  std::lock_guard lock(ss.fbMu_);
  const std::size_t n = ss.fbCount_.load();
  if (n >= Session::kFeedbackSlots) return;  // full: dropped
  // fbMu_ covers the whole step, because MixFeedback moves the head and the count from the device
  // thread.
  ss.fbQ_[(ss.fbHead_ + n) % Session::kFeedbackSlots] = key;
  ss.fbCount_.store(n + 1);
}

// The local tone of a dialled key, heard only here: added to the received
// audio before the voice gain, one digit at a time.
std::int32_t Engine::MixFeedback(Session& s, std::int32_t sample) {
  if (s.fbLeft_ == 0) {
    // Runs for each sample, so the usual case of no key waiting is settled by one atomic read
    // without a lock.
    if (s.fbCount_.load(std::memory_order_relaxed) == 0) return sample;
    std::unique_lock lock(s.fbMu_, std::try_to_lock);
    // When the lock is busy, the tone starts with a later sample; the device thread does not wait.
    if (!lock.owns_lock() || s.fbCount_.load() == 0) return sample;
    const char32_t key = s.fbQ_[s.fbHead_];
    s.fbHead_ = (s.fbHead_ + 1) % Session::kFeedbackSlots;
    s.fbCount_.store(s.fbCount_.load() - 1);
    lock.unlock();
    const auto pair = DtmfPair(key);
    if (!pair) return sample;
    // 90 ms: 720 samples at 8000 Hz, 4320 at 48000 Hz. Both phases start from zero with each key.
    s.fbLeft_ = s.devRate_ * 90 / 1000;
    s.fbRowPh_ = s.fbColPh_ = 0;
    s.fbRowStp_ = 2 * std::numbers::pi * pair->RowHz / s.devRate_;
    s.fbColStp_ = 2 * std::numbers::pi * pair->ColumnHz / s.devRate_;
  }
  // The two sines together reach at most 2, so the tone stays below 5243 and leaves room for the
  // voice.
  const auto tone = static_cast<std::int32_t>((std::sin(s.fbRowPh_) + std::sin(s.fbColPh_)) * 2621.36);
  s.fbRowPh_ += s.fbRowStp_;
  s.fbColPh_ += s.fbColStp_;
  --s.fbLeft_;
  return Clamp16(sample + tone);
}

// ---------------------------------------------------------------------------
// Transmit

// Right after the capture, on the device thread: processing, encoding,
// protecting and sending a frame takes a fraction of a millisecond, while
// handing it to a thread of its own cost a wake-up per period, dearer on
// this kind of machine than the work. The path allocates nothing and the
// send never waits. A re-negotiation or a close holds txMu_ for a moment:
// the frames then wait in the ring for the next period instead of holding
// up the device.
void Engine::TransmitLive() {
  std::unique_lock tx(txMu_, std::try_to_lock);
  if (!tx.owns_lock()) return;
  for (Session* s : live_) DrainTx(*s);
}

// Sends what is queued when transmission is driven from outside and OnMix does not do it. The
// result tells whether a started session was there at all, not whether a frame went out.
bool Engine::PumpTransmit() {
  std::lock_guard tx(txMu_);
  auto& live = txLive_;  // kept between pumps: no allocation per frame
  live.clear();
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, s] : sessions_) {
      // A shared pointer, so a session closed after mu_ is released still exists while its frames
      // go out.
      if (s->started_.load()) live.push_back(s);
    }
  }
  for (const auto& s : live) DrainTx(*s);
  const bool any = !live.empty();
  live.clear();  // a closed session goes now, not at the next frame
  return any;
}

void Engine::DrainTx(Session& s) {
  for (;;) {
    const std::size_t tail = s.txTail_.load(std::memory_order_relaxed);
    if (tail == s.txHead_.load(std::memory_order_acquire)) break;
    TransmitFrame(s, s.txRing_[tail % Session::kTxSlots]);
    // Moved on only after the frame is sent, because from then on TxCapture may write into the
    // slot again.
    s.txTail_.store(tail + 1, std::memory_order_release);
  }
}

void Engine::TransmitFrame(Session& s, Session::TxSlot& slot) {
  // A key event takes the place of the whole frame: the slot's voice, beep and partner audio are
  // not sent.
  if (PumpDtmf(s)) return;  // before mute and hold: keys go out regardless
  auto& frame = s.txFrame_;
  const bool live = !s.muted_.load() && !s.held_.load();
  if (live) {
    std::copy(slot.mic.begin(), slot.mic.end(), frame.begin());
  } else {
    // Zeros are encoded and sent in place of the voice, so the stream keeps its rhythm while muted
    // or held.
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
  }
  // Voice processing at 16 kHz for a 16 kHz codec: the cleaned frame goes
  // to the encoder as it is, not up to the device's rate and back down. A
  // frame that carries a beep or a bridged partner (both at the device's
  // rate) takes the long way.
  const bool atCodecRate = s.dsp_ && s.dspMicIn_ && s.txRs_ && s.txRs_->OutRate() == s.dspMicIn_->OutRate() &&
                           slot.beepN == 0 && slot.bridgeN == 0;
  if (live && s.dsp_) {
    if (s.dspMicIn_) {
      const std::span<const std::int16_t> mic(s.dspMic16_.data(), s.dspMicIn_->ProcessInto(frame, s.dspMic16_));
      const std::span<const std::int16_t> ref(s.dspRef16_.data(), s.dspRefIn_->ProcessInto(slot.ref, s.dspRef16_));
      const auto cleaned = s.dsp_->Process(mic, ref);
      if (atCodecRate) {
        // Already at the codec's rate, so SendVoice leaves out its resampler.
        s.txWide_.assign(cleaned.begin(), cleaned.end());
      } else if (s.dspMicOut_->ProcessInto(cleaned, s.dspBack_) >= frame.size()) {
        std::copy_n(s.dspBack_.begin(), frame.size(), frame.begin());
      }
    } else {
      auto cleaned = s.dsp_->Process(frame, slot.ref);
      std::copy_n(cleaned.begin(), std::min(cleaned.size(), frame.size()), frame.begin());
    }
  } else if (atCodecRate) {
    // Silence at the codec's rate: 16000 / 50 = 320 samples.
    s.txWide_.assign(static_cast<std::size_t>(s.dspMicIn_->OutRate() / 50), 0);
  }
  const std::span<std::int16_t> out = atCodecRate ? std::span<std::int16_t>(s.txWide_) : std::span<std::int16_t>(frame);
  // The gain comes before the two sums below, so the microphone setting changes neither the
  // partner's voice nor the beep.
  Gain(s, out);
  for (std::size_t i = 0; i < slot.bridgeN && i < out.size(); ++i) out[i] = Clamp16(out[i] + slot.bridge[i]);
  for (std::size_t i = 0; i < slot.beepN && i < out.size(); ++i) out[i] = Clamp16(out[i] + slot.beep[i]);
  SendVoice(s, out, atCodecRate);
}

// The microphone gain, then the frame's figures (signal statistics, level).
void Engine::Gain(Session& s, std::span<std::int16_t> frame) {
  const int g = micGain_.load();
  if (g <= 99) {
    // At 50 percent 1001 becomes 500. At 100 the loop is skipped and the samples stay as they are.
    for (auto& x : frame) x = g <= 0 ? std::int16_t{0} : static_cast<std::int16_t>(g * static_cast<std::int32_t>(x) / 100);
  }
  s.sig_.AddTx(frame);
  s.txLevel_.store(MicLevel(frame), std::memory_order_relaxed);
}

// Encodes one frame (at the codec's rate when atCodecRate, else at the
// device's) and sends it.
void Engine::SendVoice(Session& s, std::span<const std::int16_t> frame, bool atCodecRate) {
  if (!s.enc_) return;
  std::span<const std::int16_t> pcm = frame;
  // The view covers what the resampler really produced, which may be less than the buffer holds.
  if (s.txRs_ && !atCodecRate) pcm = {s.txPcm_.data(), s.txRs_->ProcessInto(frame, s.txPcm_)};
  const std::span<const std::uint8_t> payload(s.txPayload_.data(), s.enc_->EncodeInto(pcm, s.txPayload_));
  const udp::Addr remote = s.tr_->Remote();
  if (mediaDebug.load(std::memory_order_relaxed) && ++s.txDbg_ % 50 == 0) {
    log_.Warn("media-debug tx", {{"call", s.callID_},
                                 {"micLevel", s.txLevel_.load()},
                                 {"payloadBytes", payload.size()},
                                 {"payT", s.payT_},
                                 {"dst", remote.String()},
                                 {"srtp", s.tr_->Secure()},
                                 {"reqSec", call::Requires(s.mode_)},
                                 {"muted", s.muted_.load()},
                                 {"held", s.held_.load()},
                                 {"txPkts", s.tr_->Stats().Counters.TxPackets}});
  }
  if (remote.Empty()) return;  // no peer yet: the stream does not advance
  const rtp::Header h = s.tr_->NextHeader(s.payT_, false);
  (void)s.tr_->SendRtp(h, payload);  // failures are counted by the transport
  // Advances after a failed send too, since the time of that frame has passed for the receiver as
  // well.
  s.tr_->AdvanceTimestamp(s.rtpFrame_);
}

// One period of the key-event sender; true when an event packet took the
// place of this period's voice. A digit is five tone periods, three end
// packets and then three more periods of voice before the next one starts.
bool Engine::PumpDtmf(Session& s) {
  // At a clock of 8000 the packets carry the durations 160, 320, 480, 640 and 800, then 800 three
  // times with the end flag, in case one is lost. The call that finds no end packet left switches
  // the sender off and already lets voice through.
  if (s.dtmfActive_) {
    if (s.dtmfDur_ < s.dtmfToneUnits_) {
      s.dtmfDur_ = static_cast<std::uint16_t>(s.dtmfDur_ + s.dtmfFrameUnits_);
      SendDtmfPacket(s, false, false);
    } else if (s.dtmfEndLeft_ > 0) {
      SendDtmfPacket(s, false, true);
      --s.dtmfEndLeft_;
    } else {
      s.dtmfActive_ = false;
      s.dtmfGap_ = 3;
      return false;
    }
    s.tr_->AdvanceTimestamp(s.rtpFrame_);
    return true;
  }
  if (s.dtmfGap_ > 0) {
    --s.dtmfGap_;
    return false;
  }
  char32_t key = 0;
  {
    std::lock_guard lock(s.dtmfMu_);
    if (s.dtmfCount_ == 0) return false;
    key = s.dtmfQ_[s.dtmfHead_];
    s.dtmfHead_ = (s.dtmfHead_ + 1) % Session::kDtmfSlots;
    --s.dtmfCount_;
  }
  const auto code = EventCode(key);
  // The key has left the queue by now, so without a telephone-event type it is dropped and voice
  // goes out.
  if (!code || s.dtmfPT_.load() == 0) return false;
  s.dtmfActive_ = true;
  s.dtmfEvent_ = *code;
  s.dtmfDur_ = s.dtmfFrameUnits_;
  s.dtmfEndLeft_ = 3;
  // Fixed at the first packet. The stream's own timestamp runs on during the key, so voice resumes
  // at the right time.
  s.dtmfEventTS_ = s.tr_->Timestamp();
  SendDtmfPacket(s, true, false);
  s.tr_->AdvanceTimestamp(s.rtpFrame_);
  return true;
}

void Engine::SendDtmfPacket(Session& s, bool marker, bool end) {
  if (s.tr_->Remote().Empty()) return;
  rtp::Header h = s.tr_->NextHeader(s.dtmfPT_.load(), marker);
  // Packets of one event share its starting timestamp, by which the receiver knows them as one
  // key; the duration field tells how far it has come.
  h.Timestamp = s.dtmfEventTS_;
  // Event code, end flag with the volume, and the duration with its high byte first. The last
  // packet for a 5 at a clock of 8000 is 05 8a 03 20.
  const std::array<std::uint8_t, 4> payload{s.dtmfEvent_, static_cast<std::uint8_t>((end ? 0x80 : 0) | 10),
                                            static_cast<std::uint8_t>(s.dtmfDur_ >> 8),
                                            static_cast<std::uint8_t>(s.dtmfDur_ & 0xff)};
  (void)s.tr_->SendRtp(h, payload);  // failures are counted by the transport
}

// ---------------------------------------------------------------------------
// Receive

void Engine::OnRtp(Session& s, const rtp::Packet& p, const udp::Addr& from) {
  std::lock_guard rx(s.rxMu_);  // only a re-negotiation contends
  if (mediaDebug.load(std::memory_order_relaxed) && ++s.rxDbg_ % 100 == 0) {
    const auto c = s.tr_->Stats().Counters;
    log_.Warn("media-debug rx", {{"call", s.callID_},
                                 {"rxPkts", c.RxPackets},
                                 {"rxStray", c.RxStray},
                                 {"rxLevel", s.rxLevel_.load()},
                                 {"lastPT", p.H.PayloadType},
                                 {"wantVoice", fmt::format("{}|{}", s.payT_, s.info_.PayloadType)},
                                 {"dtmfPT", s.dtmfPTs_.empty() ? 0 : s.dtmfPTs_.front()},
                                 {"src", from.String()}});
  }
  try {
    ReceiveVoice(s, p);
  } catch (const std::exception& e) {
    // A packet that breaks a decoder costs that packet, not the call.
    log_.Error("deviceaudio: audio task failure caught",
               {{"where", "receiveLoop"}, {"call", s.callID_}, {"panic", e.what()}});
  }
}

void Engine::ReceiveVoice(Session& s, const rtp::Packet& p) {
  const std::uint8_t pt = p.H.PayloadType;
  // Keeps the decoders from empty input and makes the read of Payload[0] below valid.
  if (p.Payload.empty()) return;
  for (auto& rc : s.rx_) {
    if (rc.pt != pt) continue;
    auto pcm = rc.dec->Decode(p.Payload);
    if (rc.toDevice) pcm = rc.toDevice->Process(pcm);
    // Goes in by sequence number, with the measured jitter alongside, at the device's rate.
    s.jb_->Insert(p.H.Seq, pcm, s.tr_->Stats().RxJitterMs);
    return;
  }
  if (std::find(s.dtmfPTs_.begin(), s.dtmfPTs_.end(), pt) == s.dtmfPTs_.end()) return;
  // Reported at the first packet that arrives, whichever it is, so a key still counts when its
  // opening packets are lost.
  if (s.dtmfSeen_ && s.dtmfTS_ == p.H.Timestamp) return;  // an update or end of a reported event
  s.dtmfSeen_ = true;
  s.dtmfTS_ = p.H.Timestamp;
  if (auto ch = EventChar(p.Payload[0])) events_.Push(KeyEvent{s.callID_, *ch});
}

void Engine::DispatchEvents(const base::Context& ctx) {
  // Runs on its own task, so a slow sink does not hold up the receiving of packets. The loop ends
  // when Pop gives nothing more.
  while (auto ev = events_.Pop(ctx)) {
    std::shared_ptr<port::MediaEventSink> sink;
    {
      std::lock_guard lock(sinkMu_);
      // Copied out so that the sink is called without the lock and may itself lead to
      // SetEventSink.
      sink = sink_;
    }
    if (sink) sink->OnDtmfReceived(ev->callID, ev->key);
  }
}

}  // namespace tovu::deviceaudio
