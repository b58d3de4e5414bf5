/*
 * Turns the port enums into text and status codes, copies an account into a text-only record and
 * tests a call context for content. The enum lookups, except the reject phrases, use the
 * enumerator's integer as an array index, so each table must keep the enumerators' order. A value
 * outside a table yields its number as text, or no code.
 */
#include "application/vorsa/port/port.hpp"

#include <array>

namespace tovu::vorsa::port {

AccountSnapshot SnapshotOf(const account::SipAccount& a) {
  AccountSnapshot s;
  s.AccountID = a.ID().String();
  s.AOR = a.AOR().String();
  s.AuthUsername = a.AuthUsername();
  s.SecretRef = a.SecretRef().String();
  s.Registrar = a.Registrar().String();
  if (auto proxy = a.OutboundProxy()) s.OutboundProxy = proxy->String();
  s.Transport = a.Transport().String();
  s.ExpiresSeconds = a.ExpiresSeconds();
  s.KeepAliveSeconds = a.NatPolicy().KeepAliveSeconds();
  return s;
}

bool CallContext::Empty() const {
  for (const auto& h : kCallContextHeaders) {
    // Reaches each text through its member pointer, so a text field without a row in
    // kCallContextHeaders would go untested.
    if (!(this->*h.Field).empty()) return false;
  }
  // A present but empty map counts as empty here, though operator== tells it from an absent one.
  return !Metadata || Metadata->empty();
}

std::string String(InviteAction a) {
  static constexpr std::array<std::string_view, 4> kNames{"ring", "reject", "redirect", "autoAnswer"};
  const int v = static_cast<int>(a);
  if (v >= 0 && v < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<std::size_t>(v)]);
  return fmt::format("action({})", v);
}

// Code 0 gives "Rejected"; pass EffectiveRejectCode() to get 486 and "Busy Here".
std::string_view RejectPhrase(int code) {
  switch (code) {
    case 480:
      return "Temporarily Unavailable";
    case 486:
      return "Busy Here";
    case 603:
      return "Decline";
    default:
      return "Rejected";
  }
}

namespace {
struct KindRow {
  std::string_view name;
  int code;  // -1: varies
};
// Row 6 must describe Canceled = 6; a swapped row still compiles.
constexpr std::array<KindRow, 12> kKinds{{
    {"trying", 100},
    {"proceeding", 180},
    {"earlyMedia", 183},
    {"answered", 200},
    {"failed", -1},
    {"ended", -1},
    {"canceled", 487},
    {"remoteHold", 200},
    {"remoteResume", 200},
    {"referProgress", -1},
    {"connectedLine", 0},
    {"infoDtmf", -1},
}};

const KindRow* RowOf(DialogEventKind k) {
  const int v = static_cast<int>(k);
  if (v < 0 || v >= static_cast<int>(kKinds.size())) return nullptr;
  return &kKinds[static_cast<std::size_t>(v)];
}
}  // namespace

std::string String(DialogEventKind k) {
  if (const KindRow* r = RowOf(k)) return std::string(r->name);
  return fmt::format("kind({})", static_cast<int>(k));
}

std::optional<int> FixedCode(DialogEventKind k) {
  const KindRow* r = RowOf(k);
  // ConnectedLine returns a real 0, while Failed, stored as -1, returns nullopt.
  if (r == nullptr || r->code < 0) return std::nullopt;
  return r->code;
}

std::string String(ToneKind k) {
  static constexpr std::array<std::string_view, 4> kNames{"ringback", "busy", "notice", "test"};
  const int v = static_cast<int>(k);
  if (v >= 0 && v < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<std::size_t>(v)]);
  // ToneKind value 4 gives "tone(4)".
  return fmt::format("tone({})", v);
}

}  // namespace tovu::vorsa::port
