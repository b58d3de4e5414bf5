// Hold and mute: the aggregate decides, the media engine and the peer follow;
// their failures leave the local change standing.
#include <string>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

// The call's own state changes first, and a refusal returns the registry's error unwrapped before
// anything is sent or published.
base::Status Deps::applyHold(const Context& ctx, const call::ID& id, bool hold) const {
  const call::Time t = now();
  if (auto st = Registry->With(id, [&](call::Call& c) { return hold ? c.Hold(t) : c.Resume(t); }); !st) {
    return st;
  }
  // Empty also means "nothing to offer": without a media session, or after SetHold failed, no
  // re-INVITE goes out.
  std::string sdp;
  if (auto handle = Registry->Media(id); handle && !handle->empty()) {
    if (auto local = Media->SetHold(*handle, hold); !local) {
      log().Warn("hold: media direction failed", {{"call", id.String()}, {"hold", hold}, {"err", local.error()}});
    } else {
      sdp = local->SDP;
    }
  }
  if (auto dialog = Registry->Dialog(id); dialog && !dialog->empty() && !sdp.empty()) {
    if (auto st = Sip->ReInvite(ctx, *dialog, vport::SdpOf(sdp)); !st) {
      log().Warn("hold: re-invite failed (local hold stands)", {{"call", id.String()}, {"err", st.error()}});
    }
  }
  // Reached after media or signalling failures too, since the local change stands and its event
  // must still go out.
  publishDrained(id);
  return {};
}

// Same order as applyHold but without signalling: the peer is not told about a mute. Refusals
// carry a prefix, as in "mute=true: callreg: unknown call".
base::Status applyMute(const Deps& d, std::string_view callID, bool mute) {
  auto id = call::ParseID(callID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  const call::Time t = d.now();
  if (auto st = d.Registry->With(*id, [&](call::Call& c) { return mute ? c.Mute(t) : c.Unmute(t); }); !st) {
    return base::Fail(base::Errorf("mute={}: {}", mute, st.error()));
  }
  if (auto handle = d.Registry->Media(*id); handle && !handle->empty()) {
    if (auto st = d.Media->SetMute(*handle, mute); !st) {
      d.log().Warn("mute: media failed", {{"call", id->String()}, {"muted", mute}, {"err", st.error()}});
    }
  }
  d.publishDrained(*id);
  return {};
}

}  // namespace tovu::usecase
