// The peer's offers inside a call (re-INVITE and UPDATE, hold and resume),
// the answer an ACK brings to an offer this side made in a 2xx, the
// connected-line identity a trusted server asserts, and RFC 4028 session
// timers: the refresh task of the refreshing side, the watchdog of the other,
// and the BYE when a session expires.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kUpdateTimeout = 10s;
constexpr auto kExpiryByeTimeout = 4s;
// The watchdog gives the peer's refresh this much beyond the interval.
constexpr int kWatchdogGraceSeconds = 5;
// The o= line of a description: where its value starts and ends, and the
// session version (its third field).
struct Origin {
  std::size_t begin = 0;  // first byte of the value, after "o="
  std::size_t end = 0;    // the line end (CR or LF) or the text's end
  std::size_t version_begin = 0;
  std::size_t version_end = 0;
  std::uint64_t version = 0;
};

std::optional<Origin> FindOrigin(std::string_view sdp) {
  std::size_t at = sdp.starts_with("o=") ? 0 : sdp.find("\no=");
  if (at == std::string_view::npos) return std::nullopt;
  Origin o;
  o.begin = at == 0 ? 2 : at + 3;
  o.end = sdp.find_first_of("\r\n", o.begin);
  if (o.end == std::string_view::npos) o.end = sdp.size();
  std::size_t pos = o.begin;
  for (int field = 0; field < 2; ++field) {
    pos = sdp.find(' ', pos);
    if (pos == std::string_view::npos || pos >= o.end) return std::nullopt;
    ++pos;
  }
  o.version_begin = pos;
  o.version_end = std::min(sdp.find(' ', pos), o.end);
  auto [p, ec] = std::from_chars(sdp.data() + pos, sdp.data() + o.version_end, o.version);
  if (ec != std::errc() || p != sdp.data() + o.version_end) return std::nullopt;
  return o;
}

// `sdp` with its o= value replaced by `origin` carrying `version`.
std::string WithOrigin(std::string_view sdp, const Origin& at, std::string_view origin_of, const Origin& from,
                       std::uint64_t version) {
  std::string value(origin_of.substr(from.begin, from.version_begin - from.begin));
  value += std::to_string(version);
  value += origin_of.substr(from.version_end, from.end - from.version_end);
  std::string out(sdp.substr(0, at.begin));
  out += value;
  out += sdp.substr(at.end);
  return out;
}

bool Sends(std::string_view dir) { return dir == "sendrecv" || dir == "sendonly"; }
bool Receives(std::string_view dir) { return dir == "sendrecv" || dir == "recvonly"; }

bool PeerHolds(std::string_view offered) { return offered == "sendonly" || offered == "inactive"; }

void NotifyConnectedLine(Adapter& a, const port::DialogHandle& h, const psip::Request& req) {
  if (h.empty()) return;
  auto id = ParseConnectedLine(req);
  if (!id) return;
  auto e = CallOps::Table(a).Get(h);
  // An identity header is only as good as the server that vouches for it:
  // one that did not come through the account's own server is ignored.
  if (!e || !a.cameThroughAccountServer(req, e->account_id)) {
    a.Log().Debug("sip: identity header ignored -- not from the account's server",
                  {{"dialog", h}, {"source", req.source}});
    return;
  }
  port::DialogStateChange c = Change(h, port::DialogConnectedLine, 0);
  c.PeerURI = id->uri;
  c.PeerDisplay = id->display;
  CallOps::Report(a, std::move(c));
}

// ---------------------------------------------------------------------
// Session timers

void SessionExpired(Adapter& a, const std::shared_ptr<DialogEntry>& e, std::string_view why);

std::shared_ptr<base::Timer> ArmWatchdog(Adapter& a, const std::shared_ptr<DialogEntry>& e, int interval) {
  std::weak_ptr<Adapter> wa = a.weak_from_this();
  std::weak_ptr<DialogEntry> we = e;
  const auto wait = CallOps::Table(a).SessionSecond() * (interval + kWatchdogGraceSeconds);
  return LoopScheduler(a).AfterFunc(wait, [wa, we] {
    auto ad = wa.lock();
    auto en = we.lock();
    if (!ad || !en || ad->rootContext().Done()) return;
    // The BYE waits for its answer: on a task of the adapter, which Stop
    // joins, not on the timer's thread.
    ad->spawn([ad, en] { SessionExpired(*ad, en, "no peer refresh"); });
  });
}

