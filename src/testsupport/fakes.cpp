#include "testsupport/fakes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"

namespace tovu::testsupport {

namespace {

template <class Pred>
bool WaitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds timeout,
            Pred pred) {
  return cv.wait_for(lock, timeout, pred);
}

std::string HandleText(std::string_view op, const vport::MediaSessionHandle& h) {
  return fmt::format("{} {}", op, h);
}

}  // namespace

// ---------------------------------------------------------------- Failures

void Failures::Fail(std::string_view op, base::Error err, int times) {
  auto& q = next_[std::string(op)];
  for (int i = 0; i < times; ++i) q.push_back(err);
}

void Failures::FailAlways(std::string_view op, base::Error err) { always_.insert_or_assign(std::string(op), err); }

void Failures::Clear(std::string_view op) {
  if (auto it = next_.find(op); it != next_.end()) next_.erase(it);
  if (auto it = always_.find(op); it != always_.end()) always_.erase(it);
}

void Failures::ClearAll() {
  next_.clear();
  always_.clear();
}

std::optional<base::Error> Failures::Take(std::string_view op) {
  if (auto it = next_.find(op); it != next_.end() && !it->second.empty()) {
    base::Error e = it->second.front();
    it->second.pop_front();
    return e;
  }
  if (auto it = always_.find(op); it != always_.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------- journal

void Journal::Note(std::string entry) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    hook = onNote_;
  }
  if (hook) hook(entry);
}

void Journal::OnNote(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onNote_ = std::move(hook);
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> Journal::With(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

int Journal::IndexOf(std::string_view entry) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == entry) return static_cast<int>(i);
  }
  return -1;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// ---------------------------------------------------------------- identifiers

std::string TestULID(std::uint64_t n) {
  // A fixed, valid time prefix, then n in Crockford base32 (16 digits).
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out = "01HZ000000";
  std::string digits(16, '0');
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kCrockford[n % 32];
    n /= 32;
  }
  return out + digits;
}

std::string FakeIDs::NewID() const {
  std::lock_guard lock(mu_);
  std::string id;
  if (!script_.empty()) {
    id = std::move(script_.front());
    script_.pop_front();
  } else {
    id = TestULID(++next_);
  }
  issued_.push_back(id);
  return id;
}

void FakeIDs::Script(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  for (auto& id : ids) script_.push_back(std::move(id));
}

std::vector<std::string> FakeIDs::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

ScheduleFunc ScheduleOn(ManualScheduler& scheduler) {
  return [&scheduler](std::chrono::nanoseconds d, std::function<void()> fn) {
    scheduler.AfterFunc(d, std::move(fn));
  };
}

// ---------------------------------------------------------------- event bus

void FakeEventBus::Publish(EventPtr event) {
  if (!event) return;
  std::vector<Handler> targets;
  Note(fmt::format("bus: {}", event->EventName()));
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    for (const Sub& s : subs_) {
      if (s.name == event->EventName()) targets.push_back(s.handler);
    }
    for (const Sub& s : subs_) {
      if (s.name == kAllEvents) targets.push_back(s.handler);
    }
  }
  cv_.notify_all();
  for (const Handler& h : targets) h(event);
}

sport::EventBus::EndFunc FakeEventBus::Subscribe(std::string_view name, Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextSub_++;
  subs_.push_back(Sub{id, std::string(name), std::move(handler)});
  return [this, id] {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
  };
}

std::vector<EventPtr> FakeEventBus::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeEventBus::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const EventPtr& e : events_) out.emplace_back(e->EventName());
  return out;
}

std::size_t FakeEventBus::Count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const EventPtr& e) { return e->EventName() == name; }));
}

bool FakeEventBus::WaitFor(std::string_view name, std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitOn(lock, cv_, timeout, [&] {
    std::size_t n = 0;
    for (const EventPtr& e : events_) n += e->EventName() == name ? 1 : 0;
    return n >= count;
  });
}

void FakeEventBus::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// ---------------------------------------------------------------- unit of work

namespace {
const int kTxKey = 0;
}

bool FakeUnitOfWork::InTx(const base::Context& ctx) { return ctx.Value(&kTxKey) != nullptr; }

base::Status FakeUnitOfWork::WithinTx(const base::Context& ctx, const TxFunc& fn) {
  if (InTx(ctx)) return fn(ctx);  // join the outer transaction
  {
    std::lock_guard lock(mu_);
    if (failBegin_) {
      base::Error e = *failBegin_;
      failBegin_.reset();
      return base::Fail(e);
    }
  }
  base::Status st = fn(base::WithValue(ctx, &kTxKey, true));
  std::lock_guard lock(mu_);
  if (st) {
    ++commits_;
  } else {
    ++rollbacks_;
  }
  return st;
}

int FakeUnitOfWork::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

int FakeUnitOfWork::Rollbacks() const {
  std::lock_guard lock(mu_);
  return rollbacks_;
}

void FakeUnitOfWork::FailBegin(base::Error err) {
  std::lock_guard lock(mu_);
  failBegin_ = std::move(err);
}

// ---------------------------------------------------------------- FakeSip

base::Error FakeSip::FinalResponse(int code, std::string reason) {
  return base::Error(fmt::format("sip: {} {}", code, reason)).WithPayload(vport::SipResult{code, std::move(reason)});
}

namespace {
std::string SipNote(const SipRequest& r) {
  std::string out = fmt::format("sip: {}", r.Method);
  if (!r.Dialog.empty()) out += " " + r.Dialog;
  if (!r.AccountID.empty() && r.Dialog.empty()) out += " " + r.AccountID;
  if (r.Method == FakeSip::kRespond || r.Method == FakeSip::kNotify) out += fmt::format(" {}", r.Code);
  if (r.Method == FakeSip::kInfo) {
    out += " ";
    base::AppendUtf8(out, r.Key);
  }
  return out;
}
}  // namespace

