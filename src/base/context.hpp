// Cancellation contexts: passed first to every blocking operation. A context
// ends when cancelled, when its deadline passes or when its parent ends; the
// end is observable by polling (Done/Err), by waiting, or by a hook.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace tovu::base {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// Calls a function once when its context ends; unregisters when destroyed.
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(DoneHook&& other) noexcept;
  DoneHook& operator=(DoneHook&& other) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook();

  void Release();  // unregister now

 private:
  friend class Context;
  DoneHook(std::weak_ptr<detail::CancelState> state, std::uint64_t id);
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends, holds no values.
  static Context Background();

  bool Done() const;
  // Why the context ended: ErrCanceled, ErrDeadlineExceeded or a cause given
  // to a CancelCauseFunc; nullopt while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

  void Wait() const;
  // True when the context ended before the time ran out.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). fn runs on the thread that ends the context and must not
  // block.
  [[nodiscard]] DoneHook OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ContextNode> node_;
};

// Ends its context; calling it again does nothing.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace tovu::base
