// The call history of the running program, held in memory behind the same
// port as the stored call log: the newest entries up to a capacity, each
// append announced as "history:appended". Nothing survives the process.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "domain/vorsa/history/history.hpp"

namespace tovu::callhistory {

class Store final : public vorsa::port::HistoryLog {
 public:
  // capacity below 1 counts as 1; bus may be null (nothing is announced).
  Store(std::size_t capacity, std::shared_ptr<shared::port::EventBus> bus,
        std::shared_ptr<shared::port::Clock> clock);

  // Keeps a copy, dropping the oldest entries beyond the capacity, then
  // announces it. Never fails. Unlike the stored log it does not look for
  // an identifier already held: a repeated entry is kept and announced again.
  base::Status Append(const base::Context& ctx, const history::CallLogEntry& entry) override;
  // Removes every entry with that identifier. Never fails.
  base::Status Delete(const base::Context& ctx, std::string_view entryID) override;
  // Copies of the newest entries, newest first: all of them when limit is 0
  // or less or above the number held.
  std::vector<history::CallLogEntry> List(const base::Context& ctx, int limit) override;

 private:
  const std::size_t capacity_;
  std::shared_ptr<shared::port::EventBus> bus_;
  std::shared_ptr<shared::port::Clock> clock_;
  std::mutex mu_;
  std::deque<history::CallLogEntry> entries_;  // oldest first
};

}  // namespace tovu::callhistory
