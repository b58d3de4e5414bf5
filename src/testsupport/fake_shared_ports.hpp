// Fakes of the shared ports: identifiers, the clock, the timer hook, the
// event bus and the unit of work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "testsupport/fake_common.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;
using shared::EventPtr;

// ---------------------------------------------------------------- identifiers

// A valid, strictly parseable ULID text; larger n sorts later.
std::string TestULID(std::uint64_t n);

// Hands out scripted identifiers first, then TestULID(1), TestULID(2), ...
class FakeIDs final : public sport::IDGenerator {
 public:
  std::string NewID() const override;

  // These come next, in order (they may be malformed on purpose).
  void Script(std::vector<std::string> ids);
  std::vector<std::string> Issued() const;

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> script_;
  mutable std::vector<std::string> issued_;
  mutable std::uint64_t next_ = 0;
};

// ---------------------------------------------------------------- clock

// FakeClock behind the Clock port.
class TestClock final : public FakeClock, public sport::Clock {
 public:
  using FakeClock::FakeClock;
  sport::Time Now() const override { return FakeClock::Now(); }
};

// The one-shot timer hook of the call-control dependencies, run by a
// ManualScheduler: timers fire when the test advances it.
using ScheduleFunc = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
ScheduleFunc ScheduleOn(ManualScheduler& scheduler);

// ---------------------------------------------------------------- event bus

// Delivers every event synchronously on the publishing thread (to
// subscribers of its name, then of "*") and keeps it for assertions.
class FakeEventBus final : public sport::EventBus, public Journaled {
 public:
  void Publish(EventPtr event) override;
  EndFunc Subscribe(std::string_view name, Handler handler) override;

  std::vector<EventPtr> Events() const;
  std::vector<std::string> Names() const;
  std::size_t Count(std::string_view name) const;
  // The published events of record type T, in order.
  template <class T>
  std::vector<std::shared_ptr<const T>> OfType() const {
    std::vector<std::shared_ptr<const T>> out;
    for (const EventPtr& e : Events()) {
      if (auto t = std::dynamic_pointer_cast<const T>(e)) out.push_back(std::move(t));
    }
    return out;
  }
  // The last event of type T, or null.
  template <class T>
  std::shared_ptr<const T> Last() const {
    auto all = OfType<T>();
    return all.empty() ? nullptr : all.back();
  }
  // Waits until `count` events named `name` have been published.
  bool WaitFor(std::string_view name, std::size_t count = 1, std::chrono::nanoseconds timeout = kWaitTimeout) const;
  void Clear();

 private:
  struct Sub {
    std::uint64_t id;
    std::string name;
    Handler handler;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EventPtr> events_;
  std::vector<Sub> subs_;
  std::uint64_t nextSub_ = 0;
};

// ---------------------------------------------------------------- unit of work

// Runs the function with a context that carries a transaction marker; a call
// with such a context joins the transaction. Counts commits and rollbacks.
class FakeUnitOfWork final : public sport::UnitOfWork {
 public:
  base::Status WithinTx(const base::Context& ctx, const TxFunc& fn) override;

  // Whether ctx carries a transaction of some FakeUnitOfWork.
  static bool InTx(const base::Context& ctx);

  int Commits() const;
  int Rollbacks() const;
  // The next outermost transaction fails to begin with err.
  void FailBegin(base::Error err);

 private:
  mutable std::mutex mu_;
  int commits_ = 0;
  int rollbacks_ = 0;
  std::optional<base::Error> failBegin_;
};

}  // namespace tovu::testsupport
