// Incoming calls: the INVITE handler, the ringing wait, the answers call
// control gives and the peer's BYE (the INVITE's header readers are in
// call_headers.cpp).
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
// Used when the configured time-out is zero or negative.
constexpr int kDefaultRingTimeoutSec = 60;

}  // namespace

// ---------------------------------------------------------------------
// The INVITE handler

void CallOps::OnInvite(Adapter& a, const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
  // Runs on the calling thread until the call is answered, refused, canceled or timed out, since
  // RingAndWait blocks. The cheap refusals come first, so that a request which fails them takes no
  // ringing place and leaves no dialog entry.
  a.traceMessage("INVITE <<<", req);
  // A To tag means the request belongs to an existing dialog and is no new call. Without a handler
  // for it, an unknown dialog gets 481 and a known one 488, which leaves the call as it was.
  if (auto to = psip::GetTo(req); to && to->Tag()) {
    if (auto h = Table(a).ReInviteHandler()) {
      h(req, std::move(tx));
    } else if (MatchHandle(a, req).empty()) {
      (void)tx->Respond(psip::MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
    } else {
      (void)tx->Respond(psip::MakeResponse(req, 488, "Not Acceptable Here"));
    }
    return;
  }
  if (Requires100rel(req)) {
    // This side sends no reliable provisional responses (RFC 3262 §4).
    psip::Response r = psip::MakeResponse(req, 420, "Bad Extension");
    // Names the refused extension, so the peer can try again without it.
    r.headers.Append("Unsupported", "100rel");
    (void)tx->Respond(std::move(r));
    return;
  }
  DialogTable& t = Table(a);
  // Must come before RingPlace is built: a refused attempt took no place and so must not give one
  // back.
  if (!t.TryRing()) {
    a.log_.Warn("sip: inbound invite refused -- too many calls ringing",
                {{"call-id", req.headers.Get("Call-ID").value_or("")}, {"source", req.source}});
    (void)tx->Respond(psip::MakeResponse(req, 486, "Busy Here"));
    return;
  }
  // Returns the ringing place on every way out below, including the early errors; it is held
  // through the whole wait in RingAndWait.
  struct RingPlace {
    DialogTable& t;
    ~RingPlace() { t.EndRing(); }
  } place{t};

  auto caches = t.CachesFor(req.transport);
  auto leg = caches->servers.ReadInvite(req, tx);
  if (!leg) {
    a.log_.Warn("sip: inbound invite rejected (dialog read)", {{"err", leg.error()}});
    (void)tx->Respond(psip::MakeResponse(req, 400, "Bad Request"));
    return;
  }
  std::string account = a.attributeInbound(req, "INVITE");
  auto e = std::make_shared<DialogEntry>();
  e->handle = DialogTable::NewHandle("in");
  e->account_id = account;
  e->transport = req.transport;
  e->contact_user = AccountUser(a, account, req.uri.user);
  e->SetCaches(caches);
  e->server = *leg;
  // The entry is filled in before it becomes findable, and stored before the sink is asked,
  // because the sink gets the handle and Respond looks the entry up by it.
  t.Put(e, (*leg)->ID());
  // A weak pointer, because the entry holds the leg and the leg holds this callback; a shared one
  // would keep both alive in a cycle.
  std::weak_ptr<DialogEntry> weak = e;
  (*leg)->OnState([weak](pdlg::State s) {
    if (s != pdlg::State::Ended) return;
    if (auto en = weak.lock()) en->MarkEnded();
  });

  port::IncomingInvite in;
  in.AccountID = account;
  in.Dialog = e->handle;
  if (auto from = psip::GetFrom(req)) {
    in.From = from->uri.String();
    in.FromDisplay = from->display;
  }
  if (auto to = psip::GetTo(req)) in.To = to->uri.String();
  // An INVITE may come without an offer; SDP then keeps its default.
  if (!req.body.empty()) in.SDP = port::SdpOf(req.body);
  in.JourneyID = std::string(req.headers.Get(port::kJourneyIDHeader).value_or(""));
  Intercom ic = ParseIntercom(req);
  in.IntercomRequest = ic.requested;
  in.IntercomAfterMs = ic.after_ms;
  in.Context = ParseCallContext(req, a.log_);

  // No response has been sent from here yet; the decision chooses between an immediate final
  // response and ringing.
  port::InviteDecision d = a.deps_.Sink->OnIncomingInvite(a.root_ctx_, in);
  switch (d.Action) {
    case port::InviteAction::Reject: {
      int code = d.EffectiveRejectCode();
      (void)RespondLocked(a, *e, code, port::RejectPhrase(code), {}, {});
      e->MarkFinal();
      t.Drop(e->handle);
      (*leg)->Close();
      return;
    }
    case port::InviteAction::Redirect: {
      psip::NameAddr contact;
      auto target = ParseStackURI(d.RedirectTo);
      // An unreadable target falls back to the To URI, then to the request URI, so the 302 still
      // carries a Contact.
      contact.uri = target ? *target : psip::GetTo(req) ? psip::GetTo(req)->uri : req.uri;
      (void)RespondLocked(a, *e, 302, port::kRedirectPhrase, {}, {{"Contact", contact.String()}});
      e->MarkFinal();
      t.Drop(e->handle);
      (*leg)->Close();
      return;
    }
    default:
      // Ring, AutoAnswer, and any action added later: the call rings and
      // gets a final response by the ring time-out at the latest.
      RingAndWait(a, e);
      return;
  }
}

// Sends 180 and blocks until one of four things ends the ringing. Only a cancel and the time-out
// are cleaned up here; after a final response, Respond does that work.
void CallOps::RingAndWait(Adapter& a, const std::shared_ptr<DialogEntry>& e) {
  DialogTable& t = Table(a);
  // ErrFinalSent here means the call was answered before the 180 went out, which is no failure.
  // Any other error is logged and the wait goes on, since a final response may still get through.
  if (auto st = RespondLocked(a, *e, 180, "Ringing", {}, {{"Contact", DialogContact(a, *e)}});
      !st && !base::Is(st.error(), ErrFinalSent)) {
    a.log_.Warn("sip: 180 failed", {{"dialog", e->handle}, {"err", st.error()}});
  }
  int secs = a.ring_timeout_sec_.load();
  // The setting is read once for each call, so a later change does not move a running deadline; a
  // value of 0 gives 60 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs > 0 ? secs : kDefaultRingTimeoutSec);
  switch (e->WaitRinging(a.root_ctx_, until)) {
    case DialogEntry::Wake::Final:
    case DialogEntry::Wake::Stopped:
      return;
    case DialogEntry::Wake::Ended:
      a.log_.Info("sip: inbound call canceled by peer", {{"dialog", e->handle}});
      // Reports only when Drop removed the entry, so a dialog already dropped elsewhere is not
      // reported a second time.
      if (t.Drop(e->handle)) Report(a, Change(e->handle, port::DialogCanceled, 487));
      return;
    case DialogEntry::Wake::TimedOut:
      break;
  }
  // Races with an answer from Respond; the check of final_sent under resp_mu lets only one of them
  // send. If the answer came first, this returns without touching the established call. Other send
  // errors still lead to the cleanup below.
  auto st = RespondLocked(a, *e, 486, "Busy Here", {}, {});
  if (!st && base::Is(st.error(), ErrFinalSent)) return;  // answered at the same moment
  e->MarkFinal();
  if (t.Drop(e->handle)) {
    Report(a, Change(e->handle, port::DialogFailed, 486, std::string(port::kReasonRingTimeout)));
  }
  if (auto leg = e->Server()) leg->Close();
}

// The one way responses leave for a dialog entry. It takes resp_mu itself, so callers must not
// hold it, and keeps it over both check and send, so two threads cannot both send a final
// response. After a final response, provisional ones are refused as well.
base::Status CallOps::RespondLocked(Adapter& a, DialogEntry& e, int code, std::string_view reason, std::string body,
                                    const std::vector<port::HeaderPair>& headers) {
  auto leg = e.Server();
  if (!leg) return base::Fail(base::Error("respond: no server leg"));
  std::lock_guard lock(e.resp_mu);
  if (e.final_sent) return base::Fail(ErrFinalSent);
  psip::Response resp = psip::MakeResponse(leg->InviteRequest(), code, reason);
  resp.body = std::move(body);
  for (const auto& [name, value] : headers) resp.headers.Append(name, value);
  a.traceMessage("INVITE response >>>", resp);
  if (auto st = leg->WriteResponse(std::move(resp)); !st) return st;
  // Set only after the write succeeded, so a final response that failed to go out can be tried
  // again.
  if (code >= 200) e.final_sent = true;
  return {};
}

// ---------------------------------------------------------------------
// Respond

base::Status Adapter::Respond(const Context&, const port::DialogHandle& dialog, int code, std::string_view reason,
                              const std::optional<port::SdpBody>& sdp) {
  return CallOps::Respond(*this, dialog, code, reason, sdp);
}

// Takes one of three paths: a 200 with SDP sets the call up, a 302 redirects it, and any other
// response is sent without a body. A 200 without SDP takes the last path, so no SDP is stored and
// no session timer starts.
base::Status CallOps::Respond(Adapter& a, const port::DialogHandle& h, int code, std::string_view reason,
                              const std::optional<port::SdpBody>& sdp) {
  DialogTable& t = Table(a);
  auto e = t.Get(h);
  auto leg = e ? e->Server() : nullptr;
  if (!leg) return base::Fail(base::Error(fmt::format("respond: unknown inbound dialog {}", base::Quote(h))));
  const psip::Request invite = leg->InviteRequest();

  if (code == 200 && sdp && !sdp->Body.empty()) {
    std::vector<port::HeaderPair> headers = {{"Content-Type", std::string(port::kSdpContentType)},
                                             {"Allow", std::string(kAllowMethods)},
                                             {"Contact", DialogContact(a, *e)}};
    int interval = 0;
    if (auto se = psip::GetSessionExpires(invite); se && se->seconds > 0) {
      // The upper cap is applied while the value is still unsigned, so a huge one cannot turn
      // negative in the cast: 4000000000 becomes 86400. Values below kMinSessionInterval are then
      // raised to it, and an interval left at 0 means no session timer.
      interval = std::max<int>(static_cast<int>(std::min<std::uint32_t>(se->seconds, 86400)), kMinSessionInterval);
      headers.push_back({"Session-Expires", fmt::format("{};refresher=uas", interval)});
      headers.push_back({"Min-SE", std::to_string(kMinSessionInterval)});
    }
    {
      std::lock_guard lock(e->mu);
      e->peer_allows_update = AllowsUpdate(invite);
    }
    {
      // The peer may re-offer as soon as the 2xx leaves: its request waits
      // here until the answer is stored.
      std::lock_guard answering(e->answer_mu);
      if (auto st = RespondLocked(a, *e, 200, "OK", sdp->Body, headers); !st) {
        return base::Fail(base::Errorf("respond 200: {}", st.error()));
      }
      // Taken inside answer_mu, after RespondLocked has released resp_mu; code that needs both
      // locks must take answer_mu first.
      std::lock_guard lock(e->mu);
      e->local_sdp = sdp->Body;
      e->last_sent_sdp = sdp->Body;
      e->session_interval = interval;
    }
    t.Put(e, leg->ID());
    // Comes after the SDP and the table entry are in place, so whoever is woken by it finds the
    // call complete.
    e->MarkFinal();
    if (interval > 0) {
      // Called with none of the entry's locks held, so the hook may take them itself.
      if (auto hook = t.SessionTimerHook()) hook({h, interval, "uas", false});
    }
    return {};
  }
  if (code == 302) {
    psip::NameAddr contact;
    // For a 302 the reason argument carries the redirect target and not a phrase; the phrase sent
    // is the fixed one.
    if (auto target = ParseStackURI(reason)) {
      contact.uri = *target;
    } else if (auto to = psip::GetTo(invite)) {
      contact.uri = to->uri;
    } else {
      contact.uri = invite.uri;
    }
    if (auto st = RespondLocked(a, *e, 302, port::kRedirectPhrase, {}, {{"Contact", contact.String()}}); !st) {
      return base::Fail(base::Errorf("respond 302: {}", st.error()));
    }
    e->MarkFinal();
    t.Drop(h);
    leg->Close();
    return {};
  }
  if (auto st = RespondLocked(a, *e, code, reason, {}, {}); !st) {
    return base::Fail(base::Errorf("respond {}: {}", code, st.error()));
  }
  // A 180 changes nothing here and the call keeps ringing. A 200 ends the ringing but keeps the
  // entry, while a 486 ends it, drops the entry and closes the leg.
  if (code >= 200) e->MarkFinal();
  if (code >= 300) {
    t.Drop(h);
    leg->Close();
  }
  return {};
}

// ---------------------------------------------------------------------
// The peer's BYE

void CallOps::OnBye(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("BYE <<<", req);
  DialogTable& t = Table(a);
  // All server legs are tried before any client leg, in the order the table gives for this
  // transport.
  auto order = t.MatchOrder(req.transport);
  for (const auto& c : order) {
    auto leg = c->servers.MatchRequestDialog(req);
    if (!leg) continue;
    // Looked up before the leg takes the BYE, while the mapping is still there. Without one the
    // handle is empty: the BYE is still passed to the leg, but nothing is reported.
    std::string h = t.HandleByDlgID((*leg)->ID()).value_or("");
    (void)c->servers.ReadBye(req, tx);
    FinishPeerBye(a, h);
    return;
  }
  for (const auto& c : order) {
    auto leg = c->clients.MatchRequestDialog(req);
    if (!leg) continue;
    std::string h = t.HandleByDlgID((*leg)->ID()).value_or("");
    (void)(*leg)->ReadBye(req, tx);
    FinishPeerBye(a, h);
    return;
  }
  a.log_.Warn("sip: BYE did not match any dialog (leg already gone or state lost)",
              {{"call-id", req.headers.Get("Call-ID").value_or("")}});
  (void)tx->Respond(psip::MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
}

void CallOps::FinishPeerBye(Adapter& a, const port::DialogHandle& h) {
  if (h.empty()) return;
  auto e = Table(a).Get(h);
  if (!e) return;
  // Held over both the drop and the report, so other holders of this lock cannot come in between.
  // The shared pointer keeps the entry, and with it the mutex, alive after Drop has taken it out
  // of the table.
  std::lock_guard report(e->report_mu);
  if (Table(a).Drop(h)) Report(a, Change(h, port::DialogEnded, 200));
}

void AnswerRequest(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx, int code,
                   std::string_view reason) {
  (void)tx->Respond(psip::MakeResponse(req, code, reason));
}

}  // namespace tovu::vorsa::sip
