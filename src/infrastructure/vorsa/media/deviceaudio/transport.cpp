/*
 * Carries one media session over a UDP port pair, with optional SRTP and RTCP reporting. Open
 * binds the sockets; the DTLS parameters must be set before Start, because Start decides from them
 * whether a handshake task runs beside the three receiving and reporting tasks. Outgoing packets
 * pass through the SRTP contexts, or are dropped while required keys are missing, and go to the
 * address held by the latch. Incoming datagrams are classified, unprotected, checked against the
 * latch and handed to the caller's handler. The tasks and the callers share atomics, the context
 * slot and the latch, whose generation number tells the handshake that the peer has moved.
 */
#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"

#include <pthread.h>

#include <array>
#include <random>

#include <fmt/format.h>

namespace tovu::deviceaudio {
namespace {

std::uint32_t Random32() {
  // One device per thread, because random_device objects must not be used concurrently and both
  // the receive and the RTCP sender task draw numbers.
  static thread_local std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

// Dividing by 2^32 keeps the result in [0, 1): the largest draw, 4294967295, still gives less than
// 1.
double RandomUnit() { return static_cast<double>(Random32()) / 4294967296.0; }

}  // namespace

// A name over the limit is refused by pthread_setname_np and the result is dropped, so the thread
// then keeps its old name.
void NameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// clockRate_ has to read cfg_, since cfg is already moved from; this works because cfg_ is
// declared before clockRate_.
Transport::Transport(TransportConfig cfg) : cfg_(std::move(cfg)), clockRate_(cfg_.ClockRate) {
  ssrc_ = Random32();
  ts_ = Random32();
  seq_ = static_cast<std::uint16_t>(Random32());
}

Transport::~Transport() { Close(); }

base::Result<std::unique_ptr<Transport>> Transport::Open(TransportConfig cfg) {
  std::unique_ptr<Transport> t(new Transport(std::move(cfg)));
  // Rounds an odd lower bound up to the next even port: 40001 becomes 40002, while 40000 stays.
  const int lo = t->cfg_.PortMin + (t->cfg_.PortMin % 2);
  // PortMax limits the RTP port, so the RTCP port may be PortMax + 1. With 40000 to 40198 the last
  // pair tried is 40198 and 40199.
  for (int p = lo; p + 1 <= t->cfg_.PortMax + 1 && p + 1 <= 65535; p += 2) {
    auto rtpSock = udp::Socket::Bind(t->cfg_.BindIP, static_cast<std::uint16_t>(p));
    if (!rtpSock) continue;
    auto rtcpSock = udp::Socket::Bind(t->cfg_.BindIP, static_cast<std::uint16_t>(p + 1));
    // The RTP socket bound above goes out of scope here, so a half-free pair is given up before
    // the next one is tried.
    if (!rtcpSock) continue;
    t->rtpSock_ = std::move(*rtpSock);
    t->rtcpSock_ = std::move(*rtcpSock);
    t->rtpPort_ = static_cast<std::uint16_t>(p);
    MarkDSCP(&t->rtpSock_, t->cfg_.Dscp, t->cfg_.Log);
    MarkDSCP(&t->rtcpSock_, t->cfg_.Dscp, t->cfg_.Log);
    return t;
  }
  return base::Fail(base::Error(fmt::format("deviceaudio: no free RTP/RTCP port pair in {}-{}", t->cfg_.PortMin,
                                            t->cfg_.PortMax)));
}

void Transport::NewSSRC() {
  std::uint32_t next;
  // Redraws on a clash with the current or the peer's SSRC, so the value really changes and the
  // two streams stay distinguishable.
  do next = Random32();
  while (next == ssrc_.load() || next == peerSSRC_.load());
  ssrc_ = next;
}

void Transport::ApplyRemote(const udp::Addr& rtp, bool rtcpMux) {
  rtcpMux_ = rtcpMux;
  // Read before Anchor, so that a change made by Anchor shows up as a different generation in
  // RestartDtlsIfMoved.
  const std::uint64_t gen = latch_.Generation();
  latch_.Anchor(rtp);
  RestartDtlsIfMoved(gen);  // a handshake under way starts over at the new address
}

base::Status Transport::KeySdes(const sdputil::CryptoAttr& ours, const sdputil::CryptoAttr& peer) {
  // Our suite sets the profile for both directions; the peer's Suite field is not looked at.
  auto profile = SuiteProfile(ours.Suite);
  if (!profile) return base::Fail(base::Wrap("deviceaudio", profile.error()));
  auto c = NewSrtpContexts(ours.Key.Key, ours.Key.Salt, *profile, peer.Key.Key, peer.Key.Salt);
  if (!c) return base::Fail(base::Wrap("deviceaudio", c.error()));
  Install(std::move(*c));
  return {};
}

void Transport::Install(std::shared_ptr<SrtpContexts> contexts) {
  // Stored before the flag is raised, so a thread that sees Secure() return true finds the
  // contexts in place.
  ctx_.Store(std::move(contexts));
  secure_ = true;
}

void Transport::SetDtls(EngineCert& cert, std::string role, std::string remoteFingerprint) {
  cert_ = &cert;
  dtlsRole_ = std::move(role);
  remoteFP_ = std::move(remoteFingerprint);
}

std::string Transport::CnameText() const { return cname_; }

void Transport::Start(RtpHandler onRtp) {
  if (started_) return;
  started_ = true;
  onRtp_ = std::move(onRtp);
  // Built once from the SSRC at start; a later NewSSRC leaves the CNAME as it is, so the peer can
  // still tie the new SSRC to the same source.
  cname_ = Cname(ssrc_.load(), cfg_.LocalIP);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  root_ = ctx;
  cancel_ = cancel;
  // Must exist before the tasks start, as the receive task reads mux_ without a lock. Without a
  // certificate it stays null, and incoming DTLS is dropped and counted.
  if (cert_) mux_ = std::make_unique<DtlsMux>(rtpSock_, latch_.Remote());
  recvTask_ = base::Task(root_, [this](const base::Context& c) {
    NameThread("media-rtp-in");
    Guarded("receiveLoop", [&] { ReceiveLoop(c); });
  });
  rtcpTask_ = base::Task(root_, [this](const base::Context& c) {
    NameThread("media-rtcp-in");
    Guarded("rtcpLoop", [&] { RtcpLoop(c); });
  });
  senderTask_ = base::Task(root_, [this](const base::Context& c) {
    NameThread("media-rtcp-out");
    Guarded("rtcpSender", [&] { RtcpSender(c); });
  });
  if (mux_) {
    dtlsTask_ = base::Task(root_, [this](const base::Context& c) { Guarded("runDtlsHandshake", [&] { DtlsLoop(c); }); });
  }
}

void Transport::Guarded(std::string_view where, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    cfg_.Log.Error("deviceaudio: audio task failure caught", {{"where", where}, {"call", cfg_.CallID}, {"panic", e.what()}});
  } catch (...) {
    cfg_.Log.Error("deviceaudio: audio task failure caught",
                   {{"where", where}, {"call", cfg_.CallID}, {"panic", "unknown exception"}});
  }
}

void Transport::Close() {
  std::call_once(closeOnce_, [this] {
    if (cancel_) cancel_();
    // Stopped before dtlsConn_ is read, because the handshake task is the one that sets it. The
    // connection is then closed while the mux and the socket beneath it are still up.
    dtlsTask_.Stop();
    if (dtlsConn_) dtlsConn_->Close();
    if (mux_) mux_->Close();
    // Wakes the readers blocked in RecvFrom; without this, stopping their tasks could wait for a
    // datagram that never comes.
    rtpSock_.Interrupt();
    rtcpSock_.Interrupt();
    recvTask_.Stop();
    rtcpTask_.Stop();
    senderTask_.Stop();
  });
}

rtp::Header Transport::NextHeader(std::uint8_t pt, bool marker) {
  rtp::Header h;
  h.Marker = marker;
  h.PayloadType = pt;
  // The number is used up even if the packet is later gated or fails to send. The 16-bit counter
  // wraps from 65535 to 0.
  h.Seq = seq_.fetch_add(1);
  h.Timestamp = ts_.load();
  h.SSRC = ssrc_.load();
  return h;
}

base::Status Transport::SendRtp(const rtp::Header& h, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, rtp::kMaxPacket + srtp::kMaxTrailer> buf;
  // Marshalling is held to kMaxPacket although the buffer is larger: the remaining kMaxTrailer
  // bytes let ProtectRtp append its trailer in place.
  std::size_t n = rtp::Marshal(h, payload, std::span(buf).first(rtp::kMaxPacket));
  if (n == 0) return base::Fail(base::Error("deviceaudio: rtp packet too large"));
  // Looked up for each packet, so newly installed keys apply from the next one. The mode matters
  // only while there are no contexts: if it requires keys the packet is dropped and success
  // returned, otherwise it goes out in the clear.
  if (auto c = ctx_.Load()) {
    auto m = c->Out->ProtectRtp(buf, n);
    if (!m) {
      ++n_.protectFailures;
      return base::Fail(m.error());
    }
    n = *m;
  } else if (Gated()) {
    ++n_.txGated;
    return {};
  }
  const udp::Addr to = latch_.Remote();
  if (to.Empty()) return base::Fail(base::Error("deviceaudio: no remote address"));
  // Counted before the send, so a packet the socket refuses appears in both txPackets and
  // sendFailures.
  ++n_.txPackets;
  n_.txOctets += payload.size();
  if (auto ok = rtpSock_.SendTo(std::span(buf).first(n), to); !ok) {
    ++n_.sendFailures;
    return ok;
  }
  return {};
}

std::optional<udp::Addr> Transport::RtcpDest() const {
  const udp::Addr r = latch_.Remote();
  if (r.Empty()) return std::nullopt;
  if (rtcpMux_) return r;
  // Without multiplexing RTCP goes one port above RTP: a remote port of 40000 gives 40001.
  return r.WithPort(static_cast<std::uint16_t>(r.Port() + 1));
}

void Transport::SendRtcp() {
  const auto dest = RtcpDest();
  if (!dest) return;
  // Read once, so the sender report and the CNAME chunk carry the same SSRC even if NewSSRC runs
  // meanwhile.
  const std::uint32_t ssrc = ssrc_.load();
  rtp::SenderReport sr;
  sr.SSRC = ssrc;
  sr.NTP = rtp::NtpTime(std::chrono::system_clock::now());
  sr.RTPTime = ts_.load();
  // The report fields are 32 bits wide, so the 64-bit totals are sent modulo 2^32.
  sr.PacketCount = static_cast<std::uint32_t>(n_.txPackets.load());
  sr.OctetCount = static_cast<std::uint32_t>(n_.txOctets.load());
  const std::uint32_t peer = peerSSRC_.load();
  // A reception block needs both a known peer SSRC, where 0 means unknown, and at least one
  // counted packet.
  if (peer != 0 && n_.rxPackets.load() > 0) {
    sr.Reports.push_back(rtcp_.BuildReceptionReport(rx_, peer, std::chrono::steady_clock::now()));
  }
  const std::vector<rtp::RtcpPacket> pkts{std::move(sr), rtp::SourceDescription{{{ssrc, cname_}}}};
  auto wire = rtp::EncodeCompound(pkts);
  if (!wire) return;
  std::size_t n = wire->size();
  if (auto c = ctx_.Load()) {
    // Makes room for the SRTCP trailer; n still marks where the plain compound ends.
    wire->resize(n + srtp::kMaxTrailer);
    auto m = c->Out->ProtectRtcp(*wire, n);
    if (!m) {
      ++n_.protectFailures;
      return;
    }
    n = *m;
  } else if (Gated()) {
    ++n_.txGated;
    return;
  }
  const udp::Socket& sock = rtcpMux_ ? rtpSock_ : rtcpSock_;
  if (!sock.SendTo(std::span(*wire).first(n), *dest)) {
    ++n_.sendFailures;
    return;
  }
  ++n_.rtcpSent;
}

void Transport::RtcpSender(const base::Context& ctx) {
  for (;;) {
    // With a 5000 ms interval and a draw of 0.25 the wait is 3750 ms. The random spread keeps
    // endpoints from reporting in step, and waiting first means no report goes out right at start.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(cfg_.RtcpInterval * (0.5 + RandomUnit()));
    if (ctx.WaitFor(wait)) return;
    SendRtcp();
  }
}

namespace {

// Reads datagrams until the socket closes, counting those too large for a
// packet; every other datagram goes to `take` with its sender.
template <class Take>
void ReadDatagrams(const base::Context& ctx, const udp::Socket& sock, std::atomic<std::uint64_t>& oversized,
                   Take&& take) {
  // Reused for each datagram, so the span passed to `take` holds its data only until `take`
  // returns.
  std::array<std::uint8_t, rtp::kMaxPacket> buf;
  while (!ctx.Done()) {
    auto d = sock.RecvFrom(buf);
    if (!d) {
      // Other receive errors do not end the loop; the Done check above does once the context is
      // cancelled.
      if (base::Is(d.error(), udp::ErrClosed)) return;
      continue;
    }
    if (d->Truncated) {
      ++oversized;
      continue;
    }
    take(std::span(buf).first(d->Len), d->From);
  }
}

}  // namespace

void Transport::RtcpLoop(const base::Context& ctx) {
  // The sender's address is ignored here: RTCP neither consults nor moves the latch.
  ReadDatagrams(ctx, rtcpSock_, n_.rxOversized, [&](std::span<std::uint8_t> data, const udp::Addr&) { FoldRtcp(data); });
}

void Transport::FoldRtcp(std::span<std::uint8_t> data) {
  if (auto c = ctx_.Load()) {
    auto n = c->In->UnprotectRtcp(data);
    if (!n) {
      ++n_.unprotectFailures;
      return;
    }
    data = data.first(*n);
  } else if (Gated()) {
    ++n_.rxGated;
    return;
  }
  auto pkts = rtp::DecodeCompound(data);
  if (!pkts) {
    ++n_.rxMalformed;
    return;
  }
  // Counts compounds, not the packets inside: a sender report with its SDES adds one.
  ++n_.rtcpReceived;
  const auto now = std::chrono::steady_clock::now();
  const std::uint32_t nowCompact = rtp::NtpCompact(rtp::NtpTime(std::chrono::system_clock::now()));
  const std::uint32_t ours = ssrc_.load();
  for (const auto& p : *pkts) {
    if (const auto* sr = std::get_if<rtp::SenderReport>(&p)) {
      rtcp_.OnSenderReport(sr->NTP, now);
      std::uint32_t unknown = 0;
      // Succeeds only while peerSSRC_ is still 0, so the first SSRC learnt, from RTCP or RTP,
      // stays.
      peerSSRC_.compare_exchange_strong(unknown, sr->SSRC);
      rtcp_.ConsumeReports(sr->Reports, ours, nowCompact, clockRate_.load());
    } else if (const auto* rr = std::get_if<rtp::ReceiverReport>(&p)) {
      rtcp_.ConsumeReports(rr->Reports, ours, nowCompact, clockRate_.load());
    }
  }
}

void Transport::ReceiveLoop(const base::Context& ctx) {
  ReadDatagrams(ctx, rtpSock_, n_.rxOversized, [&](std::span<std::uint8_t> data, const udp::Addr& from) {
    // The mux flag is read per datagram, so an ApplyRemote during the call takes effect from the
    // next one.
    switch (rtp::Classify(data, rtcpMux_.load())) {
      case rtp::Kind::Dtls:
        // Only the peer's description or latched address may talk DTLS to
        // us: a stranger cannot disturb the handshake.
        if (!mux_ || !latch_.IsPeer(from) || !mux_->Push(data)) ++n_.dtlsDropped;
        break;
      case rtp::Kind::Rtcp:
        FoldRtcp(data);
        break;
      case rtp::Kind::Rtp:
        OnRtpDatagram(data, from);
        break;
      default:
        ++n_.rxMalformed;
        break;
    }
  });
}

void Transport::OnRtpDatagram(std::span<std::uint8_t> data, const udp::Addr& from) {
  bool authenticated = false;
  if (auto c = ctx_.Load()) {
    auto n = UnprotectRTP(*c->In, data);
    if (!n) {
      // The conditional picks which counter to raise: an unparsable packet is kept apart from one
      // that fails authentication or replay checks.
      ++(base::Is(n.error(), rtp::ErrMalformed) ? n_.rxMalformed : n_.unprotectFailures);
      return;
    }
    data = data.first(*n);
    authenticated = true;
  } else if (Gated()) {
    // Before DTLS keys, plain media still shows where a peer behind NAT
    // really is, so the handshake can follow it; the packet goes no further.
    if (mux_) {
      if (auto h = rtp::ParseHeader(data)) {
        const std::uint64_t gen = latch_.Generation();
        latch_.Admit(from, h->SSRC, h->Seq, false);
        RestartDtlsIfMoved(gen);
      }
    }
    ++n_.rxGated;
    return;
  }
  auto p = rtp::Parse(data);
  if (!p) {
    ++n_.rxMalformed;
    return;
  }
  // Comes after unprotecting, so once contexts are installed a packet that fails authentication
  // never reaches the latch.
  if (!latch_.Admit(from, p->H.SSRC, p->H.Seq, authenticated)) {
    ++n_.rxStray;
    return;
  }
  // The peer picked our SSRC: ours moves, sequence and timestamp go on.
  if (p->H.SSRC == ssrc_.load()) NewSSRC();
  std::uint32_t unknown = 0;
  peerSSRC_.compare_exchange_strong(unknown, p->H.SSRC);
  // Other payload types and empty payloads skip only the statistics; they are still counted and
  // handed on.
  if (p->H.PayloadType == cfg_.VoicePT && !p->Payload.empty()) {
    // Arrival in ticks of the RTP clock, from a clock that never jumps.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // At 8000 Hz, 20000 microseconds become 160 ticks. The product is formed in 64 bits, and the
    // cast then wraps modulo 2^32 as RTP timestamps do.
    const auto arrival = static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * clockRate_.load() / 1'000'000);
    rx_.OnPacket(p->H.Seq, p->H.Timestamp, arrival);
  }
  // Counted once handed on (a handler that throws included): whoever sees
  // the count sees the packet's audio in the jitter buffer too.
  struct CountOnExit {
    std::atomic<std::uint64_t>& n;
    ~CountOnExit() { ++n; }
  } counted{n_.rxPackets};
  // Runs on the receive task, so a slow handler delays reading, and an exception from it ends the
  // task through Guarded.
  if (onRtp_) onRtp_(*p, from);
}

