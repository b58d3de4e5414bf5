/*
 * Builds the pair of SRTP contexts for a session, opens incoming RTP with the inbound one, and
 * marks a socket's outgoing packets with a DSCP value. Key setup and unprotecting hand their
 * errors to the caller, whereas marking is best effort: its failure goes to the log and media
 * carries on.
 */
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"

#include <atomic>

#include "base/format.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "platform/rtp/rtp.hpp"

namespace tovu::deviceaudio {

base::Result<srtp::Profile> SuiteProfile(std::string_view suite) {
  if (suite == sdputil::kSuite80) return srtp::Profile::Aes128CmSha1_80;
  if (suite == sdputil::kSuite32) return srtp::Profile::Aes128CmSha1_32;
  return base::Fail(base::Error(fmt::format("srtp: unsupported suite {}", base::Quote(suite))));
}

base::Result<std::shared_ptr<SrtpContexts>> NewSrtpContexts(std::span<const std::uint8_t> ourKey,
                                                            std::span<const std::uint8_t> ourSalt,
                                                            srtp::Profile profile,
                                                            std::span<const std::uint8_t> peerKey,
                                                            std::span<const std::uint8_t> peerSalt) {
  auto out = srtp::Context::Create(profile, srtp::Direction::Outbound, ourKey, ourSalt);
  if (!out) return base::Fail(base::Wrap("srtp out", out.error()));
  auto in = srtp::Context::Create(profile, srtp::Direction::Inbound, peerKey, peerSalt);
  if (!in) return base::Fail(base::Wrap("srtp in", in.error()));
  // Allocated only once both contexts exist, so a caller never gets a pair with one side missing.
  auto c = std::make_shared<SrtpContexts>();
  c->Out = std::move(*out);
  c->In = std::move(*in);
  return c;
}

base::Result<std::size_t> UnprotectRTP(srtp::Context& in, std::span<std::uint8_t> datagram) {
  // A datagram that is not RTP returns the parser's error and never reaches the context.
  if (auto h = rtp::ParseHeader(datagram); !h) return base::Fail(h.error());
  return in.UnprotectRtp(datagram);
}

void MarkDSCPWith(const std::function<base::Status(int tos)>& setTos, int dscp, const base::Logger& log) {
  static std::atomic<bool> warned{false};
  // DSCP fills the upper six bits of the octet, hence the factor 4: 46 becomes 184.
  auto ok = setTos(dscp * 4);
  // The flag is touched only on failure, and the atomic exchange lets one thread log when several
  // fail together.
  if (!ok && !warned.exchange(true)) {
    log.Warn("deviceaudio: DSCP marking unavailable -- media unmarked (best-effort, §13.10)", {{"err", ok.error()}});
  }
}

void MarkDSCP(const udp::Socket* socket, int dscp, const base::Logger& log) {
  if (!socket || !socket->Valid()) return;
  MarkDSCPWith([socket](int tos) { return socket->SetTos(tos); }, dscp, log);
}

}  // namespace tovu::deviceaudio
