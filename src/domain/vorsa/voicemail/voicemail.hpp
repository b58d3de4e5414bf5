// The message-waiting status of one account, as the last message-summary
// notification reported it.
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"
#include "domain/vorsa/account/account.hpp"

namespace tovu::voicemail {

using TimePoint = std::chrono::system_clock::time_point;

class MailboxStatus {
 public:
  const account::ID& AccountID() const { return account_id_; }
  // As reported; not derived from the counts.
  bool Waiting() const { return waiting_; }
  int NewCount() const { return new_count_; }
  int OldCount() const { return old_count_; }
  int UrgentNew() const { return urgent_new_; }
  int UrgentOld() const { return urgent_old_; }
  TimePoint LastUpdate() const { return updated_at_; }

 private:
  friend base::Result<MailboxStatus> NewMailboxStatus(account::ID, bool, int, int, int, int, TimePoint);
  account::ID account_id_;
  bool waiting_ = false;
  int new_count_ = 0, old_count_ = 0, urgent_new_ = 0, urgent_old_ = 0;
  TimePoint updated_at_{};
};

// Fails with "voicemail: negative <name> count <n>" when a count is negative.
base::Result<MailboxStatus> NewMailboxStatus(account::ID account_id, bool waiting, int new_count, int old_count,
                                             int urgent_new, int urgent_old, TimePoint now);

struct EventMailboxStatusChanged final : shared::DomainEvent {
  account::ID AccountID;
  bool Waiting;
  int NewCount, OldCount;
  TimePoint At;
  EventMailboxStatusChanged(account::ID id, bool waiting, int n, int o, TimePoint at)
      : AccountID(std::move(id)), Waiting(waiting), NewCount(n), OldCount(o), At(at) {}
  std::string_view EventName() const override { return "voicemail:changed"; }
  TimePoint OccurredAt() const override { return At; }
};

}  // namespace tovu::voicemail