void Transport::RestartDtlsIfMoved(std::uint64_t generationBefore) {
  if (latch_.Generation() == generationBefore) return;
  std::lock_guard lock(attemptMu_);
  // Empty when no handshake is running, so a move before the first attempt or after keying cancels
  // nothing.
  if (cancelAttempt_) cancelAttempt_();
}

void Transport::DtlsLoop(const base::Context& ctx) {
  const bool client = dtlsRole_ == sdputil::kDtlsClient;
  const auto warnFailed = [&](const base::Error& err) {
    // exchange returns the previous value, so only the first failure is logged, however many
    // attempts follow.
    if (std::exchange(dtlsWarned_, true)) return;
    cfg_.Log.Warn("deviceaudio: dtls handshake failed -- media stays gated", {{"role", dtlsRole_}, {"err", err}});
  };
  const auto& cb = cert_->Get();
  if (!cb) {
    warnFailed(cb.error());
    return;
  }
  dtls::Config dc;
  dc.role = client ? dtls::Role::Client : dtls::Role::Server;
  dc.key = cb->Key;
  dc.cert = cb->Cert;
  dc.verify = sdputil::VerifyPeerCert(remoteFP_);
  // A DTLS server gets a certificate from the client only by asking; without one there would be
  // nothing to compare with the fingerprint.
  dc.requireClientCert = true;
  dc.timeout = cfg_.DtlsTimeout;
  while (!ctx.Done()) {
    // Taken before the address is read, so a move in between counts as a change and a failed
    // attempt is repeated.
    const std::uint64_t gen = latch_.Generation();
    mux_->Retarget(latch_.Remote());
    auto [attempt, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard lock(attemptMu_);
      cancelAttempt_ = cancel;
    }
    auto conn = dtls::Handshake(attempt, dc, *mux_);
    {
      std::lock_guard lock(attemptMu_);
      cancelAttempt_ = nullptr;
    }
    // Tested before the result, so an attempt cut short by Close logs no failure.
    if (ctx.Done()) return;
    if (!conn) {
      // The peer showed up elsewhere (NAT): start over towards it.
      if (latch_.Generation() != gen) continue;
      warnFailed(conn.error());
      // The same address is not tried again: the task polls every 100 ms until the latch moves or
      // the context is cancelled.
      while (!ctx.WaitFor(std::chrono::milliseconds(100))) {
        if (latch_.Generation() != gen) break;
      }
      continue;
    }
    if ((*conn)->SelectedSrtpProfile() == 0) {
      cfg_.Log.Warn("deviceaudio: dtls peer negotiated no SRTP profile -- media stays gated");
      (*conn)->Close();
      return;
    }
    // The role is passed on because DTLS-SRTP derives separate client and server write keys, and
    // each side must send with its own.
    auto c = DtlsSrtpContexts(conn->get(), client);
    if (!c) {
      cfg_.Log.Warn("deviceaudio: dtls-srtp keying failed -- media stays gated", {{"err", c.error()}});
      (*conn)->Close();
      return;
    }
    // Kept as a member so that Close can shut the connection down.
    dtlsConn_ = std::move(*conn);
    Install(std::move(*c));
    return;
  }
}

