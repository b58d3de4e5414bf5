/*
 * Stands in for the media engine, tone player, ringer and recording files, keeping all their state
 * in memory. An engine operation on a session typically locks, logs the request, takes a scripted
 * failure, looks the session up and only then changes it. Tests set up failures and values
 * beforehand and read copies of the state afterwards. Each fake guards its state and its failure
 * script with its own mutex, and notes journal entries while holding it. A recording file fake
 * hands out in-memory sinks and keeps a reference to them, so a test can examine what was written.
 */
#include "testsupport/fake_media.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/format.hpp"
#include "base/utf8.hpp"

#include "testsupport/fake_internal.hpp"

namespace tovu::testsupport {

using detail::HandleText;
using detail::WaitOn;

// ---------------------------------------------------------------- FakeMediaEngine

base::Error FakeMediaEngine::Incompatible(std::string_view why) {
  // Wraps the sentinel with a reason, for tests that script a failure callers can recognise as an
  // SDP mismatch.
  return base::Errorf("{}: {}", vport::ErrIncompatibleSdp, why);
}

// The port follows from the session number: n = 1 gives 20002, n = 4999 gives 29998 and n = 5000
// wraps to 20000. Ports are thus even, and repeat after 5000 sessions.
std::string FakeMediaEngine::SdpFor(int n, std::string_view ip, bool held) {
  return fmt::format(
      "v=0\r\n"
      "o=tovu {0} 1 IN IP4 {1}\r\n"
      "s=-\r\n"
      "c=IN IP4 {1}\r\n"
      "t=0 0\r\n"
      "m=audio {2} RTP/AVP 0 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a={3}\r\n",
      n, ip, 20000 + 2 * (n % 5000), held ? "sendonly" : "sendrecv");
}

// Treats a closed session like one that never existed, so operations on it fail as unknown. The
// caller must hold mu_ for as long as it uses the pointer.
FakeMediaEngine::Entry* FakeMediaEngine::Find(const vport::MediaSessionHandle& h) {
  auto it = sessions_.find(h);
  if (it == sessions_.end() || it->second.s.Closed) return nullptr;
  return &it->second;
}

base::Error FakeMediaEngine::Unknown(const vport::MediaSessionHandle& h) const {
  return base::Error(fmt::format("media: unknown session {}", base::Quote(h)));
}

// Records the request twice: with the "media: " prefix in the shared journal, and bare in this
// engine's own list. It runs under mu_, so a journal hook that calls back into this engine would
// deadlock.
void FakeMediaEngine::Op(std::string text) {
  Note("media: " + text);
  ops_.push_back(std::move(text));
}

base::Result<vport::NegotiatedMedia> FakeMediaEngine::ApplyRemoteSdp(const base::Context&,
                                                                     const vport::MediaSessionHandle& h,
                                                                     const vport::RemoteSdp& sdp) {
  std::lock_guard lock(mu_);
  Op(HandleText(kApplyRemoteSdp, h));
  // Comes after the log and before the lookup, so a failed call still shows in Ops, and a queued
  // error is used up even when the handle is unknown.
  if (auto e = failures_.Take(kApplyRemoteSdp)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.RemoteSdps.push_back(sdp.SDP);
  // The same scripted answer serves every session; the remote SDP is stored but not parsed.
  return negotiated_;
}

void FakeMediaEngine::Close(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kClose, h));
  // Closing again is logged but changes nothing. The entry stays in the map so that tests can
  // inspect the session later, and the sink is only released here, not closed.
  if (Entry* e = Find(h)) {
    e->s.Closed = true;
    e->s.RecordingSink.reset();
  }
}

base::Result<vport::CreatedSession> FakeMediaEngine::CreateSession(const base::Context&,
                                                                   const vport::SessionSpec& spec) {
  std::lock_guard lock(mu_);
  // Checked before a number is taken, so a failed creation leaves no gap: if the first call fails,
  // the next success is still media-1. With no handle yet, the log holds the bare operation name.
  if (auto e = failures_.Take(kCreateSession)) {
    Op(std::string(kCreateSession));
    return base::Fail(*e);
  }
  const int n = ++next_;
  Entry entry;
  entry.n = n;
  entry.s.Handle = fmt::format("media-{}", n);
  entry.s.Spec = spec;
  entry.s.Local.SDP = SdpFor(n, localIP_, false);
  // Must use the same port formula as SdpFor, or the address and the SDP text would disagree.
  entry.s.Local.Addr = {localIP_, 20000 + 2 * (n % 5000)};
  entry.s.Local.Codec = {"PCMU", 0, 8000, 1};
  entry.s.Local.SrtpMode = spec.SrtpMode.empty() ? "disabled" : spec.SrtpMode;
  Op(HandleText(kCreateSession, entry.s.Handle));
  // Copied out before the entry is moved into the map.
  vport::CreatedSession out{entry.s.Handle, entry.s.Local};
  sessions_.emplace(entry.s.Handle, std::move(entry));
  return out;
}

