// Symmetric RTP latching: send to the address of the peer's description
// until received media shows where the peer really is, then send to and
// accept from that source only.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/udp/udp.hpp"

namespace tovu::deviceaudio {

class Latch {
 public:
  // A peer description was applied. The same address keeps the latch; a
  // new one releases it and becomes the remote address at once.
  void Anchor(const udp::Addr& sdpAddr);

  // Whether a received RTP packet is accepted. Latched: only from the
  // remote address. Otherwise an authenticated packet or one from the
  // description's address latches at once, and any other source needs four
  // consecutive sequence numbers of one SSRC (the first three are refused).
  bool Admit(const udp::Addr& src, std::uint32_t ssrc, std::uint16_t seq, bool authenticated);

  // Where media goes now (empty before the first description).
  udp::Addr Remote() const;
  bool Latched() const;
  // True for the description's address and, once latched, the remote one.
  bool IsPeer(const udp::Addr& src) const;
  // Grows each time the remote address changes.
  std::uint64_t Generation() const;

 private:
  struct Probe {
    udp::Addr addr;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    int n = 0;
  };
  void LatchLocked(const udp::Addr& src);

  mutable std::mutex mu_;
  udp::Addr remote_, sdpRemote_;
  bool latched_ = false;
  Probe probe_;
  std::uint64_t generation_ = 0;
};

}  // namespace tovu::deviceaudio
