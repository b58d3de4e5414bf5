// Requests this side sends inside a call dialog for transfers and DTMF:
// REFER, the progress NOTIFYs of a transfer asked of us, INFO keys, and
// the Replaces value that names a dialog.
#include <fmt/format.h>

#include "base/format.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;

// The live leg of a dialog: the client leg of a call placed here, else the
// server leg of one received.
struct Leg {
  std::shared_ptr<pdlg::Session> session;
  bool client = false;
};

Leg LiveLeg(const DialogEntry& e) {
  if (auto c = e.Client()) return {c, true};
  if (auto s = e.Server()) return {s, false};
  return {};
}

// "<op>: <before> <quoted handle><after>".
base::Error DialogError(std::string_view op, std::string_view before, const port::DialogHandle& h,
                        std::string_view after = {}) {
  return base::Error(fmt::format("{}: {} {}{}", op, before, base::Quote(h), after));
}

// The entry and its live leg, or the operation's error.
base::Result<std::pair<std::shared_ptr<DialogEntry>, Leg>> Find(const Adapter& a, const port::DialogHandle& h,
                                                                 std::string_view op) {
  auto e = CallOps::Table(a).Get(h);
  if (!e) return base::Fail(DialogError(op, "unknown dialog", h));
  Leg leg = LiveLeg(*e);
  if (!leg.session) return base::Fail(DialogError(op, "dialog", h, " has no live leg"));
  return std::pair(e, leg);
}

// This side's address in the dialog: the From of the INVITE it sent, or the
// To of the one it received.
std::string OwnAddress(const Leg& leg) {
  const psip::Request invite = leg.session->InviteRequest();
  auto na = leg.client ? psip::GetFrom(invite) : psip::GetTo(invite);
  return na ? na->uri.String() : std::string();
}

// REFER and NOTIFY refresh the peer's target for the dialog: they carry
// the Contact the call itself was set up with (user, line token, transport),
// not the stack's bare listening address.
psip::Request WithDialogContact(const Adapter& a, const DialogEntry& e, psip::Request r) {
  r.headers.Append("Contact", CallOps::DialogContact(a, e));
  return r;
}

psip::Request InDialog(std::string_view method) {
  psip::Request r;
  r.method = std::string(method);
  return r;
}

}  // namespace

psip::Request BuildRefer(std::string_view target, std::string_view own_address) {
  psip::Request r = InDialog("REFER");
  r.headers.Append("Refer-To", fmt::format("<{}>", target));
  r.headers.Append("Referred-By", fmt::format("<{}>", own_address));
  return r;
}

psip::Request BuildReferNotify(int code) {
  std::string_view phrase = code == 180 ? "Ringing" : code == 200 ? "OK" : code < 300 ? "Trying" : "Failure";
  psip::Request r = InDialog("NOTIFY");
  r.headers.Append("Event", "refer");
  r.headers.Append("Subscription-State", code < 200 ? "active;expires=60" : "terminated;reason=noresource");
  r.headers.Append("Content-Type", "message/sipfrag;version=2.0");
  r.body = fmt::format("SIP/2.0 {} {}\n", code, phrase);
  return r;
}

psip::Request BuildInfoDtmf(char32_t key, int duration_ms) {
  psip::Request r = InDialog("INFO");
  r.headers.Append("Content-Type", "application/dtmf-relay");
  r.body = fmt::format("Signal={}\nDuration={}\n", static_cast<char>(key), duration_ms > 0 ? duration_ms : 250);
  return r;
}

base::Status Adapter::Refer(const Context& ctx, const port::DialogHandle& h, const port::ReferTarget& target) {
  auto found = Find(*this, h, "refer");
  if (!found) return base::Fail(found.error());
  const Leg& leg = found->second;
  std::string text = target.Target;
  if (!target.Replaces.empty()) text = fmt::format("{}?Replaces={}", target.Target, QueryEscape(target.Replaces));
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  auto resp = leg.session->Do(c, WithDialogContact(*this, *found->first, BuildRefer(text, OwnAddress(leg))));
  cancel();
  if (!resp) return base::Fail(base::Wrap("refer", resp.error()));
  if (resp->status >= 200 && resp->status < 300) return {};
  return base::Fail(SipError(resp->status, resp->reason));
}

base::Status Adapter::NotifyReferStatus(const Context& ctx, const port::DialogHandle& h, int code) {
  auto found = Find(*this, h, "notify refer");
  if (!found) return base::Fail(found.error());
  auto [c, cancel] = base::WithTimeout(ctx, 5s);
  auto resp = found->second.session->Do(c, WithDialogContact(*this, *found->first, BuildReferNotify(code)));
  cancel();
  if (!resp) return base::Fail(base::Wrap("notify refer", resp.error()));
  return {};
}

base::Status Adapter::SendInfoDtmf(const Context& ctx, const port::DialogHandle& h, char32_t key, int duration_ms) {
  auto found = Find(*this, h, "info dtmf");
  if (!found) return base::Fail(found.error());
  auto [c, cancel] = base::WithTimeout(ctx, 5s);
  auto resp = found->second.session->Do(c, BuildInfoDtmf(key, duration_ms));
  cancel();
  if (!resp) return base::Fail(base::Wrap("info dtmf", resp.error()));
  if (resp->status >= 300) {
    return base::Fail(base::Error(fmt::format("info dtmf: peer rejected {} {}", resp->status, resp->reason)));
  }
  return {};
}

// RFC 3891 names the dialog from the side that receives the INVITE with
// Replaces, i.e. our peer: its local tag is the to-tag. For a call placed
// here that is the To tag of the answer; for a call received, it is the
// From tag of the INVITE (the caller's own tag).
base::Result<std::string> Adapter::DialogReplaces(const port::DialogHandle& h) {
  auto found = Find(*this, h, "replaces");
  if (!found) return base::Fail(found.error());
  const Leg& leg = found->second;
  const psip::Request invite = leg.session->InviteRequest();
  std::string call_id = psip::GetCallId(invite).value_or("");
  std::string invite_from_tag;
  if (auto from = psip::GetFrom(invite); from && from->Tag()) invite_from_tag = std::string(*from->Tag());
  std::string answer_to_tag;
  if (auto resp = leg.session->InviteResponse()) {
    if (auto to = psip::GetTo(*resp); to && to->Tag()) answer_to_tag = std::string(*to->Tag());
  }
  const std::string& to_tag = leg.client ? answer_to_tag : invite_from_tag;
  const std::string& from_tag = leg.client ? invite_from_tag : answer_to_tag;
  if (call_id.empty() || to_tag.empty() || from_tag.empty()) {
    return base::Fail(DialogError("replaces", "dialog", h, " not fully established"));
  }
  return fmt::format("{};to-tag={};from-tag={}", call_id, to_tag, from_tag);
}

}  // namespace tovu::vorsa::sip
