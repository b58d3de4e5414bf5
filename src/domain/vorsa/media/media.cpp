/*
 * Builds checked media values and moves a session through its life. The value builders test their
 * arguments in a fixed order, report the first fault under ErrValidation and fill the value only
 * after that. Open needs a set id, call id, endpoint and codec; ApplyAnswer, EnableVideo and
 * UpdateQuality then change the session until it is closed. Quality events collect in the session
 * until DrainEvents takes them.
 */
#include "domain/vorsa/media/media.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/format.hpp"
#include "domain/shared/ulid/ulid.hpp"
#include "base/text.hpp"

namespace tovu::media {

namespace {

using base::TrimSpace;

// Literal IPv4 or IPv6 only: a host name would need a resolver the domain
// must not call.
bool IsIPLiteral(const std::string& s) {
  // 16 bytes serve both forms: an IPv6 address fills them, an IPv4 address uses 4.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

base::Result<ID> ParseID(std::string_view text) {
  if (auto ok = ulid::ParseStrict(text); !ok) {
    return base::Fail(
        base::Errorf("{}: media session id {}: {}", ErrValidation, base::Quote(text), ok.error()));
  }
  return ID(std::string(text));
}

base::Result<Codec> NewCodec(std::string_view name, unsigned payloadType, std::uint32_t clockRate,
                             std::uint8_t channels, std::string_view fmtp) {
  std::string n = base::ToLowerAscii(TrimSpace(name));
  // IsZero reads an empty name as "no codec", so a codec built here must have one.
  if (n.empty()) return base::Fail(base::Errorf("{}: empty codec name", ErrValidation));
  // Checked before the value is narrowed to 8 bits, which would turn 256 into a valid-looking 0.
  if (payloadType > 127) {
    return base::Fail(base::Errorf("{}: payload type {} (want 0..127)", ErrValidation, payloadType));
  }
  if (clockRate == 0) return base::Fail(base::Errorf("{}: zero clock rate", ErrValidation));
  if (channels == 0) return base::Fail(base::Errorf("{}: zero channels", ErrValidation));
  Codec c;
  c.name_ = std::move(n);
  c.payloadType_ = static_cast<std::uint8_t>(payloadType);
  c.clockRate_ = clockRate;
  c.channels_ = channels;
  c.fmtp_ = std::string(TrimSpace(fmtp));
  return c;
}

std::string RtpEndpoint::String() const {
  // Only an IPv6 literal holds a colon; the brackets keep its last group apart from the port.
  if (ip_.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip_, port_);
  return fmt::format("{}:{}", ip_, port_);
}

base::Result<RtpEndpoint> NewRtpEndpoint(std::string_view ip, int port) {
  std::string addr(TrimSpace(ip));
  if (!IsIPLiteral(addr)) {
    return base::Fail(base::Errorf("{}: ip {}", ErrValidation, base::Quote(addr)));
  }
  // Port 0 passes here and marks a declined line; Open refuses it for the local side, while
  // ApplyAnswer takes it for the remote one.
  if (port < 0 || port > 65535) {
    return base::Fail(base::Errorf("{}: port {} (want 0..65535)", ErrValidation, port));
  }
  RtpEndpoint e;
  e.ip_ = std::move(addr);
  e.port_ = port;
  return e;
}

base::Result<QualityStats> NewQualityStats(double rxJitterMs, double txJitterMs,
                                           double lossPercent, double rttMs, double mos) {
  // Written as "not within" so that NaN is refused too.
  if (!(rxJitterMs >= 0) || !(txJitterMs >= 0) || !(rttMs >= 0)) {
    return base::Fail(base::Errorf("{}: negative jitter/rtt", ErrValidation));
  }
  if (!(lossPercent >= 0 && lossPercent <= 100)) {
    return base::Fail(base::Errorf("{}: loss {:.2f}% (want 0..100)", ErrValidation, lossPercent));
  }
  if (!(mos >= 0 && mos <= 5)) {
    return base::Fail(base::Errorf("{}: mos {:.2f} (want 0..5)", ErrValidation, mos));
  }
  QualityStats q;
  q.rxJitterMs_ = rxJitterMs;
  q.txJitterMs_ = txJitterMs;
  q.lossPercent_ = lossPercent;
  q.rttMs_ = rttMs;
  q.mosEstimate_ = mos;
  return q;
}

base::Result<MediaSession> MediaSession::Open(media::ID id, call::ID callID, RtpEndpoint local,
                                              call::SrtpMode mode, Codec audio) {
  if (id.String().empty()) return base::Fail(base::Errorf("{}: empty session id", ErrValidation));
  if (callID.String().empty()) return base::Fail(base::Errorf("{}: empty call id", ErrValidation));
  if (local.IsZero() || local.Declined()) {
    return base::Fail(base::Errorf("{}: local endpoint unset or declined", ErrValidation));
  }
  if (audio.IsZero()) return base::Fail(base::Errorf("{}: audio codec unset", ErrValidation));
  MediaSession s;
  s.id_ = std::move(id);
  s.callID_ = std::move(callID);
  s.localRTP_ = std::move(local);
  s.srtpMode_ = mode;
  s.audioCodec_ = std::move(audio);
  return s;
}

// The checks all come before the first assignment, so a refused answer leaves the former endpoint,
// codec and flags in place. A later accepted answer replaces the earlier one.
base::Status MediaSession::ApplyAnswer(RtpEndpoint remote, Codec negotiated, bool secure,
                                       bool keysConfidential) {
  if (closed_) return base::Fail(base::Errorf("{}: session closed", ErrInvalidState));
  if (remote.IsZero()) return base::Fail(base::Errorf("{}: remote endpoint unset", ErrValidation));
  if (negotiated.IsZero()) {
    return base::Fail(base::Errorf("{}: negotiated audio codec unset", ErrValidation));
  }
  // Encryption alone is not enough: secure = true with keysConfidential = false is refused too.
  // Modes that do not require security store both flags as reported.
  if (call::Requires(srtpMode_) && !(secure && keysConfidential)) {
    return base::Fail(ErrSecureMediaRequired);
  }
  remoteRTP_ = std::move(remote);
  audioCodec_ = std::move(negotiated);
  secure_ = secure;
  keysConfidential_ = keysConfidential;
  answered_ = true;
  return {};
}

base::Status MediaSession::EnableVideo(Codec video) {
  if (closed_) return base::Fail(base::Errorf("{}: session closed", ErrInvalidState));
  if (video.IsZero()) return base::Fail(base::Errorf("{}: video codec unset", ErrValidation));
  videoCodec_ = std::move(video);
  return {};
}

bool MediaSession::UpdateQuality(const QualityStats& sample, std::optional<Time> now) {
  if (closed_ || !now) return false;
  // Stored ahead of the interval check, so Quality() shows the newest sample even when no event is
  // recorded and the result is false.
  quality_ = sample;
  if (lastQualityAt_ && *now - *lastQualityAt_ < std::chrono::seconds(1)) return false;
  // Moves only with a recorded event: after one at 0 ms, samples at 500 and 999 ms give none and
  // one at 1000 ms does. If each sample moved it, a steady stream faster than one a second would
  // never record again.
  lastQualityAt_ = now;
  pending_.push_back(std::make_shared<EventQualityStatsUpdated>(id_, callID_, sample, *now));
  return true;
}

}  // namespace tovu::media
