/*
 * Keeps accounts, call-log entries, recordings and DTMF signals in memory for tests, and builds
 * valid accounts to fill the account store with. Public methods of the stores take that store's
 * own mutex, so a test thread may look on while the code under test writes. Where a method honours
 * scripted failures, it takes one before it changes stored data, so a failed call leaves that data
 * as it was. Queries hand out copies, which stay valid after the lock is gone and do not follow
 * later changes.
 */
#include "testsupport/fake_storage.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "testsupport/fake_shared_ports.hpp"

#include "testsupport/fake_internal.hpp"

namespace tovu::testsupport {

using detail::HandleText;
using detail::WaitOn;

// ---------------------------------------------------------------- FakeAccountRepo

std::vector<account::SipAccount> FakeAccountRepo::Sorted() const {
  // The pointers refer to values inside accounts_, so mu_ must stay held until the copies below
  // are made.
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
  // Filtering after the sort keeps the oldest-first order, since erase_if preserves the order of
  // what remains.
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
  // Unlike FakeHistoryLog::Delete, an unknown ID is an error here: erase returns the number of
  // entries removed, and 0 means nothing matched.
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
      // The account's own ID is skipped so that the current default can be saved again. With
      // account 1 stored as default, saving 1 passes, while saving 2 with the flag set fails and
      // leaves the map unchanged.
      if (id != a.ID() && other.DefaultOutbound()) return base::Fail(account::ErrDefaultTaken);
    }
  }
  accounts_.insert_or_assign(a.ID(), a);
  return {};
}

// Also bypasses scripted failures. A test can store two defaults this way; a later Save of either
// one with its flag set is then refused because of the other.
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
    // Journaled ahead of the failure and duplicate checks, so refused and repeated appends show up
    // in the journal too.
    Note(fmt::format("history: append {}", entry.ID()));
    if (auto e = failures_.Take("Append")) return base::Fail(*e);
    const bool known = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const history::CallLogEntry& x) { return x.ID() == entry.ID(); });
    if (known) return {};
    entries_.push_back(entry);
    // inTx_ runs parallel to entries_: index i in both describes the same append. Whatever adds to
    // or removes from one must do the same to the other under the same lock.
    inTx_.push_back(FakeUnitOfWork::InTx(ctx));
  }
  // Reached only when an entry was really added; the block above has released mu_ by then, so a
  // woken waiter can take it at once.
  cv_.notify_all();
  return {};
}

base::Status FakeHistoryLog::Delete(const base::Context&, std::string_view entryID) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Stopping at the first match is enough because Append keeps IDs unique. An unknown ID changes
    // nothing and still succeeds.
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
  // Zero and negative limits are replaced before the cast, which would otherwise turn -1 into a
  // huge count. With five entries stored and a limit of 3, the reverse walk gives the fifth,
  // fourth and third.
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
  // Counts the entries stored at the moment, so an ignored duplicate does not help to reach the
  // count and a Delete lowers it.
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
  // Counts attempts, not stored recordings. Saving A, then A again, then B with a scripted failure
  // gives SaveCalls() 3 but a single recording in Saved().
  ++saveCalls_;
  Note(fmt::format("recrepo: save {}", rec.ID()));
  if (auto e = failures_.Take("Save")) return base::Fail(*e);
  const bool known =
      std::any_of(recs_.begin(), recs_.end(), [&](const recording::Recording& r) { return r.ID() == rec.ID(); });
  // The first recording saved under an ID stays; a later one with other contents does not replace
  // it, unlike in FakeAccountRepo::Save.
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
  // No duplicate check, journal note or call count here, so repeated Puts can store the same ID
  // twice.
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
  // The map's transparent comparator lets find take the string_view directly; a std::string key is
  // built only for a call's first signal.
  if (it == byCall_.end()) it = byCall_.emplace(std::string(callID), std::vector<call::DtmfSignal>{}).first;
  it->second.push_back(signal);
  return {};
}

base::Result<std::vector<call::DtmfSignal>> FakeDtmfLog::ByCall(std::string_view callID) {
  std::lock_guard lock(mu_);
  auto it = byCall_.find(callID);
  // A call without signals gives an empty list, not an error.
  if (it == byCall_.end()) return std::vector<call::DtmfSignal>{};
  return it->second;
}

void FakeDtmfLog::FailAppend(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Append", std::move(err), times);
}

// ---------------------------------------------------------------- accounts

namespace {
// Unwraps a result or ends the process, so a bad test option shows up at once, with the name of
// the failing part.
template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) {
    // A string_view need not end in a null character, hence the explicit length for printf.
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
  // A higher N means a later creation time, one second per step, so tests control the order of
  // accounts through N.
  const auto created = FakeClock::DefaultStart() + std::chrono::seconds(o.N);
  auto a = Must(account::SipAccount::New(p, created), "account");
  // Clears the events pending from construction, so a test does not meet them among those its own
  // actions cause.
  a.DrainEvents();
  return a;
}

account::SipAccount TestAccount(std::uint64_t n, const std::function<void(TestAccountOptions&)>& edit) {
  TestAccountOptions o;
  o.N = n;
  // An empty std::function throws when called, hence the check. N is set before the edit runs, so
  // the edit can still override it.
  if (edit) edit(o);
  return TestAccount(o);
}

}  // namespace tovu::testsupport
