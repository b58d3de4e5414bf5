// Event subscriptions as a subscriber: one loop per subscription keeps it
// alive, refreshes it before it expires, backs off after failures and ends
// it with an un-SUBSCRIBE when asked. Message-waiting uses one per account.
#include <fmt/format.h>

#include <thread>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/ua/random.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Gives "mwi-" for "message-summary" and the event name plus a dash for others, so "presence"
// yields "presence-". Subscribe appends a random token to it to form the Call-ID.
std::string CallIdPrefix(std::string_view event) {
  return event == "message-summary" ? std::string("mwi-") : std::string(event) + "-";
}

// Returns a copy, so sec_mu is released before the password is used and is never held across a
// network exchange.
std::string SecretOf(SubscriptionLoop& l) {
  std::lock_guard lock(l.sec_mu);
  return l.secret;
}
void KeepSecret(SubscriptionLoop& l, std::string s) {
  std::lock_guard lock(l.sec_mu);
  l.secret = std::move(s);
}

// One SUBSCRIBE (with its digest step); the granted duration.
base::Result<seconds> Subscribe(Adapter& a, SubscriptionLoop& l, const Context& ctx, int expires) {
  const std::string& pkg = l.spec.event;
  // An empty Call-ID marks a dialog that was never opened or was cleared after a refusal. A fresh
  // one gets new tokens and starts again at CSeq 1 with no To tag.
  if (l.dlg.call_id.empty()) {
    l.dlg = SubscriptionDialog{.call_id = CallIdPrefix(pkg) + psip::RandomToken(24),
                               .from_tag = psip::RandomToken(16), .to_tag = "", .cseq = 1};
    // Registered before sending, because a notifier may send its NOTIFY ahead of its answer to the
    // SUBSCRIBE. The previous Call-ID is passed along as well; last_call_id outlives the clearing
    // of l.dlg for this purpose.
    a.rememberSubCall(l.acc.AccountID, pkg, l.watch, l.dlg.call_id, l.last_call_id);
    l.last_call_id = l.dlg.call_id;
  }
  auto [host, port] = a.contactFor(l.acc.AccountID);
  auto built = BuildSubscribe(l.spec, l.acc, host, port, l.dlg, expires);
  if (!built) return base::Fail(built.error());
  psip::Request req = std::move(*built);
  std::string used;
  auto resp = a.sendOutOfDialog(ctx, req,
                                {.sent = "SUBSCRIBE >>>",
                                 .response = "<<< SUBSCRIBE response",
                                 .auth_response = "<<< SUBSCRIBE auth response",
                                 .send_error = fmt::format("{} subscribe send", pkg),
                                 .auth_error = pkg,
                                 .proxy = l.acc.OutboundProxy,
                                 .account = l.acc.AccountID,
                                 .auth_user = l.acc.AuthUsername,
                                 .client = a.cliFor(l.acc.Transport),
                                 .password = [&]() -> base::Result<std::string> {
                                   // The password that last worked is tried first, so a challenged
                                   // refresh normally needs no new read of the secret store.
                                   if (std::string cached = SecretOf(l); !cached.empty()) return cached;
                                   return a.deps().Secret(l.acc.SecretRef);
                                 }},
                                used);
  if (!resp) return base::Fail(resp.error());
  // The stack numbers a repeated request itself: carry on from the number
  // the answer bears so that no CSeq is used twice in the dialog.
  if (auto cs = psip::GetCSeq(*resp); cs && cs->seq >= l.dlg.cseq) {
    l.dlg.cseq = cs->seq + 1;
  } else {
    ++l.dlg.cseq;
  }
  if (resp->status == 200 || resp->status == 202) {
    // Cached only once the server has accepted the request; used stays empty when no password was
    // needed, and then an earlier cached one is kept.
    if (!used.empty()) KeepSecret(l, used);
    if (auto to = psip::GetTo(*resp)) {
      // The tag makes later requests part of this dialog, and EndSubscription takes its presence
      // as the sign that there is something to unsubscribe.
      if (auto tag = to->Tag(); tag && !tag->empty()) l.dlg.to_tag = std::string(*tag);
    }
    return GrantedExpires(*resp, expires);
  }
  // Forget the cached password so that the next attempt reads the secret store again and picks up
  // a changed one.
  if (resp->status == 401 || resp->status == 403) KeepSecret(l, "");
  return base::Fail(SipError(resp->status, resp->reason));
}

