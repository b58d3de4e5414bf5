// A bounded FIFO between threads: the buffered channel of a worker. When full,
// a push either drops the oldest element to make room or drops the new one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"

namespace tovu::base {

enum class Overflow { DropOldest, DropNew };

struct PushOutcome {
  bool accepted;       // the new element is in the queue
  bool dropped_oldest; // an older element was discarded to make room
};

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, Overflow policy) : capacity_(capacity), policy_(policy) {}

  // Never blocks. After Close, nothing is accepted.
  PushOutcome Push(T value) {
    PushOutcome out{false, false};
    {
      std::lock_guard lock(mu_);
      if (closed_) return out;
      if (items_.size() >= capacity_) {
        if (policy_ == Overflow::DropNew || capacity_ == 0) return out;
        items_.pop_front();
        out.dropped_oldest = true;
      }
      items_.push_back(std::move(value));
      out.accepted = true;
    }
    cv_.notify_one();
    return out;
  }

  // Blocks until an element is there, the queue is closed and drained, or ctx
  // ends (which wins over queued elements).
  std::optional<T> Pop(const Context& ctx) {
    DoneHook hook = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (ctx.Done() || items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Wakes every waiter; elements already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  const Overflow policy_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tovu::base
