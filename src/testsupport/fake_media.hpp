// Fakes of the media and audio ports: the media engine (with its bridge,
// re-anchoring and audio tap), tones, the ringer and recording files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <span>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "testsupport/fake_common.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;

// ---------------------------------------------------------------- media

// What the fake engine knows of one session.
struct FakeMediaSession {
  vport::MediaSessionHandle Handle;
  vport::SessionSpec Spec;
  vport::LocalSdp Local;
  std::vector<std::string> RemoteSdps;  // every ApplyRemoteSdp, in order
  bool Held = false;
  bool Muted = false;
  bool Closed = false;
  bool TelephoneEvent = true;  // false: SendDtmf gives ErrNoTelephoneEvent
  std::vector<char32_t> Dtmf;  // keys sent as telephone events
  vport::QualityStats Stats;
  std::set<vport::MediaSessionHandle> JoinedWith;
  std::shared_ptr<vport::WriteCloser> RecordingSink;  // set while recording
  int Beeps = 0;
  int Reanchors = 0;
  std::vector<std::string> Reoffers;  // every AnswerReoffer's offer, in order
};

// The media engine with its bridge, re-anchoring, re-offer answers and audio
// tap. Sessions are
// "media-N"; every SDP is a small deterministic text whose direction
// attribute follows the hold state. Operations on an unknown or closed
// handle fail (Stats gives zeros, Close ignores it), as the real engine does.
class FakeMediaEngine final : public vport::MediaEngine,
                              public vport::MediaBridge,
                              public vport::MediaReanchor,
                              public vport::MediaReoffer,
                              public vport::AudioTap,
                              public Journaled {
 public:
  // Operation names for Fail / FailAlways and Ops().
  static constexpr std::string_view kApplyRemoteSdp = "ApplyRemoteSdp";
  static constexpr std::string_view kClose = "Close";
  static constexpr std::string_view kCreateSession = "CreateSession";
  static constexpr std::string_view kSendDtmf = "SendDtmf";
  static constexpr std::string_view kSetHold = "SetHold";
  static constexpr std::string_view kSetMute = "SetMute";
  static constexpr std::string_view kJoin = "Join";
  static constexpr std::string_view kUnjoin = "Unjoin";
  static constexpr std::string_view kReanchor = "Reanchor";
  static constexpr std::string_view kAnswerReoffer = "AnswerReoffer";
  static constexpr std::string_view kNoticeBeep = "NoticeBeep";
  static constexpr std::string_view kStartRecording = "StartRecording";
  static constexpr std::string_view kStopRecording = "StopRecording";

  // A refusal as the engine words it: wraps ErrIncompatibleSdp.
  static base::Error Incompatible(std::string_view why = "no common codec");

  // ---- the ports
  base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const base::Context& ctx, const vport::MediaSessionHandle& h,
                                                      const vport::RemoteSdp& sdp) override;
  void Close(const vport::MediaSessionHandle& h) override;
  base::Result<vport::CreatedSession> CreateSession(const base::Context& ctx, const vport::SessionSpec& spec) override;
  base::Result<vport::SdpFragment> EnableVideo(const base::Context& ctx, const vport::MediaSessionHandle& h,
                                               std::string_view offer) override;
  base::Status SendDtmf(const vport::MediaSessionHandle& h, char32_t key) override;
  base::Result<vport::LocalSdp> SetHold(const vport::MediaSessionHandle& h, bool hold) override;
  base::Status SetMute(const vport::MediaSessionHandle& h, bool mute) override;
  vport::QualityStats Stats(const vport::MediaSessionHandle& h) override;
  base::Status Join(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) override;
  base::Status Unjoin(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) override;
  base::Result<vport::LocalSdp> Reanchor(const vport::MediaSessionHandle& h) override;
  // The answer is the session's SDP (its hold state's direction) with the
  // origin version raised by one per answer; the offer is kept in Reoffers.
  base::Result<vport::LocalSdp> AnswerReoffer(const base::Context& ctx, const vport::MediaSessionHandle& h,
                                              std::string_view offer) override;
  base::Status NoticeBeep(const vport::MediaSessionHandle& h) override;
  base::Status StartRecording(const vport::MediaSessionHandle& h, std::shared_ptr<vport::WriteCloser> sink) override;
  base::Status StopRecording(const vport::MediaSessionHandle& h) override;

  // ---- scripting
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void ClearFailures();
  // What ApplyRemoteSdp gives (default: 127.0.0.1:40000, PCMU, not secure).
  void SetNegotiated(vport::NegotiatedMedia negotiated);
  void SetStats(const vport::MediaSessionHandle& h, vport::QualityStats stats);
  void SetTelephoneEvent(const vport::MediaSessionHandle& h, bool negotiated);
  // The IP of every SDP made from now on (a network change); empty makes
  // Reanchor fail as "no local address".
  void SetLocalIP(std::string ip);

  // ---- inspection
  std::optional<FakeMediaSession> Session(const vport::MediaSessionHandle& h) const;
  std::vector<FakeMediaSession> Sessions() const;
  // Sessions created and not closed.
  std::size_t OpenCount() const;
  // "Op handle[ handle]" for every port call, in order, e.g. "SetHold media-1".
  std::vector<std::string> Ops() const;

  // The SDP the fake writes for a session.
  static std::string SdpFor(int n, std::string_view ip, bool held);

 private:
  struct Entry {
    FakeMediaSession s;
    int n = 0;
  };
  Entry* Find(const vport::MediaSessionHandle& h);  // open sessions only; mu_ held
  base::Error Unknown(const vport::MediaSessionHandle& h) const;
  void Op(std::string text);  // mu_ held

  mutable std::mutex mu_;
  Failures failures_;
  std::map<vport::MediaSessionHandle, Entry> sessions_;
  std::vector<std::string> ops_;
  vport::NegotiatedMedia negotiated_{{"127.0.0.1", 40000}, {"PCMU", 0, 8000, 1}, false, false};
  std::string localIP_ = "127.0.0.1";
  int next_ = 0;
};

