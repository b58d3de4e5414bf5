// The fakes the account service tests share: a secret store over a map and
// lines that record every call, both able to fail on demand.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"

namespace tovu::accounts::testing {

// Every method takes mu_, so a test may read Ops and Values while the service works on other
// threads. Ops holds deletes and puts in call order, failed ones included; Get and Set leave no
// entry there, so a test can seed values without disturbing the record it compares later.
class FakeSecrets final : public shared::port::SecretStore {
 public:
  base::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    ops_.push_back("delete " + std::string(key));
    if (values_.erase(std::string(key)) == 0) return base::Fail(base::Errorf("{}: {}", shared::port::ErrNotFound, key));
    return {};
  }
  base::Result<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return base::Fail(base::Errorf("{}: {}", shared::port::ErrNotFound, key));
    return it->second;
  }
  base::Status Put(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    ops_.push_back("put " + std::string(key));
    // With FailPut(2) the next two puts fail, each lowering the counter, and the third stores its
    // value.
    if (failPuts_ > 0) {
      --failPuts_;
      // A store that fails half-way: the value may be written all the same.
      if (writeOnFail_) values_[std::string(key)] = std::string(value);
      return base::Fail(base::Error("keyring locked"));
    }
    values_[std::string(key)] = std::string(value);
    return {};
  }

  // Replaces the failures still pending rather than adding to them, so FailPut(0) makes puts
  // succeed again.
  void FailPut(int times, bool writeAnyway = false) {
    std::lock_guard lock(mu_);
    failPuts_ = times;
    writeOnFail_ = writeAnyway;
  }
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
  }
  std::map<std::string, std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> ops_;
  int failPuts_ = 0;
  bool writeOnFail_ = false;
};

// Records each call before deciding its outcome, so refused and failed calls show up in Calls as
// well, in the order they arrived under mu_.
class FakeLines final : public Lines {
 public:
  base::Status Register(const Context&, const vorsa::port::AccountSnapshot& a) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register " + a.AccountID);
    // Copied ahead of the refusal check: Snapshots also holds the accounts that were refused.
    snapshots_.push_back(a);
    if (refuse_.contains(a.AccountID)) return base::Fail(base::Error("transport \"sctp\" not supported"));
    return {};
  }
  base::Status SubscribeMWI(const Context&, const vorsa::port::AccountSnapshot& a) override {
    std::lock_guard lock(mu_);
    calls_.push_back("mwi " + a.AccountID);
    if (failMwi_) return base::Fail(base::Error("mwi refused"));
    return {};
  }
  base::Status Unregister(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unregister " + std::string(id));
    if (failUnregister_) return base::Fail(base::Error("not started"));
    return {};
  }

  // Matches the exact account identifier and affects Register only; SubscribeMWI and Unregister
  // still succeed for that account.
  void Refuse(const std::string& id) {
    std::lock_guard lock(mu_);
    refuse_.insert(id);
  }
  // Applies to every account from now on; no method switches it back.
  void FailMwi() {
    std::lock_guard lock(mu_);
    failMwi_ = true;
  }
  void FailUnregister() {
    std::lock_guard lock(mu_);
    failUnregister_ = true;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<vorsa::port::AccountSnapshot> Snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }
  // Empties the records only. Refused identifiers and both failure switches stay in force, so a
  // test can set up failures, clear the setup calls and then check what follows.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    snapshots_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<vorsa::port::AccountSnapshot> snapshots_;
  std::set<std::string> refuse_;
  bool failMwi_ = false;
  bool failUnregister_ = false;
};

}  // namespace tovu::accounts::testing
