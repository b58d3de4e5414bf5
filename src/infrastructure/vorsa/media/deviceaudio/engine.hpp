// The call media engine: one shared duplex sound device for every call, the
// sessions that move one call's audio between it and the network, and the
// settings they start with.
//
// Threads: the device's callback (OnMix) puts each session's captured 20 ms
// frames, with the echo reference of the same period, in a ring, sends what
// the rings hold (voice processing, gain, resampling, encoding, SRTP and a
// send that never waits) and mixes what the jitter buffers give into the
// playback buffer. It allocates nothing and waits for no lock held across
// work: the device and transmit locks are only try-locked (a busy device
// lock costs one silent period, a busy transmit lock leaves the frames in
// the ring for the next period); the others it takes (key queue, peer
// address, SRTP context pointer) are held for a few instructions. A thread
// of its own for the sending cost a wake-up per period, dearer than the
// work. With ManualTransmit, PumpTransmit drains the rings instead. Each
// session's receive task decodes every negotiated payload type into its
// jitter buffer; received key events go through a queue to the event sink's
// own task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/task.hpp"
#include "infrastructure/dsp/speex/speex.hpp"
#include "infrastructure/vorsa/media/codec/codec.hpp"
#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "infrastructure/vorsa/media/deviceaudio/jitter.hpp"
#include "infrastructure/vorsa/media/deviceaudio/sigstats.hpp"
#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"

namespace tovu::deviceaudio {

// While on, what each session agreed when a remote description is applied,
// every 50th transmitted frame and every 100th received packet of each
// session are logged at warning level ("media-debug negotiated",
// "media-debug tx", "media-debug rx").
void SetMediaDebug(bool on);

struct DSPConfig {
  bool EchoCancel = false, Denoise = false, AGC = false;
  bool Any() const { return EchoCancel || Denoise || AGC; }
};

struct Config {
  std::string LocalIP;  // written into every SDP; required
  int PortMin = 0, PortMax = 0;  // 0: 40000 and 40198
  std::string PreferredCodec;
  std::string SrtpMode;  // default mode of new sessions
  std::optional<codec::Registry> Registry;  // absent: PCMU, PCMA; SetCodecs replaces it
  DSPConfig DSP;
  bool Media48k = false;  // device at 48000 Hz / 960 frames, else 8000 / 160
  std::shared_ptr<AudioContext> Audio;  // absent: the system's devices
  base::Logger Log;
  // The device callback sends nothing: whoever drives the device calls
  // PumpTransmit (tests and benchmarks that clock a fake device).
  bool ManualTransmit = false;
};

class Engine;

// One call's media. The fields are grouped by the thread that owns them.
class Session {
 public:
  Session(int devRate, int devFrame, int jbMin, int jbMax);

  const std::string& CallID() const { return callID_; }
  Transport& Net() { return *tr_; }
  const JitterBuffer& Jitter() const { return *jb_; }
  JitterBuffer& Jitter() { return *jb_; }
  std::uint8_t SendPayloadType() const { return payT_; }
  std::uint32_t RtpFrame() const { return rtpFrame_; }
  // Frames lost because the ring was full (the transmit lock stayed busy).
  std::uint64_t TxOverruns() const { return txOverruns_.load(); }

 private:
  friend class Engine;

  // A captured frame and the echo reference of its period.
  // and the notice beep that goes out with it.
  struct TxSlot {
    std::vector<std::int16_t> mic, ref, beep, bridge;
    std::size_t beepN = 0, bridgeN = 0;
  };
  struct RxCodec {
    std::uint8_t pt = 0;
    std::uint32_t clock = 0;
    std::unique_ptr<codec::AudioDecoder> dec;
    std::optional<speex::Resampler> toDevice;
  };

  // Set up before the session goes live, read-only afterwards.
  std::string callID_;
  std::unique_ptr<Transport> tr_;
  call::SrtpMode mode_ = call::SrtpMode::Disabled;
  bool negotiated_ = false, keysConfidential_ = false;
  std::vector<sdputil::CryptoAttr> localKeys_;
  std::shared_ptr<const codec::Registry> reg_;  // the codec set in force when the session was made
  int devRate_, devFrame_;
  std::unique_ptr<JitterBuffer> jb_;