std::optional<base::Error> FakeSip::Record(SipRequest req) {
  Note(SipNote(req));
  std::optional<base::Error> err;
  {
    std::lock_guard lock(mu_);
    err = failures_.Take(req.Method);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
  return err;
}

std::optional<base::Error> FakeSip::Known(const vport::DialogHandle& h) const {
  auto it = dialogs_.find(h);
  if (it == dialogs_.end() || !it->second.live) return base::Error(fmt::format("sip: unknown dialog {}", h));
  return std::nullopt;
}

base::Status FakeSip::Ack(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kAck;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Bye(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kBye;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  dialogs_[dialog].live = false;
  return {};
}

base::Status FakeSip::Cancel(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kCancel;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  if (dialogs_[dialog].side == Side::Incoming) {
    return base::Fail(base::Error(fmt::format("sip: cancel: {} is an incoming dialog", dialog)));
  }
  return {};
}

base::Result<vport::DialogHandle> FakeSip::Invite(const base::Context&, const vport::InviteRequest& req) {
  SipRequest r;
  r.Method = kInvite;
  r.Invite = req;
  r.SDP = req.SDP;
  r.Account = req.Account;
  r.Target = req.Target;
  std::optional<base::Error> err;
  vport::DialogHandle h;
  std::function<void(const vport::DialogHandle&)> hook;
  {
    std::lock_guard lock(mu_);
    err = failures_.Take(kInvite);
    if (!err) {
      h = fmt::format("out-{}", ++nextOut_);
      dialogs_[h] = Dialog{Side::Outgoing};
      r.Dialog = h;
    }
    Note(SipNote(r));
    requests_.push_back(std::move(r));
    hook = onInvite_;
  }
  cv_.notify_all();
  if (err) return base::Fail(*err);
  if (hook) hook(h);
  return h;
}

base::Status FakeSip::ReInvite(const base::Context&, const vport::DialogHandle& dialog, const vport::SdpBody& sdp) {
  SipRequest r;
  r.Method = kReInvite;
  r.Dialog = dialog;
  r.SDP = sdp;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Register(const base::Context&, const vport::AccountSnapshot& account) {
  SipRequest r;
  r.Method = kRegister;
  r.Account = account;
  r.AccountID = account.AccountID;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Respond(const base::Context&, const vport::DialogHandle& dialog, int code,
                              std::string_view reason, const std::optional<vport::SdpBody>& sdp) {
  SipRequest r;
  r.Method = kRespond;
  r.Dialog = dialog;
  r.Code = code;
  r.Reason = std::string(reason);
  r.SDP = sdp;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  if (code >= 300) dialogs_[dialog].live = false;
  return {};
}

base::Status FakeSip::Unregister(const base::Context&, std::string_view accountID) {
  SipRequest r;
  r.Method = kUnregister;
  r.AccountID = std::string(accountID);
  Record(std::move(r));  // never fails
  return {};
}

base::Result<std::string> FakeSip::DialogReplaces(const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kReplaces;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto it = replaces_.find(dialog); it != replaces_.end()) return it->second;
  if (auto e = Known(dialog)) return base::Fail(*e);
  return fmt::format("{}@fake;to-tag=rt-{};from-tag=lt-{}", dialog, dialog, dialog);
}

base::Status FakeSip::NotifyReferStatus(const base::Context&, const vport::DialogHandle& dialog, int code) {
  SipRequest r;
  r.Method = kNotify;
  r.Dialog = dialog;
  r.Code = code;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Refer(const base::Context&, const vport::DialogHandle& dialog,
                            const vport::ReferTarget& target) {
  SipRequest r;
  r.Method = kRefer;
  r.Dialog = dialog;
  r.Refer = target;
  r.Target = target.Target;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Status FakeSip::SendInfoDtmf(const base::Context&, const vport::DialogHandle& dialog, char32_t key,
                                   int durationMs) {
  SipRequest r;
  r.Method = kInfo;
  r.Dialog = dialog;
  r.Key = key;
  r.DurationMs = durationMs;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Result<vport::SipResult> FakeSip::SendMessage(const base::Context&, const vport::AccountSnapshot& account,
                                                    std::string_view target, std::string_view body) {
  SipRequest r;
  r.Method = kMessage;
  r.Account = account;
  r.AccountID = account.AccountID;
  r.Target = std::string(target);
  r.Body = std::string(body);
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  return messageResult_;
}

base::Status FakeSip::SubscribeMWI(const base::Context&, const vport::AccountSnapshot& account) {
  SipRequest r;
  r.Method = kSubscribe;
  r.Account = account;
  r.AccountID = account.AccountID;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

void FakeSip::Fail(std::string_view method, base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail(method, std::move(err), times);
}

void FakeSip::FailAlways(std::string_view method, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.FailAlways(method, std::move(err));
}

void FakeSip::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.ClearAll();
}

void FakeSip::SetReplaces(const vport::DialogHandle& dialog, std::string value) {
  std::lock_guard lock(mu_);
  replaces_[dialog] = std::move(value);
}

void FakeSip::OnInvite(std::function<void(const vport::DialogHandle&)> hook) {
  std::lock_guard lock(mu_);
  onInvite_ = std::move(hook);
}

void FakeSip::SetMessageResult(vport::SipResult result) {
  std::lock_guard lock(mu_);
  messageResult_ = std::move(result);
}

void FakeSip::Attach(vport::SipEventSink& sink) {
  std::lock_guard lock(mu_);
  sink_ = &sink;
  ownedSink_.reset();
}

void FakeSip::Attach(std::shared_ptr<vport::SipEventSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = sink.get();
  ownedSink_ = std::move(sink);
}

vport::SipEventSink* FakeSip::Sink() const {
  std::lock_guard lock(mu_);
  if (sink_ == nullptr) {
    std::fprintf(stderr, "FakeSip: no SipEventSink attached (call Attach first)\n");
    std::abort();
  }
  return sink_;
}

void FakeSip::Report(const vport::DialogStateChange& change) {
  vport::SipEventSink* sink = Sink();
  {
    std::lock_guard lock(mu_);
    // Final outcomes end the dialog as the real layer forgets it.
    using K = vport::DialogEventKind;
    if (change.Kind == K::Failed || change.Kind == K::Ended || change.Kind == K::Canceled) {
      if (auto it = dialogs_.find(change.Dialog); it != dialogs_.end()) it->second.live = false;
    }
  }
  sink->OnDialogStateChanged(base::Context::Background(), change);
}

void FakeSip::Change(const vport::DialogHandle& h, vport::DialogEventKind kind, int code, std::string reason,
                     std::optional<std::string> sdp) {
  vport::DialogStateChange c;
  c.Dialog = h;
  c.Kind = kind;
  c.Code = code;
  c.Reason = std::move(reason);
  if (sdp) c.SDP = vport::SdpOf(std::move(*sdp));
  Report(c);
}

void FakeSip::Trying(const vport::DialogHandle& h) { Change(h, vport::DialogTrying, 100, ""); }
void FakeSip::Ringing(const vport::DialogHandle& h) { Change(h, vport::DialogProceeding, 180, ""); }
void FakeSip::EarlyMedia(const vport::DialogHandle& h, std::optional<std::string> sdp) {
  Change(h, vport::DialogEarlyMedia, 183, "", std::move(sdp));
}
void FakeSip::Answer(const vport::DialogHandle& h, std::optional<std::string> sdp) {
  Change(h, vport::DialogAnswered, 200, "", sdp ? std::move(sdp) : std::optional<std::string>(AnswerSdp()));
}
void FakeSip::FailDialog(const vport::DialogHandle& h, int code, std::string reason) {
  Change(h, vport::DialogFailed, code, std::move(reason));
}
void FakeSip::RingOut(const vport::DialogHandle& h) {
  Change(h, vport::DialogFailed, 486, std::string(vport::kReasonRingTimeout));
}
void FakeSip::PeerBye(const vport::DialogHandle& h) { Change(h, vport::DialogEnded, 200, ""); }
void FakeSip::SessionTimerExpired(const vport::DialogHandle& h) {
  Change(h, vport::DialogEnded, 408, std::string(vport::kReasonSessionTimerExpired));
}
void FakeSip::Canceled(const vport::DialogHandle& h) {
  bool outgoing = true;
  {
    std::lock_guard lock(mu_);
    if (auto it = dialogs_.find(h); it != dialogs_.end()) outgoing = it->second.side == Side::Outgoing;
  }
  Change(h, vport::DialogCanceled, 487, outgoing ? std::string(vport::kReasonRequestTerminated) : "");
}
void FakeSip::RemoteHold(const vport::DialogHandle& h, std::string sdp) {
  Change(h, vport::DialogRemoteHold, 200, "", std::move(sdp));
}
void FakeSip::RemoteResume(const vport::DialogHandle& h, std::string sdp) {
  Change(h, vport::DialogRemoteResume, 200, "", std::move(sdp));
}
void FakeSip::ReferProgress(const vport::DialogHandle& h, int code) {
  Change(h, vport::DialogReferProgress, code, "");
}
void FakeSip::ConnectedLine(const vport::DialogHandle& h, std::string uri, std::string display) {
  vport::DialogStateChange c;
  c.Dialog = h;
  c.Kind = vport::DialogConnectedLine;
  c.PeerURI = std::move(uri);
  c.PeerDisplay = std::move(display);
  Report(c);
}
void FakeSip::InfoDtmf(const vport::DialogHandle& h, char32_t key) {
  Change(h, vport::DialogInfoDtmf, static_cast<int>(key), "");
}

vport::DialogHandle FakeSip::NewIncomingDialog() {
  std::lock_guard lock(mu_);
  vport::DialogHandle h = fmt::format("in-{}", ++nextIn_);
  dialogs_[h] = Dialog{Side::Incoming};
  return h;
}

vport::InviteDecision FakeSip::Offer(vport::IncomingInvite invite) {
  if (invite.Dialog.empty()) {
    invite.Dialog = NewIncomingDialog();
  } else {
    std::lock_guard lock(mu_);
    dialogs_.try_emplace(invite.Dialog, Dialog{Side::Incoming});
  }
  vport::SipEventSink* sink = Sink();
  vport::InviteDecision d = sink->OnIncomingInvite(base::Context::Background(), invite);
  std::lock_guard lock(mu_);
  decisions_.push_back(d);
  // A refusal or redirect ends the dialog in the SIP layer.
  if (d.Action == vport::ActionReject || d.Action == vport::ActionRedirect) dialogs_[invite.Dialog].live = false;
  return d;
}

bool FakeSip::OfferRefer(const vport::IncomingRefer& refer) {
  return Sink()->OnIncomingRefer(base::Context::Background(), refer);
}
void FakeSip::Mwi(const vport::MwiSummary& summary) { Sink()->OnMwiNotify(base::Context::Background(), summary); }
void FakeSip::Registration(const vport::RegStateChange& change) {
  Sink()->OnRegistrationStateChanged(base::Context::Background(), change);
}
void FakeSip::IncomingMessage(const vport::IncomingMessage& msg) {
  Sink()->OnIncomingMessage(base::Context::Background(), msg);
}
void FakeSip::Uc(const vport::UcEvent& event) { Sink()->OnUcNotify(base::Context::Background(), event); }

std::string FakeSip::AnswerSdp() { return FakeMediaEngine::SdpFor(9000, "192.0.2.10", false); }

std::vector<SipRequest> FakeSip::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<SipRequest> FakeSip::RequestsOf(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<SipRequest> out;
  for (const auto& r : requests_) {
    if (r.Method == method) out.push_back(r);
  }
  return out;
}

std::size_t FakeSip::Count(std::string_view method) const { return RequestsOf(method).size(); }

std::optional<SipRequest> FakeSip::Last(std::string_view method) const {
  auto all = RequestsOf(method);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<SipRequest> FakeSip::Responses(const vport::DialogHandle& h) const {
  std::vector<SipRequest> out;
  for (auto& r : RequestsOf(kRespond)) {
    if (r.Dialog == h) out.push_back(std::move(r));
  }
  return out;
}

std::vector<vport::InviteDecision> FakeSip::Decisions() const {
  std::lock_guard lock(mu_);
  return decisions_;
}

bool FakeSip::Live(const vport::DialogHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = dialogs_.find(h);
  return it != dialogs_.end() && it->second.live;
}

bool FakeSip::WaitFor(std::string_view method, std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitOn(lock, cv_, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.Method == method ? 1 : 0;
    return n >= count;
  });
}

void FakeSip::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// ---------------------------------------------------------------- FakeSipEventSink

#define TOVU_SINK_RECORD(vec, value) \
  {                                  \
    std::lock_guard lock(mu_);       \
    vec.push_back(value);            \
  }                                  \
  cv_.notify_all();

void FakeSipEventSink::OnDialogStateChanged(const base::Context&, const vport::DialogStateChange& change) {
  TOVU_SINK_RECORD(changes_, change)
}
vport::InviteDecision FakeSipEventSink::OnIncomingInvite(const base::Context&, const vport::IncomingInvite& invite) {
  vport::InviteDecision d;
  {
    std::lock_guard lock(mu_);
    invites_.push_back(invite);
    d = decision_;
  }
  cv_.notify_all();
  return d;
}
void FakeSipEventSink::OnIncomingMessage(const base::Context&, const vport::IncomingMessage& msg) {
  TOVU_SINK_RECORD(messages_, msg)
}
bool FakeSipEventSink::OnIncomingRefer(const base::Context&, const vport::IncomingRefer& refer) {
  bool accept;
  {
    std::lock_guard lock(mu_);
    refers_.push_back(refer);
    accept = acceptRefer_;
  }
  cv_.notify_all();
  return accept;
}
void FakeSipEventSink::OnMwiNotify(const base::Context&, const vport::MwiSummary& summary) {
  TOVU_SINK_RECORD(mwi_, summary)
}
void FakeSipEventSink::OnRegistrationStateChanged(const base::Context&, const vport::RegStateChange& change) {
  TOVU_SINK_RECORD(regs_, change)
}
void FakeSipEventSink::OnUcNotify(const base::Context&, const vport::UcEvent& event) { TOVU_SINK_RECORD(uc_, event) }
void FakeSipEventSink::OnPresence(const base::Context&, const vport::PresenceReport& report) {
  TOVU_SINK_RECORD(presence_, report)
}
void FakeSipEventSink::OnPresencePublish(const base::Context&, const vport::PublishOutcome& outcome) {
  TOVU_SINK_RECORD(publishes_, outcome)
}

#undef TOVU_SINK_RECORD

void FakeSipEventSink::SetDecision(vport::InviteDecision decision) {
  std::lock_guard lock(mu_);
  decision_ = std::move(decision);
}
void FakeSipEventSink::SetAcceptRefer(bool accept) {
  std::lock_guard lock(mu_);
  acceptRefer_ = accept;
}

#define TOVU_SINK_GETTER(type, name, vec) \
  std::vector<type> FakeSipEventSink::name() const { \
    std::lock_guard lock(mu_);            \
    return vec;                           \
  }
TOVU_SINK_GETTER(vport::DialogStateChange, DialogChanges, changes_)
TOVU_SINK_GETTER(vport::IncomingInvite, Invites, invites_)
TOVU_SINK_GETTER(vport::IncomingMessage, Messages, messages_)
TOVU_SINK_GETTER(vport::IncomingRefer, Refers, refers_)
TOVU_SINK_GETTER(vport::MwiSummary, MwiSummaries, mwi_)
TOVU_SINK_GETTER(vport::RegStateChange, Registrations, regs_)
TOVU_SINK_GETTER(vport::UcEvent, UcEvents, uc_)
TOVU_SINK_GETTER(vport::PresenceReport, PresenceReports, presence_)
TOVU_SINK_GETTER(vport::PublishOutcome, PublishOutcomes, publishes_)
#undef TOVU_SINK_GETTER

bool FakeSipEventSink::WaitUntil(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const {
  // pred may read this sink, so it runs unlocked; short waits cover a
  // notification that lands between the check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------- FakeMediaEngine

base::Error FakeMediaEngine::Incompatible(std::string_view why) {
  return base::Errorf("{}: {}", vport::ErrIncompatibleSdp, why);
}

std::string FakeMediaEngine::SdpFor(int n, std::string_view ip, bool held) {
  return fmt::format(
      "v=0\r\n"
      "o=tovu {0} 1 IN IP4 {1}\r\n"
      "s=-\r\n"
      "c=IN IP4 {1}\r\n"
      "t=0 0\r\n"
      "m=audio {2} RTP/AVP 0 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a={3}\r\n",
      n, ip, 20000 + 2 * (n % 5000), held ? "sendonly" : "sendrecv");
}

FakeMediaEngine::Entry* FakeMediaEngine::Find(const vport::MediaSessionHandle& h) {
  auto it = sessions_.find(h);
  if (it == sessions_.end() || it->second.s.Closed) return nullptr;
  return &it->second;
}

base::Error FakeMediaEngine::Unknown(const vport::MediaSessionHandle& h) const {
  return base::Error(fmt::format("media: unknown session {}", base::Quote(h)));
}

void FakeMediaEngine::Op(std::string text) {
  Note("media: " + text);
  ops_.push_back(std::move(text));
}

base::Result<vport::NegotiatedMedia> FakeMediaEngine::ApplyRemoteSdp(const base::Context&,
                                                                     const vport::MediaSessionHandle& h,
                                                                     const vport::RemoteSdp& sdp) {
  std::lock_guard lock(mu_);
  Op(HandleText(kApplyRemoteSdp, h));
  if (auto e = failures_.Take(kApplyRemoteSdp)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.RemoteSdps.push_back(sdp.SDP);
  return negotiated_;
}

void FakeMediaEngine::Close(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kClose, h));
  if (Entry* e = Find(h)) {
    e->s.Closed = true;
    e->s.RecordingSink.reset();
  }
}

base::Result<vport::CreatedSession> FakeMediaEngine::CreateSession(const base::Context&,
                                                                   const vport::SessionSpec& spec) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take(kCreateSession)) {
    Op(std::string(kCreateSession));
    return base::Fail(*e);
  }
  const int n = ++next_;
  Entry entry;
  entry.n = n;
  entry.s.Handle = fmt::format("media-{}", n);
  entry.s.Spec = spec;
  entry.s.Local.SDP = SdpFor(n, localIP_, false);
  entry.s.Local.Addr = {localIP_, 20000 + 2 * (n % 5000)};
  entry.s.Local.Codec = {"PCMU", 0, 8000, 1};
  entry.s.Local.SrtpMode = spec.SrtpMode.empty() ? "disabled" : spec.SrtpMode;
  Op(HandleText(kCreateSession, entry.s.Handle));
  vport::CreatedSession out{entry.s.Handle, entry.s.Local};
  sessions_.emplace(entry.s.Handle, std::move(entry));
  return out;
}

base::Result<vport::SdpFragment> FakeMediaEngine::EnableVideo(const base::Context&, const vport::MediaSessionHandle&,
                                                              std::string_view) {
  return base::Fail(base::Error("media: video is not supported"));
}

base::Status FakeMediaEngine::SendDtmf(const vport::MediaSessionHandle& h, char32_t key) {
  std::lock_guard lock(mu_);
  Op(HandleText(kSendDtmf, h));
  if (auto e = failures_.Take(kSendDtmf)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  if (!e->s.TelephoneEvent) return base::Fail(vport::ErrNoTelephoneEvent);
  e->s.Dtmf.push_back(key);
  return {};
}

base::Result<vport::LocalSdp> FakeMediaEngine::SetHold(const vport::MediaSessionHandle& h, bool hold) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kSetHold, h, hold));
  if (auto e = failures_.Take(kSetHold)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.Held = hold;
  e->s.Local.SDP = SdpFor(e->n, e->s.Local.Addr.IP, hold);
  vport::LocalSdp out;
  out.SDP = e->s.Local.SDP;
  return out;
}

base::Status FakeMediaEngine::SetMute(const vport::MediaSessionHandle& h, bool mute) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kSetMute, h, mute));
  if (auto e = failures_.Take(kSetMute)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.Muted = mute;
  return {};
}

vport::QualityStats FakeMediaEngine::Stats(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Entry* e = Find(h);
  return e == nullptr ? vport::QualityStats{} : e->s.Stats;
}

base::Status FakeMediaEngine::Join(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kJoin, a, b));
  if (auto e = failures_.Take(kJoin)) return base::Fail(*e);
  if (a == b) return base::Fail(base::Error(fmt::format("media: join: session {} with itself", base::Quote(a))));
  Entry* ea = Find(a);
  Entry* eb = Find(b);
  if (ea == nullptr) return base::Fail(Unknown(a));
  if (eb == nullptr) return base::Fail(Unknown(b));
  ea->s.JoinedWith.insert(b);
  eb->s.JoinedWith.insert(a);
  return {};
}

