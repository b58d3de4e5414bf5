/*
 * Keeps each call in a shared entry keyed by ID, with side maps from dialog handles to calls and
 * between paired or joined calls, and gives callers a way to work on one call without stopping the
 * table. One reader-writer lock covers the maps and the bookkeeping fields, while each entry's own
 * mutex covers the call and its session; the table lock is dropped before an entry's mutex is
 * taken. Reports that arrive before their INVITE returns pass from HoldReport through
 * FinishInvite, which ties the handle to a call, to NextHeld, which hands them back in order.
 * Removal may be put off until a claimed log entry is finished.
 */
#include "application/vorsa/callreg/callreg.hpp"

#include <utility>

namespace tovu::callreg {

namespace {
// Enough for every call ended in the time a CANCEL and a 2xx can cross.
constexpr std::size_t kEndedDialogsKept = 256;
// Reports kept for handles not bound yet; beyond, those of the handle held
// longest make room.
constexpr std::size_t kHeldReportsMax = 1024;
// Reports one unbound handle keeps: a call's early steps (provisional
// responses, the answer or failure) are far fewer.
constexpr std::size_t kHeldReportsPerHandle = 32;
// An INVITE client transaction's lifetime (64 x T1): a handle that no
// returning INVITE has bound by then never will be.
constexpr auto kHeldReportsMaxAge = std::chrono::seconds(32);
}  // namespace

// The shared pointer keeps the entry alive once the lock is released, so a caller can lock its
// mutex even if the call is erased from the table meanwhile.
std::shared_ptr<Registry::Entry> Registry::Find(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- changes

void Registry::Add(call::Call c, const vorsa::port::MediaSessionHandle& media) {
  auto e = std::make_shared<Entry>(std::move(c));
  e->media = media;
  const call::ID id = e->call.ID();  // no one else sees e yet
  {
    std::unique_lock lock(mu_);
    // Assignment, not insertion: adding a known ID swaps in a fresh entry, whose dialog handle is
    // empty until the next bind, while byDlg_ still maps the old handle to the ID. Code already
    // holding the old entry finishes on that one.
    byID_[id] = std::move(e);
  }
  added_.Signal();
}

void Registry::BindDialog(const call::ID& id, const vorsa::port::DialogHandle& dialog) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  // Both directions are written under one lock, because EraseLocked goes from the entry's handle
  // to byDlg_ and compares the ID found there. A handle that belonged to another call now leads to
  // this one.
  it->second->dialog = dialog;
  byDlg_[dialog] = id;
}

bool Registry::SetMedia(const call::ID& id, const vorsa::port::MediaSessionHandle& media) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || it->second->mediaTaken) return false;
  it->second->media = media;
  return true;
}

std::optional<vorsa::port::MediaSessionHandle> Registry::TakeMedia(const call::ID& id) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  Entry& e = *it->second;
  // Set in the same locked step as the exchange, so a SetMedia comes either wholly before, and its
  // handle is taken here, or wholly after, and is refused.
  e.mediaTaken = true;
  return std::exchange(e.media, vorsa::port::MediaSessionHandle{});
}

void Registry::StashOffer(const call::ID& id, std::string sdp) {
  std::unique_lock lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) it->second->offerSDP = std::move(sdp);
}

void Registry::StashContext(const call::ID& id, const vorsa::port::CallContext& ctx) {
  std::unique_lock lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) it->second->ctx = ctx;
}

void Registry::NoteQuality(const call::ID& id, double mos, double jitterMs, double rttMs, double lossPct) {
  if (!(mos > 0)) return;  // also drops NaN
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  Entry& e = *it->second;
  // The count is tested first because mosMin starts at 0, which no accepted sample could undercut.
  // Samples 4.0, 3.0 and 3.5 leave a minimum of 3.0 and a sum of 10.5, from which Quality gives an
  // average of 3.5.
  if (e.mosN == 0 || mos < e.mosMin) e.mosMin = mos;
  e.mosSum += mos;
  e.jitterSum += jitterMs;
  e.rttSum += rttMs;
  e.lossSum += lossPct;
  ++e.mosN;
}

// Keeps just the latest metrics; unlike the quality samples, nothing is summed.
void Registry::NoteSignal(const call::ID& id, const history::SignalMetrics& sig) {
  std::unique_lock lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) it->second->sig = sig;
}

void Registry::Remove(const call::ID& id) {
  std::unique_lock lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) {
    Entry& e = *it->second;
    if (e.logClaimed && !e.logFinished) {
      e.removePending = true;  // FinishLogEntry completes the removal
    } else {
      EraseLocked(id);
    }
  }
  UnpairLocked(id);
}

