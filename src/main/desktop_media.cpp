/*
 * Builds the desktop's audio and call-media objects and plugs them into `usecase::Deps`, the
 * record call control works from. Start plans the codecs, opens the audio context and creates the
 * engine; Fill and WireRecordings write into the record; Complete, StartJobs and WireCallIntake
 * take it as input, so they belong after the filling. Later settings reach the engine through
 * EngineControl, which plans codecs the same way Start does. Parts is the engine's one owner and
 * lends it out as unowned pointers, so their users must be done before the destructor runs.
 */
#include "main/desktop_media.hpp"

#include <chrono>

#include "application/vorsa/usecase/in_call.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/quality.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "base/task.hpp"
#include "infrastructure/shared/addrwatch/addrwatch.hpp"
#include "infrastructure/vorsa/media/codec/g711/g711.hpp"
#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "infrastructure/vorsa/media/recwav/recwav.hpp"
#include "infrastructure/vorsa/recordingsqlite/recordingsqlite.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "main/mediaplan.hpp"
#include "main/smoke.hpp"

namespace tovu::main {

namespace {

namespace da = tovu::deviceaudio;

constexpr std::chrono::seconds kQualityPeriod{1};
constexpr std::chrono::seconds kAddressWatchPeriod{5};

// A name that matches none of the first three yields PCMU, so an unknown name still gives a usable
// codec and not a null pointer.
codec::CodecPtr CodecNamed(std::string_view name) {
  if (name == "opus") return opus::Opus();
  if (name == "g722") return g722::G722();
  if (name == "pcma") return g711::PCMA();
  return g711::PCMU();
}

// Keeps the plan's order and drops no duplicates: a plan of "opus", "pcma" gives Opus first, then
// PCMA.
codec::Registry RegistryOf(const CodecPlan& plan) {
  std::vector<codec::CodecPtr> codecs;
  for (const std::string& name : plan.Names) codecs.push_back(CodecNamed(name));
  return codec::NewRegistry(std::move(codecs));
}

// A pointer that shares no ownership: the engine is freed at one known
// point of the close, not whenever the last copy of call control's record
// happens to go.
template <class T>
std::shared_ptr<T> Borrow(T* p) {
  // The aliasing constructor with an empty owner: the result is non-null but has no control block,
  // so copying it counts nothing and its destruction deletes nothing. It dangles once the real
  // owner frees the object.
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// The engine and its ringer as the callbacks and jobs see them.
class EngineControl final : public gui::Media {
 public:
  // Holds the ringer by shared ownership but the engine by raw pointer, so a copy kept past
  // DesktopMedia still exists while its engine calls are no longer valid.
  EngineControl(da::Engine* engine, std::shared_ptr<da::Ring> ring, std::optional<std::string> media48k)
      : engine_(engine), ring_(std::move(ring)), media48k_(std::move(media48k)) {}
  void SetLocalIP(std::string ip) override { engine_->SetLocalIP(std::move(ip)); }
  void SetRtpRange(int min, int max) override { engine_->SetRtpRange(min, max); }
  void SetPreferredCodec(std::string name) override { engine_->SetPreferredCodec(std::move(name)); }
  void SetCodecs(std::vector<std::string> names) override {
    // Planned again with the value read at start, so that override keeps applying when the user
    // edits the codec list. The registry and the wideband flag come from one plan and are handed
    // over together to stay in agreement.
    const CodecPlan plan = PlanCodecs(names, media48k_);
    engine_->SetCodecs(RegistryOf(plan), plan.Wideband);
  }
  void SetDSP(bool echoCancel, bool denoise, bool agc) override {
    engine_->SetDSP(da::DSPConfig{echoCancel, denoise, agc});
  }
  void SetSrtpMode(std::string mode) override { engine_->SetSrtpMode(std::move(mode)); }
  void SetVolumes(int mic, int voice, int ring) override { engine_->SetVolumes(mic, voice, ring); }
  void SetSelection(std::string captureID, std::string playbackID) override {
    engine_->SetSelection(std::move(captureID), std::move(playbackID));
  }
  void SetRingDevice(std::string id) override { ring_->SetRingDevice(std::move(id)); }
  void SetRingtone(std::string path, bool ringOnBoth) override { ring_->SetRingtone(std::move(path), ringOnBoth); }
  void SetMediaDebug(bool on) override { da::SetMediaDebug(on); }
  vorsa::port::QualityStats Stats(const vorsa::port::MediaSessionHandle& h) override { return engine_->Stats(h); }

 private:
  da::Engine* engine_;
  std::shared_ptr<da::Ring> ring_;
  const std::optional<std::string> media48k_;  // QIV_MEDIA_48K as read at start
};

}  // namespace

// Members are destroyed in reverse order, so the audio context, declared before the objects built
// on it, is released after them. The engine is the exception: the destructor frees it ahead of the
// rest.
struct DesktopMedia::Parts {
  base::Logger log;
  std::string lan;
  std::shared_ptr<da::AudioContext> audio;
  std::unique_ptr<da::Engine> engine;
  std::shared_ptr<da::Ring> ring;
  std::shared_ptr<da::Tones> tones;
  std::shared_ptr<da::Devices> devices;
  std::shared_ptr<da::MicTest> micTest;
  std::shared_ptr<EngineControl> control;
  base::Task quality, addressWatch;
  std::shared_ptr<base::Timer> stun;
};

DesktopMedia::DesktopMedia(std::unique_ptr<Parts> p) : p_(std::move(p)) {}

DesktopMedia::~DesktopMedia() {
  // The jobs reach the engine through unowned pointers, so they must have ended before it is
  // freed.
  StopJobs();
  // The sessions' devices close before the ringer's and the tones'.
  p_->engine.reset();
}

base::Result<std::unique_ptr<DesktopMedia>> DesktopMedia::Start(const shared::port::Settings& s, std::string localIP,
                                                                const std::optional<std::string>& media48k,
                                                                const base::Logger& log) {
  const CodecPlan plan = PlanCodecs(s.Media.Codecs, media48k);

  auto audio = da::NewAudioContext();
  if (!audio) return base::Fail(audio.error());
  auto p = std::make_unique<Parts>();
  p->log = log;
  // Copied here because `localIP` is moved into the engine's configuration below; the public
  // address job needs it later.
  p->lan = localIP;
  p->audio = *audio;

  da::Config cfg;
  cfg.LocalIP = std::move(localIP);
  cfg.Registry = RegistryOf(plan);
  cfg.Media48k = plan.Wideband;
  cfg.Audio = p->audio;
  cfg.Log = log;
  auto engine = da::Engine::New(std::move(cfg));
  if (!engine) return base::Fail(engine.error());
  p->engine = std::move(*engine);
  // The engine lives on the heap, so this reference and the pointer given to EngineControl stay
  // valid when `p` is moved into the result.
  da::Engine& e = *p->engine;

  const shared::port::MediaConfig& m = s.Media;
  // Needs a positive minimum strictly below the maximum: 10000 to 20000 is applied, while 0 to
  // 20000 or 10000 to 10000 leaves the engine's own range.
  if (m.RtpPortMin > 0 && m.RtpPortMin < m.RtpPortMax) e.SetRtpRange(m.RtpPortMin, m.RtpPortMax);
  if (!m.Codec.empty()) e.SetPreferredCodec(m.Codec);
  e.SetDSP(da::DSPConfig{m.EchoCancel, m.Denoise, m.AGC});
  // Out-of-range volumes are pulled to the nearest bound: 130 becomes 100 and -5 becomes 0.
  e.SetVolumes(std::clamp(m.MicVolume, 0, 100), std::clamp(m.VoiceVolume, 0, 100), std::clamp(m.RingVolume, 0, 100));
  p->ring = std::make_shared<da::Ring>(p->audio, log);
  e.SetSelection(s.Devices.CaptureID, s.Devices.PlaybackID);
  p->ring->SetRingDevice(s.Devices.RingID);
  p->ring->SetRingtone(s.Devices.RingtonePath, s.Devices.RingOnBoth);

  p->tones = std::make_shared<da::Tones>(p->audio);
  p->devices = std::make_shared<da::Devices>(p->audio);
  p->micTest = std::make_shared<da::MicTest>(p->audio);
  p->control = std::make_shared<EngineControl>(p->engine.get(), p->ring, media48k);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DesktopMedia>(new DesktopMedia(std::move(p)));
}

void DesktopMedia::SetSignalling(std::string_view transport, std::string_view srtp) {
  // One flag feeds both the engine and the SRTP plan, so the two cannot disagree about the
  // transport.
  const bool tls = SignalsOverTLS(transport);
  p_->engine->SetSignalingSecure(tls);
  const SrtpPlan plan = PlanSrtp(srtp, tls);
  if (plan.Elevated) p_->log.Warn("srtp: sdes-optional elevated to sdes-required over TLS (§13.3)");
  if (plan.Mode) p_->engine->SetSrtpMode(*plan.Mode);
}

void DesktopMedia::Fill(usecase::Deps& calls) const {
  // One unowned pointer serves all five engine ports. Complete builds the engine's event sink from
  // this same record, so an owning pointer here could make the engine keep itself alive. The
  // ringer and the tones are shared normally.
  auto engine = Borrow(p_->engine.get());
  calls.Media = engine;
  calls.Reanchor = engine;
  calls.Reoffer = engine;
  calls.Tap = engine;
  calls.Bridge = engine;
  calls.Ring = p_->ring;
  calls.Tones = p_->tones;
}

void DesktopMedia::Complete(const usecase::Deps& calls, bool mediaDebug) {
  // Fields set in the caller's record after this call do not reach the sink's copy, so Fill and
  // WireRecordings come first.
  p_->engine->SetEventSink(std::make_shared<usecase::MediaEvents>(calls));
  da::SetMediaDebug(mediaDebug);
}

void DesktopMedia::StartJobs(const base::Context& bg, const usecase::Deps& calls,
                             std::shared_ptr<gui::SipAdapter> sip, const std::string& stunServer) {
  if (!stunServer.empty()) {
    // The job may run after this function has returned, so it captures copies of the strings and
    // not the caller's references.
    p_->stun = gui::RunJob(base::ThreadScheduler::Shared(), [server = stunServer, lan = p_->lan,
                                                              control = p_->control, log = p_->log] {
      gui::DiscoverPublicAddress(server, lan, *control, log);
    });
  }
  p_->quality = base::Task(bg, [monitor = usecase::QualityMonitor{calls}](const base::Context& ctx) {
    monitor.Run(ctx, kQualityPeriod);
  });
  gui::AddressChangeDeps ad;
  ad.Media = p_->control;
  ad.Sip = std::move(sip);
  ad.Calls = calls;
  ad.Log = p_->log;
  // The change handler is built once and kept in the task. `LocalIP` is passed as a function, not
  // as an address read now, so the watch can look again at its own pace.
  p_->addressWatch = base::Task(bg, [onChange = gui::OnLocalAddressChange(std::move(ad))](const base::Context& ctx) {
    addrwatch::WatchIP(ctx, base::ThreadScheduler::Shared(), kAddressWatchPeriod, LocalIP, onChange);
  });
}

void DesktopMedia::StopJobs() {
  // Null when there was no STUN server or StartJobs never ran. The tasks need no such test: the
  // destructor comes through here even when they were never started.
  if (p_->stun) p_->stun->Stop();
  p_->quality.Stop();
  p_->addressWatch.Stop();
}

std::shared_ptr<gui::Media> DesktopMedia::Control() const { return p_->control; }
std::shared_ptr<vorsa::port::AudioDevices> DesktopMedia::Devices() const { return p_->devices; }
std::shared_ptr<vorsa::port::MicMonitor> DesktopMedia::MicTest() const { return p_->micTest; }
std::shared_ptr<vorsa::port::TonePlayer> DesktopMedia::Tones() const { return p_->tones; }
std::shared_ptr<vorsa::port::RingController> DesktopMedia::Ring() const { return p_->ring; }

std::shared_ptr<usecase::PolicyStore> PoliciesFrom(const shared::port::VorsaPrefs& v) {
  using std::chrono::seconds;
  auto store = std::make_shared<usecase::PolicyStore>();
  if (auto m = call::ParseDndMode(v.DndMode)) store->SetDnd(call::DndPolicy(*m));
  // With the switch off, the delay is not even examined and the store keeps its default.
  if (v.AutoAnswer) {
    if (auto p = call::NewAutoAnswerPolicy(seconds(v.AutoAnswerAfterSec))) store->SetAutoAnswer(*p);
  }
  store->SetBlocked(call::NewBlockedNumbers(v.Blocked));
  if (v.Intercom) {
    if (auto p = call::NewIntercomPolicy(v.IntercomDomains, v.IntercomMuteMic)) store->SetIntercom(*p);
  }
  // The three targets and the delay are checked as one set: if it is refused, no forwarding rule
  // is stored, not even the acceptable ones.
  if (auto p = call::NewForwardRules(v.FwdAlways, v.FwdBusy, v.FwdNoAnswer, seconds(v.FwdNoAnswerSec))) {
    store->SetForward(*p);
  }
  // Two checks in a row: the mode must parse, then the whole policy must be accepted. A good mode
  // with a refused beep interval or retention therefore leaves the default policy, mode included.
  if (auto mode = recording::ParseRecordingMode(v.RecordMode)) {
    if (auto p = recording::NewRecordingPolicy(*mode, v.RecordBeep, v.RecordBeepIntervalSec, v.RecordRetentionDays)) {
      store->SetRecording(*p);
    }
  }
  return store;
}

void WireCallIntake(gui::MuxSink& sink, vorsa::sip::Adapter& sip, const usecase::Deps& calls) {
  sink.SetCalls(std::make_shared<usecase::SipEvents>(calls));
  // The handler owns its own copy of the use case, so it stays usable after `calls` goes out of
  // scope in the caller. It runs under the background context, not one tied to a caller.
  sip.SetReofferAnswerer([reoffer = usecase::AnswerReoffer{calls}](const vorsa::port::DialogHandle& dialog,
                                                                    std::string_view offer) {
    return reoffer.Execute(base::Context::Background(), dialog, offer);
  });
}

// Replacing the handler with null releases the record it captured. The calls set on the sink are
// left as they are.
void UnwireCallIntake(vorsa::sip::Adapter& sip) { sip.SetReofferAnswerer(nullptr); }

SipBoot PlanSipBoot(const base::Context& ctx, const accounts::Service& accounts) {
  SipBoot boot;
  std::optional<account::SipAccount> def;
  // A failed read counts as no default account, and a failed list below as an empty one, so
  // start-up goes on with "udp" and whatever the two helpers give for no accounts.
  if (auto d = accounts.Default(ctx); d) def = std::move(*d);
  std::vector<account::SipAccount> all;
  if (auto l = accounts.List(ctx); l) all = std::move(*l);
  if (def) boot.Transport = def->Transport().String();
  boot.TLSServerName = gui::BootTLSName(def, all);
  boot.StunServer = gui::BootStunServer(def, all);
  return boot;
}

void ApplySipBoot(vorsa::sip::Config& config, const SipBoot& boot, const shared::port::SipConfig& files,
                  const std::string& localIP, const base::Logger& log) {
  config.LocalIP = localIP;
  config.Transport = boot.Transport;
  config.StunServer = boot.StunServer;
  vorsa::sip::TlsFiles tls;
  tls.CAFile = files.TlsCaFile;
  tls.ClientCert = files.TlsClientCert;
  tls.ClientKey = files.TlsClientKey;
  tls.ServerName = boot.TLSServerName;
  // On failure `config.TLS` is left untouched and the other fields stay set, so the adapter can
  // still be started.
  if (auto loaded = vorsa::sip::LoadTLSConfig(tls); loaded) {
    config.TLS = std::move(*loaded);
  } else {
    log.Error("sip tls: CA bundle rejected -- TLS registrations will fail verification",
              {{"file", files.TlsCaFile}, {"err", loaded.error()}});
  }
}

Recordings WireRecordings(const std::shared_ptr<sqlitedb::Database>& db, const std::filesystem::path& dir,
                          const shared::port::Settings& s, usecase::Deps& calls, const base::Logger& log) {
  Recordings out;
  // Stays null without a database or when its store fails to start. The bookkeeping is created
  // over it either way, so `calls.Recordings` is set on every path.
  std::shared_ptr<vorsa::port::RecordingRepo> repo;
  if (db) {
    auto store = recordingsqlite::Store::New(db, s.Vorsa.RecordRetentionDays, std::chrono::system_clock::now(), log);
    if (store) {
      std::shared_ptr<recordingsqlite::Store> sqlite = std::move(*store);
      // The purge shares ownership of the store. It must capture the pointer before the move on
      // the next line, which would leave it null.
      out.Purge = [sqlite](gui::Time now) { return sqlite->Purge(now); };
      repo = std::move(sqlite);
    } else {
      log.Warn("recordings: sqlite init failed -- metadata not persisted", {{"err", store.error()}});
    }
  }
  auto bookkeeping = std::make_shared<callrec::Store>(repo, log);
  calls.Recordings = bookkeeping;
  out.Bookkeeping = std::move(bookkeeping);
  // Without a data folder nothing is recorded to disk.
  if (dir.empty()) return out;
  auto files = std::make_shared<recwav::Files>(dir);
  // Zero or negative days means no purge of the files. The job shares ownership of `files`, so
  // they outlive this function even if the record lets go of them.
  if (const int days = s.Vorsa.RecordRetentionDays; days > 0) {
    gui::RunJob(base::ThreadScheduler::Shared(),
                [files, days, log] { gui::PurgeRecordings([&](int d) { return files->Purge(d); }, days, log); });
  }
  calls.RecFiles = files;
  return out;
}

}  // namespace tovu::main