base::Status FakeMediaEngine::Unjoin(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) {
  std::lock_guard lock(mu_);
  Op(fmt::format("{} {} {}", kUnjoin, a, b));
  if (auto e = failures_.Take(kUnjoin)) return base::Fail(*e);
  Entry* ea = Find(a);
  Entry* eb = Find(b);
  if (ea == nullptr) return base::Fail(Unknown(a));
  if (eb == nullptr) return base::Fail(Unknown(b));
  ea->s.JoinedWith.erase(b);
  eb->s.JoinedWith.erase(a);
  return {};
}

base::Result<vport::LocalSdp> FakeMediaEngine::Reanchor(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kReanchor, h));
  if (auto e = failures_.Take(kReanchor)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  if (localIP_.empty()) return base::Fail(base::Error("media: reanchor: no local address"));
  ++e->s.Reanchors;
  e->s.Local.Addr.IP = localIP_;
  e->s.Local.SDP = SdpFor(e->n, localIP_, e->s.Held);
  vport::LocalSdp out;
  out.SDP = e->s.Local.SDP;
  return out;
}

base::Status FakeMediaEngine::NoticeBeep(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kNoticeBeep, h));
  if (auto e = failures_.Take(kNoticeBeep)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  ++e->s.Beeps;
  return {};
}