void Registry::EraseLocked(const call::ID& id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  // Only the current binding: an older handle stays mapped (to a call that no
  // longer exists, so look-ups through it find nothing). A handle the SIP
  // layer has since given to another call stays with it.
  if (auto d = byDlg_.find(it->second->dialog); d != byDlg_.end() && d->second == id) byDlg_.erase(d);
  // An empty handle means no dialog was bound, so there is nothing to remember. This must run
  // before the erase below, which may destroy the entry that holds the handle.
  if (!it->second->dialog.empty()) NoteEndedLocked(it->second->dialog);
  byID_.erase(it);
}

// The set answers look-ups and the deque remembers age; both hold the same handles. A handle noted
// twice keeps its first place in the queue, and the 257th distinct one pushes out the oldest.
void Registry::NoteEndedLocked(const vorsa::port::DialogHandle& d) {
  if (!ended_.insert(d).second) return;
  endedOrder_.push_back(d);
  if (endedOrder_.size() > kEndedDialogsKept) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

void Registry::UnpairLocked(const call::ID& id) {
  pairs_.erase(id);
  // The removed call may also be the consult of several primaries, and pairs_ is keyed by primary,
  // so the whole map is searched.
  std::erase_if(pairs_, [&](const auto& kv) { return kv.second == id; });
  if (auto j = joins_.find(id); j != joins_.end()) {
    // A copy, since erasing j destroys the value it refers to.
    const call::ID other = j->second;
    joins_.erase(j);
    // The partner may have been joined to someone else since. After joining 1 with 2 and then 1
    // with 3, removing 2 finds 1 pointing at 3 and leaves that join alone.
    if (auto back = joins_.find(other); back != joins_.end() && back->second == id) joins_.erase(back);
  }
}

void Registry::PairTransfer(const call::ID& primary, const call::ID& consult) {
  std::unique_lock lock(mu_);
  pairs_[primary] = consult;
}

void Registry::UnpairTransfer(const call::ID& primary) {
  std::unique_lock lock(mu_);
  pairs_.erase(primary);
}

void Registry::PairJoin(const call::ID& a, const call::ID& b) {
  std::unique_lock lock(mu_);
  joins_[a] = b;
  joins_[b] = a;
}

void Registry::UnpairJoin(const call::ID& a, const call::ID& b) {
  std::unique_lock lock(mu_);
  joins_.erase(a);
  joins_.erase(b);
}

bool Registry::ClaimLogEntry(const call::ID& id) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || it->second->logClaimed) return false;
  it->second->logClaimed = true;
  return true;
}

void Registry::FinishLogEntry(const call::ID& id) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  it->second->logFinished = true;
  if (it->second->removePending) {
    EraseLocked(id);
    // Remove already unpaired the call, but it stayed in the table until now and may have been
    // paired or joined again in between.
    UnpairLocked(id);
  }
}

// ---------------------------------------------------------------- overtaking reports

void Registry::BeginInvite() {
  // Must come before the INVITE is sent: while the count is 0, HoldReport takes no report for a
  // new handle. Each call needs one matching FinishInvite, also when the INVITE failed, or stray
  // reports are not cleared when the last INVITE returns.
  std::unique_lock lock(mu_);
  ++invitesInFlight_;
}

bool Registry::FinishInvite(const call::ID& id, const std::optional<vorsa::port::DialogHandle>& dialog) {
  std::unique_lock lock(mu_);
  if (invitesInFlight_ > 0) --invitesInFlight_;
  bool bound = false;
  if (dialog) {
    if (auto it = byID_.find(id); it != byID_.end()) {
      // The handle is bound even when the call was hung up early; only the result tells the caller
      // to cancel. Later reports for the dialog can thus still find the call.
      it->second->dialog = *dialog;
      byDlg_[*dialog] = id;
      bound = !it->second->cancelOnBind;
    } else {
      NoteEndedLocked(*dialog);
    }
    // Leaving unbound_ shields these reports from the ageing and room-making in HoldReport and
    // from the clean-up below, so this has to come first. With reports held for out-1 and out-9,
    // the last INVITE returning out-1 keeps those of out-1 for NextHeld and drops those of out-9.
    if (auto h = held_.find(*dialog); h != held_.end() && !h->second.bound) {
      h->second.bound = true;
      unbound_.erase(h->second.unbound);
    }
  }
  // No INVITE left to bind the others: they belong to no call of ours.
  if (invitesInFlight_ == 0) {
    while (!unbound_.empty()) DropHeldLocked(held_.find(unbound_.front()));
  }
  return bound;
}

