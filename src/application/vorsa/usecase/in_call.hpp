// In-call controls: hold and resume, mute, DTMF towards the peer, DTMF heard
// in the media stream, and moving live calls after a network change.
#pragma once

#include <string>
#include <string_view>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

struct HoldCallInput {
  std::string CallID;
};
struct ResumeCallInput {
  std::string CallID;
};
struct MuteCallInput {
  std::string CallID;
};
struct UnmuteCallInput {
  std::string CallID;
};
struct SendDtmfInput {
  std::string CallID;
  std::string Digit;  // exactly one key: 0-9, *, #, A-D (a-d accepted)
};

// Local hold: the call goes on hold even when the media engine or the peer's
// re-INVITE fails (both logged).
struct HoldCall : Deps {
  base::Status Execute(const Context& ctx, const HoldCallInput& in) const;
};

// Puts every other established call on hold first, so that only one call is
// active; they stay held even when this resume fails.
struct ResumeCall : Deps {
  base::Status Execute(const Context& ctx, const ResumeCallInput& in) const;
};

struct MuteCall : Deps {
  base::Status Execute(const Context& ctx, const MuteCallInput& in) const;
};

struct UnmuteCall : Deps {
  base::Status Execute(const Context& ctx, const UnmuteCallInput& in) const;
};

// One key press towards the peer of an established call: by RTP telephone
// event, falling back to SIP INFO when none was negotiated, or always by SIP
// INFO in DTMF mode "info". Anything but a DTMF key is refused before it
// reaches the media engine or the wire.
struct SendDtmf : Deps {
  static constexpr int kInfoDurationMs = 250;

  base::Status Execute(const Context& ctx, const SendDtmfInput& in) const;
  // The key by SIP INFO on the call's dialog.
  base::Status sendInfoDtmf(const Context& ctx, const call::ID& id, char32_t digit) const;
};

// The media engine's reports of keys detected in the received stream. Only
// builds and publishes an event, so it never blocks the engine's thread.
struct MediaEvents : Deps, vport::MediaEventSink {
  explicit MediaEvents(Deps d) : Deps(std::move(d)) {}
  void OnDtmfReceived(std::string_view callID, char32_t key) override;
};

// The peer's new offer on a call (the SIP layer asks while answering it):
// the media engine's answer, which moves the call's media to the codec and
// address agreed. Nothing when the dialog has no call with a media session,
// no engine answers re-offers, or the engine fails otherwise (logged); the
// SIP layer then answers from what this side last offered. An offer with
// nothing in common fails with the engine's error (wrapping
// ErrIncompatibleSdp), which the SIP layer refuses with 488.
struct AnswerReoffer : Deps {
  base::Result<std::optional<std::string>> Execute(const Context& ctx, const vport::DialogHandle& dialog,
                                                   std::string_view offer) const;
};

// After the local address changed: re-offers media from the new address on
// every live call that can move, and ends the others locally with a network
// error. Returns the number of calls handled (moved plus ended).
struct NetworkChanged : Deps {
  int Execute(const Context& ctx) const;
  // True when the call's media moved and the peer accepted the new offer.
  bool reanchor(const Context& ctx, const call::ID& id) const;
};

}  // namespace tovu::usecase