base::Status FakeMediaEngine::StartRecording(const vport::MediaSessionHandle& h,
                                             std::shared_ptr<vport::WriteCloser> sink) {
  std::lock_guard lock(mu_);
  Op(HandleText(kStartRecording, h));
  if (auto e = failures_.Take(kStartRecording)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.RecordingSink = std::move(sink);
  return {};
}

base::Status FakeMediaEngine::StopRecording(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  Op(HandleText(kStopRecording, h));
  if (auto e = failures_.Take(kStopRecording)) return base::Fail(*e);
  Entry* e = Find(h);
  if (e == nullptr) return base::Fail(Unknown(h));
  e->s.RecordingSink.reset();
  return {};
}

void FakeMediaEngine::Fail(std::string_view op, base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail(op, std::move(err), times);
}

void FakeMediaEngine::FailAlways(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.FailAlways(op, std::move(err));
}

void FakeMediaEngine::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.ClearAll();
}

void FakeMediaEngine::SetNegotiated(vport::NegotiatedMedia negotiated) {
  std::lock_guard lock(mu_);
  negotiated_ = std::move(negotiated);
}

void FakeMediaEngine::SetStats(const vport::MediaSessionHandle& h, vport::QualityStats stats) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(h); it != sessions_.end()) it->second.s.Stats = stats;
}

