/*
 * Turns the SIP adapter's callbacks into console lines and queue entries, and answers inbound
 * calls by itself once armed. An outgoing call goes through ExpectOutbound, then the adapter's
 * Invite, then Track, which ties the dialog to its echo session; an inbound one is ringed at once
 * and answered later on a task of its own. Either kind ends in Finish, which closes the session
 * and wakes the waiting mode. mu_ guards the call state, out_mu_ the output and answer_mu_ keeps
 * an answer and HangUpAll apart. The adapter and the media engine are called with mu_ released.
 */
#include <ctime>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "main/smoke.hpp"

namespace tovu::main {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, because adapter callbacks and answer tasks may format times at once.
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

SmokeSink::SmokeSink(std::ostream& out, std::chrono::milliseconds answer_delay)
    : out_(out), answer_delay_(answer_delay) {}

SmokeSink::~SmokeSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // an answer still waiting gives up at once
  }
  stop_cv_.notify_all();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Moved out so that the joins below run without tasks_mu_ held. The tasks use this object, so
    // they must end before its members go.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void SmokeSink::Attach(std::shared_ptr<SmokeAdapter> adapter, std::shared_ptr<SmokeMedia> media) {
  std::lock_guard lock(mu_);
  adapter_ = std::move(adapter);
  media_ = std::move(media);
}

void SmokeSink::ArmAutoAnswer(AutoBody body) {
  std::lock_guard lock(mu_);
  // An empty body disarms: later invites are then rejected with 486.
  auto_body_ = std::move(body);
}

void SmokeSink::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void SmokeSink::Wake() {
  // Under the lock, so that once SetWake(nullptr) returns no call is left
  // running on what the old function refers to.
  std::lock_guard lock(mu_);
  // The callers must not hold mu_, which is not recursive.
  if (wake_) wake_();
}

void SmokeSink::ExpectOutbound() {
  std::lock_guard lock(mu_);
  outbound_pending_ = true;
}

void SmokeSink::Track(const vport::DialogHandle& dialog, const vport::MediaSessionHandle& media) {
  std::vector<vport::DialogStateChange> held;
  {
    std::lock_guard lock(mu_);
    sessions_[dialog] = media;
    outbound_pending_ = false;
    // Taken out under the lock and replayed after it, since OnDialogStateChanged locks mu_ itself.
    // With outbound_pending_ already false, the replay cannot put the reports back into early_.
    held.swap(early_);
  }
  for (const auto& c : held) OnDialogStateChanged(Context::Background(), c);
}

void SmokeSink::Print(const std::string& line) {
  std::lock_guard lock(out_mu_);
  out_ << line << '\n' << std::flush;
}

void SmokeSink::OnRegistrationStateChanged(const Context&, const vport::RegStateChange& c) {
  if (c.Registered) {
    ever_registered_.store(true);
    Print(fmt::format("[{}] REGISTERED account={} expires_at={}", Now(), c.AccountID,
                      c.ExpiresAt ? base::FormatRfc3339Local(*c.ExpiresAt) : std::string()));
  } else {
    std::string line = fmt::format("[{}] NOT-REGISTERED account={} code={} reason={}", Now(), c.AccountID, c.Code,
                                   base::Quote(c.Reason));
    std::unique_lock lock(out_mu_);
    // Only the plain "unregistered" report is held; other failures are printed even during a hold.
    if (hold_unregistered_ && c.Reason == vport::kReasonUnregistered) {
      held_lines_.push_back(std::move(line));
    } else {
      // Print takes out_mu_ again, so it has to be free first.
      lock.unlock();
      Print(line);
    }
  }
  // Stored before the push, so a waiter that takes this result from the queue does not read an
  // older state.
  last_registered_.store(c.Registered);
  reg_result_.Push(c);
}

void SmokeSink::HoldUnregistered() {
  std::lock_guard lock(out_mu_);
  hold_unregistered_ = true;
}

void SmokeSink::EndHoldUnregistered(bool print) {
  std::lock_guard lock(out_mu_);
  hold_unregistered_ = false;
  if (print) {
    // Written straight to the stream because out_mu_ is already held. Without print the held lines
    // are discarded.
    for (const auto& line : held_lines_) out_ << line << '\n';
    out_ << std::flush;
  }
  held_lines_.clear();
}

