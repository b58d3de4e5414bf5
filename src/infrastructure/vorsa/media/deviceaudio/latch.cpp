/*
 * Decides which source address media is accepted from and sent to. Anchor sets the described
 * address and drops any latch; Admit then moves the remote address to a source that qualifies,
 * through LatchLocked. One mutex guards it all, and generation_ lets a caller notice that the
 * remote address changed.
 */
#include "infrastructure/vorsa/media/deviceaudio/latch.hpp"

namespace tovu::deviceaudio {

namespace {
constexpr int kProbePackets = 4;
}

void Latch::Anchor(const udp::Addr& sdpAddr) {
  std::lock_guard lock(mu_);
  // Compared with the described address, not remote_, so repeating a description keeps a latch
  // made elsewhere.
  if (sdpAddr == sdpRemote_) return;
  sdpRemote_ = sdpAddr;
  if (!(remote_ == sdpAddr)) ++generation_;
  remote_ = sdpAddr;
  latched_ = false;
  probe_ = {};
}

void Latch::LatchLocked(const udp::Addr& src) {
  if (!(remote_ == src)) ++generation_;
  remote_ = src;
  latched_ = true;
  probe_ = {};
}

bool Latch::Admit(const udp::Addr& src, std::uint32_t ssrc, std::uint16_t seq, bool authenticated) {
  std::lock_guard lock(mu_);
  // Once latched, even an authenticated packet from another address is refused; only a new
  // description releases it.
  if (latched_) return src == remote_;
  if (authenticated || src == sdpRemote_) {
    LatchLocked(src);
    return true;
  }
  if (probe_.n > 0 && src == probe_.addr && ssrc == probe_.ssrc &&
      seq == static_cast<std::uint16_t>(probe_.seq + 1)) {
    ++probe_.n;
  } else {
    probe_ = {src, ssrc, seq, 1};
  }
  probe_.seq = seq;
  if (probe_.n < kProbePackets) return false;
  LatchLocked(src);
  return true;
}

udp::Addr Latch::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

bool Latch::Latched() const {
  std::lock_guard lock(mu_);
  return latched_;
}

bool Latch::IsPeer(const udp::Addr& src) const {
  std::lock_guard lock(mu_);
  // Before the first Anchor sdpRemote_ is itself empty and would match an empty source.
  if (src.Empty()) return false;
  return src == sdpRemote_ || (latched_ && src == remote_);
}

std::uint64_t Latch::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace tovu::deviceaudio