// Discards the reports without running them. The handle must still be in unbound_, as the stored
// list position is used to erase it.
void Registry::DropHeldLocked(std::map<vorsa::port::DialogHandle, Held>::iterator it) {
  heldCount_ -= it->second.reports.size();
  unbound_.erase(it->second.unbound);
  held_.erase(it);
}

std::optional<vorsa::port::DialogHandle> Registry::CancelWhenBound(const call::ID& id) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  // An empty handle stands for an INVITE that has not returned. The flag below is then read by
  // FinishInvite under the same lock.
  if (!it->second->dialog.empty()) return it->second->dialog;
  it->second->cancelOnBind = true;
  return std::nullopt;
}

bool Registry::HoldReport(const vorsa::port::DialogHandle& dialog, Replay replay) {
  std::unique_lock lock(mu_);
  if (auto h = held_.find(dialog); h != held_.end()) {
    // A bound handle's reports queue behind those being replayed, however many.
    if (!h->second.bound && h->second.reports.size() >= kHeldReportsPerHandle) return false;
    h->second.reports.push_back(std::move(replay));
    ++heldCount_;
    return true;
  }
  // A new handle is queued only if some INVITE could still bind it. One already mapped to a call
  // or noted as ended has nothing to wait for, so its report is applied at once.
  if (invitesInFlight_ == 0 || byDlg_.contains(dialog) || ended_.contains(dialog)) return false;
  const TimePoint t = now_();
  // Handles are appended as time advances, so the front is the oldest and the loop can stop at the
  // first one that is young enough while there is room. With 1024 reports held, dropping a front
  // handle that has 32 leaves 992, and the new report fits.
  while (!unbound_.empty()) {
    auto oldest = held_.find(unbound_.front());
    if (t - oldest->second.since < kHeldReportsMaxAge && heldCount_ < kHeldReportsMax) break;
    DropHeldLocked(oldest);
  }
  if (heldCount_ >= kHeldReportsMax) return false;  // all of them being replayed
  Held& h = held_[dialog];
  // Set once, for the first report; later ones do not extend the handle's time.
  h.since = t;
  h.reports.push_back(std::move(replay));
  // A list position stays valid while other handles come and go, so this one can be unlinked later
  // without a search.
  h.unbound = unbound_.insert(unbound_.end(), dialog);
  ++heldCount_;
  return true;
}

// The caller runs the returned report after the lock is released, so the report may itself use the
// registry. Call this until it gives nullopt: while the handle has an entry here, new reports are
// queued instead of applied.
std::optional<Registry::Replay> Registry::NextHeld(const vorsa::port::DialogHandle& dialog) {
  std::unique_lock lock(mu_);
  auto h = held_.find(dialog);
  if (h == held_.end()) return std::nullopt;
  // The entry outlives its last report by one call, so a report arriving while that last one runs
  // still queues behind it. Finding the queue empty and erasing the entry happen under one lock,
  // so no report can slip in between and be left behind.
  if (h->second.reports.empty()) {
    if (!h->second.bound) unbound_.erase(h->second.unbound);
    held_.erase(h);
    return std::nullopt;
  }
  Replay next = std::move(h->second.reports.front());
  h->second.reports.pop_front();
  --heldCount_;
  return next;
}

bool Registry::DialogEnded(const vorsa::port::DialogHandle& dialog) const {
  std::shared_lock lock(mu_);
  return ended_.contains(dialog);
}

// ---------------------------------------------------------------- reads

history::QualitySummary Registry::Quality(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  // The zero count is caught here, before the divisions below.
  if (it == byID_.end() || it->second->mosN == 0) return {};
  const Entry& e = *it->second;
  const double n = static_cast<double>(e.mosN);
  history::QualitySummary q;
  q.MosMin = e.mosMin;
  q.MosAvg = e.mosSum / n;
  q.AvgRttMs = e.rttSum / n;
  q.AvgJitterMs = e.jitterSum / n;
  q.AvgLossPct = e.lossSum / n;
  return q;
}

history::SignalMetrics Registry::Signal(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? history::SignalMetrics{} : it->second->sig;
}

vorsa::port::CallContext Registry::Context(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? vorsa::port::CallContext{} : it->second->ctx;
}