vport::InviteDecision SmokeSink::OnIncomingInvite(const Context&, const vport::IncomingInvite& inv) {
  Print(fmt::format("[{}] INCOMING account={} to={} from={} display={} journey={} dialog={}", Now(), inv.AccountID,
                    inv.To, inv.From, base::Quote(inv.FromDisplay), base::Quote(inv.JourneyID), inv.Dialog));
  bool armed = false;
  {
    std::lock_guard lock(mu_);
    armed = static_cast<bool>(auto_body_);
  }
  vport::InviteDecision d;
  if (!armed) {
    d.Action = vport::ActionReject;
    d.RejectCode = 486;
    return d;
  }
  {
    std::lock_guard lock(mu_);
    // Must come before the task starts: AutoAnswer takes a dialog missing from ringing_ as a call
    // that is already over.
    ringing_.insert(inv.Dialog);
  }
  std::lock_guard lock(tasks_mu_);
  // The invite is copied into the task, as the reference ends with this callback. Waiting there
  // lets the adapter have its ring decision without the answer delay.
  tasks_.emplace_back([this, inv] { AutoAnswer(inv); });
  d.Action = vport::ActionRing;
  return d;
}

void SmokeSink::AutoAnswer(vport::IncomingInvite inv) {
  {
    std::unique_lock lock(mu_);
    // Ends early only when stopping_ is set; a caller who gives up is noticed after the delay,
    // through ringing_.
    stop_cv_.wait_for(lock, answer_delay_, [&] { return stopping_; });
  }
  // Held until the answer is out, so that HangUpAll sees it either ringing
  // or answered.
  std::lock_guard answering(answer_mu_);
  AutoBody body;
  std::shared_ptr<SmokeAdapter> adapter;
  std::shared_ptr<SmokeMedia> media;
  {
    std::lock_guard lock(mu_);
    // Stopping, or the caller gave up meanwhile: nothing to answer.
    if (stopping_ || ringing_.erase(inv.Dialog) == 0) return;
    // Copied so that the calls below run without mu_, which Track needs.
    body = auto_body_;
    adapter = adapter_;
    media = media_;
  }
  if (!body || !adapter || !media) return;
  auto made = body();
  if (!made) return;
  auto ctx = Context::Background();
  // An invite without SDP skips this. A failed offer is only printed, and the 200 still goes out.
  if (!inv.SDP.Body.empty()) {
    if (auto r = media->ApplyRemoteSdp(ctx, made->first, {inv.SDP.Body}); !r) {
      Print(fmt::format("[{}] media: apply offer failed: {}", Now(), r.error()));
    }
  }
  // Before the 200, so that a hang-up right after the answer finds the session to close.
  Track(inv.Dialog, made->first);
  if (auto r = adapter->Respond(ctx, inv.Dialog, 200, "OK", vport::SdpOf(made->second)); !r) {
    Print(fmt::format("[{}] answer failed: {}", Now(), r.error()));
  } else {
    Print(fmt::format("[{}] ANSWERED dialog={} -- echo media active (caller hears themselves)", Now(), inv.Dialog));
  }
}

void SmokeSink::ApplyRemote(const vport::DialogStateChange& c) {
  if (!c.SDP || c.SDP->Body.empty()) return;
  std::optional<vport::MediaSessionHandle> h;
  std::shared_ptr<SmokeMedia> media;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(c.Dialog); it != sessions_.end()) h = it->second;
    media = media_;
  }
  if (!h || !media) return;
  std::string_view body = c.SDP->Body;
  // Walks the body line by line. For "c=x\r\nm=audio 9" the first newline is at 4: "c=x" is
  // printed with its \r trimmed and 5 characters are dropped; the rest has no newline, so it is
  // printed and the loop ends.
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = base::TrimSpace(body.substr(0, nl));
    if (line.starts_with("c=") || line.starts_with("m=audio")) Print(fmt::format("[{}] remote sdp: {}", Now(), line));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  if (auto r = media->ApplyRemoteSdp(Context::Background(), *h, {c.SDP->Body}); !r) {
    Print(fmt::format("[{}] media: apply remote sdp failed: {}", Now(), r.error()));
  }
}

