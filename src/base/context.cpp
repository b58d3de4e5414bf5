/*
 * Implements contexts as linked nodes that carry values and point at a shared cancellation state.
 * Ending a context runs Cancel, which takes effect once: it records the cause, wakes waiters,
 * stops the deadline timer, detaches from the parent and runs the hooks. A child registers such a
 * hook on its parent, so an ending travels down the tree and not up. That hook and the timer hold
 * the child's state weakly, while the returned cancel functions hold it strongly.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/scheduler.hpp"

namespace tovu::base {
namespace detail {

// The cancellation part of a context; shared by a context and the value
// contexts derived from it.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  // Ordered by ID, so hooks run in the order they were added. IDs start at 1 because 0 stands for
  // no hook.
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next_hook = 1;
  std::optional<Context::Clock::time_point> deadline;
  // Unregistration from the parent and the deadline timer, run once on end.
  DoneHook parent_hook;
  std::shared_ptr<Timer> timer;

  // The hook Cancel is running now, and on which thread.
  std::uint64_t running_hook = 0;
  std::thread::id running_on;

  // The first caller wins; later calls return at once and leave the recorded cause as it is.
  void Cancel(const Error& why) {
    DoneHook parent;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      // Moved out to be released without the lock: Release may wait for the parent's running hook,
      // and that hook may itself be in Cancel wanting this mutex.
      parent = std::move(parent_hook);
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    parent.Release();
    // Hooks run one at a time, taken out under the lock, so that removing
    // one either keeps it from running or waits until it has run.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (hooks.empty()) break;
        auto it = hooks.begin();
        running_hook = it->first;
        running_on = std::this_thread::get_id();
        fn = std::move(it->second);
        hooks.erase(it);
      }
      // Called without the lock, so a hook may query this context or remove hooks.
      fn();
      // Destroys the captures before the hook is marked as finished, so a waiting RemoveHook
      // returns only after they are gone.
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running_hook = 0;
      }
      cv.notify_all();
    }
  }

  // Moves from fn only when it registers it. On 0 the context has already ended and fn is intact,
  // so OnDone can call it.
  std::uint64_t AddHook(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    const auto id = next_hook++;
    hooks.emplace(id, std::move(fn));
    return id;
  }

  // Once this returns the hook will not run, or has run: whatever it uses
  // may go. A hook that removes itself does not wait for itself.
  void RemoveHook(std::uint64_t id) {
    std::function<void()> drop;  // destroyed outside the lock
    std::unique_lock lock(mu);
    auto it = hooks.find(id);
    if (it != hooks.end()) {
      drop = std::move(it->second);
      hooks.erase(it);
      return;
    }
    if (running_on != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_hook != id; });
    }
  }
};

// Values are found by walking the parents, but the cancellation state is held directly, so asking
// whether a context has ended needs no walk.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  const void* key = nullptr;
  std::any value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

DoneHook::DoneHook(std::weak_ptr<CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

DoneHook::DoneHook(DoneHook&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

// The hook held so far is removed first, which can block while it is running on another thread.
DoneHook& DoneHook::operator=(DoneHook&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneHook::~DoneHook() { Release(); }

// Harmless to repeat, since the ID is cleared. If the state is already gone, nothing is left to
// remove.
void DoneHook::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->RemoveHook(id_);
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const auto root = std::make_shared<const ContextNode>();
  return Context(root);
}

bool Context::Done() const {
  const auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

std::optional<Error> Context::Err() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

// The nearest node wins, so a derived context hides its parent's value for the same key. A null
// key finds nothing.
const std::any* Context::Value(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

void Context::Wait() const {
  const auto& c = node_->cancel;
  if (!c) {
    // Background never ends; waiting on it is a programming error that would hang.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  const auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  // True means that the context ended, false that the time ran out first.
  return c->cv.wait_until(lock, t, [&] { return c->done; });
}

DoneHook Context::OnDone(std::function<void()> fn) const {
  const auto& c = node_->cancel;
  if (!c) return DoneHook{};
  const auto id = c->AddHook(fn);
  if (id == 0) {
    fn();  // already ended
    return DoneHook{};
  }
  return DoneHook(c, id);
}

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

namespace {

std::pair<Context, std::shared_ptr<CancelState>> NewCancelable(
    const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  const auto& pnode = ContextAccess::Node(parent);
  auto state = std::make_shared<CancelState>();
  if (pnode->cancel) {
    std::lock_guard lock(pnode->cancel->mu);
    state->deadline = pnode->cancel->deadline;
  }
  // The earlier deadline wins. With the parent at 5 s, a child asking for 10 s keeps 5 s and gets
  // no timer, while one asking for 3 s gets 3 s and its own timer.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  } else {
    deadline.reset();  // the parent's deadline comes first and ends us anyway
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->cancel = state;
  Context ctx = ContextAccess::Make(node);

  std::weak_ptr<CancelState> weak = state;
  std::weak_ptr<CancelState> parent_weak = pnode->cancel;
  // Weak both ways: a child that is never cancelled must not keep its parent alive.
  DoneHook hook = parent.OnDone([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    Error why(ErrCanceled);
    if (auto p = parent_weak.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) why = *p->err;
    }
    s->Cancel(why);
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->done) state->parent_hook = std::move(hook);
  }
  if (deadline) {
    const auto wait = *deadline - Context::Clock::now();
    auto timer = ThreadScheduler::Shared().AfterFunc(
        std::chrono::duration_cast<Scheduler::Duration>(wait),
        [weak] {
          if (auto s = weak.lock()) s->Cancel(Error(ErrDeadlineExceeded));
        });
    std::lock_guard lock(state->mu);
    // The child may have ended while the timer was being made; Cancel has then already run and
    // would not stop it.
    if (state->done) {
      timer->Stop();
    } else {
      state->timer = std::move(timer);
    }
  }
  return {ctx, state};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent, std::nullopt);
  return {ctx, [state] { state->Cancel(Error(ErrCanceled)); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent, std::nullopt);
  return {ctx, [state](Error cause) { state->Cancel(cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, state] = NewCancelable(parent, deadline);
  // A deadline already past ends the context before it is returned, without waiting for the timer
  // thread.
  if (Context::Clock::now() >= deadline) state->Cancel(Error(ErrDeadlineExceeded));
  return {ctx, [state] { state->Cancel(Error(ErrCanceled)); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  // Keeping the parent link leaves its values readable, while the null state cuts off its
  // cancellation and deadline.
  node->parent = ContextAccess::Node(parent);
  node->cancel = nullptr;
  return ContextAccess::Make(node);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  const auto& pnode = ContextAccess::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  // Shares the parent's state instead of making a new one, so both end together and no hook is
  // needed.
  node->cancel = pnode->cancel;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(node);
}

}  // namespace tovu::base
