/*
 * Makes the engine's certificate, feeds the DTLS layer from a queue in place of a socket, and cuts
 * the exported handshake secret into SRTP keys. Push fills the queue from the receiving side and
 * ReadFrom blocks on it. Push, Close and SetReadDeadline change the state under mu_ and then wake
 * the reader, which checks everything again from the top.
 */
#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace tovu::deviceaudio {

const base::Result<CertBundle>& EngineCert::Get() {
  std::call_once(once_, [this] {
    auto key = dtls::Key::GenerateP256();
    if (!key) {
      result_ = base::Fail(base::Wrap("deviceaudio: dtls key", key.error()));
      return;
    }
    const auto now = std::chrono::system_clock::now();
    dtls::CertTemplate t;
    t.CommonName = "qiv-softphone";
    t.Serial = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    // An hour back, so that a peer whose clock runs a little slow still finds the certificate
    // valid.
    t.NotBefore = now - std::chrono::hours(1);
    t.NotAfter = now + std::chrono::hours(24 * 365);
    auto cert = dtls::Certificate::SelfSigned(*key, t);
    if (!cert) {
      result_ = base::Fail(base::Wrap("deviceaudio: dtls cert", cert.error()));
      return;
    }
    CertBundle b{*key, *cert, sdputil::FingerprintSHA256(cert->Der())};
    result_ = std::move(b);
  });
  return result_;
}

base::Error DtlsTimeoutError() {
  return base::Error::Wrapping("deviceaudio: dtls read deadline exceeded", {base::Error(dtls::ErrTimeout)});
}

bool DtlsMux::Push(std::span<const std::uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || in_.size() >= kQueue) return false;
    in_.emplace_back(datagram.begin(), datagram.end());
  }
  cv_.notify_all();
  return true;
}

base::Result<std::size_t> DtlsMux::ReadFrom(std::span<std::uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail(udp::ErrClosed);
    // A copy, because SetReadDeadline may change the field while the wait has released the lock.
    // The zero time point means no deadline.
    const auto dl = deadline_;
    const bool hasDeadline = dl != dtls::Clock::time_point{};
    // Checked before the queue: an expired deadline fails even with data waiting and leaves that
    // data in place.
    if (hasDeadline && dtls::Clock::now() >= dl) return base::Fail(DtlsTimeoutError());
    if (!in_.empty()) break;
    // Wakes for data, close or a new deadline, then looks again.
    if (hasDeadline) {
      cv_.wait_until(lock, dl);
    } else {
      cv_.wait(lock);
    }
  }
  std::vector<std::uint8_t> d = std::move(in_.front());
  in_.pop_front();
  // What does not fit in buf is lost with the datagram.
  const std::size_t n = std::min(d.size(), buf.size());
  std::copy_n(d.begin(), n, buf.begin());
  return n;
}

base::Status DtlsMux::WriteTo(std::span<const std::uint8_t> datagram) {
  udp::Addr to;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(udp::ErrClosed);
    // Copied so that the send runs without the lock and does not hold up Push.
    to = peer_;
  }
  return socket_.SendTo(datagram, to);
}

void DtlsMux::SetReadDeadline(dtls::Clock::time_point t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  cv_.notify_all();
}

void DtlsMux::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

udp::Addr DtlsMux::Peer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

void DtlsMux::Retarget(const udp::Addr& peer) {
  std::lock_guard lock(mu_);
  peer_ = peer;
  // These came from the old address and belong to the old handshake.
  in_.clear();
}

base::Result<std::shared_ptr<SrtpContexts>> DtlsSrtpContexts(const dtls::Conn* conn, bool isClient) {
  if (!conn) return base::Fail(base::Error("dtls: no connection state"));
  auto km = conn->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 60);
  if (!km) return base::Fail(base::Wrap("dtls: export keying material", km.error()));
  const std::span<const std::uint8_t> m(*km);
  // 16 + 16 + 14 + 14 = 60 bytes, hence the offsets 0, 16, 32 and 46.
  const auto clientKey = m.subspan(0, 16), serverKey = m.subspan(16, 16);
  const auto clientSalt = m.subspan(32, 14), serverSalt = m.subspan(46, 14);
  const auto profile = conn->SelectedSrtpProfile() == dtls::kSrtpAes128Sha1_32 ? srtp::Profile::Aes128CmSha1_32
                                                                               : srtp::Profile::Aes128CmSha1_80;
  // Our own side's key and salt go first, so the two ends pass the same four parts in opposite
  // order.
  if (isClient) return NewSrtpContexts(clientKey, clientSalt, profile, serverKey, serverSalt);
  return NewSrtpContexts(serverKey, serverSalt, profile, clientKey, clientSalt);
}

}  // namespace tovu::deviceaudio