// Each round locks the adapter, makes one attempt, works out the wait and releases the adapter
// before sleeping. It ends when the adapter is gone or l->ctx is cancelled. EndSubscription waits
// on done, which closer covers for every return.
void RunSubscriptionLoop(std::weak_ptr<Adapter> wa, std::shared_ptr<SubscriptionLoop> l) {
  CloseOnExit closer{l->done};
  for (;;) {
    nanoseconds wait;
    {
      std::shared_ptr<Adapter> a = wa.lock();
      if (!a || l->ctx.Done()) return;
      // Other tasks only raise the flag; the dialog itself is cleared here, on the loop's own
      // task. A flag raised during the attempt stays set for the next round.
      if (l->reset_dialog.exchange(false)) l->dlg = {};
      auto [actx, acancel] = base::WithTimeout(l->ctx, kLoopAttemptTimeout);
      auto granted = Subscribe(*a, *l, actx, l->spec.expires);
      acancel();
      // Cancelled during the attempt: the result is neither logged nor reported, but any To tag it
      // gained stays in l->dlg for EndSubscription to use.
      if (l->ctx.Done()) return;
      const std::string& pkg = l->spec.event;
      if (!granted) {
        // Counted before the back-off is computed, so the first failure passes 1. With a jitter of
        // 0.5 the first two waits are 1 s and 2 s.
        ++l->failures;
        wait = NextBackoff(l->failures, BackoffJitter(*a));
        FailureDetail fd = FailureDetails(granted.error());
        // The server refuses the subscription itself, so quick retries are pointless. For
        // message-waiting a first 489 gives max(1 s, 60 s) = 60 s, and the next attempt opens a
        // new dialog.
        if (fd.code == 403 || fd.code == 404 || fd.code == 489) {
          l->dlg = {};
          wait = std::max(wait, l->spec.refused_wait);
        } else if (fd.code == 481) {
          l->dlg = {};
        }
        a->Log().Warn("sip: subscribe failed", {{"event", pkg},
                                                {"account", l->acc.AccountID},
                                                {"attempt", l->failures},
                                                {"retry_in", base::FormatDuration(wait)},
                                                {"code", fd.code},
                                                {"reason", fd.reason}});
        if (l->on_result) l->on_result(false, fd.code);
      } else {
        l->failures = 0;
        // Always ahead of expiry: a grant of 60 s is refreshed after 30 s, one of 3600 s after
        // 2880 s.
        wait = RefreshIn(*granted);
        a->Log().Info("sip: subscribed", {{"event", pkg},
                                          {"account", l->acc.AccountID},
                                          {"expires", base::FormatDuration(*granted)},
                                          {"refresh_in", base::FormatDuration(wait)}});
        if (l->on_result) l->on_result(true, 0);
      }
      // Fetched while the adapter is still held, since a is empty after the reset below.
      base::Scheduler& sched = LoopScheduler(*a);
      a.reset();  // a waiting loop keeps no adapter alive
      AwaitRound(sched, l, wait);
    }
  }
}

}  // namespace

// Builds the request from its arguments alone and sends nothing. Fails only when the AOR or a
// non-empty target does not parse. From always carries the AOR, while the request URI and To carry
// the target, or the AOR when there is none.
base::Result<psip::Request> BuildSubscribe(const SubscriptionSpec& spec, const port::AccountSnapshot& account,
                                           std::string_view host, int port,
                                           const SubscriptionDialog& dlg, int expires) {
  auto aor = ParseStackURI(account.AOR);
  if (!aor) return base::Fail(base::Wrap("subscribe build: aor", aor.error()));
  psip::Uri target = *aor;
  if (!spec.target.empty()) {
    auto t = ParseStackURI(spec.target);
    if (!t) return base::Fail(base::Wrap("subscribe build: target", t.error()));
    target = std::move(*t);
  }
  psip::Request req;
  req.method = "SUBSCRIBE";
  req.uri = target;
  req.transport = UpperTransport(account.Transport);
  psip::NameAddr from{.display = "", .uri = *aor, .params = {}};
  from.params.Set("tag", dlg.from_tag);
  req.headers.Append("From", from.String());
  psip::NameAddr to{.display = "", .uri = target, .params = {}};
  // A first request must go out without a To tag; the notifier assigns it in its answer.
  if (!dlg.to_tag.empty()) to.params.Set("tag", dlg.to_tag);
  req.headers.Append("To", to.String());
  req.headers.Append("Call-ID", dlg.call_id);
  req.headers.Append("CSeq", fmt::format("{} SUBSCRIBE", dlg.cseq));
  req.headers.Append("Event", spec.event);
  req.headers.Append("Accept", spec.accept);
  psip::Uri contact = ContactURI(aor->user, host, port, "", account.Transport);  // no line token: the notifier sees it
  req.headers.Append("Contact", "<" + contact.String() + ">");
  req.headers.Append("Expires", std::to_string(expires));
  return req;
}

