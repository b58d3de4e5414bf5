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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"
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

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- changes; every one ignores an unknown call

  // Stores a new entry under the aggregate's ID; an entry already stored
  // under that ID is replaced.
  void Add(call::Call c, const vorsa::port::MediaSessionHandle& media);
  // Maps the handle to the call. A handle bound earlier stays mapped.
  void BindDialog(const call::ID& id, const vorsa::port::DialogHandle& dialog);
  void SetMedia(const call::ID& id, const vorsa::port::MediaSessionHandle& media);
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

    explicit Entry(call::Call c) : call(std::move(c)) {}
  };

  std::shared_ptr<Entry> Find(const call::ID& id) const;  // takes the read lock
  void EraseLocked(const call::ID& id);                    // write lock held
  void UnpairLocked(const call::ID& id);                   // write lock held

  mutable std::shared_mutex mu_;
  std::map<call::ID, std::shared_ptr<Entry>> byID_;
  std::map<vorsa::port::DialogHandle, call::ID> byDlg_;
  std::map<call::ID, call::ID> pairs_;
  std::map<call::ID, call::ID> joins_;
};

}  // namespace tovu::callreg