void FakeMediaEngine::SetTelephoneEvent(const vport::MediaSessionHandle& h, bool negotiated) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(h); it != sessions_.end()) it->second.s.TelephoneEvent = negotiated;
}

void FakeMediaEngine::SetLocalIP(std::string ip) {
  std::lock_guard lock(mu_);
  localIP_ = std::move(ip);
}

std::optional<FakeMediaSession> FakeMediaEngine::Session(const vport::MediaSessionHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.s;
}

std::vector<FakeMediaSession> FakeMediaEngine::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int, FakeMediaSession>> ordered;
  for (const auto& [h, e] : sessions_) ordered.emplace_back(e.n, e.s);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FakeMediaSession> out;
  for (auto& [n, s] : ordered) out.push_back(std::move(s));
  return out;
}

std::size_t FakeMediaEngine::OpenCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& kv) { return !kv.second.s.Closed; }));
}

std::vector<std::string> FakeMediaEngine::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

// ---------------------------------------------------------------- tones and ring

void FakeTonePlayer::FeedbackDtmf(const vport::MediaSessionHandle& h, char32_t key) {
  std::lock_guard lock(mu_);
  std::string k;
  base::AppendUtf8(k, key);
  log_.push_back(fmt::format("feedback {} {}", h, k));
  Note("tone: " + log_.back());
}