std::shared_ptr<SubscriptionLoop> StartSubscription(Adapter& a, const port::AccountSnapshot& account,
                                                    SubscriptionSpec spec, std::string watch,
                                                    std::function<void(bool, int)> on_result,
                                                    const std::function<void(std::shared_ptr<SubscriptionLoop>)>& adopt) {
  auto l = std::make_shared<SubscriptionLoop>();
  l->acc = account;
  l->spec = std::move(spec);
  l->watch = std::move(watch);
  l->on_result = std::move(on_result);
  // A child of the adapter's root context, so the loop stops either through l->cancel or when the
  // root is cancelled.
  std::tie(l->ctx, l->cancel) = base::WithCancel(a.rootContext());
  // Runs before the loop is spawned, so the owner has stored it before the first attempt can
  // produce a result.
  if (adopt) adopt(l);
  a.spawn([wa = a.weak_from_this(), l] { RunSubscriptionLoop(wa, l); });
  return l;
}

// Cancels the loop, waits for it to finish and only then touches l->dlg, which has no lock of its
// own. It can block for the wait plus the un-SUBSCRIBE, so callers run it off their own task.
void EndSubscription(Adapter& a, const std::shared_ptr<SubscriptionLoop>& l) {
  if (l->cancel) l->cancel();
  if (!l->done.WaitFor(kLoopEndWait)) return;  // still busy: send nothing more, keep its route
  if (!l->dlg.call_id.empty() && !l->dlg.to_tag.empty()) {
    // l->ctx is already cancelled here, so the last request needs a context of its own.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kLoopEndWait);
    if (auto r = Subscribe(a, *l, ctx, 0); !r) {
      a.Log().Debug("sip: unsubscribe best-effort failed",
                    {{"event", l->spec.event}, {"account", l->acc.AccountID}, {"err", r.error()}});
    }
    cancel();
    a.dropSubCall(l->dlg.call_id);
    return;
  }
  // No accepted dialog, so nothing is sent. l->dlg may have been cleared after a refusal, hence
  // last_call_id.
  a.dropSubCall(l->last_call_id);
}

// Returns success as soon as the loop is started; the outcome of the attempts shows only in the
// log, as no result callback is given.
base::Status Adapter::SubscribeMWI(const Context&, const port::AccountSnapshot& account) {
  std::shared_ptr<SubscriptionLoop> old;
  StartSubscription(*this, account,
                    SubscriptionSpec{.event = "message-summary",
                                     .accept = "application/simple-message-summary",
                                     .target = "",
                                     .expires = 3600,
                                     .refused_wait = 60s},
                    "", {}, [&](std::shared_ptr<SubscriptionLoop> fresh) {
                      std::lock_guard lock(mu_);
                      auto& slot = mwi_[account.AccountID];
                      // The callback runs inside StartSubscription, so old is settled by the time
                      // it is tested below. It stays null for an account's first subscription.
                      old = std::exchange(slot, std::move(fresh));
                    });
  // The replaced subscription is ended at the server too, not left to
  // expire there on its own; off the caller's task.
  if (old) {
    spawn([wa = weak_from_this(), old] {
      if (auto a = wa.lock()) EndSubscription(*a, old);
    });
  }
  return {};
}

}  // namespace tovu::vorsa::sip