  // Serialises the operations on one session (apply, hold, close, ...),
  // which callers may run concurrently; closed_ is set under it.
  std::mutex opMu_;
  bool closed_ = false;

  std::mutex sdpMu_;
  std::string localSDP_;

  // Transmit: the device thread (or PumpTransmit), under the engine's txMu_.
  codec::Info info_;
  std::unique_ptr<codec::AudioEncoder> enc_;
  std::optional<speex::Resampler> txRs_;
  std::optional<speex::Processor> dsp_;
  std::optional<speex::Resampler> dspMicIn_, dspRefIn_, dspMicOut_;
  std::uint8_t payT_ = 0;
  std::uint32_t rtpFrame_ = 160;
  std::vector<std::int16_t> txFrame_;
  std::vector<std::int16_t> txWide_;  // a cleaned frame at the codec's rate
  // Room made before the session goes live, so that a frame is processed,
  // resampled and encoded without allocating: the frame at 16 kHz for voice
  // processing (microphone and reference), the cleaned frame back at the
  // device's rate, the frame at the codec's rate and the payload.
  std::vector<std::int16_t> dspMic16_, dspRef16_, dspBack_, txPcm_;
  std::vector<std::uint8_t> txPayload_;
  // Key-event sender state (RFC 4733): one event at a time, then a gap.
  bool dtmfActive_ = false;
  std::uint8_t dtmfEvent_ = 0;
  std::uint16_t dtmfDur_ = 0;
  int dtmfEndLeft_ = 0, dtmfGap_ = 0;
  std::uint32_t dtmfEventTS_ = 0;
  std::uint16_t dtmfFrameUnits_ = 160, dtmfToneUnits_ = 800;
  std::uint64_t txDbg_ = 0;

  // Digits waiting to be sent: queued by any thread, taken by the transmit
  // worker; the payload type is fixed once the answer is applied.
  static constexpr std::size_t kDtmfSlots = 8;
  std::mutex dtmfMu_;
  std::array<char32_t, kDtmfSlots> dtmfQ_{};
  std::size_t dtmfHead_ = 0, dtmfCount_ = 0;
  std::atomic<std::uint8_t> dtmfPT_{0};

  // Receive task. A re-negotiation swaps these (and the transmit fields
  // above, under the engine's txMu_) while holding rxMu_, which the receive
  // task holds for each packet.
  std::mutex rxMu_;
  std::vector<RxCodec> rx_;
  std::vector<std::uint8_t> dtmfPTs_;
  bool dtmfSeen_ = false;
  std::uint32_t dtmfTS_ = 0;
  std::uint64_t rxDbg_ = 0;

  // Device callback: accumulators with room made before the session joins.
  std::vector<std::int16_t> micAcc_, spkAcc_, aecRef_;
  std::size_t micLen_ = 0, spkLen_ = 0;

  // Filled by the callback, drained under txMu_ (by the callback or by
  // PumpTransmit).
  static constexpr std::size_t kTxSlots = 16;
  std::array<TxSlot, kTxSlots> txRing_;
  std::atomic<std::size_t> txHead_{0}, txTail_{0};
  std::atomic<std::uint64_t> txOverruns_{0};

  // Key feedback: digits from any thread (short lock), played by the
  // callback, which only try-locks; the tone state is the callback's.
  static constexpr std::size_t kFeedbackSlots = 8;
  std::mutex fbMu_;
  std::array<char32_t, kFeedbackSlots> fbQ_{};
  std::size_t fbHead_ = 0;
  std::atomic<std::size_t> fbCount_{0};
  int fbLeft_ = 0;
  double fbRowPh_ = 0, fbColPh_ = 0, fbRowStp_ = 0, fbColStp_ = 0;

  // Recording tap: the writer is attached and detached by call control; the
  // callback only try-locks, and the writer queues without blocking.
  std::mutex recMu_;
  std::shared_ptr<vorsa::port::WriteCloser> rec_;
  std::optional<speex::Resampler> recRs_;
  std::vector<std::int16_t> recPcm_, recOut_;  // the period's mix, then at 8000 Hz
  std::vector<std::uint8_t> recBuf_;

