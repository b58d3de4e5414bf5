// DTMF: key presses sent to the peer, and keys the media engine detected in
// the received stream.
#include <memory>

#include "application/vorsa/usecase/in_call.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace tovu::usecase {

namespace {

constexpr std::string_view kInfoMode = "info";

}  // namespace

base::Status SendDtmf::Execute(const Context& ctx, const SendDtmfInput& in) const {
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));

  // Exactly one code point, whatever its byte length.
  const base::DecodedRune r = base::DecodeRune(in.Digit);
  if (in.Digit.empty() || r.width != in.Digit.size()) {
    return base::Fail(base::Errorf("{}: dtmf digit {}", ErrInvalidInput, base::Quote(in.Digit)));
  }
  // Only the sixteen keys may reach the media engine or an INFO body: any
  // other character (a line break above all) must never get onto the wire.
  auto key = call::NewDtmfSignal(r.rune, call::DtmfDirection::Sent, now());
  if (!key) {
    return base::Fail(base::Errorf("{}: dtmf digit {}: {}", ErrInvalidInput, base::Quote(in.Digit), key.error()));
  }
  const char32_t digit = key->Digit();  // a-d sent as A-D

  call::State state = call::State::Dialing;
  if (auto st = Registry->With(*id, [&](call::Call& c) -> base::Status {
        state = c.State();
        return {};
      });
      !st) {
    return st;  // unknown call: the registry's error as it is
  }
  if (state != call::State::Established) {
    return base::Fail(base::Errorf("dtmf: {} (state={})", call::ErrInvalidState, state));
  }
  auto handle = Registry->Media(*id);
  if (!handle || handle->empty()) {
    return base::Fail(base::Error(fmt::format("dtmf: call {} has no media session", id->String())));
  }

  if (DtmfMode == kInfoMode) {
    if (auto st = sendInfoDtmf(ctx, *id, digit); !st) return st;
  } else if (auto st = Media->SendDtmf(*handle, digit); !st) {
    if (base::Is(st.error(), vport::ErrNoTelephoneEvent) && Refer) {
      if (auto info = sendInfoDtmf(ctx, *id, digit); !info) {
        return base::Fail(base::Errorf("dtmf: rtp unavailable, info fallback failed: {}", info.error()));
      }
    } else {
      return base::Fail(base::Errorf("dtmf: {}", st.error()));
    }
  }

  if (Tones) Tones->FeedbackDtmf(*handle, digit);
  if (Bus) publish(std::make_shared<call::EventDtmfSent>(*id, digit, now()));
  return {};
}

base::Status SendDtmf::sendInfoDtmf(const Context& ctx, const call::ID& id, char32_t digit) const {
  if (!Refer) return base::Fail(base::Error("dtmf: SIP INFO unavailable (no refer transport)"));
  auto dialog = Registry->Dialog(id);
  if (!dialog || dialog->empty()) {
    return base::Fail(base::Error(fmt::format("dtmf: call {} has no dialog", id.String())));
  }
  if (auto st = Refer->SendInfoDtmf(ctx, *dialog, digit, kInfoDurationMs); !st) {
    return base::Fail(base::Errorf("dtmf info: {}", st.error()));
  }
  return {};
}

void MediaEvents::OnDtmfReceived(std::string_view callID, char32_t key) {
  auto id = call::ParseID(callID);
  if (!id) return;
  // Not looked up in the registry: a key heard just before the call ended is
  // still reported.
  auto sig = call::NewDtmfSignal(key, call::DtmfDirection::Received, now());
  if (!sig || !Bus) return;
  publish(std::make_shared<call::EventDtmfReceived>(*id, sig->Digit(), sig->At()));
}

}  // namespace tovu::usecase