class FakeTonePlayer final : public vport::TonePlayer, public Journaled {
 public:
  void FeedbackDtmf(const vport::MediaSessionHandle& h, char32_t key) override;
  base::Status StartTone(vport::ToneKind kind) override;
  void StopTone() override;

  void FailStart(base::Error err, int times = 1);
  // The tone now playing.
  std::optional<vport::ToneKind> Playing() const;
  // "start ringback", "stop", "feedback media-1 5", in order.
  std::vector<std::string> Log() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::optional<vport::ToneKind> playing_;
  std::vector<std::string> log_;
};

class FakeRingController final : public vport::RingController, public Journaled {
 public:
  base::Status StartRing(const base::Context& ctx, const vport::RingProfile& profile) override;
  void StopRing() override;

  void FailStart(base::Error err, int times = 1);
  bool Ringing() const;
  int Starts() const;
  int Stops() const;
  std::optional<vport::RingProfile> LastProfile() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  bool ringing_ = false;
  int starts_ = 0;
  int stops_ = 0;
  std::optional<vport::RingProfile> last_;
};

// An in-memory recording file.
class FakeRecordingSink final : public vport::RecordingSink, public Journaled {
 public:
  explicit FakeRecordingSink(std::string path) : path_(std::move(path)) {}

  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  base::Status Close() override;
  std::optional<base::Error> Err() override;
  vport::RecordingFileStats Stats() override;  // real SHA-256 of the bytes

  // Every later write fails with err (and Err gives it).
  void FailWrites(base::Error err);
  void FailClose(base::Error err);
  const std::string& Path() const { return path_; }
  std::vector<std::uint8_t> Bytes() const;
  bool Closed() const;
  int CloseCalls() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  std::optional<base::Error> writeErr_;
  std::optional<base::Error> failWrites_;
  std::optional<base::Error> failClose_;
  bool closed_ = false;
  int closeCalls_ = 0;
};

// Creates FakeRecordingSinks at "/recordings/<id>.wav" (sharing its journal).
class FakeRecordingFiles final : public vport::RecordingFiles, public Journaled {
 public:
  base::Result<vport::CreatedRecordingFile> Create(std::string_view recordingID) override;

  void Fail(base::Error err, int times = 1);
  // The sinks made, by recording ID.
  std::shared_ptr<FakeRecordingSink> Sink(std::string_view recordingID) const;
  std::vector<std::string> Created() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::map<std::string, std::shared_ptr<FakeRecordingSink>, std::less<>> sinks_;
  std::vector<std::string> created_;
};

}  // namespace tovu::testsupport
