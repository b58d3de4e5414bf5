// The in-memory table of the live calls of the process. It is the only way
// to change a call: the aggregate holds no lock, so callers mutate it inside
// With, under that call's own lock.
//
// Lock rules:
//   - the registry's lock is never held while a call's lock is taken, so a
//     function run by With may use any other operation, including With on
//     another call;
//   - a call's lock is not re-entrant: a function run by With on a call must
//     not call With, SetSession, WithSession or Glances for the same call;
//   - two calls held together are locked in ascending byte order of their ID
//     texts (WithPair does this);
//   - nothing waits on I/O, the event bus or another task under a call's lock.
// The registry never logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/call/planner.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/media/media.hpp"

namespace tovu::callreg {

inline const base::Sentinel ErrCallNotRegistered{"callreg: unknown call"};

class Registry {
 public:
  using CallFunc = std::function<base::Status(call::Call&)>;
  using PairFunc = std::function<base::Status(call::Call& a, call::Call& b)>;
  using SessionFunc = std::function<void(media::MediaSession&)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // The monotonic clock that ages held reports (see HoldReport).
  Registry() : Registry([] { return std::chrono::steady_clock::now(); }) {}
  explicit Registry(std::function<TimePoint()> now) : now_(std::move(now)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- changes; every one ignores an unknown call

  // Stores a new entry under the aggregate's ID; an entry already stored
  // under that ID is replaced.
  void Add(call::Call c, const vorsa::port::MediaSessionHandle& media);
  // Maps the handle to the call. A handle bound earlier stays mapped.
  void BindDialog(const call::ID& id, const vorsa::port::DialogHandle& dialog);
  // False (nothing stored) when the call is unknown or its media was already
  // taken for closing: the caller then owns the session and closes it.
  bool SetMedia(const call::ID& id, const vorsa::port::MediaSessionHandle& media);
  // Takes the call's media-session handle for closing, once: later takes give
  // an empty handle and later SetMedia calls are refused, so a session made
  // by a racing answer is never left without someone to close it.
  std::optional<vorsa::port::MediaSessionHandle> TakeMedia(const call::ID& id);
  void StashOffer(const call::ID& id, std::string sdp);
  void StashContext(const call::ID& id, const vorsa::port::CallContext& ctx);
  // A MOS of 0 or less is ignored.
  void NoteQuality(const call::ID& id, double mos, double jitterMs, double rttMs, double lossPct);
  void NoteSignal(const call::ID& id, const history::SignalMetrics& sig);
  // Forgets the call, its current dialog mapping, every transfer pair naming
  // it and its join, whether or not the call is known.
  void Remove(const call::ID& id);
  // Primary to consult; replaces an earlier consult of that primary.
  void PairTransfer(const call::ID& primary, const call::ID& consult);
  void UnpairTransfer(const call::ID& primary);
  void PairJoin(const call::ID& a, const call::ID& b);
  void UnpairJoin(const call::ID& a, const call::ID& b);
  // True exactly once per registered call: the first caller writes the call's
  // log entry, racing teardowns after it do not. False for an unknown call.
  // Until the claimer calls FinishLogEntry the call stays readable: a Remove
  // meanwhile drops its pairs and join at once and the call itself then.
  bool ClaimLogEntry(const call::ID& id);
  void FinishLogEntry(const call::ID& id);

  // ---- outgoing INVITEs and reports that overtake them
  //
  // The SIP layer may report a dialog step (even its final response) before
  // Invite has returned the dialog's handle. Such reports are held and
  // replayed, in order, by the code that placed the call once the handle is
  // bound:
  //   BeginInvite();  h = Invite(...);  FinishInvite(id, h);
  //   while (auto r = NextHeld(h)) (*r)();

  using Replay = std::function<void()>;
  // One more INVITE is on its way.
  void BeginInvite();
  // The INVITE returned: binds its handle to the call (nullopt: it failed).
  // False when the call was hung up meanwhile, so the INVITE's caller
  // cancels it: the call was removed (the handle is then noted as ended) or
  // CancelWhenBound left the cancel to it. Held reports of handles no
  // INVITE can bind any more are dropped once no INVITE is on its way.
  bool FinishInvite(const call::ID& id, const std::optional<vorsa::port::DialogHandle>& dialog);
  // A hang-up that must cancel the call's INVITE: the handle to cancel when
  // one is bound; nullopt when the INVITE has not returned yet (or the call
  // is unknown), in which case FinishInvite leaves the CANCEL to the
  // INVITE's caller. Both decisions are taken under one lock, so exactly one
  // side cancels.
  std::optional<vorsa::port::DialogHandle> CancelWhenBound(const call::ID& id);
  // Holds a report when its handle is not bound yet while an INVITE is on
  // its way, or when reports of the handle are still being replayed (to keep
  // their order); false means the caller applies it now. Reports of a
  // handle no INVITE has bound within an INVITE transaction's lifetime
  // (32 s) are dropped. Strays of overlapping calls cannot crowd out a real
  // early report: when the held reports reach their bound, those of the
  // unbound handle held longest go to make room (a real one is bound
  // within moments), and an unbound handle holds only a few reports.
  bool HoldReport(const vorsa::port::DialogHandle& dialog, Replay replay);
  // The next held report of a handle FinishInvite bound, or nullopt when
  // there is none left (from then on reports are applied as they come).
  std::optional<Replay> NextHeld(const vorsa::port::DialogHandle& dialog);
  // True for the dialog of a call removed recently (the last few hundred):
  // a 2xx reported for it must still be answered with BYE.
  bool DialogEnded(const vorsa::port::DialogHandle& dialog) const;

  // ---- reads; nullopt means the call (or pair) is unknown

  // Averages of the samples; all zero when unknown or never sampled.
  history::QualitySummary Quality(const call::ID& id) const;
  history::SignalMetrics Signal(const call::ID& id) const;
  vorsa::port::CallContext Context(const call::ID& id) const;
  std::optional<call::ID> CallByDialog(const vorsa::port::DialogHandle& dialog) const;
  // Known calls give their value, which may be empty.
  std::optional<vorsa::port::MediaSessionHandle> Media(const call::ID& id) const;
  std::optional<vorsa::port::DialogHandle> Dialog(const call::ID& id) const;
  std::optional<std::string> Offer(const call::ID& id) const;
  // A fresh list, in no defined order.
  std::vector<call::ID> IDs() const;
  int Len() const;
  // Blocks until a call is held or ctx ends; true when one is held. Lets a
  // periodic job sleep while there is no call instead of waking for nothing.
  bool WaitForCall(const base::Context& ctx) const;
  std::optional<call::ID> TransferPair(const call::ID& primary) const;
  std::optional<call::ID> JoinedWith(const call::ID& id) const;

  // ---- under the call's own lock

  // fn's result; ErrCallNotRegistered (fn not run) for an unknown call.
  base::Status With(const call::ID& id, const CallFunc& fn) const;
  // Both calls locked together, the one whose ID sorts first locked first;
  // fn gets them in the order asked. ErrCallNotRegistered (fn not run) when
  // either is unknown; the same ID twice is refused without running fn.
  base::Status WithPair(const call::ID& a, const call::ID& b, const PairFunc& fn) const;
  void SetSession(const call::ID& id, media::MediaSession session);
  // True when fn ran: the call is known and has a session record.
  bool WithSession(const call::ID& id, const SessionFunc& fn) const;
  // One glance per live call, in no defined order.
  std::vector<call::Glance> Glances() const;

 private:
  struct Entry {
    // The call's own lock guards call and session.
    mutable std::mutex mu;
    call::Call call;
    std::optional<media::MediaSession> session;

    // Guarded by the registry's lock.
    vorsa::port::MediaSessionHandle media;
    vorsa::port::DialogHandle dialog;
    std::string offerSDP;
    vorsa::port::CallContext ctx;
    double mosMin = 0;
    double mosSum = 0;
    double rttSum = 0;
    double jitterSum = 0;
    double lossSum = 0;
    int mosN = 0;
    history::SignalMetrics sig;
    bool logClaimed = false;
    bool logFinished = false;
    bool removePending = false;  // a Remove came while the entry was being written
    bool mediaTaken = false;     // TakeMedia ran: the session is being closed
    bool cancelOnBind = false;   // hung up before its INVITE returned

    explicit Entry(call::Call c) : call(std::move(c)) {}
  };

  std::shared_ptr<Entry> Find(const call::ID& id) const;  // takes the read lock
  void EraseLocked(const call::ID& id);                    // write lock held
  void UnpairLocked(const call::ID& id);                   // write lock held
  void NoteEndedLocked(const vorsa::port::DialogHandle& d);  // write lock held

  struct Held {
    std::deque<Replay> reports;
    TimePoint since;     // when its first report was held
    bool bound = false;  // FinishInvite named the handle: its caller replays
    std::list<vorsa::port::DialogHandle>::iterator unbound;  // its place in unbound_ while unbound
  };
  // Drops the held reports of an unbound handle.
  void DropHeldLocked(std::map<vorsa::port::DialogHandle, Held>::iterator it);  // write lock held

  std::function<TimePoint()> now_;

  mutable std::shared_mutex mu_;
  mutable base::Kick added_;  // signalled after every Add
  std::map<call::ID, std::shared_ptr<Entry>> byID_;
  std::map<vorsa::port::DialogHandle, call::ID> byDlg_;
  std::map<call::ID, call::ID> pairs_;
  std::map<call::ID, call::ID> joins_;
  int invitesInFlight_ = 0;
  std::map<vorsa::port::DialogHandle, Held> held_;
  std::list<vorsa::port::DialogHandle> unbound_;  // held handles not bound, the longest held first
  std::size_t heldCount_ = 0;
  std::deque<vorsa::port::DialogHandle> endedOrder_;
  std::set<vorsa::port::DialogHandle> ended_;
};

}  // namespace tovu::callreg
