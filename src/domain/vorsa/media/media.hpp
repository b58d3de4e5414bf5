// The domain's view of one call's media session: endpoints, codec, the
// security that was asked for and reached, the latest quality sample. It
// carries the secure-media rule; the audio itself lives in the media engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"
#include "domain/vorsa/call/call.hpp"

namespace tovu::media {

using Time = std::chrono::system_clock::time_point;

inline const base::Sentinel ErrValidation{"media: validation"};
inline const base::Sentinel ErrInvalidState{"media: invalid state"};
// Returned as it is, unwrapped: callers log a security divergence on it.
inline const base::Sentinel ErrSecureMediaRequired{"media: required secure media not negotiated"};

// A media session identifier: a strict ULID text.
class ID {
 public:
  ID() = default;
  const std::string& String() const { return text_; }
  bool operator==(const ID&) const = default;

 private:
  explicit ID(std::string text) : text_(std::move(text)) {}
  friend base::Result<ID> ParseID(std::string_view text);
  std::string text_;
};

base::Result<ID> ParseID(std::string_view text);

// Packet time in milliseconds; the account's codec policy uses the same set.
using PtimeMs = int;
inline constexpr std::array<PtimeMs, 4> kValidPtimes{10, 20, 30, 40};

// The empty codec (IsZero) stands for "no codec".
class Codec {
 public:
  Codec() = default;
  const std::string& Name() const { return name_; }
  std::uint8_t PayloadType() const { return payloadType_; }
  std::uint32_t ClockRate() const { return clockRate_; }
  std::uint8_t Channels() const { return channels_; }
  const std::string& Fmtp() const { return fmtp_; }
  bool IsZero() const { return name_.empty(); }
  bool operator==(const Codec&) const = default;

 private:
  friend base::Result<Codec> NewCodec(std::string_view, unsigned, std::uint32_t, std::uint8_t,
                                      std::string_view);
  std::string name_;
  std::uint8_t payloadType_ = 0;
  std::uint32_t clockRate_ = 0;
  std::uint8_t channels_ = 0;
  std::string fmtp_;
};

// name is trimmed and lower-cased, fmtp trimmed.
base::Result<Codec> NewCodec(std::string_view name, unsigned payloadType, std::uint32_t clockRate,
                             std::uint8_t channels, std::string_view fmtp);

// An RTP address: an IP literal (never a host name) and a port; port 0 is a
// media line refused in SDP.
class RtpEndpoint {
 public:
  RtpEndpoint() = default;
  const std::string& IP() const { return ip_; }
  int Port() const { return port_; }
  bool IsZero() const { return ip_.empty(); }
  bool Declined() const { return port_ == 0; }
  // "10.0.0.5:4000", "[2001:db8::1]:4000".
  std::string String() const;
  bool operator==(const RtpEndpoint&) const = default;

 private:
  friend base::Result<RtpEndpoint> NewRtpEndpoint(std::string_view, int);
  std::string ip_;
  int port_ = 0;
};

base::Result<RtpEndpoint> NewRtpEndpoint(std::string_view ip, int port);

class QualityStats {
 public:
  QualityStats() = default;
  double RxJitterMs() const { return rxJitterMs_; }
  double TxJitterMs() const { return txJitterMs_; }
  double LossPercent() const { return lossPercent_; }
  double RttMs() const { return rttMs_; }
  double MosEstimate() const { return mosEstimate_; }
  bool IsZero() const {
    return rxJitterMs_ == 0 && txJitterMs_ == 0 && lossPercent_ == 0 && rttMs_ == 0 &&
           mosEstimate_ == 0;
  }
  bool operator==(const QualityStats&) const = default;

 private:
  friend base::Result<QualityStats> NewQualityStats(double, double, double, double, double);
  double rxJitterMs_ = 0;
  double txJitterMs_ = 0;
  double lossPercent_ = 0;
  double rttMs_ = 0;
  double mosEstimate_ = 0;
};

base::Result<QualityStats> NewQualityStats(double rxJitterMs, double txJitterMs,
                                           double lossPercent, double rttMs, double mos);

// "call:qualityStats" as the media session records it (at most once a second).
struct EventQualityStatsUpdated final : shared::DomainEvent {
  ID SessionID;
  call::ID CallID;
  QualityStats Stats;
  Time At;

  EventQualityStatsUpdated(ID session, call::ID callID, QualityStats stats, Time at)
      : SessionID(std::move(session)), CallID(std::move(callID)), Stats(stats), At(at) {}
  std::string_view EventName() const override { return "call:qualityStats"; }
  Time OccurredAt() const override { return At; }
};

using EventPtr = std::shared_ptr<const shared::DomainEvent>;

// One call's media session: opened → answered → closed (closing is allowed
// before an answer). No locks: the call's registry entry serialises access.
class MediaSession {
 public:
  static base::Result<MediaSession> Open(media::ID id, call::ID callID, RtpEndpoint local,
                                         call::SrtpMode mode, Codec audio);

  // Refuses (ErrSecureMediaRequired, unwrapped) an answer that is not both
  // secure and key-confidential when the mode requires security.
  base::Status ApplyAnswer(RtpEndpoint remote, Codec negotiated, bool secure,
                           bool keysConfidential);
  base::Status EnableVideo(Codec video);
  // Stores the sample; records EventQualityStatsUpdated when none was recorded
  // yet or at least one second has passed since the last one.
  bool UpdateQuality(const QualityStats& sample, std::optional<Time> now);
  void Close() { closed_ = true; }

  const media::ID& ID() const { return id_; }
  const call::ID& CallID() const { return callID_; }
  const RtpEndpoint& LocalRTP() const { return localRTP_; }
  const RtpEndpoint& RemoteRTP() const { return remoteRTP_; }
  const Codec& AudioCodec() const { return audioCodec_; }
  std::pair<Codec, bool> VideoCodec() const { return {videoCodec_, !videoCodec_.IsZero()}; }
  bool HasVideo() const { return !videoCodec_.IsZero(); }
  call::SrtpMode SrtpMode() const { return srtpMode_; }
  bool Secure() const { return secure_; }
  bool KeysConfidential() const { return keysConfidential_; }
  bool LockConfidential() const { return secure_ && keysConfidential_; }
  const QualityStats& Quality() const { return quality_; }
  bool Answered() const { return answered_; }
  bool Active() const { return !closed_; }

  std::vector<EventPtr> DrainEvents() { return std::exchange(pending_, {}); }

 private:
  MediaSession() = default;

  media::ID id_;
  call::ID callID_;
  RtpEndpoint localRTP_;
  RtpEndpoint remoteRTP_;
  Codec audioCodec_;
  Codec videoCodec_;
  call::SrtpMode srtpMode_{};
  bool secure_ = false;
  bool keysConfidential_ = false;
  QualityStats quality_;
  bool answered_ = false;
  bool closed_ = false;
  std::optional<Time> lastQualityAt_;
  std::vector<EventPtr> pending_;
};

}  // namespace tovu::media
