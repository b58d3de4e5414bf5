// The domain's record of each call's media session, kept beside the call in
// the registry: opened with the local description, answered with the
// negotiated media (where the secure-media rule is enforced), fed quality
// samples, closed at teardown.
#include <optional>
#include <string>

#include "application/vorsa/usecase/deps.hpp"
#include "domain/vorsa/media/media.hpp"

namespace tovu::usecase {

namespace {

constexpr std::string_view kNotAcceptableHerePhrase = "Not Acceptable Here";

}  // namespace

void Deps::refuseMedia(const Context& ctx, const call::ID& id, PeerLeg leg, vport::DialogHandle dialog) const {
  // The handle of the report that brought the description, when there is
  // one: the call may already have left the registry (a hang-up racing the
  // answer), and the answered dialog still needs its BYE.
  if (dialog.empty()) dialog = Registry->Dialog(id).value_or("");
  if (!dialog.empty() && Sip) {
    base::Status st;
    switch (leg) {
      case PeerLeg::IncomingOffer:
        st = Sip->Respond(ctx, dialog, kNotAcceptableHere, kNotAcceptableHerePhrase, std::nullopt);
        break;
      case PeerLeg::OutgoingEarly:
        st = Sip->Cancel(ctx, dialog);
        break;
      case PeerLeg::Confirmed:
        st = Sip->Bye(ctx, dialog);
        break;
    }
    if (!st) log().Warn("media session: security hangup failed", {{"call", id.String()}, {"err", st.error()}});
  }
  terminate(id, call::TerminationCause(call::CauseKind::Failed, kNotAcceptableHere));
}

void Deps::openMediaSession(const call::ID& id, const vport::LocalSdp& local) const {
  auto warn = [&](std::string_view msg, const base::Error& err) {
    log().Warn(msg, {{"call", id.String()}, {"err", err}});
  };
  auto sessionID = media::ParseID(IDs->NewID());
  if (!sessionID) return warn("media session: id", sessionID.error());
  auto endpoint = media::NewRtpEndpoint(local.Addr.IP, local.Addr.Port);
  if (!endpoint) return warn("media session: local endpoint", endpoint.error());
  auto codec = media::NewCodec(local.Codec.Name, local.Codec.PayloadType, local.Codec.ClockRate,
                               local.Codec.Channels, "");
  if (!codec) return warn("media session: offered codec", codec.error());
  const call::SrtpMode mode = call::ParseSrtpMode(local.SrtpMode).value_or(call::SrtpMode::Disabled);
  auto session = media::MediaSession::Open(*sessionID, id, *endpoint, mode, *codec);
  if (!session) return warn("media session: open", session.error());
  Registry->SetSession(id, std::move(*session));
}

base::Status Deps::applyNegotiatedMedia(const Context& ctx, const call::ID& id, const vport::NegotiatedMedia& nm,
                                        PeerLeg leg) const {
  if (nm.Remote.IP.empty() && nm.Remote.Port == 0) return {};
  auto endpoint = media::NewRtpEndpoint(nm.Remote.IP, nm.Remote.Port);
  if (!endpoint) {
    log().Warn("media session: remote endpoint", {{"call", id.String()}, {"err", endpoint.error()}});
    return {};
  }
  auto codec = media::NewCodec(nm.Codec.Name, nm.Codec.PayloadType, nm.Codec.ClockRate, nm.Codec.Channels, "");
  if (!codec) {
    log().Warn("media session: negotiated codec", {{"call", id.String()}, {"err", codec.error()}});
    return {};
  }

  base::Status applied;
  call::SrtpMode mode = call::SrtpMode::Disabled;
  Registry->WithSession(id, [&](media::MediaSession& s) {
    if (s.Answered()) return;
    mode = s.SrtpMode();
    applied = s.ApplyAnswer(*endpoint, *codec, nm.Secure, nm.KeysConfidential);
  });
  if (applied) return {};
  if (!base::Is(applied.error(), media::ErrSecureMediaRequired)) {
    log().Warn("media session: apply answer", {{"call", id.String()}, {"err", applied.error()}});
    return {};
  }
  log().Error("media session: §13.3 divergence -- engine accepted insecure media the domain forbids",
              {{"call", id.String()}, {"mode", call::String(mode)}});
  refuseMedia(ctx, id, leg);
  return base::Fail(media::ErrSecureMediaRequired);
}

void Deps::foldQuality(const call::ID& id, const vport::QualityStats& stats) const {
  auto sample = media::NewQualityStats(stats.RxJitterMs, stats.TxJitterMs, stats.LossPercent, stats.RttMs,
                                       stats.MosEstimate);
  if (!sample) return;
  const call::Time t = now();
  Registry->WithSession(id, [&](media::MediaSession& s) {
    s.UpdateQuality(*sample, t);
    // The quality monitor publishes the call's figures itself.
    (void)s.DrainEvents();
  });
}

void Deps::closeMediaSession(const call::ID& id) const {
  Registry->WithSession(id, [](media::MediaSession& s) { s.Close(); });
}

}  // namespace tovu::usecase