base::Result<vport::SdpFragment> FakeMediaEngine::EnableVideo(const base::Context&, const vport::MediaSessionHandle&,
                                                              std::string_view) {
  // Refuses without taking the lock, logging or consulting the scripted failures.
  return base::Fail(base::Error("media: video is not supported"));
}

base::Status FakeMediaEngine::SendDtmf(const vport::MediaSessionHandle& h, char32_t key) {
  std::lock_guard lock(mu_);
  Op(HandleText(kSendDtmf, h));
  if (auto e = failures_.Take(kSendDtmf)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  // Tested after the lookup, so an unknown handle is reported first. A refused key appears in Ops
  // but not in the session's Dtmf list.
  if (!e->s.TelephoneEvent) return base::Fail(vport::ErrNoTelephoneEvent);
  e->s.Dtmf.push_back(key);
  return {};
}

base::Result<vport::LocalSdp> FakeMediaEngine::SetHold(const vport::MediaSessionHandle& h, bool hold) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kSetHold, h, hold));
  if (auto e = failures_.Take(kSetHold)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.Held = hold;
  // Uses the session's own address rather than localIP_, so a changed local IP doesn't show up
  // until Reanchor.
  e->s.Local.SDP = SdpFor(e->n, e->s.Local.Addr.IP, hold);
  vport::LocalSdp out;
  out.SDP = e->s.Local.SDP;
  return out;
}

base::Status FakeMediaEngine::SetMute(const vport::MediaSessionHandle& h, bool mute) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kSetMute, h, mute));
  if (auto e = failures_.Take(kSetMute)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.Muted = mute;
  return {};
}

// Reads without logging and can't be made to fail; an unknown or closed session gives default
// statistics.
vport::QualityStats FakeMediaEngine::Stats(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Entry* e = Find(h);
  return e == nullptr ? vport::QualityStats{} : e->s.Stats;
}

base::Status FakeMediaEngine::Join(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kJoin, a, b));
  if (auto e = failures_.Take(kJoin)) return base::Fail(*e);
  // Rejected before the lookup, so joining an unknown handle with itself gives this error and not
  // the unknown-session one.
  if (a == b) return base::Fail(base::Error(fmt::format("media: join: session {} with itself", base::Quote(a))));
  Entry* ea = Find(a);
  Entry* eb = Find(b);
  // Both sides are checked before either is changed, so a failed join leaves no one-sided link.
  // When both are unknown, the error names a.
  if (ea == nullptr) return base::Fail(Unknown(a));
  if (eb == nullptr) return base::Fail(Unknown(b));
  ea->s.JoinedWith.insert(b);
  eb->s.JoinedWith.insert(a);
  return {};
}

base::Status FakeMediaEngine::Unjoin(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kUnjoin, a, b));
  if (auto e = failures_.Take(kUnjoin)) return base::Fail(*e);
  Entry* ea = Find(a);
  Entry* eb = Find(b);
  if (ea == nullptr) return base::Fail(Unknown(a));
  if (eb == nullptr) return base::Fail(Unknown(b));
  // Erasing an absent handle does nothing, so unjoining two open sessions that were never joined
  // succeeds. Once either side is closed, the call fails as unknown instead.
  ea->s.JoinedWith.erase(b);
  eb->s.JoinedWith.erase(a);
  return {};
}

base::Result<vport::LocalSdp> FakeMediaEngine::Reanchor(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kReanchor, h));
  if (auto e = failures_.Take(kReanchor)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  // SetLocalIP with an empty string brings this about. It returns before the counter and address
  // change, so the session keeps its old SDP.
  if (localIP_.empty()) return base::Fail(base::Error("media: reanchor: no local address"));
  ++e->s.Reanchors;
  e->s.Local.Addr.IP = localIP_;
  // Only the IP moves: the port comes from the unchanged session number, and the hold direction is
  // kept.
  e->s.Local.SDP = SdpFor(e->n, localIP_, e->s.Held);
  vport::LocalSdp out;
  out.SDP = e->s.Local.SDP;
  return out;
}

