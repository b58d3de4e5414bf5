// The publication of an account's own presence: one loop per account sends
// the document, refreshes it with the entity tag before it expires, sends a
// changed document when the wish changes, withdraws it, and stops asking a
// server that refused publication until the wish changes again.
#include <fmt/format.h>

#include <thread>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/events.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/ua/random.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Keeps an account's presence document alive at its server. StartPublish fills a PubLoop and
// spawns RunPublication on it; SetPublication changes the wish and its version under the loop's
// mutex and signals the loop. Each round copies both, picks withdrawal, full document or tag-only
// refresh, and hands it to Send, which builds the request with BuildPublish and keeps the returned
// tag and password. The tag, the password and the counters are used without the mutex: they belong
// to the loop's task until done closes, so StopPublish waits for that before it sends.
constexpr int kExpires = 3600;

using domain::presence::Publication;

// A server that answers these does not take publication from the account.
bool Refusal(int code) { return code == 403 || code == 404 || code == 405 || code == 489 || code == 501; }

// One PUBLISH (with its digest step); the granted duration. A 2xx moves
// the loop's entity tag; a withdrawal clears it.
base::Result<seconds> Send(Adapter& a, PubLoop& l, const Context& ctx, const std::optional<Publication>& pub,
                           int expires) {
  // Each PUBLISH stands alone, with a fresh Call-ID, From tag and CSeq 1; the entity tag is what
  // ties it to the state already published.
  auto built = BuildPublish("publish-" + psip::RandomToken(24), psip::RandomToken(16), 1, l.etag, pub, expires, l.acc);
  if (!built) return base::Fail(built.error());
  psip::Request req = std::move(*built);
  std::string used;
  auto resp = a.sendOutOfDialog(ctx, req,
                                {.sent = "PUBLISH >>>",
                                 .response = "<<< PUBLISH response",
                                 .auth_response = {},
                                 .send_error = "publish send",
                                 .auth_error = "publish",
                                 .proxy = l.acc.OutboundProxy,
                                 .account = l.acc.AccountID,
                                 .auth_user = l.acc.AuthUsername,
                                 .client = a.cliFor(l.acc.Transport),
                                 .password = [&]() -> base::Result<std::string> {
                                   if (!l.secret.empty()) return l.secret;
                                   return a.deps().Secret(l.acc.SecretRef);
                                 }},
                                used);
  if (!resp) return base::Fail(resp.error());
  // A password is cached only after a 2xx, so one that failed is never reused from here.
  if (!used.empty() && resp->status >= 200 && resp->status < 300) l.secret = std::move(used);
  if (resp->status >= 200 && resp->status < 300) {
    if (auto tag = resp->headers.Get("SIP-ETag")) l.etag = std::string(base::TrimSpace(*tag));
    // Must follow the line above: a tag in the answer to a withdrawal names nothing that could be
    // refreshed.
    if (expires == 0) l.etag.clear();
    return GrantedExpires(*resp, expires);
  }
  // The next attempt then asks the secret store again and picks up a password changed there.
  if (resp->status == 401 || resp->status == 403) l.secret.clear();
  return base::Fail(SipError(resp->status, resp->reason));
}

// Reports a wish's outcome: its first, and again only when it flips.
void Tell(Adapter& a, PubLoop& l, std::int64_t version, bool accepted, int code) {
  // If version 3 fails three times and then succeeds, the sink hears twice: one failure, one
  // success. Later refreshes are silent, and so is a changed code with the same outcome.
  if (version == l.told && accepted == l.last_ok) return;
  l.told = version;
  l.last_ok = accepted;
  if (a.deps().Presence) {
    a.deps().Presence->OnPresencePublish(a.rootContext(), {.AccountID = l.acc.AccountID, .Accepted = accepted,
                                                           .Code = code});
  }
}

