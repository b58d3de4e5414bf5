// Answering the peer's new offer on a running session: the codec, the
// address and the telephone events switch to what the answer agrees on.
#include <cctype>

#include <fmt/format.h>

#include "base/format.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "base/text.hpp"

namespace tovu::deviceaudio {

namespace port = vorsa::port;

namespace {

// The answer's direction (RFC 3264 section 6.1): each way only where the
// offer allows it and this side wants it.
std::string_view AnsweredDirection(std::string_view offered, bool held) {
  const bool peerSends = offered == "sendrecv" || offered == "sendonly";
  const bool peerReceives = offered == "sendrecv" || offered == "recvonly";
  const bool send = peerReceives, recv = peerSends && !held;
  if (send && recv) return "sendrecv";
  if (send) return "sendonly";
  if (recv) return "recvonly";
  return "inactive";
}

}  // namespace

base::Result<port::LocalSdp> Engine::AnswerReoffer(const base::Context&, const port::MediaSessionHandle& h,
                                                   std::string_view offer) {
  auto got = Get(h);
  if (!got) return base::Fail(got.error());
  Session& s = **got;
  std::lock_guard op(s.opMu_);
  if (s.closed_) return base::Fail(base::Error(fmt::format("deviceaudio: unknown session {}", base::Quote(h))));
  if (!s.started_.load()) {
    return base::Fail(base::Error(fmt::format("deviceaudio: re-offer on session {} before it started", base::Quote(h))));
  }
  // Keys are agreed once per call; a secure session keeps its first answer.
  if (s.tr_->Secure() || call::Requires(s.mode_)) {
    return base::Fail(base::Errorf("{}: re-offer on a secure session", ErrUnsupported));
  }
  auto remote = sdputil::ParseRemoteAudio(offer);
  if (!remote) return base::Fail(base::Wrap("deviceaudio", remote.error()));
  auto addr = udp::Addr::Parse(remote->Address, static_cast<std::uint16_t>(remote->Port));
  if (!addr) return base::Fail(base::Wrap("deviceaudio", addr.error()));

  std::string ip, preferred;
  {
    std::lock_guard lock(mu_);
    ip = config_.LocalIP;
    preferred = config_.PreferredCodec;
  }
  const codec::Registry& reg = *s.reg_;
  const auto ours = reg.Offer(OfferOrder(reg, preferred), codec::Kind::Audio);
  auto negotiated = sdputil::NegotiateAnswer(offer, call::SrtpMode::Disabled, ip, s.tr_->RtpPort(), ours, "");
  if (!negotiated) return base::Fail(negotiated.error());

  // This side sends the first format of the offer it has (RFC 3264 section
  // 6.1); the answer lists it too.
  std::optional<sdputil::OfferedAudioCodec> send;
  codec::CodecPtr sendCodec;
  for (auto& oc : sdputil::OfferedAudioCodecs(offer)) {
    auto c = oc.Name.empty() ? reg.ByPayloadType(oc.PayloadType) : reg.ByName(oc.Name);
    if (codec::AsAudio(c)) {
      send = std::move(oc);
      sendCodec = std::move(c);
      break;
    }
  }
  if (!send) return base::Fail(base::Errorf("{}: no common codec", port::ErrIncompatibleSdp));

  std::string answer;
  {
    std::lock_guard lock(s.sdpMu_);
    answer = sdputil::FollowingVersion(
        s.localSDP_, sdputil::WithDirection(negotiated->SDP, AnsweredDirection(sdputil::Direction(offer), s.held_.load())));
  }
  {
    // The sending (which the device callback only try-locks) and the
    // receive task are out of the session while its codec state changes.
    std::lock_guard tx(txMu_);
    std::lock_guard rx(s.rxMu_);
    if (base::ToLowerAscii(sendCodec->Info().Name) != base::ToLowerAscii(s.info_.Name)) {
      SetCodec(s, reg, send->PayloadType, sendCodec->Info().Name);
      s.dtmfActive_ = false;  // an event in progress counted in the old clock
      s.dtmfGap_ = 0;
    }
    s.payT_ = send->PayloadType;
    s.dtmfPT_ = remote->TelephoneEventPT;
    if (auto st = SetupReceive(s, answer, reg); !st) return base::Fail(st.error());
    s.tr_->ApplyRemote(*addr, remote->RtcpMux);
    LogNegotiated(s, addr->String(), remote->RtcpMux);
  }
  {
    std::lock_guard lock(s.sdpMu_);
    s.localSDP_ = answer;
  }
  port::LocalSdp out;
  out.SDP = std::move(answer);
  out.Addr = {ip, s.tr_->RtpPort()};
  out.Codec = {base::ToLowerAscii(s.info_.Name), s.payT_, s.info_.ClockRate,
               static_cast<std::uint8_t>(s.info_.Channels == 0 ? 1 : s.info_.Channels)};
  out.SrtpMode = call::String(s.mode_);
  return out;
}

}  // namespace tovu::deviceaudio
