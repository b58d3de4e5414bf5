// SRTP and SRTCP contexts (RFC 3711) over libsrtp2, for the two AES-CM
// HMAC-SHA1 protection profiles of RFC 5764. One context protects (outbound)
// or unprotects (inbound) every SSRC of one direction of a session. libsrtp's
// cipher and MAC are replaced by ours on OpenSSL (evp_crypto.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.hpp"

namespace tovu::srtp {

inline const base::Sentinel ErrAuth{"srtp: authentication failed"};
inline const base::Sentinel ErrReplay{"srtp: replayed packet"};

// Numbered as RFC 5764 numbers them.
enum class Profile : int { Aes128CmSha1_80 = 1, Aes128CmSha1_32 = 2 };
enum class Direction { Outbound, Inbound };

inline constexpr std::size_t kKeyLen = 16;
inline constexpr std::size_t kSaltLen = 14;
// Room a buffer needs past the packet for protect: tag, MKI and, for SRTCP,
// the index word.
inline constexpr std::size_t kMaxTrailer = 16 + 128 + 4;

class Context {
 public:
  // Fails with "srtp: <reason>" for a bad key length or a library failure.
  static base::Result<std::unique_ptr<Context>> Create(Profile profile, Direction dir,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> salt);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // buf holds the plain packet in its first len bytes and has room for
  // kMaxTrailer more; returns the protected length.
  base::Result<std::size_t> ProtectRtp(std::span<std::uint8_t> buf, std::size_t len);
  base::Result<std::size_t> ProtectRtcp(std::span<std::uint8_t> buf, std::size_t len);
  // Decrypts and authenticates in place; returns the plain length. A bad tag
  // is ErrAuth, a repeated or too old index ErrReplay.
  base::Result<std::size_t> UnprotectRtp(std::span<std::uint8_t> pkt);
  base::Result<std::size_t> UnprotectRtcp(std::span<std::uint8_t> pkt);

  Profile GetProfile() const { return profile_; }
  Direction GetDirection() const { return dir_; }

 private:
  Context(void* session, Profile profile, Direction dir) : session_(session), profile_(profile), dir_(dir) {}
  enum class Op { ProtectRtp, ProtectRtcp, UnprotectRtp, UnprotectRtcp };
  base::Result<std::size_t> Run(Op op, std::span<std::uint8_t> buf, std::size_t len);

  // libsrtp sessions are not safe for concurrent use, and each context
  // serves two tasks (RTP and RTCP); the lock covers the transform only.
  std::mutex mu_;
  void* session_;
  const Profile profile_;
  const Direction dir_;
};

}  // namespace tovu::srtp