void ResetSessionWatchdog(Adapter& a, const port::DialogHandle& h) {
  if (h.empty()) return;
  auto e = CallOps::Table(a).Get(h);
  if (!e) return;
  std::lock_guard lock(e->mu);
  if (!e->watchdog || e->session_interval <= 0) return;
  e->watchdog->Stop();
  e->watchdog = ArmWatchdog(a, e, e->session_interval);
}

void SessionExpired(Adapter& a, const std::shared_ptr<DialogEntry>& e, std::string_view why) {
  a.Log().Warn("sip: session timer expired -- sending BYE (RFC 4028 §10)", {{"dialog", e->handle}, {"why", why}});
  auto [ctx, end] = base::WithTimeout(a.rootContext(), kExpiryByeTimeout);
  std::shared_ptr<pdlg::Session> leg = e->Client();
  if (!leg) leg = e->Server();
  if (leg) {
    (void)leg->Bye(ctx);
    leg->Close();
  }
  end();
  std::lock_guard report(e->report_mu);
  // Nothing is reported for a call that call control ended meanwhile.
  if (CallOps::Table(a).Drop(e->handle)) {
    CallOps::Report(a, Change(e->handle, port::DialogEnded, 408, std::string(port::kReasonSessionTimerExpired)));
  }
}

Headers SessionExpiresHeaders(int interval, std::string_view refresher, bool supported) {
  Headers out;
  out.emplace_back("Session-Expires",
                   refresher.empty() ? std::to_string(interval) : fmt::format("{};refresher={}", interval, refresher));
  out.emplace_back("Min-SE", std::to_string(kMinSessionInterval));
  if (supported) out.emplace_back("Supported", "timer");
  return out;
}

// Holds the adapter only while it refreshes, not while it waits.
void SessionRefreshLoop(const std::weak_ptr<Adapter>& wa, const Context& ctx, const std::shared_ptr<DialogEntry>& e,
                        int interval, const std::string& refresher, std::chrono::nanoseconds period) {
  while (!ctx.WaitFor(period)) {
    std::shared_ptr<Adapter> owner = wa.lock();
    if (!owner) return;
    Adapter& a = *owner;
    const Headers headers = SessionExpiresHeaders(interval, refresher, true);
    bool update = false;
    std::string sdp;
    {
      std::lock_guard lock(e->mu);
      update = e->peer_allows_update;
      // What was last sent, not what was last offered: an answer that took
      // up the peer's hold keeps saying so, and an unchanged description
      // keeps its version (RFC 4028 §7.4, RFC 6337 §5.2.5).
      sdp = e->last_sent_sdp.empty() ? e->local_sdp : e->last_sent_sdp;
    }
    std::string_view way = update ? "UPDATE" : "re-INVITE";
    base::Status st;
    if (update) {
      st = SendUpdate(a, ctx, *e, headers);
    } else if (sdp.empty()) {
      continue;
    } else {
      st = InDialogReInvite(a, ctx, *e, port::kSdpContentType, sdp, headers);
    }
    if (st) {
      a.Log().Debug("sip: session refreshed", {{"dialog", e->handle}, {"via", way}, {"interval", interval}});
      continue;
    }
    if (ctx.Done()) return;
    a.Log().Warn("sip: session refresh failed -- terminating", {{"dialog", e->handle}, {"via", way}, {"err", st.error()}});
    SessionExpired(a, e, fmt::format("refresh failed: {}", way));
    return;
  }
}

void StartSessionTimer(Adapter& a, const SessionTimerStart& s) {
  if (s.interval <= 0) return;
  DialogTable& t = CallOps::Table(a);
  auto e = t.Get(s.handle);
  if (!e) return;
  std::unique_lock lock(e->mu);
  e->session_interval = s.interval;
  e->StopSessionTimerLocked();
  if (!WeRefresh(s.refresher, s.sent_invite)) {
    e->watchdog = ArmWatchdog(a, e, s.interval);
    return;
  }
  auto [ctx, cancel] = base::WithCancel(a.rootContext());
  e->stop_refresh = cancel;
  lock.unlock();
  const auto period = t.SessionSecond() * RefreshEvery(s.interval);
  a.spawn([wa = a.weak_from_this(), ctx = ctx, e, interval = s.interval, refresher = s.refresher, period] {
    SessionRefreshLoop(wa, ctx, e, interval, refresher, period);
  });
}