void SmokeSink::HangUpAll(const Context& ctx) {
  // Waits for an answer in progress, whose call is then among the sessions hung up below.
  std::lock_guard answering(answer_mu_);
  std::set<vport::DialogHandle> ringing;
  std::vector<vport::DialogHandle> live;
  std::shared_ptr<SmokeAdapter> adapter;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    auto_body_ = nullptr;
    ringing.swap(ringing_);
    // Only the dialogs are copied; the entries stay for Finish to remove.
    for (const auto& [dialog, media] : sessions_) live.push_back(dialog);
    adapter = adapter_;
  }
  stop_cv_.notify_all();
  if (!adapter) return;
  for (const auto& d : ringing) {
    Print(fmt::format("[{}] declining dialog={} (shutting down)", Now(), d));
    (void)adapter->Respond(ctx, d, 480, "Temporarily Unavailable", std::nullopt);
  }
  for (const auto& d : live) {
    Print(fmt::format("[{}] hanging up dialog={}", Now(), d));
    (void)adapter->Bye(ctx, d);
    // Closes the session whether or not the BYE went through.
    Finish(d);
  }
}

void SmokeSink::Finish(const vport::DialogHandle& dialog) {
  std::optional<vport::MediaSessionHandle> h;
  std::shared_ptr<SmokeMedia> media;
  {
    std::lock_guard lock(mu_);
    ringing_.erase(dialog);
    if (auto it = sessions_.find(dialog); it != sessions_.end()) {
      h = it->second;
      // Removing the entry under the lock means that a second Finish for the same dialog does not
      // close its session again, though it still reports the dialog as ended.
      sessions_.erase(it);
    }
    media = media_;
  }
  if (h && media) {
    // Read before Close, while the handle is still open.
    auto [rx, tx] = media->Counters(*h);
    Print(fmt::format("[{}] media closed dialog={} rtp_rx={} rtp_tx={}", Now(), dialog, rx, tx));
    media->Close(*h);
  }
  // Pushed before Wake, so a woken waiter finds the entry; calls that never had a session are
  // reported too.
  ended_.Push(dialog);
  Wake();
}

void SmokeSink::OnDialogStateChanged(const Context&, const vport::DialogStateChange& c) {
  {
    std::lock_guard lock(mu_);
    // Reports for dialogs already tracked pass through even while an outgoing call is pending.
    if (outbound_pending_ && !sessions_.contains(c.Dialog)) {
      early_.push_back(c);
      return;
    }
  }
  switch (c.Kind) {
    case vport::DialogTrying:
      Print(fmt::format("[{}] 100 Trying dialog={}", Now(), c.Dialog));
      break;
    case vport::DialogProceeding:
      Print(fmt::format("[{}] 180 Ringing dialog={}", Now(), c.Dialog));
      break;
    case vport::DialogEarlyMedia:
      Print(fmt::format("[{}] 183 Early media dialog={}", Now(), c.Dialog));
      ApplyRemote(c);
      break;
    case vport::DialogAnswered:
      Print(fmt::format("[{}] 200 ANSWERED dialog={}", Now(), c.Dialog));
      // The remote media is applied before the push, so a mode woken by the answer finds that step
      // done.
      ApplyRemote(c);
      answered_.Push(c.Dialog);
      Wake();
      break;
    case vport::DialogFailed:
      Print(fmt::format("[{}] FAILED dialog={} code={} reason={}", Now(), c.Dialog, c.Code, base::Quote(c.Reason)));
      Finish(c.Dialog);
      break;
    case vport::DialogEnded:
      Print(fmt::format("[{}] PEER HUNG UP dialog={}", Now(), c.Dialog));
      Finish(c.Dialog);
      break;
    case vport::DialogCanceled:
      Print(fmt::format("[{}] PEER CANCELED dialog={}", Now(), c.Dialog));
      Finish(c.Dialog);
      break;
    default:
      break;
  }
}

}  // namespace tovu::main
