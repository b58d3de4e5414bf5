// Outgoing calls: the INVITE, the wait for its answer (PRACK, one re-send
// after a 422, the failure table) and the ACK of the 2xx.
#include <fmt/format.h>

#include <charconv>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
constexpr auto kAckTimeout = 5s;
constexpr auto kPrackTimeout = 5s;
constexpr int kDefaultCallTimeoutSec = 60;

// Zero or a negative setting means the default of 60 seconds, not an immediate timeout.
std::chrono::seconds TimeoutOf(int seconds) {
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultCallTimeoutSec);
}

// An empty body gives nullopt, so that the reported change carries no SDP instead of an empty one.
std::optional<port::SdpBody> SdpOfBody(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return port::SdpOf(body);
}

}  // namespace

// ---------------------------------------------------------------------
// Builders and readers

psip::Request BuildInvite(const InviteInputs& in, std::string_view contact_host, int contact_port,
                          int session_interval, int min_se) {
  psip::Request req;
  req.method = "INVITE";
  req.uri = in.target;
  req.transport = in.transport.empty() ? std::string("UDP") : base::ToUpperAscii(in.transport);
  psip::NameAddr from;
  from.uri = in.aor;
  // Each build makes a new tag. WaitAnswer puts the old From back when it repeats the INVITE after
  // a 422, since the call must keep its tag.
  from.params.Set("tag", psip::NewTag());
  req.headers.Append("From", from.String());
  psip::NameAddr to;
  to.uri = in.target;
  req.headers.Append("To", to.String());
  psip::NameAddr contact;
  // No line token: the callee would learn it (in-dialog requests find the
  // call by its dialog).
  contact.uri = ContactURI(in.aor.user, contact_host, contact_port, "", in.transport);
  req.headers.Append("Contact", contact.String());
  req.headers.Append("Content-Type", std::string(port::kSdpContentType));
  req.headers.Append("Allow", std::string(kAllowMethods));
  // Offering 100rel lets the callee send provisional responses reliably; WaitAnswer must then
  // answer those with a PRACK.
  req.headers.Append("Supported", "timer, 100rel");
  req.headers.Append("Session-Expires", fmt::format("{};refresher=uac", session_interval));
  req.headers.Append("Min-SE", std::to_string(min_se));
  if (!in.replaces.empty()) req.headers.Append("Replaces", in.replaces);
  // A header with an empty name or value is left out. The rest are appended after the fixed ones
  // and do not replace them.
  for (const auto& [name, value] : in.extra) {
    if (!name.empty() && !value.empty()) req.headers.Append(name, value);
  }
  req.body = in.sdp;
  return req;
}

// Names the response being acknowledged: RSeq 7 on a response with CSeq "2 INVITE" gives "7 2
// INVITE". The number comes from the response, so it fits the INVITE that was answered even after
// a re-send.
std::string RAckValue(const psip::Response& resp) {
  std::string rseq(base::TrimSpace(resp.headers.Get("RSeq").value_or("")));
  std::uint32_t cseq = 0;
  if (auto c = psip::GetCSeq(resp)) cseq = c->seq;
  return fmt::format("{} {} INVITE", rseq, cseq);
}

psip::Request BuildPrack(const psip::Request& invite, const psip::Response& resp, std::uint32_t cseq) {
  psip::Request req;
  req.method = "PRACK";
  req.uri = invite.uri;
  // The PRACK goes to the callee's own Contact; the INVITE's URI serves when the response has no
  // usable one.
  if (auto contacts = psip::GetContacts(resp); contacts && !contacts->star && !contacts->addrs.empty()) {
    req.uri = contacts->addrs.front().uri;
  }
  req.transport = invite.transport;
  for (std::string_view r : invite.headers.All("Route")) req.headers.Append("Route", std::string(r));
  req.headers.Append("Max-Forwards", "70");
  req.headers.CopyFrom(invite.headers, "From");
  // To is copied from the response because the callee's tag is there, while the INVITE's To has
  // none.
  req.headers.CopyFrom(resp.headers, "To");
  req.headers.CopyFrom(invite.headers, "Call-ID");
  req.headers.Append("CSeq", fmt::format("{} PRACK", cseq));
  req.headers.Append("RAck", RAckValue(resp));
  return req;
}

