// Inbound NOTIFYs outside call dialogs: message-waiting summaries, "qiv-uc"
// notifications and the states of watched presence and dialogs.
#include <fmt/format.h>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/events.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {

namespace {

// Sorts each NOTIFY by its Event header, finds the account it belongs to, answers it and passes
// the decoded content to the sink or the presence receiver. The Call-ID ties the parts together:
// the subscription side records a route for it with rememberSubCall, the handlers look it up with
// subRouteOf, and the dialog matcher uses the same table to claim NOTIFYs that carry a To tag. The
// table is guarded by the adapter's mu_, and lookups hand out copies. Message-waiting and "qiv-uc"
// may also arrive unasked, presence and dialog states may not.
std::string CallID(const psip::Request& req) {
  auto id = psip::GetCallId(req);
  return id ? *id : std::string();
}

// The account a message-waiting or "qiv-uc" NOTIFY belongs to: its
// subscription's, else (only for a request that may start something
// unasked) the one inbound attribution picks. nullopt: refuse it.
std::optional<std::string> NotifyAccount(Adapter& a, const psip::Request& req, std::string_view package) {
  const std::string call_id = CallID(req);
  // The package must match too: a Call-ID known for "presence" does not vouch for a
  // message-summary, which then has to pass the check for unasked requests. A missing Call-ID
  // reads as empty, and rememberSubCall stores no empty key.
  if (auto r = a.subRouteOf(call_id); r && r->event == package) return r->account;
  if (!a.admitUnsolicited(req)) return std::nullopt;
  if (package == "message-summary") {
    a.Log().Warn("sip: mwi notify outside a known subscription", {{"call-id", call_id}});
  }
  return a.attributeInbound(req, "NOTIFY");
}

void OnMwiNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  auto account = NotifyAccount(a, req, "message-summary");
  if (!account) {
    AnswerRequest(req, tx, 481, "Subscription Does Not Exist");
    return;
  }
  // Acknowledged before parsing: a body that cannot be read still gets its 200, and only the
  // report to the sink is dropped.
  AnswerRequest(req, tx, 200, "OK");
  auto summary = ParseMessageSummary(req.body);
  if (!summary) {
    a.Log().Debug("sip: message-summary NOTIFY without a parseable body");
    return;
  }
  summary->AccountID = *account;
  a.Log().Info("sip: mwi notify",
               {{"waiting", summary->Waiting}, {"new", summary->NewCount}, {"old", summary->OldCount}});
  a.deps().Sink->OnMwiNotify(a.rootContext(), *summary);
}

void OnUcNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  auto account = NotifyAccount(a, req, "qiv-uc");
  if (!account) {
    AnswerRequest(req, tx, 481, "Subscription Does Not Exist");
    return;
  }
  AnswerRequest(req, tx, 200, "OK");
  port::UcEvent ev = DecodeUcEnvelope(req.body);
  // Set after decoding, so the route or attribution decides the account, whatever the envelope
  // held.
  ev.AccountID = *account;
  a.Log().Info("sip: uc notify", {{"type", ev.Type}, {"level", ev.Level}});
  a.deps().Sink->OnUcNotify(a.rootContext(), ev);
}

void OnPresenceNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx,
                      const std::string& package) {
  // Lower case lets the plain searches below match any spelling. A missing header gives an empty
  // string, which counts as not terminating.
  std::string state = base::ToLowerAscii(base::TrimSpace(req.headers.Get("Subscription-State").value_or("")));
  const bool terminating = state.starts_with("terminated");
  auto route = a.subRouteOf(CallID(req));
  if (!route || route->event != package) {
    // A last NOTIFY may arrive after its route was dropped, for example following our own
    // un-SUBSCRIBE. It asks for nothing more, so it is accepted; any other state without a route
    // is refused.
    if (terminating) {
      AnswerRequest(req, tx, 200, "OK");
    } else {
      AnswerRequest(req, tx, 481, "Subscription Does Not Exist");
    }
    return;
  }
  AnswerRequest(req, tx, 200, "OK");
  port::PresenceReport report{.AccountID = route->account, .Target = route->watch, .Package = package,
                              .Served = true};
  // Stays false for an empty or unreadable body. Without termination no report is made then, so
  // the receiver is not handed blank values as if they were news.
  bool read = false;
  if (std::string_view body = base::TrimSpace(req.body); !body.empty()) {
    if (package == "dialog") {
      if (auto call = ParseDialogInfo(body)) {
        report.Call = *call;
        read = true;
      }
    } else if (auto st = ParsePIDF(body)) {
      report.Basic = st->Basic;
      report.Activity = st->Activity;
      read = true;
    }
    if (!read) a.Log().Debug("sip: presence NOTIFY with a body this client does not read", {{"package", package}});
  }
  if (terminating) {
    // Replaces whatever the body said: once the subscription is over, its last state is no longer
    // kept up to date.
    report = port::PresenceReport{.AccountID = route->account, .Target = route->watch, .Package = package,
                                  .Served = false};
    // After "terminated;reason=deactivated" the watch subscribes again at once. With "noresource"
    // or "rejected" an immediate try would most likely meet the same refusal, so the new dialog
    // waits for the next refresh.
    const bool kick = state.find("noresource") == std::string::npos && state.find("rejected") == std::string::npos;
    a.restartWatch(route->account, package, route->watch, kick);
  } else if (!read) {
    return;
  }
  // The presence receiver is optional, unlike the sink, which is used above without a test.
  if (a.deps().Presence) a.deps().Presence->OnPresence(a.rootContext(), report);
}

}  // namespace

void OnNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  // There is no default label: a route value without a case of its own leaves the switch and gets
  // the 489.
  switch (RouteNotify(req.headers.Get("Event"))) {
    case NotifyRoute::Refer:
      return OnReferNotify(a, req, tx);
    case NotifyRoute::MessageSummary:
      return OnMwiNotify(a, req, tx);
    case NotifyRoute::Uc:
      return OnUcNotify(a, req, tx);
    case NotifyRoute::Presence:
      return OnPresenceNotify(a, req, tx, "presence");
    case NotifyRoute::Dialog:
      return OnPresenceNotify(a, req, tx, "dialog");
    case NotifyRoute::BadEvent:
      break;
  }
  AnswerRequest(req, tx, 489, "Bad Event");
}

// The handlers and the matcher hold the adapter by reference, so it must outlive every request
// they can be called for.
void InitEventHandlers(Adapter& a) {
  a.handle("MESSAGE", [&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    OnMessage(a, req, tx);
  });
  a.handle("NOTIFY", [&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    a.traceMessage("NOTIFY <<<", req);
    OnNotify(a, req, tx);
  });
  // Our subscriptions' NOTIFYs carry a To tag but no call dialog knows
  // them: their Call-ID is in the subscription routes. One that names no
  // subscription is answered here (481, or 200 when it ends one).
  a.setDialogMatcher("subscriptions",
                     {.methods = {"NOTIFY"},
                      .matches = [&a](const psip::Request& req) { return a.subRouteOf(CallID(req)).has_value(); },
                      .answers_strays = true});
}

// ---------------------------------------------------------------------
// Subscription routes

void Adapter::rememberSubCall(std::string_view account, std::string_view event, std::string_view watch,
                              std::string_view call_id, std::string_view previous) {
  std::lock_guard lock(mu_);
  // A refresh under the same Call-ID keeps its row. When "a" gives way to "b", both changes happen
  // under one lock, so no lookup finds neither of them.
  if (!previous.empty() && previous != call_id) {
    if (auto it = sub_calls_.find(previous); it != sub_calls_.end()) sub_calls_.erase(it);
  }
  // An empty new id turns the call into a plain removal of the previous one.
  if (call_id.empty()) return;
  sub_calls_[std::string(call_id)] = std::make_shared<SubscriptionRoute>(
      SubscriptionRoute{.account = std::string(account), .event = std::string(event), .watch = std::string(watch)});
}

void Adapter::dropSubCall(std::string_view call_id) {
  std::lock_guard lock(mu_);
  if (auto it = sub_calls_.find(call_id); it != sub_calls_.end()) sub_calls_.erase(it);
}

void Adapter::forgetSubCalls(std::string_view account, const std::function<bool(const SubscriptionRoute&)>& filter) {
  std::lock_guard lock(mu_);
  // Without a filter every route of the account goes. The filter runs with mu_ held, so it must
  // keep away from adapter methods that take this lock.
  std::erase_if(sub_calls_, [&](const auto& row) {
    const SubscriptionRoute& r = *row.second;
    return r.account == account && (!filter || filter(r));
  });
}

std::optional<SubscriptionRoute> Adapter::subRouteOf(std::string_view call_id) const {
  std::lock_guard lock(mu_);
  auto it = sub_calls_.find(call_id);
  if (it == sub_calls_.end() || !it->second) return std::nullopt;
  // Copied under the lock, so the handlers can go on using the route after its row is erased.
  return *it->second;
}

void Adapter::restartWatch(std::string_view account, std::string_view event, std::string_view watch, bool kick) {
  // The pointer is taken under mu_ but called after its release. The presence state runs adapter
  // code under its own mutex, and nesting the two locks in both orders could deadlock; the shared
  // pointer keeps the state alive meanwhile.
  std::shared_ptr<PresenceState> st;
  {
    std::lock_guard lock(mu_);
    auto it = presence_.find(account);
    if (it == presence_.end()) return;
    st = it->second;
  }
  if (st) st->RestartWatch(event, watch, kick);
}

}  // namespace tovu::vorsa::sip