  // Local bridge: the partner's received audio of the last period, sent
  // with ours. Partner and block belong to the callback (under audioMu_).
  Session* partner_ = nullptr;
  std::vector<std::int16_t> bridgeIn_;
  std::size_t bridgeN_ = 0;

  // Notice beep: requested from any thread, generated by the callback.
  std::atomic<bool> nbReq_{false};
  int nbLeft_ = 0;
  double nbPh_ = 0;
  std::vector<std::int16_t> nbTick_;
  std::size_t nbTickN_ = 0;
  bool nbTxDone_ = false;

  std::atomic<bool> started_{false}, muted_{false}, held_{false};
  std::atomic<int> txLevel_{0}, rxLevel_{0};
  SignalAccumulator sig_;
};

class Engine final : public vorsa::port::MediaEngine,
                     public vorsa::port::AudioTap,
                     public vorsa::port::MediaReanchor,
                     public vorsa::port::MediaReoffer,
                     public vorsa::port::MediaBridge {
 public:
  static base::Result<std::unique_ptr<Engine>> New(Config cfg);
  ~Engine() override;  // Free
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetLocalIP(std::string ip);
  void SetRtpRange(int min, int max);
  void SetPreferredCodec(std::string name);
  // The codecs the next session offers and accepts, and the device rate it
  // runs at (48000 Hz when true, else 8000) once no session is left; a
  // session keeps the set it was made with.
  void SetCodecs(codec::Registry reg, bool media48k);
  void SetSrtpMode(std::string mode);
  void SetSelection(std::string captureID, std::string playbackID);
  void SetDSP(DSPConfig dsp);
  void SetVolumes(int mic, int voice, int ring);
  void SetEventSink(std::shared_ptr<vorsa::port::MediaEventSink> sink);
  void SetSignalingSecure(bool secure) { signalingTLS_ = secure; }
  void SetQosPolicy(int dscp, int jbMinMs, int jbMaxMs);
  void SetToneProfile(std::string_view code) { audio_->SetToneProfile(code); }

  base::Result<vorsa::port::CreatedSession> CreateSession(const base::Context& ctx,
                                                          const vorsa::port::SessionSpec& spec) override;
  base::Result<vorsa::port::NegotiatedMedia> ApplyRemoteSdp(const base::Context& ctx,
                                                            const vorsa::port::MediaSessionHandle& h,
                                                            const vorsa::port::RemoteSdp& sdp) override;
  void Close(const vorsa::port::MediaSessionHandle& h) override;
  base::Result<vorsa::port::SdpFragment> EnableVideo(const base::Context& ctx,
                                                     const vorsa::port::MediaSessionHandle& h,
                                                     std::string_view offer) override;
  base::Status SendDtmf(const vorsa::port::MediaSessionHandle& h, char32_t key) override;
  base::Result<vorsa::port::LocalSdp> SetHold(const vorsa::port::MediaSessionHandle& h, bool hold) override;
  base::Status SetMute(const vorsa::port::MediaSessionHandle& h, bool mute) override;
  vorsa::port::QualityStats Stats(const vorsa::port::MediaSessionHandle& h) override;

  base::Status NoticeBeep(const vorsa::port::MediaSessionHandle& h) override;
  base::Status StartRecording(const vorsa::port::MediaSessionHandle& h,
                              std::shared_ptr<vorsa::port::WriteCloser> sink) override;
  base::Status StopRecording(const vorsa::port::MediaSessionHandle& h) override;

  // After a network change: the stored SDP moves to the current local IP
  // with a raised origin version. The sockets stay: they listen on all
  // interfaces.
  base::Result<vorsa::port::LocalSdp> Reanchor(const vorsa::port::MediaSessionHandle& h) override;

  // The peer's re-offer on a started plain-RTP session: the codec, address
  // and telephone events switch to what the answer agrees on. Secure
  // sessions are refused, as their keys are not re-negotiated.
  base::Result<vorsa::port::LocalSdp> AnswerReoffer(const base::Context& ctx, const vorsa::port::MediaSessionHandle& h,
                                                    std::string_view offer) override;

  // A local three-way call: each of the two parties also hears the other.
  base::Status Join(const vorsa::port::MediaSessionHandle& a, const vorsa::port::MediaSessionHandle& b) override;
  base::Status Unjoin(const vorsa::port::MediaSessionHandle& a, const vorsa::port::MediaSessionHandle& b) override;

  // Encodes and sends every frame the device has captured so far, for a
  // device clocked by hand (ManualTransmit). False when no session is live.
  bool PumpTransmit();
  // The device's data callback.
  void OnMix(std::span<std::int16_t> out, std::span<const std::int16_t> in);

  // For the later stages and tests: the session behind a handle.
  base::Result<std::shared_ptr<Session>> Get(const vorsa::port::MediaSessionHandle& h) const;
  // The jitter-buffer bounds new sessions get, in frames.
  std::pair<int, int> JitterFrames() const;
  std::pair<int, int> RtpRange() const;
  int Dscp() const;

 private:
  explicit Engine(Config cfg);
  std::vector<std::string> OfferOrder(const codec::Registry& reg, std::string_view preferred) const;
  void SetCodec(Session& s, const codec::Registry& reg, std::uint8_t pt, std::string_view name);
  base::Status SetupReceive(Session& s, std::string_view negotiatedSdp, const codec::Registry& reg);
  // With media debug on: what the session agreed once a remote description
  // is applied ("media-debug negotiated").
  void LogNegotiated(Session& s, std::string_view remote, bool rtcpMux);
  base::Status StartAudio(const std::shared_ptr<Session>& s);
  void TxCapture(Session& s, std::span<const std::int16_t> in);
  void MixInto(Session& s, std::span<const std::int16_t> in, std::size_t n);
  static void BeepTick(Session& s, std::size_t n);
  static void TapRecording(Session& s, std::span<const std::int16_t> mic, std::span<const std::int16_t> rx,
                           std::size_t n);
  // The device callback's send of what its capture gave every live session.
  void TransmitLive();
  // Sends the frames of one session's ring; the caller holds txMu_.
  void DrainTx(Session& s);
  void TransmitFrame(Session& s, Session::TxSlot& slot);
  void Gain(Session& s, std::span<std::int16_t> frame);
  void SendVoice(Session& s, std::span<const std::int16_t> frame, bool atCodecRate);
  bool PumpDtmf(Session& s);
  void SendDtmfPacket(Session& s, bool marker, bool end);
  void FeedbackKey(const vorsa::port::MediaSessionHandle& h, char32_t key);
  static std::int32_t MixFeedback(Session& s, std::int32_t sample);
  void OnRtp(Session& s, const rtp::Packet& p, const udp::Addr& from);
  void ReceiveVoice(Session& s, const rtp::Packet& p);
  void DispatchEvents(const base::Context& ctx);

  mutable std::mutex mu_;  // config_, codecs_, sessions_, nextID_
  Config config_;
  std::shared_ptr<const codec::Registry> codecs_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int nextID_ = 0;
  std::shared_ptr<AudioContext> audio_;
  base::Logger log_;
  std::atomic<int> dscp_{0}, jbMinMs_{0}, jbMaxMs_{0};
  std::atomic<bool> signalingTLS_{false};
  std::atomic<int> micGain_{100}, voiceGain_{100};
  EngineCert cert_;

  // Held while frames are sent, so that Close never takes a transport away
  // under them and a re-negotiation never changes the codec under them; the
  // device callback only try-locks it.
  std::mutex txMu_;
  const bool manualTx_;

  // The device and the live list; the callback only try-locks it.
  std::mutex audioMu_;
  std::unique_ptr<audio::Stream> mixDev_;
  std::vector<Session*> live_;
  std::vector<std::int32_t> mixAcc_;

  struct KeyEvent {
    std::string callID;
    char32_t key;
  };
  base::BoundedQueue<KeyEvent> events_{64, base::Overflow::DropNew};
  std::mutex sinkMu_;
  std::shared_ptr<vorsa::port::MediaEventSink> sink_;
  std::vector<std::shared_ptr<Session>> txLive_;  // PumpTransmit's, under txMu_
  base::Task eventTask_;
};

}  // namespace tovu::deviceaudio
