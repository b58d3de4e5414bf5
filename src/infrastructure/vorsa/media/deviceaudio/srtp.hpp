// The SRTP contexts of one session and the DSCP marking of its sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/srtp/srtp.hpp"
#include "platform/udp/udp.hpp"

namespace tovu::deviceaudio {

// Expedited Forwarding: type-of-service octet 184.
inline constexpr int kDefaultDscp = 46;

// Outbound protects what this side sends (RTP and RTCP), inbound
// unprotects what the peer sends. Installed together, replaced whole.
struct SrtpContexts {
  std::unique_ptr<srtp::Context> Out;
  std::unique_ptr<srtp::Context> In;
};

// The session's current contexts, replaced whole while other tasks use the
// old ones (each holder keeps its copy alive). The lock covers the pointer
// copy only, never a transform or a system call. (libstdc++ 12's
// atomic<shared_ptr> hides its lock from ThreadSanitizer.)
class SrtpSlot {
 public:
  std::shared_ptr<SrtpContexts> Load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void Store(std::shared_ptr<SrtpContexts> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SrtpContexts> p_;
};

// "AES_CM_128_HMAC_SHA1_80" and "AES_CM_128_HMAC_SHA1_32", exactly;
// anything else is "srtp: unsupported suite %q".
base::Result<srtp::Profile> SuiteProfile(std::string_view suite);

// Outbound from our key and salt, inbound from the peer's, one profile.
// Errors: "srtp out: ..." and "srtp in: ...".
base::Result<std::shared_ptr<SrtpContexts>> NewSrtpContexts(std::span<const std::uint8_t> ourKey,
                                                            std::span<const std::uint8_t> ourSalt,
                                                            srtp::Profile profile,
                                                            std::span<const std::uint8_t> peerKey,
                                                            std::span<const std::uint8_t> peerSalt);

// Checks the RTP header, then decrypts and authenticates in place (tag and
// replay); returns the plain length.
base::Result<std::size_t> UnprotectRTP(srtp::Context& in, std::span<std::uint8_t> datagram);

// Sets the type-of-service octet to dscp * 4. A failure is logged once per
// process ("deviceaudio: DSCP marking unavailable ...") and never returned.
void MarkDSCP(const udp::Socket* socket, int dscp, const base::Logger& log);
// The same with the option setter given (tests use a failing one).
void MarkDSCPWith(const std::function<base::Status(int tos)>& setTos, int dscp, const base::Logger& log);

}  // namespace tovu::deviceaudio