// Does not check that the call still exists: a replaced handle can give the ID of a removed call,
// so be ready for the next look-up to find nothing.
std::optional<call::ID> Registry::CallByDialog(const vorsa::port::DialogHandle& dialog) const {
  std::shared_lock lock(mu_);
  auto it = byDlg_.find(dialog);
  if (it == byDlg_.end()) return std::nullopt;
  return it->second;
}

std::optional<vorsa::port::MediaSessionHandle> Registry::Media(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second->media;
}

std::optional<vorsa::port::DialogHandle> Registry::Dialog(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second->dialog;
}

std::optional<std::string> Registry::Offer(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second->offerSDP;
}

std::vector<call::ID> Registry::IDs() const {
  std::shared_lock lock(mu_);
  std::vector<call::ID> out;
  out.reserve(byID_.size());
  for (const auto& kv : byID_) out.push_back(kv.first);
  return out;
}

int Registry::Len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(byID_.size());
}

bool Registry::WaitForCall(const base::Context& ctx) const {
  // The kick is signalled after the insert, so an Add between the check and
  // the wait leaves it pending and the wait returns at once.
  while (true) {
    // Checked again after each wake-up, as the added call may already be gone. A held call wins
    // over an ended context.
    if (Len() > 0) return true;
    if (ctx.Done()) return false;
    (void)added_.Wait(ctx);
  }
}

std::optional<call::ID> Registry::TransferPair(const call::ID& primary) const {
  std::shared_lock lock(mu_);
  auto it = pairs_.find(primary);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

std::optional<call::ID> Registry::JoinedWith(const call::ID& id) const {
  std::shared_lock lock(mu_);
  auto it = joins_.find(id);
  if (it == joins_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- per call

base::Status Registry::With(const call::ID& id, const CallFunc& fn) const {
  std::shared_ptr<Entry> e = Find(id);  // registry lock released here
  if (!e) return base::Fail(ErrCallNotRegistered);
  // A Remove between Find and this line does not stop fn; it then runs on an entry that has left
  // the table.
  std::lock_guard lock(e->mu);
  return fn(e->call);
}

base::Status Registry::WithPair(const call::ID& a, const call::ID& b, const PairFunc& fn) const {
  // Locking the same non-recursive mutex twice would be undefined, so this is refused before any
  // look-up.
  if (a == b) return base::Fail(base::Error(fmt::format("callreg: call {} paired with itself", a.String())));
  std::shared_ptr<Entry> ea;
  std::shared_ptr<Entry> eb;
  {
    // Both entries are fetched under one lock, so they were in the table at the same moment.
    std::shared_lock lock(mu_);
    auto ia = byID_.find(a);
    auto ib = byID_.find(b);
    if (ia == byID_.end() || ib == byID_.end()) return base::Fail(ErrCallNotRegistered);
    ea = ia->second;
    eb = ib->second;
  }
  // Byte-wise order of the ID texts, whatever order the caller named them in.
  const bool aFirst = a.String() < b.String();
  // Asked for calls 2 and 1, this locks 1 and then 2, just as a caller asking for 1 and 2 does, so
  // neither can hold one while waiting for the other. The arguments to fn keep the caller's order.
  std::lock_guard first(aFirst ? ea->mu : eb->mu);
  std::lock_guard second(aFirst ? eb->mu : ea->mu);
  return fn(ea->call, eb->call);
}

void Registry::SetSession(const call::ID& id, media::MediaSession session) {
  std::shared_ptr<Entry> e = Find(id);
  if (!e) return;
  std::lock_guard lock(e->mu);
  e->session = std::move(session);
}

bool Registry::WithSession(const call::ID& id, const SessionFunc& fn) const {
  std::shared_ptr<Entry> e = Find(id);
  if (!e) return false;
  std::lock_guard lock(e->mu);
  // A call has no session record until SetSession gives it one.
  if (!e->session) return false;
  fn(*e->session);
  return true;
}

std::vector<call::Glance> Registry::Glances() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    // Only pointers are gathered under the table lock. Taking call locks here could deadlock with
    // a function run by With that holds its call and waits for the table.
    std::shared_lock lock(mu_);
    entries.reserve(byID_.size());
    for (const auto& kv : byID_) entries.push_back(kv.second);
  }
  std::vector<call::Glance> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Calls are locked one at a time, so each glance is consistent in itself but the list is not a
    // picture of a single instant, and a call removed since the copy still appears.
    std::lock_guard lock(e->mu);
    out.push_back(call::GlanceOf(e->call));
  }
  return out;
}

}  // namespace tovu::callreg