// Tells whether the stack will repeat the INVITE with credentials. An INVITE that already carried
// them is not repeated, so a second 401 is final. WaitAnswer uses the result to trace the repeated
// request.
bool ResendsWithCredentials(const psip::Response& resp, const psip::Request& invite, std::string_view password) {
  if (password.empty()) return false;
  if (resp.status == 401) return !invite.headers.Has("Authorization");
  if (resp.status == 407) return !invite.headers.Has("Proxy-Authorization");
  return false;
}

// Returns the peer's minimum from a 422, or 0 when a retry makes no sense: another failure, no
// Min-SE, or a value of 0 or above 86400. The upper bound also ensures that the result fits an
// int.
int SessionIntervalTooSmall(const base::Error& err) {
  const psip::Response* r = psip::FinalResponseOf(err);
  if (!r || r->status != 422) return 0;
  auto min = psip::GetMinSE(*r);
  if (!min || min->seconds == 0 || min->seconds > 86400) return 0;
  return static_cast<int>(min->seconds);
}

// The order matters: a final response wins over the local causes. A deadline counts as 408 only if
// the peer had sent a provisional response; with no response at all it falls through to code 0 and
// the network error text.
port::DialogStateChange DialFailure(const base::Error& err, bool provisional_seen) {
  port::DialogStateChange c;
  c.Kind = port::DialogFailed;
  if (const psip::Response* r = psip::FinalResponseOf(err)) {
    c.Code = r->status;
    c.Reason = r->reason;
  } else if (base::Is(err, base::ErrCanceled)) {
    c.Kind = port::DialogCanceled;
    c.Code = 487;
    c.Reason = std::string(port::kReasonRequestTerminated);
  } else if (base::Is(err, base::ErrDeadlineExceeded) && provisional_seen) {
    c.Code = 408;
    c.Reason = std::string(port::kReasonRequestTimeout);
  } else {
    c.Code = 0;
    c.Reason = fmt::format("{}{}", port::kReasonNetworkErrorPrefix, err.Message());
  }
  return c;
}

bool AllowsUpdate(const psip::Message& m) {
  for (std::string_view v : m.headers.Values("Allow")) {
    if (base::ToUpperAscii(base::TrimSpace(v)) == "UPDATE") return true;
  }
  return false;
}

// ---------------------------------------------------------------------
// Invite

base::Result<port::DialogHandle> Adapter::Invite(const Context& ctx, const port::InviteRequest& req) {
  return CallOps::Invite(*this, ctx, req);
}

