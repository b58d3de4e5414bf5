// The latest message-waiting summary of each account, announced as
// "voicemail:changed" whenever a new one arrives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/voicemail/voicemail.hpp"

namespace tovu::usecase {

// One per program. Its lock is a leaf: nothing is published under it.
class VoicemailStatus {
 public:
  VoicemailStatus(std::shared_ptr<shared::port::EventBus> bus, std::shared_ptr<shared::port::Clock> clock);
  VoicemailStatus(const VoicemailStatus&) = delete;
  VoicemailStatus& operator=(const VoicemailStatus&) = delete;

  // Keeps a valid summary as the account's latest and publishes it, also
  // when nothing changed. A summary whose account ID does not parse or
  // whose counts are negative is ignored.
  void OnMwiNotify(const base::Context& ctx, const vorsa::port::MwiSummary& summary);
  // The account's last status; nullopt when none arrived or the ID does not
  // parse.
  std::optional<voicemail::MailboxStatus> Status(std::string_view accountID) const;

 private:
  std::shared_ptr<shared::port::EventBus> bus_;
  std::shared_ptr<shared::port::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, voicemail::MailboxStatus, std::less<>> latest_;  // by account ID text
};

}  // namespace tovu::usecase