base::Result<vport::LocalSdp> FakeMediaEngine::AnswerReoffer(const base::Context&, const vport::MediaSessionHandle& h,
                                                             std::string_view offer) {
  std::lock_guard lock(mu_);
  Op(HandleText(kAnswerReoffer, h));
  if (auto e = failures_.Take(kAnswerReoffer)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  // Stored before the answer is built, because the origin version below is derived from the number
  // of offers.
  e->s.Reoffers.emplace_back(offer);
  std::string sdp = SdpFor(e->n, e->s.Local.Addr.IP, e->s.Held);
  const std::string origin = fmt::format("o=tovu {} 1 ", e->n);
  // Raises the origin version with each re-offer: for session 3, "o=tovu 3 1 " becomes "o=tovu 3 2
  // " on the first and "o=tovu 3 3 " on the second. The search relies on SdpFor writing exactly
  // this prefix with version 1, so the two must change together.
  sdp.replace(sdp.find(origin), origin.size(), fmt::format("o=tovu {} {} ", e->n, 1 + e->s.Reoffers.size()));
  e->s.Local.SDP = sdp;
  vport::LocalSdp out;
  out.SDP = std::move(sdp);
  return out;
}

base::Status FakeMediaEngine::NoticeBeep(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kNoticeBeep, h));
  if (auto e = failures_.Take(kNoticeBeep)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  ++e->s.Beeps;
  return {};
}

base::Status FakeMediaEngine::StartRecording(const vport::MediaSessionHandle& h,
                                             std::shared_ptr<vport::WriteCloser> sink) {
  std::lock_guard lock(mu_);
  Op(HandleText(kStartRecording, h));
  if (auto e = failures_.Take(kStartRecording)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  // Replaces any sink already set, without closing it.
  e->s.RecordingSink = std::move(sink);
  return {};
}

base::Status FakeMediaEngine::StopRecording(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kStopRecording, h));
  if (auto e = failures_.Take(kStopRecording)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  // Gives up the engine's reference without calling Close on the sink. Stopping when nothing is
  // being recorded also succeeds.
  e->s.RecordingSink.reset();
  return {};
}

void FakeMediaEngine::Fail(std::string_view op, base::Error err, int times) {
  std::lock_guard lock(mu_);
  // Failures has no lock of its own, so scripting must hold the same mutex as the operations that
  // take from it.
  failures_.Fail(op, std::move(err), times);
}

void FakeMediaEngine::FailAlways(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.FailAlways(op, std::move(err));
}

void FakeMediaEngine::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.ClearAll();
}

void FakeMediaEngine::SetNegotiated(vport::NegotiatedMedia negotiated) {
  std::lock_guard lock(mu_);
  negotiated_ = std::move(negotiated);
}

void FakeMediaEngine::SetStats(const vport::MediaSessionHandle& h, vport::QualityStats stats) {
  std::lock_guard lock(mu_);
  // Searches the map directly and not through Find, so closed sessions can be changed too; an
  // unknown handle is ignored.
  if (auto it = sessions_.find(h); it != sessions_.end()) it->second.s.Stats = stats;
}

void FakeMediaEngine::SetTelephoneEvent(const vport::MediaSessionHandle& h, bool negotiated) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(h); it != sessions_.end()) it->second.s.TelephoneEvent = negotiated;
}

void FakeMediaEngine::SetLocalIP(std::string ip) {
  std::lock_guard lock(mu_);
  // Affects sessions created or reanchored from now on; existing ones keep their address.
  localIP_ = std::move(ip);
}

// Returns a snapshot, including for closed sessions; later operations don't alter it.
std::optional<FakeMediaSession> FakeMediaEngine::Session(const vport::MediaSessionHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.s;
}

std::vector<FakeMediaSession> FakeMediaEngine::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int, FakeMediaSession>> ordered;
  for (const auto& [h, e] : sessions_) ordered.emplace_back(e.n, e.s);
  // Sorts by creation number, since as text "media-10" would come before "media-2".
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FakeMediaSession> out;
  for (auto& [n, s] : ordered) out.push_back(std::move(s));
  return out;
}

std::size_t FakeMediaEngine::OpenCount() const {
  std::lock_guard lock(mu_);
  // Closed sessions stay in the map, so its size alone would count too many.
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& kv) { return !kv.second.s.Closed; }));
}

std::vector<std::string> FakeMediaEngine::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

// ---------------------------------------------------------------- tones and ring

void FakeTonePlayer::FeedbackDtmf(const vport::MediaSessionHandle& h, char32_t key) {
  std::lock_guard lock(mu_);
  std::string k;
  // The key is a code point, so it is encoded as UTF-8 before it goes into the log line.
  base::AppendUtf8(k, key);
  log_.push_back(fmt::format("feedback {} {}", h, k));
  Note("tone: " + log_.back());
}

base::Status FakeTonePlayer::StartTone(vport::ToneKind kind) {
  std::lock_guard lock(mu_);
  log_.push_back(fmt::format("start {}", kind));
  Note("tone: " + log_.back());
  // The attempt is already logged by now. A failed start leaves playing_ as it was, so an earlier
  // tone still counts as playing.
  if (auto e = failures_.Take("StartTone")) return base::Fail(*e);
  playing_ = kind;
  return {};
}