base::Result<port::DialogHandle> CallOps::Invite(Adapter& a, const Context&, const port::InviteRequest& req) {
  auto target = ParseStackURI(req.Target);
  if (!target) return base::Fail(base::Errorf("invite: target: {}", target.error()));
  auto aor = ParseStackURI(req.Account.AOR);
  if (!aor) return base::Fail(base::Errorf("invite: aor: {}", aor.error()));
  // The secret is read only when the INVITE is challenged (WaitAnswer).

  InviteInputs in;
  in.target = *target;
  in.aor = *aor;
  in.sdp = req.SDP.Body;
  in.replaces = req.Replaces;
  in.transport = req.Account.Transport;
  {
    // The header callback runs under the shared lock, so it must not try to take the same lock
    // exclusively.
    std::shared_lock lock(a.agent_hdr_mu_);
    if (a.agent_hdr_) in.extra = a.agent_hdr_();
  }
  in.extra.insert(in.extra.end(), req.CallHeaders.begin(), req.CallHeaders.end());

  // The deadline hangs on the adapter's root context, not on the caller's, because the wait for
  // the answer goes on after Invite has returned. It covers both the sending and the wait.
  auto [dial, end_dial] = base::WithTimeout(a.root_ctx_, TimeoutOf(a.dial_timeout_sec_.load()));
  DialogTable& t = Table(a);
  auto [host, port] = a.contactFor(req.Account.AccountID);
  psip::Request inv = BuildInvite(in, host, port, t.DefaultSessionInterval(), kMinSessionInterval);
  a.route(dial, inv, req.Account.OutboundProxy, req.Account.AccountID);
  // Traced before the send, because the request is moved into WriteInvite.
  a.traceMessage("INVITE >>>", inv);
  auto caches = t.CachesFor(in.transport);
  auto leg = caches->clients.WriteInvite(dial, std::move(inv));
  if (!leg) {
    end_dial();
    return base::Fail(base::Errorf("invite: send: {}", leg.error()));
  }

  auto e = std::make_shared<DialogEntry>();
  e->handle = DialogTable::NewHandle("out");
  e->account_id = req.Account.AccountID;
  e->transport = req.Account.Transport;
  e->contact_user = aor->user;
  e->SetCaches(caches);
  // Keeps the cancel function with the call, so that the wait can be ended through its entry.
  e->cancel = end_dial;
  e->client = *leg;
  e->local_sdp = req.SDP.Body;
  e->last_sent_sdp = req.SDP.Body;
  t.Put(e, (*leg)->ID());

  // The handle is in the table before the task starts; the task reads no
  // response (so reports nothing) until Invite is about to return it. It
  // holds the adapter until the call is settled.
  auto go = std::make_shared<base::DoneSignal>();
  const bool started = a.spawn([self = a.shared_from_this(), go, dial, end_dial, e, in = std::move(in),
                                account = req.Account]() mutable {
    go->Wait();
    WaitAnswer(*self, dial, end_dial, std::move(e), std::move(in), std::move(account));
  });
  // The task will not run, so what it would have cleaned up is undone here: the table entry, the
  // client session and the deadline.
  if (!started) {
    t.Drop(e->handle);
    e->client->Close();
    end_dial();
    return base::Fail(base::Error("invite: the adapter has stopped"));
  }
  port::DialogHandle h = e->handle;
  go->Close();
  return h;
}

void CallOps::SendPrack(Adapter& a, DialogEntry& e, const pdlg::ClientSession& leg, const psip::Response& resp) {
  std::uint32_t base_seq = 1;
  if (auto c = psip::GetCSeq(resp)) base_seq = c->seq;
  // fetch_add returns the old count, so the first PRACK has n = 1. With an INVITE of CSeq 1 the
  // PRACKs are numbered 2, 3 and so on.
  std::uint32_t n = e.prack_seq.fetch_add(1) + 1;
  psip::Request prack = BuildPrack(leg.InviteRequest(), resp, base_seq + n);
  auto [ctx, end] = base::WithTimeout(a.root_ctx_, kPrackTimeout);
  auto client = a.cliFor(e.transport);
  auto r = DoTraced(a, "PRACK", [&](psip::Request& sent) -> base::Result<psip::Response> {
    // Completed here, so that the trace shows it as it leaves.
    if (auto flow = client->Complete(prack); !flow) return base::Fail(flow.error());
    sent = prack;
    return client->Do(ctx, prack);
  });
  end();
  if (!r) {
    // A failed PRACK is only logged; the call goes on and its outcome is left to the INVITE's
    // final response.
    a.log_.Warn("sip: PRACK send failed", {{"dialog", e.handle}, {"err", r.error()}});
    return;
  }
  if (r->status != 200) a.log_.Warn("sip: PRACK not accepted", {{"dialog", e.handle}, {"code", r->status}});
}

