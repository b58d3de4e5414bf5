// Counts messages dropped or refused, by reason, and logs the counts once per
// interval: a flood of bad packets writes one line per interval and reason,
// not one per packet. Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace tovu::platform::sip::detail {

class DropLog {
 public:
  explicit DropLog(base::Logger log) : log_(std::move(log)) {}

  // Counts one message under `reason` ("unreadable datagram", ...).
  void Count(std::string_view reason) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(reason);
    if (it == pending_.end()) it = pending_.emplace(std::string(reason), 0).first;
    ++it->second;
  }

  // Logs what was counted since the last flush, one warning per reason.
  void Flush() {
    std::map<std::string, std::uint64_t, std::less<>> counts;
    {
      std::lock_guard lock(mu_);
      counts.swap(pending_);
    }
    for (const auto& [reason, n] : counts) {
      log_.Warn("sip: messages dropped or refused", {{"reason", reason}, {"count", n}});
    }
  }

 private:
  base::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> pending_;
};

}  // namespace tovu::platform::sip::detail
