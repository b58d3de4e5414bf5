/*
 * Turns key material into libsrtp sessions and passes packets through them in place. Create checks
 * its arguments, runs the one-time library set-up, fills a policy and hands the new session to a
 * Context, which owns it from then on. The four packet methods pick an Op and go through Run,
 * which checks direction and room before it calls libsrtp under the context's mutex. Library
 * statuses come back as ErrAuth, ErrReplay or a text with the status number.
 */
#include "platform/srtp/srtp.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include <srtp2/srtp.h>

#include "platform/srtp/evp_crypto.hpp"

namespace tovu::srtp {
namespace {

// The header spells out its sum without including libsrtp, so this stops the build if libsrtp's
// own trailer limit outgrows it; the 4 is the SRTCP index word.
static_assert(kMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4);

// The first outcome is kept for the life of the process: a failed set-up is not retried, and later
// calls return the same status. Threads that arrive during the first call wait in call_once.
base::Status InitOnce() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
    status = srtp_init();
    if (status == srtp_err_status_ok) status = evp::Install();
  });
  if (status != srtp_err_status_ok) {
    return base::Fail(base::Error(fmt::format("srtp: init failed (status {})", static_cast<int>(status))));
  }
  return {};
}

base::Error StatusError(srtp_err_status_t st) {
  switch (st) {
    case srtp_err_status_auth_fail:
      return base::Error(ErrAuth);
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return base::Error(ErrReplay);
    default:
      return base::Error(fmt::format("srtp: transform failed (status {})", static_cast<int>(st)));
  }
}

}  // namespace

base::Result<std::unique_ptr<Context>> Context::Create(Profile profile, Direction dir,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> salt) {
  // The copies below take exactly 16 and 14 bytes, whatever the spans hold.
  if (key.size() != kKeyLen || salt.size() != kSaltLen) {
    return base::Fail(base::Error(
        fmt::format("srtp: master key and salt must be {} and {} bytes, got {} and {}", kKeyLen,
                    kSaltLen, key.size(), salt.size())));
  }
  if (profile != Profile::Aes128CmSha1_80 && profile != Profile::Aes128CmSha1_32) {
    return base::Fail(base::Error(fmt::format("srtp: unsupported profile {}", static_cast<int>(profile))));
  }
  if (auto ok = InitOnce(); !ok) return base::Fail(ok.error());

  // libsrtp reads key and salt as one run: key in bytes 0 to 15, salt in 16 to 29.
  std::array<unsigned char, kKeyLen + kSaltLen> master{};
  std::memcpy(master.data(), key.data(), kKeyLen);
  std::memcpy(master.data() + kKeyLen, salt.data(), kSaltLen);

  srtp_policy_t policy;
  // srtp_create also reads fields that are not set below, so they must be zero.
  std::memset(&policy, 0, sizeof policy);
  const auto p = static_cast<srtp_profile_t>(static_cast<int>(profile));
  // For the _32 profile this gives SRTCP an 80-bit tag, as RFC 5764 requires.
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p) != srtp_err_status_ok) {
    return base::Fail(base::Error("srtp: profile has no crypto policy"));
  }
  policy.ssrc.type = dir == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  // With 1000 as the highest RTP index seen, 873 is still inside the window and 872 is too old.
  policy.window_size = 128;
  policy.next = nullptr;

  srtp_t session = nullptr;
  const srtp_err_status_t st = srtp_create(&session, &policy);
  std::memset(master.data(), 0, master.size());
  if (st != srtp_err_status_ok) {
    return base::Fail(base::Error(fmt::format("srtp: create failed (status {})", static_cast<int>(st))));
  }
  return std::unique_ptr<Context>(new Context(session, profile, dir));
}

// Takes no lock, so calls on this context must have returned before it is destroyed.
Context::~Context() { srtp_dealloc(static_cast<srtp_t>(session_)); }

base::Result<std::size_t> Context::Run(Op op, std::span<std::uint8_t> buf, std::size_t len) {
  const bool protect = op == Op::ProtectRtp || op == Op::ProtectRtcp;
  if ((protect && dir_ != Direction::Outbound) || (!protect && dir_ != Direction::Inbound)) {
    return base::Fail(base::Error("srtp: context used in the wrong direction"));
  }
  // The first test keeps the unsigned subtraction from wrapping. A 172-byte packet needs a
  // 320-byte buffer to be protected.
  if (len > buf.size() || (protect && buf.size() - len < kMaxTrailer) || len > INT_MAX / 2) {
    return base::Fail(base::Error("srtp: buffer too small"));
  }
  // Carries the packet length in and the new length out.
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(mu_);
    auto* s = static_cast<srtp_t>(session_);
    switch (op) {
      case Op::ProtectRtp:
        st = srtp_protect(s, buf.data(), &n);
        break;
      case Op::ProtectRtcp:
        st = srtp_protect_rtcp(s, buf.data(), &n);
        break;
      case Op::UnprotectRtp:
        st = srtp_unprotect(s, buf.data(), &n);
        break;
      default:
        st = srtp_unprotect_rtcp(s, buf.data(), &n);
        break;
    }
  }
  if (st != srtp_err_status_ok) return base::Fail(StatusError(st));
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t> Context::ProtectRtp(std::span<std::uint8_t> buf, std::size_t len) {
  return Run(Op::ProtectRtp, buf, len);
}
base::Result<std::size_t> Context::ProtectRtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return Run(Op::ProtectRtcp, buf, len);
}
// The tag is found from the end of the span, so pkt must be cut to the packet's exact length.
base::Result<std::size_t> Context::UnprotectRtp(std::span<std::uint8_t> pkt) {
  return Run(Op::UnprotectRtp, pkt, pkt.size());
}
base::Result<std::size_t> Context::UnprotectRtcp(std::span<std::uint8_t> pkt) {
  return Run(Op::UnprotectRtcp, pkt, pkt.size());
}

}  // namespace tovu::srtp