base::Status FakeTonePlayer::StartTone(vport::ToneKind kind) {
  std::lock_guard lock(mu_);
  log_.push_back(fmt::format("start {}", kind));
  Note("tone: " + log_.back());
  if (auto e = failures_.Take("StartTone")) return base::Fail(*e);
  playing_ = kind;
  return {};
}

void FakeTonePlayer::StopTone() {
  std::lock_guard lock(mu_);
  log_.push_back("stop");
  Note("tone: stop");
  playing_.reset();
}

void FakeTonePlayer::FailStart(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("StartTone", std::move(err), times);
}

std::optional<vport::ToneKind> FakeTonePlayer::Playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

std::vector<std::string> FakeTonePlayer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

base::Status FakeRingController::StartRing(const base::Context&, const vport::RingProfile& profile) {
  std::lock_guard lock(mu_);
  ++starts_;
  last_ = profile;
  Note("ring: start");
  if (auto e = failures_.Take("StartRing")) return base::Fail(*e);
  ringing_ = true;
  return {};
}

void FakeRingController::StopRing() {
  std::lock_guard lock(mu_);
  ++stops_;
  ringing_ = false;
  Note("ring: stop");
}

void FakeRingController::FailStart(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("StartRing", std::move(err), times);
}

bool FakeRingController::Ringing() const {
  std::lock_guard lock(mu_);
  return ringing_;
}
int FakeRingController::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int FakeRingController::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}
std::optional<vport::RingProfile> FakeRingController::LastProfile() const {
  std::lock_guard lock(mu_);
  return last_;
}

// ---------------------------------------------------------------- recording files

base::Result<std::size_t> FakeRecordingSink::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error("recording sink: write after close"));
  if (failWrites_) {
    if (!writeErr_) writeErr_ = failWrites_;
    return base::Fail(*failWrites_);
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

base::Status FakeRecordingSink::Close() {
  std::lock_guard lock(mu_);
  ++closeCalls_;
  closed_ = true;
  Note("recsink: close " + path_);
  if (failClose_) return base::Fail(*failClose_);
  return {};
}

std::optional<base::Error> FakeRecordingSink::Err() {
  std::lock_guard lock(mu_);
  return writeErr_;
}

vport::RecordingFileStats FakeRecordingSink::Stats() {
  std::lock_guard lock(mu_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes_.data(), bytes_.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return vport::RecordingFileStats{static_cast<std::int64_t>(bytes_.size()), hex};
}

void FakeRecordingSink::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  failWrites_ = std::move(err);
}

void FakeRecordingSink::FailClose(base::Error err) {
  std::lock_guard lock(mu_);
  failClose_ = std::move(err);
}

std::vector<std::uint8_t> FakeRecordingSink::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool FakeRecordingSink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeRecordingSink::CloseCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}

base::Result<vport::CreatedRecordingFile> FakeRecordingFiles::Create(std::string_view recordingID) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("Create")) return base::Fail(*e);
  Note(fmt::format("recfiles: create {}", recordingID));
  auto sink = std::make_shared<FakeRecordingSink>(fmt::format("/recordings/{}.wav", recordingID));
  sink->SetJournal(journal());
  sinks_.insert_or_assign(std::string(recordingID), sink);
  created_.emplace_back(recordingID);
  return vport::CreatedRecordingFile{sink, sink->Path()};
}

