/*
 * Gives tests predictable identifiers, an event bus that delivers on the publisher's thread and a
 * unit of work that counts outcomes. The bus stores an event, wakes waiters and then runs the
 * handlers, while the unit of work marks its context so that nested calls join in. Both release
 * their mutex before calling outside code, which lets handlers and transaction functions use the
 * same object again.
 */
#include "testsupport/fake_shared_ports.hpp"

#include <fmt/format.h>

#include "testsupport/fake_internal.hpp"

namespace tovu::testsupport {

using detail::HandleText;
using detail::WaitOn;

// ---------------------------------------------------------------- identifiers

std::string TestULID(std::uint64_t n) {
  // A fixed, valid time prefix, then n in Crockford base32 (16 digits).
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // The 10-character prefix and 16 digits give the 26 characters of a ULID. For n = 33 the loop
  // writes 33 % 32 = 1, then 33 / 32 = 1, so the text ends in 11. Sixteen digits hold 80 bits,
  // more than a 64-bit n needs.
  std::string out = "01HZ000000";
  std::string digits(16, '0');
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kCrockford[n % 32];
    n /= 32;
  }
  return out + digits;
}

std::string FakeIDs::NewID() const {
  std::lock_guard lock(mu_);
  std::string id;
  if (!script_.empty()) {
    id = std::move(script_.front());
    script_.pop_front();
  } else {
    // Scripted IDs do not advance the counter: the first generated one is TestULID(1) however many
    // were scripted before.
    id = TestULID(++next_);
  }
  issued_.push_back(id);
  return id;
}

void FakeIDs::Script(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  for (auto& id : ids) script_.push_back(std::move(id));
}

std::vector<std::string> FakeIDs::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

ScheduleFunc ScheduleOn(ManualScheduler& scheduler) {
  return [&scheduler](std::chrono::nanoseconds d, std::function<void()> fn) {
    scheduler.AfterFunc(d, std::move(fn));
  };
}

// ---------------------------------------------------------------- event bus

void FakeEventBus::Publish(EventPtr event) {
  if (!event) return;
  // Handlers are copied under the lock and called after it is released, so they may publish,
  // subscribe or unsubscribe. One that is removed meanwhile can still get this event.
  std::vector<Handler> targets;
  Note(fmt::format("bus: {}", event->EventName()));
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    for (const Sub& s : subs_) {
      if (s.name == event->EventName()) targets.push_back(s.handler);
    }
    for (const Sub& s : subs_) {
      if (s.name == kAllEvents) targets.push_back(s.handler);
    }
  }
  cv_.notify_all();
  for (const Handler& h : targets) h(event);
}

sport::EventBus::EndFunc FakeEventBus::Subscribe(std::string_view name, Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextSub_++;
  subs_.push_back(Sub{id, std::string(name), std::move(handler)});
  // Uses the bus through this, so it must not be called after the bus is gone. Calling it twice is
  // harmless, since each subscription has its own ID.
  return [this, id] {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
  };
}

std::vector<EventPtr> FakeEventBus::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeEventBus::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const EventPtr& e : events_) out.emplace_back(e->EventName());
  return out;
}

std::size_t FakeEventBus::Count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const EventPtr& e) { return e->EventName() == name; }));
}

bool FakeEventBus::WaitFor(std::string_view name, std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitOn(lock, cv_, timeout, [&] {
    std::size_t n = 0;
    for (const EventPtr& e : events_) n += e->EventName() == name ? 1 : 0;
    return n >= count;
  });
}

void FakeEventBus::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// ---------------------------------------------------------------- unit of work

namespace {
// Its address is the context key; the value 0 is not read.
const int kTxKey = 0;
}

bool FakeUnitOfWork::InTx(const base::Context& ctx) { return ctx.Value(&kTxKey) != nullptr; }

base::Status FakeUnitOfWork::WithinTx(const base::Context& ctx, const TxFunc& fn) {
  if (InTx(ctx)) return fn(ctx);  // join the outer transaction
  {
    std::lock_guard lock(mu_);
    // Only an outermost call gets here. The scripted error is used once, fn does not run and
    // neither counter moves.
    if (failBegin_) {
      base::Error e = *failBegin_;
      failBegin_.reset();
      return base::Fail(e);
    }
  }
  base::Status st = fn(base::WithValue(ctx, &kTxKey, true));
  std::lock_guard lock(mu_);
  if (st) {
    ++commits_;
  } else {
    ++rollbacks_;
  }
  return st;
}

int FakeUnitOfWork::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

int FakeUnitOfWork::Rollbacks() const {
  std::lock_guard lock(mu_);
  return rollbacks_;
}

void FakeUnitOfWork::FailBegin(base::Error err) {
  std::lock_guard lock(mu_);
  failBegin_ = std::move(err);
}

}  // namespace tovu::testsupport