// ---------------------------------------------------------------------
// Peer offers

// True when the offer lists voice formats and none of them is among the
// description's: an answer from that description would not match the offer.
bool SharesNoFormat(std::string_view description, std::string_view offer) {
  const auto ours = sdputil::OfferedAudioCodecs(description);
  const auto theirs = sdputil::OfferedAudioCodecs(offer);
  if (ours.empty() || theirs.empty()) return false;
  for (const auto& t : theirs) {
    for (const auto& o : ours) {
      if (!t.Name.empty() && !o.Name.empty() ? t.Name == o.Name : t.PayloadType == o.PayloadType) return false;
    }
  }
  return true;
}

void AnswerReoffer(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx,
                   std::string_view label) {
  const port::DialogHandle h = CallOps::MatchHandle(a, req);
  auto e = h.empty() ? nullptr : CallOps::Table(a).Get(h);
  std::unique_lock<std::mutex> answering;
  std::string stored, last;
  if (e) {
    answering = std::unique_lock(e->answer_mu);
    std::lock_guard lock(e->mu);
    stored = e->local_sdp;
    last = e->last_sent_sdp;
  }
  if (stored.empty()) return AnswerRequest(req, tx, 481, kNoDialog);

  const bool offered = !base::TrimSpace(req.body).empty();
  const std::string peer_dir = offered ? sdputil::Direction(req.body) : std::string();
  std::string body;
  // The media side's answer, when it gave one: from then on it is the
  // description this side offers (its codec and address, this side's hold).
  std::optional<std::string> media_answer;
  if (offered) {
    // The media side answers what the offer asks (codec, address); this
    // side's own hold, kept in what it last offered, still holds.
    std::string base_sdp = stored;
    if (auto answerer = a.reofferAnswerer()) {
      auto answer = answerer(h, req.body);
      if (!answer && base::Is(answer.error(), port::ErrIncompatibleSdp)) {
        return AnswerRequest(req, tx, 488, "Not Acceptable Here");  // RFC 3261 section 14.2
      }
      if (answer && *answer && !(*answer)->empty()) {
        base_sdp = std::move(**answer);
        media_answer = sdputil::WithDirection(base_sdp, sdputil::Direction(stored));
      }
    }
    if (!media_answer && SharesNoFormat(base_sdp, req.body)) {
      return AnswerRequest(req, tx, 488, "Not Acceptable Here");
    }
    body = sdputil::WithDirection(base_sdp, AnswerDirection(peer_dir, sdputil::Direction(stored)));
  } else {
    // No offer: this side offers what it last offered, hold included; the
    // answer comes in the ACK.
    body = stored;
  }
  body = NextDescription(last, body);

  psip::Response resp = psip::MakeResponse(req, 200, "OK");
  resp.headers.Append("Content-Type", std::string(port::kSdpContentType));
  resp.headers.Append("Contact", CallOps::DialogContact(a, *e));
  resp.body = body;
  {
    std::lock_guard lock(e->mu);
    // Set before the 2xx leaves, so that a quick ACK finds it.
    auto cseq = psip::GetCSeq(req);
    e->offer_in_2xx_cseq = !offered && cseq ? cseq->seq : 0;
  }
  a.traceMessage(fmt::format("{} answer >>>", label), resp);
  if (auto st = tx->Respond(std::move(resp)); !st) {
    a.Log().Warn(fmt::format("sip: {} answer failed", label), {{"dialog", h}, {"err", st.error()}});
    return;
  }
  {
    std::lock_guard lock(e->mu);
    e->last_sent_sdp = body;
    if (media_answer) e->local_sdp = std::move(*media_answer);
  }
  if (offered) {
    CallOps::Report(a, Change(h, PeerHolds(peer_dir) ? port::DialogRemoteHold : port::DialogRemoteResume, 200, {},
                              port::SdpOf(req.body)));
  }
  ResetSessionWatchdog(a, h);
  NotifyConnectedLine(a, h, req);
}

