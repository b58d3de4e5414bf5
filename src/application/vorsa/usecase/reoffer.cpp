// Answering the peer's new offer on a call through the media engine.
#include "application/vorsa/usecase/in_call.hpp"

namespace tovu::usecase {

base::Result<std::optional<std::string>> AnswerReoffer::Execute(const Context& ctx,
                                                                const vport::DialogHandle& dialog,
                                                                std::string_view offer) const {
  if (!Reoffer || dialog.empty()) return std::nullopt;
  const auto id = Registry->CallByDialog(dialog);
  if (!id) return std::nullopt;
  const auto media = Registry->Media(*id);
  if (!media || media->empty()) return std::nullopt;  // not answered yet: no session to move
  auto answer = Reoffer->AnswerReoffer(ctx, *media, offer);
  if (!answer && base::Is(answer.error(), vport::ErrIncompatibleSdp)) {
    // Nothing in common: the SIP layer refuses the offer and the call keeps
    // its media.
    log().Info("dialog: re-offer refused -- nothing in common", {{"call", id->String()}, {"err", answer.error()}});
    return base::Fail(answer.error());
  }
  if (!answer || answer->SDP.empty()) {
    const base::Error err = answer ? base::Error("media: empty answer") : answer.error();
    log().Warn("dialog: media answer to re-offer failed -- answering from the last offer",
               {{"call", id->String()}, {"err", err}});
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(answer->SDP));
}

}  // namespace tovu::usecase