TransportStats Transport::Stats() const {
  TransportStats s;
  const RxSnapshot rx = rx_.Snapshot();
  const RtcpSnapshot rt = rtcp_.Snapshot();
  s.RxJitterMs = rx.JitterMs;
  s.LossPercent = rx.LossPercent;
  s.RttMs = rt.RttMs;
  s.TxJitterMs = rt.TxJitterMs;
  s.Peer = rt;
  s.Mos = MosEstimateRTT(rx.JitterMs, rx.LossPercent, rt.RttMs);
  auto& c = s.Counters;
  // Each counter is loaded separately while the tasks run, so the set is not a snapshot of a
  // single instant.
  c.TxPackets = n_.txPackets;
  c.TxOctets = n_.txOctets;
  c.RxPackets = n_.rxPackets;
  c.RxStray = n_.rxStray;
  c.RxMalformed = n_.rxMalformed;
  c.RxOversized = n_.rxOversized;
  c.RxGated = n_.rxGated;
  c.ProtectFailures = n_.protectFailures;
  c.UnprotectFailures = n_.unprotectFailures;
  c.SendFailures = n_.sendFailures;
  c.TxGated = n_.txGated;
  c.DtlsDropped = n_.dtlsDropped;
  c.RtcpSent = n_.rtcpSent;
  c.RtcpReceived = n_.rtcpReceived;
  return s;
}

}  // namespace tovu::deviceaudio