void FakeTonePlayer::StopTone() {
  std::lock_guard lock(mu_);
  log_.push_back("stop");
  Note("tone: stop");
  // Stopping with no tone playing is harmless, but still logged.
  playing_.reset();
}

void FakeTonePlayer::FailStart(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("StartTone", std::move(err), times);
}

std::optional<vport::ToneKind> FakeTonePlayer::Playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

std::vector<std::string> FakeTonePlayer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

base::Status FakeRingController::StartRing(const base::Context&, const vport::RingProfile& profile) {
  std::lock_guard lock(mu_);
  // Counts attempts, not successes: a start that fails below still raises the count and replaces
  // the last profile, but leaves ringing_ unchanged.
  ++starts_;
  last_ = profile;
  Note("ring: start");
  if (auto e = failures_.Take("StartRing")) return base::Fail(*e);
  ringing_ = true;
  return {};
}

void FakeRingController::StopRing() {
  std::lock_guard lock(mu_);
  // Counts calls made while nothing rings as well, so a test can detect surplus stops.
  ++stops_;
  ringing_ = false;
  Note("ring: stop");
}

void FakeRingController::FailStart(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("StartRing", std::move(err), times);
}

bool FakeRingController::Ringing() const {
  std::lock_guard lock(mu_);
  return ringing_;
}
int FakeRingController::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int FakeRingController::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}
std::optional<vport::RingProfile> FakeRingController::LastProfile() const {
  std::lock_guard lock(mu_);
  return last_;
}

// ---------------------------------------------------------------- recording files

base::Result<std::size_t> FakeRecordingSink::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Comes before the scripted failure, and isn't kept in writeErr_, so Err doesn't report a write
  // after close.
  if (closed_) return base::Fail(base::Error("recording sink: write after close"));
  if (failWrites_) {
    // Keeps the first write error only. If FailWrites later sets another one, Write returns the
    // new error while Err still gives the first.
    if (!writeErr_) writeErr_ = failWrites_;
    return base::Fail(*failWrites_);
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

base::Status FakeRecordingSink::Close() {
  std::lock_guard lock(mu_);
  ++closeCalls_;
  // Set before the scripted failure is returned, so a sink whose Close fails is closed all the
  // same. Repeated calls are counted and journaled again.
  closed_ = true;
  Note("recsink: close " + path_);
  if (failClose_) return base::Fail(*failClose_);
  return {};
}

std::optional<base::Error> FakeRecordingSink::Err() {
  std::lock_guard lock(mu_);
  return writeErr_;
}

vport::RecordingFileStats FakeRecordingSink::Stats() {
  std::lock_guard lock(mu_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes whatever has been written so far, so the result changes with further writes and is
  // final only after Close.
  EVP_Digest(bytes_.data(), bytes_.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and the 32-byte SHA-256 digest gives
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return vport::RecordingFileStats{static_cast<std::int64_t>(bytes_.size()), hex};
}

void FakeRecordingSink::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  failWrites_ = std::move(err);
}

void FakeRecordingSink::FailClose(base::Error err) {
  std::lock_guard lock(mu_);
  failClose_ = std::move(err);
}

std::vector<std::uint8_t> FakeRecordingSink::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool FakeRecordingSink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeRecordingSink::CloseCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}

base::Result<vport::CreatedRecordingFile> FakeRecordingFiles::Create(std::string_view recordingID) {
  std::lock_guard lock(mu_);
  // Taken before the journal entry, so unlike a failed tone or ring start, a failed creation
  // leaves no trace in the journal.
  if (auto e = failures_.Take("Create")) return base::Fail(*e);
  Note(fmt::format("recfiles: create {}", recordingID));
  auto sink = std::make_shared<FakeRecordingSink>(fmt::format("/recordings/{}.wav", recordingID));
  // Passes on the journal set at this moment; sinks already handed out don't follow a later
  // SetJournal.
  sink->SetJournal(journal());
  // A repeated ID replaces the sink that Sink finds, while Created lists the ID once for each
  // creation. The earlier sink lives on for whoever still holds it.
  sinks_.insert_or_assign(std::string(recordingID), sink);
  created_.emplace_back(recordingID);
  return vport::CreatedRecordingFile{sink, sink->Path()};
}

void FakeRecordingFiles::Fail(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Create", std::move(err), times);
}

std::shared_ptr<FakeRecordingSink> FakeRecordingFiles::Sink(std::string_view recordingID) const {
  std::lock_guard lock(mu_);
  auto it = sinks_.find(recordingID);
  // Null means no file was created under this ID.
  return it == sinks_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeRecordingFiles::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}

}  // namespace tovu::testsupport