// Sees one outgoing call through to its end. Provisional responses are reported from the hook, a
// 422 may cause one new INVITE, and then the call is either reported as failed and dropped, or
// acknowledged and reported as answered. Cancel and Bye may run at the same time, so hangup, quiet
// and answered are handled under the entry's lock.
void CallOps::WaitAnswer(Adapter& a, Context dial, base::CancelFunc end_dial, std::shared_ptr<DialogEntry> e,
                         InviteInputs in, port::AccountSnapshot account) {
  DialogTable& t = Table(a);
  const port::DialogHandle h = e->handle;
  bool provisional = false;
  bool resent = false;
  bool secret_read = false;
  pdlg::AnswerOptions opts;
  opts.username = account.AuthUsername.empty() ? in.aor.user : account.AuthUsername;
  opts.on_response = [&](const psip::Response& resp) {
    // Fetched on each response, since a retry after a 422 replaces the entry's client while this
    // hook stays in use.
    auto leg = e->Client();
    // The stack builds the INVITE with credentials after the hook returns, so it can be traced
    // only when the next response arrives, or after the wait if none does.
    if (resent) {
      a.traceMessage("INVITE (auth) >>>", leg->InviteRequest());
      resent = false;
    }
    a.traceMessage("<<< INVITE response", resp);
    if ((resp.status == 401 || resp.status == 407) && !secret_read) {
      // The stack reads the password when it acts on the challenge, after
      // this hook: the secret store is asked only when it is needed.
      secret_read = true;
      auto secret = a.deps_.Secret(account.SecretRef);
      if (secret) {
        opts.password = std::move(*secret);
      } else {
        a.log_.Warn("sip: secret for the challenged INVITE unavailable", {{"dialog", h}, {"err", secret.error()}});
      }
    }
    resent = ResendsWithCredentials(resp, leg->InviteRequest(), opts.password);
    if (resp.status >= 100 && resp.status < 200) provisional = true;
    // A 100 is left out because it is not sent reliably; RSeq marks the provisional responses that
    // need a PRACK.
    if (resp.status > 100 && resp.status < 200 && resp.headers.Has("RSeq")) SendPrack(a, *e, *leg, resp);
    port::DialogStateChange c;
    c.Dialog = h;
    switch (resp.status) {
      case 100:
        c.Kind = port::DialogTrying;
        break;
      case 180:
        c.Kind = port::DialogProceeding;
        break;
      case 183:
        c.Kind = port::DialogEarlyMedia;
        c.SDP = SdpOfBody(resp.body);
        break;
      // Other provisional codes are not reported. Final ones are dealt with after the wait, where
      // the outcome is known.
      default:
        return;
    }
    c.Code = resp.status;
    Report(a, std::move(c));
  };

  auto leg = e->Client();
  base::Status st = leg->WaitAnswer(dial, opts);
  if (!st) {
    // This runs once: if the new INVITE fails too, even with another 422, that error goes to the
    // failure report below.
    if (int min = SessionIntervalTooSmall(st.error()); min > 0) {
      a.log_.Info("sip: 422 min-se -- re-INVITE with peer minimum", {{"dialog", h}, {"minSE", min}});
      leg->Close();
      auto [host, port] = a.contactFor(e->account_id);
      // The peer's minimum serves as both interval and Min-SE: for 1800 the new INVITE carries
      // "1800;refresher=uac" and a Min-SE of 1800.
      psip::Request inv = BuildInvite(in, host, port, min, min);
      // The same call (Call-ID and From tag) with the next CSeq, as for any
      // request the UAS asked to have modified.
      const psip::Request prev = leg->InviteRequest();
      if (auto from = prev.headers.Get("From")) inv.headers.Set("From", std::string(*from));
      inv.headers.CopyFrom(prev.headers, "Call-ID");
      if (auto cseq = psip::GetCSeq(prev)) inv.headers.Set("CSeq", fmt::format("{} INVITE", cseq->seq + 1));
      a.route(dial, inv, account.OutboundProxy, account.AccountID);
      a.traceMessage("INVITE >>>", inv);
      // Through the current client: the address may have changed meanwhile.
      auto caches = t.CachesFor(e->transport);
      auto next = caches->clients.WriteInvite(dial, std::move(inv));
      if (!next) {
        // st still holds the 422 here, so that is the failure reported for the call.
        a.log_.Warn("sip: 422 retry send failed", {{"dialog", h}, {"err", next.error()}});
      } else {
        e->SetCaches(std::move(caches));
        {
          std::lock_guard lock(e->mu);
          e->client = *next;
          // If a Cancel or Bye has come meanwhile, the call is not entered in the table again
          // under the new identifier.
          if (!e->hangup) t.Put(e, (*next)->ID());
        }
        leg = *next;
        st = leg->WaitAnswer(dial, opts);
      }
    }
  }
  if (resent) {
    a.traceMessage("INVITE (auth) >>>", leg->InviteRequest());
    resent = false;
  }

  bool quiet = false;
  if (!st) {
    port::DialogStateChange c = DialFailure(st.error(), provisional);
    c.Dialog = h;
    a.log_.Info("sip: outbound call not answered", {{"dialog", h}, {"code", c.Code}, {"reason", c.Reason}});
    {
      std::lock_guard lock(e->mu);
      quiet = e->quiet;
    }
    // quiet suppresses the report but not the cleanup, which runs in either case.
    if (!quiet) Report(a, std::move(c));
    t.Drop(h);
    leg->Close();
    end_dial();
    return;
  }

  // From here a peer BYE finds the call under its complete identifier, and
  // its report waits for the answer's.
  std::unique_lock report(e->report_mu);
  {
    std::lock_guard lock(e->mu);
    if (!e->hangup) t.Put(e, leg->ID());
  }
  // Based on the root context, so that the ACK has its own 5 seconds however little of the dial
  // time is left.
  auto [ack_ctx, end_ack] = base::WithTimeout(a.root_ctx_, kAckTimeout);
  if (auto ack = leg->Ack(ack_ctx); !ack) {
    a.log_.Error("sip: ack failed", {{"dialog", h}, {"err", ack.error()}});
    {
      std::lock_guard lock(e->mu);
      quiet = e->quiet;
    }
    if (!quiet) {
      // The peer accepted the call, but without the ACK it is not set up, so it is reported as
      // failed with code 0 and dropped.
      Report(a, Change(h, port::DialogFailed, 0, fmt::format("{}{}", port::kReasonAckPrefix, ack.error().Message())));
    }
    t.Drop(h);
    leg->Close();
    end_ack();
    end_dial();
    return;
  }
  end_ack();
  // Answered after a network change: from now on the call sends through
  // the current client.
  t.CarryOver(*e);

  bool hangup = false;
  std::optional<psip::Response> answer = leg->InviteResponse();
  // 0 means that no session timer was agreed, and the timer hook is then not called. If the answer
  // names an interval but no refresher, "uac" stands, as the INVITE had asked.
  int interval = 0;
  std::string refresher = "uac";
  if (answer) {
    if (auto se = psip::GetSessionExpires(*answer); se && se->seconds > 0) {
      interval = static_cast<int>(se->seconds);
      if (auto r = se->Refresher()) refresher = base::ToLowerAscii(*r);
    }
  }
  {
    // Under the entry's lock, so that a Cancel or Bye either sees the call
    // answered (and sends the BYE itself) or leaves the BYE to this task.
    std::lock_guard lock(e->mu);
    e->answered = true;
    hangup = e->hangup;
    quiet = e->quiet;
    if (answer) e->peer_allows_update = AllowsUpdate(*answer);
    e->session_interval = interval;
    if (!hangup) t.Put(e, leg->ID());
  }
  end_dial();
  if (hangup) {
    // Released before the BYE, so that a report waiting for this lock is not held up for as long
    // as the BYE takes.
    report.unlock();
    // Cancel or Bye came while the 2xx was on its way: end the call.
    auto [bye_ctx, end_bye] = base::WithTimeout(a.root_ctx_, 4s);
    if (auto b = leg->Bye(bye_ctx); !b) a.log_.Warn("sip: BYE after crossing 2xx failed", {{"dialog", h}, {"err", b.error()}});
    end_bye();
    leg->Close();
    t.Drop(h);
    // Although the peer answered with a 2xx, the call is reported as canceled with 487, the same
    // outcome as a Cancel that arrived in time.
    if (!quiet) {
      Report(a, Change(h, port::DialogCanceled, 487, std::string(port::kReasonRequestTerminated)));
    }
    return;
  }
  if (interval > 0) {
    if (auto hook = t.SessionTimerHook()) hook({h, interval, refresher, true});
  }
  // report_mu is still held here and is released on return, so the answer is reported before a
  // peer's BYE that waits on it.
  Report(a, Change(h, port::DialogAnswered, 200, {}, answer ? SdpOfBody(answer->body) : std::nullopt));
}

}  // namespace tovu::vorsa::sip
