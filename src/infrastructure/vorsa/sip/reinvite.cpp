// The re-INVITE this side sends with a new local SDP (hold, resume, media
// moves), with the RFC 3261 §14.1 back-off after a 491 glare.
#include <fmt/format.h>

#include <random>

#include "base/format.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;

// Counts waits, not sends: two back-offs allow three INVITEs, and a 491 to the third goes back to
// the caller as an error.
constexpr int kMaxGlareBackoffs = 2;

// RFC 3261 §14.1: the owner of the Call-ID waits 2.1 s to 4 s, the other
// side up to 2 s, so that the two ends do not collide again.
std::chrono::milliseconds GlareWait(bool owns_call_id) {
  // One generator per thread, so concurrent calls draw without a lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  // The cap keeps r below 1, so the waits stay under 4000 ms and 2000 ms. With r = 0.5 the owner
  // waits 2100 + 950 = 3050 ms, the other side 1000 ms.
  double r = std::min(std::uniform_real_distribution<double>(0.0, 1.0)(gen), 0.999999);
  if (owns_call_id) return 2100ms + std::chrono::milliseconds(static_cast<int>(r * 1900));
  return std::chrono::milliseconds(static_cast<int>(r * 2000));
}

}  // namespace

// Blocks until the exchange ends and leaves the SDP fields of e alone; storing the new description
// is up to the caller.
base::Status InDialogReInvite(Adapter& a, const Context& ctx, DialogEntry& e, std::string_view content_type,
                              std::string_view body, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::shared_ptr<pdlg::Session> leg;
  bool client = false;
  if (auto c = e.Client()) {
    leg = c;
    // A client leg means this side placed the call and so owns the Call-ID, which later picks the
    // longer glare wait.
    client = true;
  } else {
    leg = e.Server();
  }
  if (!leg) return base::Fail(base::Error(fmt::format("reinvite: dialog {} has no live leg", base::Quote(e.handle))));
  const std::string label = client ? "re-INVITE(client)" : "re-INVITE(server)";
  for (int backoffs = 0;;) {
    // Built anew each round, because the send below moves the request away.
    psip::Request req;
    req.method = "INVITE";
    req.headers.Append("Contact", CallOps::DialogContact(a, e));
    req.headers.Append("Content-Type", std::string(content_type.empty() ? "application/sdp" : content_type));
    for (const auto& [name, value] : extra) req.headers.Append(name, value);
    req.body = std::string(body);
    auto [attempt, cancel] = base::WithTimeout(ctx, 10s);
    auto resp = DoTraced(a, label, [&](psip::Request& sent) { return leg->Do(attempt, std::move(req), &sent); });
    cancel();
    if (!resp) return base::Fail(base::Wrap("reinvite", resp.error()));
    if (resp->status >= 200 && resp->status < 300) {
      // A 2xx to an INVITE is acknowledged by a separate request on the dialog, so success is
      // reported only once that ACK is written.
      psip::Request ack;
      ack.method = "ACK";
      psip::Request sent;
      if (auto st = leg->WriteRequest(std::move(ack), &sent); !st) return base::Fail(base::Wrap("reinvite", st.error()));
      a.traceMessage("ACK >>>", sent);
      return {};
    }
    if (resp->status != 491 || backoffs >= kMaxGlareBackoffs) return base::Fail(SipError(resp->status, resp->reason));
    ++backoffs;
    a.Log().Debug("sip: 491 re-INVITE glare -- backing off", {{"dialog", e.handle}, {"attempt", backoffs}});
    // A true result means ctx ended during the wait, so its error is returned instead of another
    // try.
    if (ctx.WaitFor(GlareWait(client))) return base::Fail(*ctx.Err());
  }
}

base::Status Adapter::ReInvite(const Context& ctx, const port::DialogHandle& h, const port::SdpBody& sdp) {
  auto e = CallOps::Table(*this).Get(h);
  if (!e) return base::Fail(base::Error(fmt::format("reinvite: unknown dialog {}", base::Quote(h))));
  std::string body;
  {
    // Held only to read the last description; the network exchange runs unlocked.
    std::lock_guard lock(e->mu);
    body = NextDescription(e->last_sent_sdp, sdp.Body);
  }
  if (auto st = InDialogReInvite(*this, ctx, *e, sdp.ContentType, body, {}); !st) return st;
  std::lock_guard lock(e->mu);
  // Reached only after success, so a failed re-INVITE keeps both old values: the caller's SDP and
  // the body actually sent.
  e->local_sdp = sdp.Body;
  e->last_sent_sdp = std::move(body);
  return {};
}

}  // namespace tovu::vorsa::sip
