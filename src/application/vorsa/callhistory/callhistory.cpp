/*
 * Keeps call log entries in a deque with the oldest at the front, so that Append adds at the back
 * and trims the front while List reads from the back.
 */
#include "application/vorsa/callhistory/callhistory.hpp"

#include <algorithm>

namespace tovu::callhistory {

// A capacity of 0 would make Append drop the entry it had just added, hence the minimum of 1.
Store::Store(std::size_t capacity, std::shared_ptr<shared::port::EventBus> bus,
             std::shared_ptr<shared::port::Clock> clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), bus_(std::move(bus)), clock_(std::move(clock)) {}

base::Status Store::Append(const base::Context&, const history::CallLogEntry& entry) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    while (entries_.size() > capacity_) entries_.pop_front();
  }
  // Announced outside the lock: a subscriber may read the history at once.
  if (bus_) bus_->Publish(std::make_shared<history::EventHistoryAppended>(entry, clock_->Now()));
  return {};
}

base::Status Store::Delete(const base::Context&, std::string_view entryID) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const history::CallLogEntry& e) { return e.ID() == entryID; });
  return {};
}

std::vector<history::CallLogEntry> Store::List(const base::Context&, int limit) {
  std::lock_guard lock(mu_);
  std::size_t n = entries_.size();
  // Without the test for above zero, a limit of 0 would give an empty list instead of everything.
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  return std::vector<history::CallLogEntry>(entries_.rbegin(), entries_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace tovu::callhistory
