// Message-waiting status per account.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "application/vorsa/usecase/voicemail_status.hpp"

namespace tovu::usecase {

VoicemailStatus::VoicemailStatus(std::shared_ptr<shared::port::EventBus> bus,
                                 std::shared_ptr<shared::port::Clock> clock)
    : bus_(std::move(bus)), clock_(std::move(clock)) {}

void VoicemailStatus::OnMwiNotify(const base::Context& /*ctx*/, const vorsa::port::MwiSummary& summary) {
  auto id = account::ParseID(summary.AccountID);
  if (!id) return;
  // Works without a clock by taking the system time.
  const auto now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  // Negative counts are refused here, before the map is touched, so the last good status stays.
  auto status = voicemail::NewMailboxStatus(*id, summary.Waiting, summary.NewCount, summary.OldCount,
                                            summary.UrgentNew, summary.UrgentOld, now);
  if (!status) return;
  {
    // The lock ends with this block, before Publish, so a subscriber may call Status without
    // blocking on it.
    std::unique_lock lock(mu_);
    // The key is the parsed ID's text, the same form Status uses for its lookup.
    latest_.insert_or_assign(id->String(), *status);
  }
  if (bus_) {
    bus_->Publish(std::make_shared<voicemail::EventMailboxStatusChanged>(
        status->AccountID(), status->Waiting(), status->NewCount(), status->OldCount(), status->LastUpdate()));
  }
}

std::optional<voicemail::MailboxStatus> VoicemailStatus::Status(std::string_view accountID) const {
  auto id = account::ParseID(accountID);
  if (!id) return std::nullopt;
  // Readers share the lock and leave with a copy, which a later summary cannot change.
  std::shared_lock lock(mu_);
  auto it = latest_.find(id->String());
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovu::usecase
