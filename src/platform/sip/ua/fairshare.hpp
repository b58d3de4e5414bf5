// Within the user agent: how a bounded room (pending transactions, queued
// handler jobs) is shared among the flows that fill it, so that peers that
// flood it (or never read what they are sent) cannot starve a peer that
// asks for little.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovu::platform::sip {

// Who a request comes from, as the sharing counts it: a stream connection
// (its peer's address and port), or for UDP the sending host (source ports
// cost a sender nothing).
std::string FlowKey(std::string_view transport, std::string_view remote);

// Counts what each flow holds of a bound. Below the bound anyone is
// admitted; from there only a flow that holds less than its share: the
// bound split among the flows holding something (the asking one counted),
// but at least a few, so that a peer with a handful of requests in flight
// always passes. Past the bound the flows that hold their share are
// refused, so the others add at most a few each; `hard` caps the whole
// where the flows are not otherwise bounded (UDP hosts, unlike
// connections, cost a sender nothing).
class FairShare {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
  FairShare(std::size_t bound, std::size_t hard) : bound_(bound), hard_(hard) {}

  bool Admits(const std::string& flow) const {
    if (total_ < bound_) return true;
    if (total_ >= hard_) return false;
    auto it = held_.find(flow);
    const std::size_t mine = it == held_.end() ? 0 : it->second;
    const std::size_t flows = held_.size() + (it == held_.end() ? 1 : 0);
    return mine < std::max(std::min(kFloor, bound_), bound_ / flows);
  }
  void Add(const std::string& flow) {
    ++held_[flow];
    ++total_;
  }
  void Remove(const std::string& flow) {
    auto it = held_.find(flow);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    --total_;
  }
  std::size_t Total() const { return total_; }
  bool Empty() const { return total_ == 0; }

 private:
  static constexpr std::size_t kFloor = 4;
  std::size_t bound_;
  std::size_t hard_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace tovu::platform::sip