void FakeRecordingFiles::Fail(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Create", std::move(err), times);
}

std::shared_ptr<FakeRecordingSink> FakeRecordingFiles::Sink(std::string_view recordingID) const {
  std::lock_guard lock(mu_);
  auto it = sinks_.find(recordingID);
  return it == sinks_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeRecordingFiles::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}

// ---------------------------------------------------------------- FakeAccountRepo

std::vector<account::SipAccount> FakeAccountRepo::Sorted() const {
  std::vector<const account::SipAccount*> ptrs;
  for (const auto& [id, a] : accounts_) ptrs.push_back(&a);
  std::vector<account::SipAccount> out;
  for (const account::SipAccount* a : account::OldestFirst(ptrs)) out.push_back(*a);
  return out;
}

base::Result<std::vector<account::SipAccount>> FakeAccountRepo::AllEnabled(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("AllEnabled")) return base::Fail(*e);
  auto all = Sorted();
  std::erase_if(all, [](const account::SipAccount& a) { return !a.Enabled(); });
  return all;
}

base::Result<account::SipAccount> FakeAccountRepo::ByID(const base::Context&, const account::ID& id) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("ByID")) return base::Fail(*e);
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return base::Fail(base::Errorf("account {}: {}", id.String(), sport::ErrNotFound));
  return it->second;
}

base::Status FakeAccountRepo::Delete(const base::Context&, const account::ID& id) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("Delete")) return base::Fail(*e);
  if (accounts_.erase(id) == 0) return base::Fail(base::Errorf("account {}: {}", id.String(), sport::ErrNotFound));
  return {};
}

base::Result<std::vector<account::SipAccount>> FakeAccountRepo::List(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("List")) return base::Fail(*e);
  return Sorted();
}

base::Status FakeAccountRepo::Save(const base::Context&, const account::SipAccount& a) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("Save")) return base::Fail(*e);
  if (a.DefaultOutbound()) {
    for (const auto& [id, other] : accounts_) {
      if (id != a.ID() && other.DefaultOutbound()) return base::Fail(account::ErrDefaultTaken);
    }
  }
  accounts_.insert_or_assign(a.ID(), a);
  return {};
}

void FakeAccountRepo::Put(const account::SipAccount& a) {
  std::lock_guard lock(mu_);
  accounts_.insert_or_assign(a.ID(), a);
}

void FakeAccountRepo::Fail(std::string_view op, base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail(op, std::move(err), times);
}

std::size_t FakeAccountRepo::Size() const {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

// ---------------------------------------------------------------- FakeHistoryLog

base::Status FakeHistoryLog::Append(const base::Context& ctx, const history::CallLogEntry& entry) {
  {
    std::lock_guard lock(mu_);
    Note(fmt::format("history: append {}", entry.ID()));
    if (auto e = failures_.Take("Append")) return base::Fail(*e);
    const bool known = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const history::CallLogEntry& x) { return x.ID() == entry.ID(); });
    if (known) return {};
    entries_.push_back(entry);
    inTx_.push_back(FakeUnitOfWork::InTx(ctx));
  }
  cv_.notify_all();
  return {};
}

base::Status FakeHistoryLog::Delete(const base::Context&, std::string_view entryID) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].ID() == entryID) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      inTx_.erase(inTx_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return {};
}

std::vector<history::CallLogEntry> FakeHistoryLog::List(const base::Context&, int limit) {
  std::lock_guard lock(mu_);
  const std::size_t n = static_cast<std::size_t>(limit <= 0 ? vport::kHistoryDefaultLimit : limit);
  std::vector<history::CallLogEntry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

void FakeHistoryLog::FailAppend(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Append", std::move(err), times);
}

std::vector<history::CallLogEntry> FakeHistoryLog::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<bool> FakeHistoryLog::AppendedInTx() const {
  std::lock_guard lock(mu_);
  return inTx_;
}

bool FakeHistoryLog::WaitForEntries(std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitOn(lock, cv_, timeout, [&] { return entries_.size() >= count; });
}

// ---------------------------------------------------------------- FakeRecordingRepo

base::Result<std::vector<recording::Recording>> FakeRecordingRepo::List(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("List")) return base::Fail(*e);
  return recs_;
}

base::Status FakeRecordingRepo::Save(const base::Context&, const recording::Recording& rec) {
  std::lock_guard lock(mu_);
  ++saveCalls_;
  Note(fmt::format("recrepo: save {}", rec.ID()));
  if (auto e = failures_.Take("Save")) return base::Fail(*e);
  const bool known =
      std::any_of(recs_.begin(), recs_.end(), [&](const recording::Recording& r) { return r.ID() == rec.ID(); });
  if (!known) recs_.push_back(rec);
  return {};
}

void FakeRecordingRepo::Fail(std::string_view op, base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail(op, std::move(err), times);
}

void FakeRecordingRepo::FailAlways(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.FailAlways(op, std::move(err));
}

void FakeRecordingRepo::Put(const recording::Recording& rec) {
  std::lock_guard lock(mu_);
  recs_.push_back(rec);
}

std::vector<recording::Recording> FakeRecordingRepo::Saved() const {
  std::lock_guard lock(mu_);
  return recs_;
}

int FakeRecordingRepo::SaveCalls() const {
  std::lock_guard lock(mu_);
  return saveCalls_;
}

// ---------------------------------------------------------------- FakeDtmfLog

