// DTLS-SRTP for a session: the engine's self-signed certificate, the mux
// that lets the DTLS layer share the RTP socket with the media, and the SRTP
// contexts keyed from a finished handshake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"
#include "platform/dtls/dtls.hpp"
#include "platform/udp/udp.hpp"

namespace tovu::deviceaudio {

struct CertBundle {
  dtls::Key Key;
  dtls::Certificate Cert;
  std::string Fingerprint;  // SHA-256 of the DER, upper-case hex with colons
};

// Made on first use and kept for the engine's life, error included: every
// call returns what the first one made. Concurrent first calls wait.
class EngineCert {
 public:
  const base::Result<CertBundle>& Get();

 private:
  std::once_flag once_;
  base::Result<CertBundle> result_ = base::Fail(base::Error("deviceaudio: dtls cert: not made"));
};

// The datagram connection of the DTLS layer: the receive task pushes DTLS
// datagrams from the peer in, writes go from the RTP socket to the peer.
class DtlsMux final : public dtls::PacketConn {
 public:
  static constexpr std::size_t kQueue = 32;

  DtlsMux(const udp::Socket& socket, udp::Addr peer) : socket_(socket), peer_(std::move(peer)) {}

  // Never waits; false when kQueue datagrams are already waiting (the copy
  // is dropped: the DTLS layer retransmits).
  bool Push(std::span<const std::uint8_t> datagram);

  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf) override;
  base::Status WriteTo(std::span<const std::uint8_t> datagram) override;
  void SetReadDeadline(dtls::Clock::time_point t) override;

  void Close();
  udp::Addr Peer() const;
  // Points a new handshake at another address and forgets queued datagrams.
  void Retarget(const udp::Addr& peer);

 private:
  const udp::Socket& socket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  udp::Addr peer_;
  std::deque<std::vector<std::uint8_t>> in_;
  dtls::Clock::time_point deadline_{};
  bool closed_ = false;
};

// "deviceaudio: dtls read deadline exceeded"; wraps dtls::ErrTimeout.
base::Error DtlsTimeoutError();

// The contexts of RFC 5764 from the 60 bytes exported under
// "EXTRACTOR-dtls_srtp": client key, server key, client salt, server salt.
base::Result<std::shared_ptr<SrtpContexts>> DtlsSrtpContexts(const dtls::Conn* conn, bool isClient);

}  // namespace tovu::deviceaudio