void OnReInvite(Adapter& a, const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
  a.Log().Debug("sip: in-dialog INVITE (peer re-INVITE)", {{"call-id", req.headers.Get("Call-ID").value_or("")}});
  AnswerReoffer(a, req, tx, "re-invite");
}

void OnUpdate(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("UPDATE <<<", req);
  if (!base::TrimSpace(req.body).empty()) return AnswerReoffer(a, req, tx, "update");
  // A session refresh (RFC 4028): echo the interval, never below our
  // minimum, with the peer as refresher.
  const port::DialogHandle h = CallOps::MatchHandle(a, req);
  if (h.empty()) return AnswerRequest(req, tx, 481, kNoDialog);
  psip::Response r = psip::MakeResponse(req, 200, "OK");
  if (auto se = ParseSessionExpires(req)) {
    for (auto& [name, value] : SessionExpiresHeaders(std::max(se->interval, kMinSessionInterval), "uas", false)) {
      r.headers.Append(name, value);
    }
  }
  if (auto st = tx->Respond(std::move(r)); !st) {
    a.Log().Warn("sip: UPDATE 200 failed", {{"err", st.error()}});
    return;
  }
  ResetSessionWatchdog(a, h);
  NotifyConnectedLine(a, h, req);
}

}  // namespace

std::string AnswerDirection(std::string_view offered, std::string_view wanted) {
  const bool send = Sends(wanted) && Receives(offered);
  const bool recv = Receives(wanted) && Sends(offered);
  if (send && recv) return "sendrecv";
  if (send) return "sendonly";
  if (recv) return "recvonly";
  return "inactive";
}

std::string NextDescription(std::string_view last, std::string_view next) {
  auto from = FindOrigin(last);
  auto at = FindOrigin(next);
  if (!from || !at) return std::string(next);
  if (WithOrigin(next, *at, last, *from, from->version) == last) return std::string(last);
  return WithOrigin(next, *at, last, *from, from->version + 1);
}

base::Status SendUpdate(Adapter& a, const Context& ctx, DialogEntry& e, const Headers& extra) {
  std::shared_ptr<pdlg::Session> leg = e.Client();
  std::string_view label = "UPDATE(client)";
  if (!leg) {
    leg = e.Server();
    label = "UPDATE(server)";
  }
  if (!leg) return base::Fail(base::Error(fmt::format("update: dialog {} has no live leg", base::Quote(e.handle))));
  psip::Request req;
  req.method = "UPDATE";
  req.headers.Append("Contact", CallOps::DialogContact(a, e));
  for (const auto& [name, value] : extra) req.headers.Append(name, value);
  auto [attempt, cancel] = base::WithTimeout(ctx, kUpdateTimeout);
  auto resp = DoTraced(a, label, [&](psip::Request& sent) { return leg->Do(attempt, std::move(req), &sent); });
  cancel();
  if (!resp) return base::Fail(base::Wrap("update", resp.error()));
  if (resp->status == 200) return {};
  return base::Fail(SipError(resp->status, resp->reason));
}

void TakeAnswerInAck(Adapter& a, const psip::Request& ack) {
  if (base::TrimSpace(ack.body).empty()) return;
  auto cseq = psip::GetCSeq(ack);
  if (!cseq) return;
  const port::DialogHandle h = CallOps::MatchHandle(a, ack);
  auto e = h.empty() ? nullptr : CallOps::Table(a).Get(h);
  if (!e) return;
  {
    std::lock_guard lock(e->mu);
    if (e->offer_in_2xx_cseq == 0 || e->offer_in_2xx_cseq != cseq->seq) return;
    e->offer_in_2xx_cseq = 0;
  }
  a.traceMessage("ACK <<<", ack);
  const std::string dir = sdputil::Direction(ack.body);
  CallOps::Report(a, Change(h, PeerHolds(dir) ? port::DialogRemoteHold : port::DialogRemoteResume, 200, {},
                            port::SdpOf(ack.body)));
}

void InitSessionHandlers(Adapter& a) {
  DialogTable& t = CallOps::Table(a);
  t.SetReInviteHandler([&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    OnReInvite(a, req, std::move(tx));
  });
  t.SetSessionTimerHook([&a](const SessionTimerStart& s) { StartSessionTimer(a, s); });
  a.handle("UPDATE", [&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    OnUpdate(a, req, tx);
  });
}

}  // namespace tovu::vorsa::sip