base::Status FakeDtmfLog::Append(std::string_view callID, const call::DtmfSignal& signal) {
  std::lock_guard lock(mu_);
  if (auto e = failures_.Take("Append")) return base::Fail(*e);
  auto it = byCall_.find(callID);
  if (it == byCall_.end()) it = byCall_.emplace(std::string(callID), std::vector<call::DtmfSignal>{}).first;
  it->second.push_back(signal);
  return {};
}

base::Result<std::vector<call::DtmfSignal>> FakeDtmfLog::ByCall(std::string_view callID) {
  std::lock_guard lock(mu_);
  auto it = byCall_.find(callID);
  if (it == byCall_.end()) return std::vector<call::DtmfSignal>{};
  return it->second;
}

void FakeDtmfLog::FailAppend(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Append", std::move(err), times);
}

// ---------------------------------------------------------------- optional ports

bool FakeModuleAccess::VorsaAllowed(std::string_view permission) {
  std::lock_guard lock(mu_);
  asked_.emplace_back(permission);
  return !denied_.contains(permission);
}
bool FakeModuleAccess::VorsaEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}
bool FakeModuleAccess::VorsaInboundAllowed() {
  std::lock_guard lock(mu_);
  return inbound_;
}
bool FakeModuleAccess::VorsaOutboundAllowed() {
  std::lock_guard lock(mu_);
  return outbound_;
}
void FakeModuleAccess::SetEnabled(bool v) {
  std::lock_guard lock(mu_);
  enabled_ = v;
}
void FakeModuleAccess::SetInbound(bool v) {
  std::lock_guard lock(mu_);
  inbound_ = v;
}
void FakeModuleAccess::SetOutbound(bool v) {
  std::lock_guard lock(mu_);
  outbound_ = v;
}
void FakeModuleAccess::Deny(std::string_view permission) {
  std::lock_guard lock(mu_);
  denied_.emplace(permission);
}
void FakeModuleAccess::Allow(std::string_view permission) {
  std::lock_guard lock(mu_);
  if (auto it = denied_.find(permission); it != denied_.end()) denied_.erase(it);
}
std::vector<std::string> FakeModuleAccess::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

base::Result<vport::TrackIDs> FakeCallTrack::RegisterMovement(const base::Context&, std::string_view cid,
                                                              std::string_view target,
                                                              std::string_view movementType) {
  std::lock_guard lock(mu_);
  regs_.push_back({"movement", std::string(cid), std::string(target), std::string(movementType)});
  if (auto e = failures_.Take("Register")) return base::Fail(*e);
  return ids_;
}

base::Result<vport::TrackIDs> FakeCallTrack::RegisterOutbound(const base::Context&, std::string_view target) {
  std::lock_guard lock(mu_);
  regs_.push_back({"outbound", "", std::string(target), ""});
  if (auto e = failures_.Take("Register")) return base::Fail(*e);
  return ids_;
}

void FakeCallTrack::SetIDs(vport::TrackIDs ids) {
  std::lock_guard lock(mu_);
  ids_ = std::move(ids);
}

void FakeCallTrack::Fail(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Register", std::move(err), times);
}

std::vector<FakeCallTrack::Registration> FakeCallTrack::Registrations() const {
  std::lock_guard lock(mu_);
  return regs_;
}

// ---------------------------------------------------------------- PortFakes

PortFakes::PortFakes() {
  Bus->SetJournal(Journal);
  Sip->SetJournal(Journal);
  Media->SetJournal(Journal);
  Tones->SetJournal(Journal);
  Ring->SetJournal(Journal);
  RecFiles->SetJournal(Journal);
  History->SetJournal(Journal);
  RecordingRepo->SetJournal(Journal);
}

// ---------------------------------------------------------------- accounts

namespace {
template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) {
    std::fprintf(stderr, "TestAccount: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}
}  // namespace

account::SipAccount TestAccount(const TestAccountOptions& o) {
  const std::string port = o.Port > 0 ? fmt::format(":{}", o.Port) : "";
  account::Params p;
  p.ID = account::ID(TestULID(o.N));
  p.Label = fmt::format("{}@{}", o.User, o.Host);
  p.AOR = Must(sipuri::Parse(fmt::format("sip:{}@{}{}", o.User, o.Host, port)), "aor");
  p.AuthUsername = o.User;
  p.SecretRef = Must(account::NewSecretRef(kTestSecretRef), "secret ref");
  p.Registrar = Must(sipuri::Parse(fmt::format("sip:{}{}", o.Host, port)), "registrar");
  if (!o.OutboundProxy.empty()) p.OutboundProxy = Must(sipuri::Parse(o.OutboundProxy), "outbound proxy");
  p.Transport = account::Transport(o.Transport);
  p.ExpiresSeconds = 300;
  p.CodecPolicy = Must(account::NewCodecPolicy({"pcmu", "pcma", "telephone-event"}, 20), "codecs");
  p.NatPolicy = Must(account::NewNatPolicy(true, 0, ""), "nat");
  if (!o.VoicemailNumber.empty()) p.VoicemailNumber = Must(dialstring::Parse(o.VoicemailNumber), "voicemail");
  p.DefaultOutbound = o.DefaultOutbound && o.Enabled;  // a disabled account cannot be the default
  p.Enabled = o.Enabled;
  const auto created = FakeClock::DefaultStart() + std::chrono::seconds(o.N);
  auto a = Must(account::SipAccount::New(p, created), "account");
  a.DrainEvents();
  return a;
}

account::SipAccount TestAccount(std::uint64_t n, const std::function<void(TestAccountOptions&)>& edit) {
  TestAccountOptions o;
  o.N = n;
  if (edit) edit(o);
  return TestAccount(o);
}

}  // namespace tovu::testsupport
