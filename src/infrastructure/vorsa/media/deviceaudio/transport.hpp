// The network side of one media session: its RTP/RTCP port pair, the
// outgoing stream's identity, symmetric latching, SRTP keyed by SDES or
// DTLS-SRTP (with the gating of the modes that require it), the receive task
// with its demultiplexing, the RTCP sender and reader, the receive
// statistics and the failure counters. The engine's session owns one and
// plugs its codecs and devices on top.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "domain/vorsa/call/call.hpp"
#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"
#include "infrastructure/vorsa/media/deviceaudio/latch.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rtcp.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "platform/rtp/rtp.hpp"
#include "platform/udp/udp.hpp"

namespace tovu::deviceaudio {

// Names the calling thread (at most 15 characters) as per-thread tools
// (top -H, /proc/<pid>/task) show it.
void NameThread(const char* name);

struct TransportConfig {
  std::string LocalIP = "127.0.0.1";  // our address in the CNAME
  std::string BindIP = "0.0.0.0";
  int PortMin = 40000, PortMax = 40198;  // the RTP port is even, RTCP the next
  call::SrtpMode Mode = call::SrtpMode::Disabled;
  int Dscp = kDefaultDscp;
  std::uint32_t ClockRate = 8000;  // RTP clock of the session codec
  std::uint8_t VoicePT = 0;        // packets of this type feed the statistics
  // The mean RTCP interval; each wait is drawn from 0.5..1.5 of it.
  std::chrono::milliseconds RtcpInterval{5000};
  std::chrono::milliseconds DtlsTimeout{8000};
  std::string CallID;  // the "call" attribute of a caught task failure
  base::Logger Log;
};

// Everything the media path drops or refuses, counted since the start.
struct TransportCounters {
  std::uint64_t TxPackets = 0, TxOctets = 0;  // RTP sent, payload octets
  std::uint64_t RxPackets = 0;                // RTP admitted
  std::uint64_t RxStray = 0;                  // refused by latching
  std::uint64_t RxMalformed = 0;              // RTP or RTCP that did not parse
  std::uint64_t RxOversized = 0;              // longer than rtp::kMaxPacket
  std::uint64_t RxGated = 0;                  // plain media while keys are required
  std::uint64_t ProtectFailures = 0;          // SRTP/SRTCP protect
  std::uint64_t UnprotectFailures = 0;        // SRTP/SRTCP auth, replay, ...
  std::uint64_t SendFailures = 0;             // socket sends
  std::uint64_t TxGated = 0;                  // not sent: keys required, none yet
  std::uint64_t DtlsDropped = 0;              // from a stranger, or queue full
  std::uint64_t RtcpSent = 0, RtcpReceived = 0;
};

struct TransportStats {
  double RxJitterMs = 0, LossPercent = 0, RttMs = 0, TxJitterMs = 0, Mos = 0;
  RtcpSnapshot Peer;  // the peer's reports about our stream
  TransportCounters Counters;
};

class Transport {
 public:
  using RtpHandler = std::function<void(const rtp::Packet&, const udp::Addr& from)>;

  // Binds the first free even port p and p + 1 in the range, both marked
  // with the DSCP value.
  static base::Result<std::unique_ptr<Transport>> Open(TransportConfig cfg);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  std::uint16_t RtpPort() const { return rtpPort_; }
  std::uint32_t SSRC() const { return ssrc_.load(); }
  // Draws a new SSRC; the receive task does so when the peer uses ours.
  void NewSSRC();

  // A peer description: its RTP address and whether it multiplexes RTCP.
  void ApplyRemote(const udp::Addr& rtp, bool rtcpMux);
  // SDES keys: our attribute and the peer's (same suite).
  base::Status KeySdes(const sdputil::CryptoAttr& ours, const sdputil::CryptoAttr& peer);
  // Installs (or replaces) the contexts and marks the session secure.
  void Install(std::shared_ptr<SrtpContexts> contexts);
  // DTLS-SRTP: role "client" or "server", the peer's SDP fingerprint.
  // Before Start, which begins the handshake.
  void SetDtls(EngineCert& cert, std::string role, std::string remoteFingerprint);

