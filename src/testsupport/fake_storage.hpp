// Fakes of the storage ports (accounts, call log, recordings, DTMF log) and
// valid test accounts to fill them with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "testsupport/fake_common.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;

// ---------------------------------------------------------------- storage

// Accounts in memory, listed oldest first. Save refuses a second enabled
// default-outbound account (account::ErrDefaultTaken); a missing ID wraps
// shared::port::ErrNotFound. Operation names for Fail: "AllEnabled", "ByID",
// "Delete", "List", "Save".
class FakeAccountRepo final : public vport::AccountRepo {
 public:
  base::Result<std::vector<account::SipAccount>> AllEnabled(const base::Context& ctx) override;
  base::Result<account::SipAccount> ByID(const base::Context& ctx, const account::ID& id) override;
  base::Status Delete(const base::Context& ctx, const account::ID& id) override;
  base::Result<std::vector<account::SipAccount>> List(const base::Context& ctx) override;
  base::Status Save(const base::Context& ctx, const account::SipAccount& a) override;

  // Stores without the default-outbound check.
  void Put(const account::SipAccount& a);
  void Fail(std::string_view op, base::Error err, int times = 1);
  std::size_t Size() const;

 private:
  std::vector<account::SipAccount> Sorted() const;  // mu_ held

  mutable std::mutex mu_;
  Failures failures_;
  std::map<account::ID, account::SipAccount> accounts_;
};

// The call log in memory. Append ignores a known ID; List gives newest
// first, 512 when the limit is not above 0. Records whether each append ran
// inside a FakeUnitOfWork transaction.
class FakeHistoryLog final : public vport::HistoryLog, public Journaled {
 public:
  base::Status Append(const base::Context& ctx, const history::CallLogEntry& entry) override;
  base::Status Delete(const base::Context& ctx, std::string_view entryID) override;
  std::vector<history::CallLogEntry> List(const base::Context& ctx, int limit) override;

  void FailAppend(base::Error err, int times = 1);
  // Stored entries, oldest first.
  std::vector<history::CallLogEntry> Entries() const;
  std::vector<bool> AppendedInTx() const;
  bool WaitForEntries(std::size_t count, std::chrono::nanoseconds timeout = kWaitTimeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Failures failures_;
  std::vector<history::CallLogEntry> entries_;
  std::vector<bool> inTx_;
};

class FakeRecordingRepo final : public vport::RecordingRepo, public Journaled {
 public:
  base::Result<std::vector<recording::Recording>> List(const base::Context& ctx) override;
  // Ignores a known ID.
  base::Status Save(const base::Context& ctx, const recording::Recording& rec) override;

  // Operation names: "List", "Save".
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void Put(const recording::Recording& rec);
  std::vector<recording::Recording> Saved() const;
  int SaveCalls() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::vector<recording::Recording> recs_;
  int saveCalls_ = 0;
};

class FakeDtmfLog final : public vport::DtmfLog {
 public:
  base::Status Append(std::string_view callID, const call::DtmfSignal& signal) override;
  base::Result<std::vector<call::DtmfSignal>> ByCall(std::string_view callID) override;

  void FailAppend(base::Error err, int times = 1);

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::map<std::string, std::vector<call::DtmfSignal>, std::less<>> byCall_;
};

// ---------------------------------------------------------------- accounts

inline constexpr std::string_view kTestSecretRef = "sip/test-account";

struct TestAccountOptions {
  std::uint64_t N = 1;  // ID = TestULID(N); creation time = FakeClock start + N s
  std::string User = "alice";
  std::string Host = "pbx.example.com";
  int Port = 0;
  std::string Transport = "udp";
  bool Enabled = true;
  bool DefaultOutbound = true;
  std::string OutboundProxy;    // URI text, empty for none
  std::string VoicemailNumber;  // empty for none
};

// A valid account built through the aggregate's own checks (aborts the test
// binary with the error text when the options are invalid). A disabled
// account is never the default outbound.
account::SipAccount TestAccount(const TestAccountOptions& opts = {});
// The same with options edited in place:
//   TestAccount(2, [](auto& o) { o.User = "bob"; o.Transport = "tls"; })
account::SipAccount TestAccount(std::uint64_t n, const std::function<void(TestAccountOptions&)>& edit = {});

}  // namespace tovu::testsupport
