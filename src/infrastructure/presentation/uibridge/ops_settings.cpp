// Settings, devices and diagnostics: the audio devices, the media settings
// and volumes, the SIP trace and its exports, the crash report, the
// notification and consent switches, the line limits, the sound tests,
// re-registration and erasing the local data. Each binding checks its
// arguments, runs the composition root's callback, then updates the mirror
// the snapshot reads; a callback left out answers its "unavailable" failure.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/scheduler.hpp"
#include "domain/vorsa/call/planner.hpp"
#include "infrastructure/presentation/uibridge/files.hpp"

namespace tovu::uibridge {

// Builds the export callback that ExportSipTrace runs. The closure owns its deps, so it can
// outlive the caller and run more than once. With no trace source or no diagnostics folder it
// fails with ErrTraceUnavailable, which ExportSipTrace turns into a key of its own; folder and
// file errors carry the failed step in their text.
std::function<base::Result<TraceFile>()> SipTraceExport(SipTraceExportDeps deps) {
  return [deps = std::move(deps)]() -> base::Result<TraceFile> {
    if (!deps.Trace || deps.DiagnosticsDir.empty()) return base::Fail(ErrTraceUnavailable);
    const std::filesystem::path dir = deps.DiagnosticsDir;
    if (auto st = base::MakeDirAll(dir); !st) return base::Fail(base::Errorf("create folder: {}", st.error()));
    // One clock reading serves both the trace text and the file name, so the two agree. The system
    // clock stands in when no clock was given.
    const Time now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
    // Counted with the text, also when capturing is switched off.
    const TraceText trace = deps.Trace(now);
    const std::filesystem::path file = dir / ("sip-trace-" + base::FormatFileStamp(now) + ".txt");
    // Comes before the folder is shown: a failed write ends the export here and opens nothing.
    if (auto st = base::WriteFileAtomic(file, trace.Text); !st) {
      return base::Fail(base::Errorf("write file: {}", st.error()));
    }
    // Showing the folder is a courtesy. The file is already written by now, so a failure is logged
    // and the caller still gets the path and the count.
    if (deps.Reveal) {
      if (auto st = deps.Reveal(dir.string()); !st) deps.Log.Warn("sip trace: open folder failed", {{"err", st.error()}});
    }
    return TraceFile{file.string(), trace.Count};
  };
}

namespace settingsops {

namespace vport = vorsa::port;
namespace sport = shared::port;

// Key and message are fixed; the code passed in tells the page which operation was left out.
Result Unavailable(std::string code) { return FailKey(std::move(code), "error.unavailable", "unavailable in this build"); }

// Splits the device layer's list into capture and playback by IsCapture. The selection comes from
// the mirror as it was last set and is not compared with the list, so it can name a device that is
// not listed.
Result ListAudioDevices(Core& c) {
  if (!c.d.Devices) return FailKey("DEVICES_UNAVAILABLE", "error.devices.listUnavailable", "device listing unavailable");
  // Listing runs before c.mu is taken, so a slow device layer does not hold up other users of the
  // mirror.
  auto list = c.d.Devices->List(c.bgCtx());
  if (!list) return Fail("DEVICES_LIST_FAILED", list.error());
  Json capture = Json::array();
  Json playback = Json::array();
  for (const vport::AudioDevice& dev : *list) {
    Json j{{"id", dev.ID}, {"name", dev.Name}, {"isDefault", dev.IsDefault}, {"backend", dev.Backend}};
    (dev.IsCapture ? capture : playback).push_back(std::move(j));
  }
  // Copied under the lock so that the JSON is built after the lock is released.
  AudioSelection sel;
  {
    std::lock_guard lock(c.mu);
    sel = c.g.audioSel;
  }
  return Ok(Json{{"capture", std::move(capture)},
                 {"playback", std::move(playback)},
                 {"selection", Json{{"captureId", sel.CaptureID},
                                    {"playbackId", sel.PlaybackID},
                                    {"ringId", sel.RingID},
                                    {"ringtonePath", sel.RingtonePath},
                                    {"ringOnBoth", sel.RingOnBoth}}}});
}

// Takes the whole selection at once: it is applied, mirrored and then saved. The IDs and the
// ringtone path are passed on unchecked, and no status is read from SetAudio, so the mirror and
// the saved settings follow without condition.
Result SetAudioDevices(Core& c, std::string captureID, std::string playbackID, std::string ringID,
                       std::string ringtonePath, bool ringOnBoth) {
  if (!c.d.SetAudio) {
    return FailKey("DEVICES_UNAVAILABLE", "error.devices.selectUnavailable", "device selection unavailable");
  }
  const AudioSelection sel{std::move(captureID), std::move(playbackID), std::move(ringID), std::move(ringtonePath),
                           ringOnBoth};
  c.d.SetAudio(sel);
  {
    std::lock_guard lock(c.mu);
    c.g.audioSel = sel;
  }
  // Runs after the lock's block has closed, so c.mu is not held while the settings are saved.
  c.persist([&](sport::Settings& s) { s.Devices = sel; });
  return Ok();
}

// Returns the chosen path and stores nothing; a ringtone path is stored through SetAudioDevices.
Result PickAudioFile(Core& c) {
  if (!files::CanOpen(c)) return files::DialogUnavailable();
  auto path = files::Open(c, FileDialog{c.text("dialog.ringtone.title"), {{c.text("dialog.ringtone.filter"), "*.wav"}}, ""});
  // A dialog can turn out to be missing only when it is opened. This test has to precede the
  // general one below, or that case would be reported as a failed dialog.
  if (!path && base::Is(path.error(), ErrNoFileDialog)) return files::DialogUnavailable();
  if (!path) return Fail(std::string(files::kDialogFailed), path.error());
  return Ok(Json(*path));
}

// ---------------------------------------------------------------- media

constexpr std::array<std::string_view, 5> kCodecs{"opus", "pcma", "pcmu", "g722", "g729"};
// Values are compared exactly, case included: "SDES-required" would be refused.
constexpr std::array<std::string_view, 4> kSrtpModes{"disabled", "sdes-optional", "sdes-required", "dtls-required"};
constexpr std::array<std::string_view, 3> kDtmfModes{"", "rfc4733", "info"};

// N is deduced, so one helper serves the tables of five, four and three entries.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Input refusals share the code "media_cfg"; the key tells the page which field is at fault.
Result MediaRefusal(std::string key, std::string message) {
  return FailKey("media_cfg", std::move(key), std::move(message));
}

// Checks the whole input before OnMediaConfig runs, so a refusal changes nothing. The mirror is
// replaced only after the callback has accepted the configuration.
Result SaveMediaConfig(Core& c, int rtpMin, int rtpMax, std::vector<std::string> codecs, std::string srtp,
                       std::string dtmfMode, bool echoCancel, bool denoise, bool agc) {
  std::vector<std::string> kept;
  for (std::string& codec : codecs) {
    // Unknown names and repeats are dropped without an error, and the caller's order is kept:
    // pcma, xyz, opus, pcma becomes pcma, opus.
    if (OneOf(kCodecs, codec) && std::find(kept.begin(), kept.end(), codec) == kept.end()) kept.push_back(codec);
  }
  // The range must span at least four ports: 10000 to 10003 passes, 10000 to 10002 does not. The
  // subtraction is done in 64 bits because rtpMax has no lower bound yet, and a hugely negative
  // value would overflow an int.
  if (rtpMin < 1024 || rtpMax > 65534 || std::int64_t{rtpMax} - rtpMin < 3) {
    return MediaRefusal("error.media.rtpRange", "invalid RTP port range");
  }
  // Tested on the filtered list, so a request made up of unknown codecs is refused like an empty
  // one.
  if (kept.empty()) return MediaRefusal("error.media.codecRequired", "no codec enabled");
  if (!OneOf(kSrtpModes, srtp)) return MediaRefusal("error.media.srtpInvalid", "invalid SRTP mode");
  if (!OneOf(kDtmfModes, dtmfMode)) return MediaRefusal("error.media.dtmfInvalid", "invalid DTMF mode");
  if (!c.d.OnMediaConfig) return Unavailable("media_cfg");

  sport::MediaConfig m;
  // RTP conventionally uses an even port with RTCP on the next odd one, so an odd start moves up
  // by one. The four-port minimum leaves room for that: 10001 to 10004 becomes 10002 to 10004,
  // which still holds the pair 10002 and 10003.
  m.RtpPortMin = rtpMin + rtpMin % 2;
  m.RtpPortMax = rtpMax;
  // This and the next line read kept before it is moved into m.Codecs. The first codec in the
  // caller's order becomes m.Codec.
  m.Wideband = std::find(kept.begin(), kept.end(), "opus") != kept.end();
  m.Codec = kept.front();
  m.Codecs = std::move(kept);
  m.Srtp = std::move(srtp);
  m.DtmfMode = std::move(dtmfMode);
  m.EchoCancel = echoCancel;
  m.Denoise = denoise;
  m.AGC = agc;
  if (auto st = c.d.OnMediaConfig(m); !st) return Fail("media_cfg", st.error());
  // Saved all the same; the page says that calls wait for TLS signalling.
  const bool srtpNeedsTls = m.Srtp == "sdes-required" && !c.d.SignalsOverTLS;
  std::lock_guard lock(c.mu);
  // The volumes are not among this operation's arguments. They are carried over from the mirror,
  // or the replacement below would undo what SetVolumes stored.
  m.MicVolume = c.g.mediaConfig.MicVolume;
  m.VoiceVolume = c.g.mediaConfig.VoiceVolume;
  m.RingVolume = c.g.mediaConfig.RingVolume;
  c.g.mediaConfig = std::move(m);
  return Ok(Json{{"srtpNeedsTls", srtpNeedsTls}});
}

// Out-of-range values are clamped and not refused: 130 becomes 100 and -5 becomes 0. The callback
// and the mirror get the same clamped numbers.
Result SetVolumes(Core& c, int mic, int voice, int ring) {
  if (!c.d.OnVolumes) return Unavailable("volumes");
  mic = std::clamp(mic, 0, 100);
  voice = std::clamp(voice, 0, 100);
  ring = std::clamp(ring, 0, 100);
  // A failed callback returns here, so the mirror keeps the volumes that were last accepted.
  if (auto st = c.d.OnVolumes(mic, voice, ring); !st) return Fail("volumes", st.error());
  std::lock_guard lock(c.mu);
  c.g.mediaConfig.MicVolume = mic;
  c.g.mediaConfig.VoiceVolume = voice;
  c.g.mediaConfig.RingVolume = ring;
  return Ok();
}

// ---------------------------------------------------------------- switches

Result SetRecordingConsent(Core& c, bool acknowledged) {
  // The flag lives on the Core itself, outside the part guarded by c.mu. It is set first and the
  // callback is optional, so the switch works without one.
  c.recConsent.store(acknowledged);
  if (c.d.OnRecConsent) c.d.OnRecConsent(acknowledged);
  return Ok();
}

// Both trace flags travel together, so a caller changing one has to send the current value of the
// other. The callback runs before c.mu is taken.
Result SetSipTrace(Core& c, bool enabled, bool redact) {
  if (!c.d.OnSipTrace) return Unavailable("sip_trace");
  c.d.OnSipTrace(enabled, redact);
  std::lock_guard lock(c.mu);
  c.g.diag.TraceEnabled = enabled;
  c.g.diag.TraceRedact = redact;
  return Ok();
}

// Kept apart from the redact flag of SetSipTrace: it has its own callback and its own field in the
// mirror.
Result SetTracePIIRedaction(Core& c, bool redact) {
  if (!c.d.OnTracePII) return Unavailable("lgpd_trace_pii");
  c.d.OnTracePII(redact);
  std::lock_guard lock(c.mu);
  c.g.diag.TracePII = redact;
  return Ok();
}

Result SetMediaDebug(Core& c, bool on) {
  if (!c.d.OnMediaDebug) return Unavailable("media_debug");
  c.d.OnMediaDebug(on);
  std::lock_guard lock(c.mu);
  c.g.diag.MediaDebug = on;
  return Ok();
}

// As with the recording consent, the Core's flag is set first and a missing callback is no
// failure. SetNotifyMissed works the same way.
Result SetNotifyIncoming(Core& c, bool on) {
  c.notifyIncoming.store(on);
  if (c.d.OnNotifyIncoming) c.d.OnNotifyIncoming(on);
  return Ok();
}

Result SetNotifyMissed(Core& c, bool on) {
  c.notifyMissed.store(on);
  if (c.d.OnNotifyMissed) c.d.OnNotifyMissed(on);
  return Ok();
}

// Accepts 1 to 8 lines and 0 to 8 inbound calls. Both are checked before either is stored, so a
// refused pair leaves the old limits whole.
Result SetLineLimits(Core& c, int maxLines, int maxInbound) {
  if (maxLines < 1 || maxLines > 8) return FailKey("line_limits", "error.lines.maxRange", "max lines out of range");
  if (maxInbound < 0 || maxInbound > 8) {
    return FailKey("line_limits", "error.lines.inboundRange", "max inbound out of range");
  }
  {
    std::lock_guard lock(c.mu);
    c.g.maxLines = maxLines;
    c.g.maxInbound = maxInbound;
  }
  // Saved after the lock is released, from the same arguments the mirror took.
  c.persist([&](sport::Settings& s) {
    s.Vorsa.MaxLines = maxLines;
    s.Vorsa.MaxInbound = maxInbound;
  });
  return Ok();
}

// ---------------------------------------------------------------- diagnostics

Result ExportSipTrace(Core& c) {
  if (!c.d.ExportTrace) return Unavailable("sip_trace");
  auto file = c.d.ExportTrace();
  // Only this error has a translated text of its own; the folder and write errors go out with
  // their own words.
  if (!file && base::Is(file.error(), ErrTraceUnavailable)) {
    return FailKey("sip_trace", "error.trace.unavailable", file.error().Message());
  }
  if (!file) return Fail("sip_trace", file.error());
  return Ok(Json{{"path", file->Path}, {"count", file->Count}});
}

Result ExportCrashReport(Core& c) {
  if (!c.d.ExportCrash) return Unavailable("crash_report");
  auto path = c.d.ExportCrash();
  // The error that means "no report" is supplied by the composition root as an optional pointer,
  // hence the null test before it is read. Without it, that case falls through to the general
  // failure.
  if (!path && c.d.NoCrashReport && base::Is(path.error(), *c.d.NoCrashReport)) {
    return FailKey("crash_report", "error.crash.none", path.error().Message());
  }
  if (!path) return Fail("crash_report", path.error());
  return Ok(Json{{"path", *path}});
}

// Without a file manager the page gives the folder's path in its place.
Result OpenLogsFolder(Core& c) {
  if (!c.d.OpenLogsDir) return Unavailable("logs_dir");
  if (auto st = c.d.OpenLogsDir(); !st) {
    return FailKeyParams("logs_dir", "error.logs.openFailed", st.error().Message(), {{"path", c.d.LogsDir}});
  }
  return Ok();
}

// No status comes back from the callback, so ok means that opening was requested.
Result OpenRecordingsFolder(Core& c) {
  if (!c.d.OpenRecDir) return Unavailable("rec_dir");
  c.d.OpenRecDir();
  return Ok();
}

Result ClearLocalData(Core& c) {
  if (!c.d.ClearData) {
    return FailKey("CLEAR_UNAVAILABLE", "error.clear.unavailable", "clearing data unavailable in this build");
  }
  if (auto st = c.d.ClearData(); !st) {
    if (base::Is(st.error(), ErrNoPersistence)) {
      return FailKey("CLEAR_FAILED", "error.clear.noPersistence", st.error().Message());
    }
    return Fail("CLEAR_FAILED", st.error());
  }
  // The revisions move only after a successful clear; a failed one has returned above and leaves
  // them as they were.
  ++c.historyRev;
  ++c.chatRev;
  ++c.recRev;
  return Ok();
}

// Ok means the callback was run; the outcome of the registration is not part of this answer.
Result Reconnect(Core& c) {
  if (!c.d.Reconnect) return FailKey("RECONNECT_UNAVAILABLE", "error.reconnect.unavailable", "reconnect unavailable");
  c.d.Reconnect();
  return Ok();
}

// A missing callback still answers ok.
Result ClearMissedBadge(Core& c) {
  if (c.d.ClearMissed) c.d.ClearMissed();
  return Ok();
}

// ---------------------------------------------------------------- sound tests

// A sound test that did not start says why: no device of the kind it
// needs, else the device layer's words.
Result SoundTestFailed(std::string code, const base::Error& err, std::string key) {
  if (base::Is(err, vport::ErrNoMicrophone)) return FailKey(std::move(code), "error.devices.noMicrophone", err.Message());
  if (base::Is(err, vport::ErrNoSpeaker)) return FailKey(std::move(code), "error.devices.noSpeaker", err.Message());
  // The device layer's words go out twice: as the message, and as the "reason" parameter for the
  // text behind the key.
  return FailKeyParams(std::move(code), std::move(key), err.Message(), {{"reason", err.Message()}});
}

// Runs until StopMicTest; unlike the tone and ring tests it sets no timer. MicLevel reads the
// level meanwhile.
Result StartMicTest(Core& c, bool loopback) {
  if (!c.d.MicTest) {
    return FailKey("MIC_TEST_UNAVAILABLE", "error.devices.micTestUnavailable", "microphone test unavailable");
  }
  if (auto st = c.d.MicTest->Start(loopback); !st) {
    return SoundTestFailed("MIC_TEST_FAILED", st.error(), "error.devices.micTestFailed");
  }
  return Ok();
}

Result StopMicTest(Core& c) {
  if (c.d.MicTest) c.d.MicTest->Stop();
  return Ok();
}

// Answers 0 when there is no microphone test, so the page can poll it without handling an error.
Result MicLevel(Core& c) { return Ok(Json(c.d.MicTest ? std::clamp(c.d.MicTest->Level(), 0, 100) : 0)); }

// Uses the injected scheduler when there is one, else the shared thread scheduler. The reference
// points at an object owned elsewhere.
base::Scheduler& TestTimers(const Core& c) {
  return c.d.Timers ? *c.d.Timers : static_cast<base::Scheduler&>(base::ThreadScheduler::Shared());
}

// A length outside 1 to 10 gives the fallback and is not clamped: with a fallback of 2, both 0 and
// 30 mean two seconds.
std::chrono::seconds TestLength(int seconds, int fallback) {
  return std::chrono::seconds(seconds >= 1 && seconds <= 10 ? seconds : fallback);
}

// Returns as soon as the tone has started; the timer ends it later.
Result TestVoice(Core& c, int seconds) {
  if (!c.d.Tones) return FailKey("TONE_UNAVAILABLE", "error.devices.speakerTestUnavailable", "speaker test unavailable");
  if (auto st = c.d.Tones->StartTone(vport::ToneTest); !st) {
    return SoundTestFailed("TONE_TEST_FAILED", st.error(), "error.devices.speakerTestFailed");
  }
  // The closure keeps its own copy of the tone pointer and does not refer to c, so it needs
  // nothing from the Core when it fires.
  TestTimers(c).AfterFunc(TestLength(seconds, 2), [tones = c.d.Tones] { tones->StopTone(); });
  return Ok();
}

Result TestRing(Core& c, int seconds) {
  if (!c.d.Ring) return FailKey("RING_UNAVAILABLE", "error.devices.ringUnavailable", "ringtone unavailable");
  if (auto st = c.d.Ring->StartRing(c.bgCtx(), vport::RingProfile{}); !st) {
    return SoundTestFailed("RING_TEST_FAILED", st.error(), "error.devices.ringTestFailed");
  }
  // The ringer is shared with incoming calls: a call that rings when the
  // test ends keeps its ring.
  TestTimers(c).AfterFunc(TestLength(seconds, 3), [ring = c.d.Ring, registry = c.d.Calls.Registry] {
    if (registry && call::AnswerTarget(registry->Glances())) return;
    ring->StopRing();
  });
  return Ok();
}

}  // namespace settingsops

// Registers the operations under the names the page calls. The strings are the contract with the
// page: a function here can be renamed freely, a string cannot.
void addSettingsOps(std::vector<Op>& ops) {
  using namespace settingsops;
  ops.push_back(Bind("ListAudioDevices", &ListAudioDevices));
  ops.push_back(Bind("SetAudioDevices", &SetAudioDevices));
  ops.push_back(Bind("PickAudioFile", &PickAudioFile));
  ops.push_back(Bind("SaveMediaConfig", &SaveMediaConfig));
  ops.push_back(Bind("SetVolumes", &SetVolumes));
  ops.push_back(Bind("SetRecordingConsent", &SetRecordingConsent));
  ops.push_back(Bind("SetSipTrace", &SetSipTrace));
  ops.push_back(Bind("SetTracePIIRedaction", &SetTracePIIRedaction));
  ops.push_back(Bind("SetMediaDebug", &SetMediaDebug));
  ops.push_back(Bind("ExportSipTrace", &ExportSipTrace));
  ops.push_back(Bind("ExportCrashReport", &ExportCrashReport));
  ops.push_back(Bind("OpenLogsFolder", &OpenLogsFolder));
  ops.push_back(Bind("OpenRecordingsFolder", &OpenRecordingsFolder));
  ops.push_back(Bind("SetNotifyIncoming", &SetNotifyIncoming));
  ops.push_back(Bind("SetNotifyMissed", &SetNotifyMissed));
  ops.push_back(Bind("SetLineLimits", &SetLineLimits));
  ops.push_back(Bind("ClearLocalData", &ClearLocalData));
  ops.push_back(Bind("Reconnect", &Reconnect));
  ops.push_back(Bind("ClearMissedBadge", &ClearMissedBadge));
  ops.push_back(Bind("StartMicTest", &StartMicTest));
  ops.push_back(Bind("StopMicTest", &StopMicTest));
  ops.push_back(Bind("MicLevel", &MicLevel));
  ops.push_back(Bind("TestVoice", &TestVoice));
  ops.push_back(Bind("TestRing", &TestRing));
}

}  // namespace tovu::uibridge
