// Every text a peer wrote (display names, addresses, reason phrases, call
// context headers, message bodies, notification texts) is made valid UTF-8
// before it leaves the adapter: the call records, stores, the page, the
// agent endpoint and desktop notifications behind the sink all take text
// as UTF-8, and one malformed byte from the network must not break them.
#include "base/utf8.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {
namespace {

void Valid(std::string& s) {
  if (!base::ValidUtf8(s)) s = base::ToValidUtf8(s);
}

void Valid(std::map<std::string, std::string>& m) {
  bool clean = true;
  for (const auto& [k, v] : m) clean = clean && base::ValidUtf8(k) && base::ValidUtf8(v);
  if (clean) return;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out.emplace(base::ToValidUtf8(k), base::ToValidUtf8(v));
  m = std::move(out);
}

class ValidText final : public port::SipEventSink {
 public:
  explicit ValidText(port::SipEventSink* next) : next_(next) {}

  void OnDialogStateChanged(const Context& ctx, const port::DialogStateChange& change) override {
    port::DialogStateChange c = change;
    Valid(c.Reason);
    Valid(c.PeerURI);
    Valid(c.PeerDisplay);
    next_->OnDialogStateChanged(ctx, c);
  }
  port::InviteDecision OnIncomingInvite(const Context& ctx, const port::IncomingInvite& invite) override {
    port::IncomingInvite in = invite;
    Valid(in.From);
    Valid(in.FromDisplay);
    Valid(in.To);
    Valid(in.JourneyID);
    for (const port::CallContextHeader& h : port::kCallContextHeaders) Valid(in.Context.*h.Field);
    if (in.Context.Metadata) Valid(*in.Context.Metadata);
    return next_->OnIncomingInvite(ctx, in);
  }
  void OnIncomingMessage(const Context& ctx, const port::IncomingMessage& msg) override {
    port::IncomingMessage m = msg;
    Valid(m.From);
    Valid(m.Body);
    next_->OnIncomingMessage(ctx, m);
  }
  bool OnIncomingRefer(const Context& ctx, const port::IncomingRefer& refer) override {
    port::IncomingRefer r = refer;
    Valid(r.TargetURI);
    Valid(r.Replaces);
    Valid(r.ReferredBy);
    return next_->OnIncomingRefer(ctx, r);
  }
  void OnMwiNotify(const Context& ctx, const port::MwiSummary& summary) override { next_->OnMwiNotify(ctx, summary); }
  void OnRegistrationStateChanged(const Context& ctx, const port::RegStateChange& change) override {
    port::RegStateChange c = change;
    Valid(c.Reason);
    next_->OnRegistrationStateChanged(ctx, c);
  }
  void OnUcNotify(const Context& ctx, const port::UcEvent& event) override {
    port::UcEvent e = event;
    Valid(e.Type);
    Valid(e.Message);
    Valid(e.Level);
    Valid(e.Correlation);
    Valid(e.Payload);
    for (port::UcAction& a : e.Actions) {
      Valid(a.ID);
      Valid(a.Label);
      Valid(a.Target);
    }
    next_->OnUcNotify(ctx, e);
  }

 private:
  port::SipEventSink* next_;
};

}  // namespace

std::unique_ptr<port::SipEventSink> ValidTextSink(port::SipEventSink* next) { return std::make_unique<ValidText>(next); }

}  // namespace tovu::vorsa::sip