void RunPublication(std::weak_ptr<Adapter> wa, std::shared_ptr<PubLoop> l) {
  CloseOnExit closer{l->done};
  for (;;) {
    std::shared_ptr<Adapter> a = wa.lock();
    if (!a || l->ctx.Done()) return;
    std::optional<Publication> want;
    std::int64_t version = 0;
    {
      // Wish and version are copied together, so the outcome is booked to the version that was
      // sent even when a newer wish arrives during the exchange.
      std::lock_guard lock(l->mu);
      want = l->want;
      version = l->version;
    }
    // Stays empty when no send is due: there is no wish, or the server refused this version.
    std::optional<nanoseconds> wait;
    if (!want) {
      // Without a tag there is no known state to withdraw. The withdrawal is tried once; the tag
      // is dropped even if it fails.
      if (!l->etag.empty()) {
        auto [actx, acancel] = base::WithTimeout(l->ctx, kLoopAttemptTimeout);
        auto r = Send(*a, *l, actx, std::nullopt, 0);
        acancel();
        if (!r) a->Log().Warn("sip: publish withdrawal failed", {{"account", l->acc.AccountID}, {"err", r.error()}});
      }
      l->etag.clear();
    } else if (version != l->refused) {
      // A refresh names the published state only; a newer wish carries
      // its document, with the tag when one is held.
      const bool refresh = !l->etag.empty() && version == l->sent;
      auto [actx, acancel] = base::WithTimeout(l->ctx, kLoopAttemptTimeout);
      auto granted = Send(*a, *l, actx, refresh ? std::nullopt : want, kExpires);
      acancel();
      // A stopped loop reports nothing, as the failure may come from its own cancellation.
      if (l->ctx.Done()) return;
      if (!granted) {
        FailureDetail fd = FailureDetails(granted.error());
        if (Refusal(fd.code)) {
          // The next round finds version equal to refused and goes straight to waiting, until
          // SetPublication raises the version.
          l->refused = version;
          l->etag.clear();
          Tell(*a, *l, version, false, fd.code);
          a->Log().Info("sip: the PBX does not take this account's presence publication",
                        {{"account", l->acc.AccountID}, {"code", fd.code}, {"reason", fd.reason}});
          continue;
        }
        // The tag check prevents a tight loop: a second 412, now without a tag, takes the back-off
        // below.
        if (fd.code == 412 && !l->etag.empty()) {
          l->etag.clear();  // the server lost the state: publish it anew at once
          continue;
        }
        ++l->failures;
        // The third failure in a row waits 4 s times 0.8 to 1.2, so 3.2 to 4.8 s; the base doubles
        // up to 300 s.
        wait = NextBackoff(l->failures, BackoffJitter(*a));
        Tell(*a, *l, version, false, fd.code);
        a->Log().Warn("sip: publish failed", {{"account", l->acc.AccountID},
                                              {"attempt", l->failures},
                                              {"retry_in", *wait},
                                              {"code", fd.code},
                                              {"reason", fd.reason}});
      } else {
        l->failures = 0;
        // From here on this version is refreshed by tag alone.
        l->sent = version;
        l->refused = -1;
        Tell(*a, *l, version, true, 200);
        // A grant of 3600 s is refreshed after 2880 s, one of 60 s after 30 s, and one of 20 s
        // after the minimum of 5 s.
        wait = RefreshIn(*granted);
      }
    }
    base::Scheduler& sched = LoopScheduler(*a);
    a.reset();  // a waiting loop keeps no adapter alive
    AwaitRound(sched, l, wait);
  }
}

}  // namespace

// Tag and document together choose the operation: a document alone publishes, both replace the
// state, a tag alone refreshes it or, with expires 0, removes it. Callers pass at least one of
// them. Fails when the AOR does not parse.
base::Result<psip::Request> BuildPublish(std::string_view call_id, std::string_view from_tag, std::uint32_t cseq,
                                         std::string_view etag, const std::optional<Publication>& pub, int expires,
                                         const port::AccountSnapshot& account) {
  auto aor = ParseStackURI(account.AOR);
  if (!aor) return base::Fail(base::Wrap("publish build: aor", aor.error()));
  psip::Request req;
  req.method = "PUBLISH";
  req.uri = *aor;
  req.transport = UpperTransport(account.Transport);
  psip::NameAddr from{.display = "", .uri = *aor, .params = {}};
  from.params.Set("tag", std::string(from_tag));
  req.headers.Append("From", from.String());
  req.headers.Append("To", psip::NameAddr{.display = "", .uri = *aor, .params = {}}.String());
  req.headers.Append("Call-ID", std::string(call_id));
  req.headers.Append("CSeq", fmt::format("{} PUBLISH", cseq));
  req.headers.Append("Event", "presence");
  req.headers.Append("Expires", std::to_string(expires));
  if (!etag.empty()) req.headers.Append("SIP-If-Match", std::string(etag));
  if (pub) {
    req.headers.Append("Content-Type", "application/pidf+xml");
    req.body = BuildPIDF(account.AOR, pub->Open, pub->Activity, pub->Note);
  }
  return req;
}

std::shared_ptr<PubLoop> StartPublish(Adapter& a, const port::AccountSnapshot& account, const Publication& pub) {
  auto l = std::make_shared<PubLoop>();
  l->acc = account;
  l->want = pub;
  // A child of the root context, so cancelling the root ends the loop too.
  std::tie(l->ctx, l->cancel) = base::WithCancel(a.rootContext());
  a.spawn([wa = a.weak_from_this(), l] { RunPublication(wa, l); });
  return l;
}

void SetPublication(PubLoop& l, const std::optional<Publication>& pub) {
  {
    std::lock_guard lock(l.mu);
    l.want = pub;
    // Raised even for an equal wish, so setting the same one again resends the document and
    // retries a server that refused.
    ++l.version;
  }
  l.kick.Signal();
}

// Cancels the loop, then withdraws on the caller's thread once the task has ended. Without an
// adapter or a tag nothing is sent.
void StopPublish(Adapter* a, const std::shared_ptr<PubLoop>& l, bool withdraw) {
  if (l->cancel) l->cancel();
  if (!l->done.WaitFor(kLoopEndWait)) return;  // still busy: send nothing more
  if (!withdraw || !a || l->etag.empty()) return;
  // The loop's own context is already cancelled, so the withdrawal needs a fresh one with its own
  // limit.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kLoopEndWait);
  if (auto r = Send(*a, *l, ctx, std::nullopt, 0); !r) {
    a->Log().Debug("sip: publish withdrawal best-effort failed", {{"account", l->acc.AccountID}, {"err", r.error()}});
  }
  cancel();
}

}  // namespace tovu::vorsa::sip
