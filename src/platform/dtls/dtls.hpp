// DTLS 1.2 with the SRTP extension (RFC 5764) over OpenSSL, on a datagram
// connection the caller supplies: self-signed ECDSA P-256 identities, the
// handshake in either role under a deadline with a caller-supplied check of
// the peer's certificate in place of chain validation, the selected SRTP
// protection profile, and keying-material export.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovu::dtls {

// Read deadlines of a PacketConn report this (wrapped in their own text).
inline const base::Sentinel ErrTimeout{"dtls: i/o timeout"};
inline const base::Sentinel ErrHandshakeTimeout{"dtls: handshake timed out"};

using Clock = std::chrono::steady_clock;

// The datagram connection a handshake runs on.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buf (cut to its size); an error wrapping ErrTimeout
  // when the read deadline passes, another error when the connection closed.
  virtual base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf) = 0;
  virtual base::Status WriteTo(std::span<const std::uint8_t> datagram) = 0;
  // Clock::time_point{} means none.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
};

class Key {
 public:
  // A fresh ECDSA P-256 key from the OpenSSL CSPRNG.
  static base::Result<Key> GenerateP256();
  void* Native() const { return pkey_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> pkey_;
};

struct CertTemplate {
  std::string CommonName;
  std::uint64_t Serial = 1;
  std::chrono::system_clock::time_point NotBefore, NotAfter;
};

class Certificate {
 public:
  // Issuer equals subject; key usage digital signature only; not a CA.
  static base::Result<Certificate> SelfSigned(const Key& key, const CertTemplate& t);
  const std::vector<std::uint8_t>& Der() const { return der_; }
  void* Native() const { return x509_.get(); }  // X509*

 private:
  std::shared_ptr<void> x509_;
  std::vector<std::uint8_t> der_;
};

enum class Role { Client, Server };

// SRTP protection profiles as RFC 5764 numbers them.
inline constexpr int kSrtpAes128Sha1_80 = 1;
inline constexpr int kSrtpAes128Sha1_32 = 2;

// Given the peer's certificates (DER, leaf first), accept or refuse.
using PeerCheck = std::function<base::Status(std::span<const std::vector<std::uint8_t>>)>;

struct Config {
  Role role = Role::Client;
  Key key;
  Certificate cert;                  // an empty one presents none
  PeerCheck verify;                  // required
  bool requireClientCert = true;     // server: a client without one fails
  std::chrono::milliseconds timeout{8000};
  std::size_t mtu = 1200;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // kSrtpAes128Sha1_80, kSrtpAes128Sha1_32, or 0 when none was agreed.
  int SelectedSrtpProfile() const;
  base::Result<std::vector<std::uint8_t>> ExportKeyingMaterial(std::string_view label, std::size_t n) const;
  // Sends close_notify once through the connection the handshake used,
  // which must still be open.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Conn>> Handshake(const base::Context&, const Config&, PacketConn&);
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the handshake on conn until it completes, fails, the timeout passes
// (ErrHandshakeTimeout) or ctx ends. The peer check runs on the completed
// handshake; its error is returned as is.
base::Result<std::unique_ptr<Conn>> Handshake(const base::Context& ctx, const Config& cfg, PacketConn& conn);

}  // namespace tovu::dtls