  // Starts the receive task, the RTCP reader and sender and, for DTLS, the
  // handshake. Received RTP that is admitted goes to onRtp, on the receive
  // task.
  void Start(RtpHandler onRtp);
  // Stops every task and closes the sockets; idempotent.
  void Close();

  // The next header of our stream (sequence number taken) and, after the
  // packet went out, the timestamp step of one frame.
  rtp::Header NextHeader(std::uint8_t pt, bool marker);
  void AdvanceTimestamp(std::uint32_t step) { ts_.fetch_add(step); }
  std::uint32_t Timestamp() const { return ts_.load(); }
  // The RTP clock of the chosen codec, for arrival jitter and round trips;
  // the port is bound before the codec is known.
  void SetClockRate(std::uint32_t hz) {
    if (hz != 0) clockRate_ = hz;
  }
  // Protects (or, while keys are required and missing, drops) and sends to
  // the remote address. Never allocates or waits.
  base::Status SendRtp(const rtp::Header& h, std::span<const std::uint8_t> payload);
  // One compound SR + SDES now (the sender task calls it on its schedule).
  void SendRtcp();

  udp::Addr Remote() const { return latch_.Remote(); }
  bool Secure() const { return secure_.load(); }
  std::uint32_t PeerSSRC() const { return peerSSRC_.load(); }
  std::string CnameText() const;
  TransportStats Stats() const;

 private:
  explicit Transport(TransportConfig cfg);
  bool Gated() const { return call::Requires(cfg_.Mode); }
  void ReceiveLoop(const base::Context& ctx);
  void RtcpLoop(const base::Context& ctx);
  void RtcpSender(const base::Context& ctx);
  void DtlsLoop(const base::Context& ctx);
  void OnRtpDatagram(std::span<std::uint8_t> data, const udp::Addr& from);
  void FoldRtcp(std::span<std::uint8_t> data);
  std::optional<udp::Addr> RtcpDest() const;
  void RestartDtlsIfMoved(std::uint64_t generationBefore);
  // Runs a task body; an exception escaping it ends the task with one
  // error line instead of the process.
  void Guarded(std::string_view where, const std::function<void()>& body);

  TransportConfig cfg_;
  udp::Socket rtpSock_, rtcpSock_;
  std::uint16_t rtpPort_ = 0;

  std::atomic<std::uint32_t> ssrc_{0}, ts_{0};
  std::atomic<std::uint32_t> clockRate_{8000};
  std::atomic<std::uint16_t> seq_{0};
  std::atomic<std::uint32_t> peerSSRC_{0};
  std::atomic<bool> rtcpMux_{false};

  Latch latch_;
  SrtpSlot ctx_;
  std::atomic<bool> secure_{false};
  RxStats rx_;
  RtcpState rtcp_;
  std::string cname_;

  // DTLS
  EngineCert* cert_ = nullptr;
  std::string dtlsRole_, remoteFP_;
  std::unique_ptr<DtlsMux> mux_;
  std::unique_ptr<dtls::Conn> dtlsConn_;  // set by the handshake task only
  std::mutex attemptMu_;
  base::CancelFunc cancelAttempt_;
  bool dtlsWarned_ = false;

  RtpHandler onRtp_;
  base::CancelFunc cancel_;
  base::Context root_ = base::Context::Background();
  base::Task recvTask_, rtcpTask_, senderTask_, dtlsTask_;
  std::once_flag closeOnce_;
  bool started_ = false;

  struct Atomics {
    std::atomic<std::uint64_t> txPackets{0}, txOctets{0}, rxPackets{0}, rxStray{0}, rxMalformed{0},
        rxOversized{0}, rxGated{0}, protectFailures{0}, unprotectFailures{0}, sendFailures{0}, txGated{0},
        dtlsDropped{0}, rtcpSent{0}, rtcpReceived{0};
  };
  mutable Atomics n_;
};

}  // namespace tovu::deviceaudio
