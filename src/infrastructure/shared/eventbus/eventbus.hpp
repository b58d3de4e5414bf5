// The in-process event bus. Each subscription has its own worker thread and a
// queue of 256 events; Publish never waits on a listener: a full queue loses
// its oldest event (counted and logged). "*" subscribes to every event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "application/shared/port/port.hpp"
#include "base/log.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::eventbus {

// Places in each subscription's queue.
inline constexpr std::size_t kQueueCapacity = 256;

using Handler = shared::port::EventBus::Handler;

// Ends a subscription: no event published after it returns is delivered.
// Idempotent, callable from any thread, and harmless after the bus is gone.
// Called from outside the bus's handlers it also waits until the handler has
// finished the event it may be running, so what the handler captures can be
// released afterwards. Called from inside a handler (its own or another's) it
// never waits, so handlers can end subscriptions without deadlock.
//
// Because of that wait, never end a subscription from outside its handler
// while holding a lock the handler takes: the handler blocks on the lock, the
// ending waits for the handler, and neither returns. Release the lock first
// (or end the subscription from inside a handler).
using EndFunc = shared::port::EventBus::EndFunc;
using DropHandler = shared::port::EventBus::DropHandler;

// The only implementation of the EventBus port.
class Bus final : public shared::port::EventBus {
 public:
  // `log` receives the overflow warnings and the handler-failure errors.
  explicit Bus(base::Logger log = {});
  // Ends every subscription and joins their workers; events still queued are
  // not delivered.
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Offers the event to the subscriptions under its name, then to those under
  // "*", each in subscription order. Never blocks on a listener; a null event
  // or a closed bus publishes nothing.
  void Publish(shared::EventPtr event) override;

  // Registers handler for one event name, or for every event under "*".
  // Events from one publishing thread reach the handler in publish order; the
  // handler never runs concurrently with itself. It may publish, subscribe and
  // end subscriptions (its own too). An exception it throws is logged and the
  // worker goes on with the next event.
  EndFunc Subscribe(std::string_view name, Handler handler) override;
  // Subscribe; dropped then hears, on the worker and just before the next
  // event it delivers, how many events the full queue lost meanwhile (an
  // exception it throws is handled like one of the handler's).
  EndFunc SubscribeWatchingDrops(std::string_view name, Handler handler, DropHandler dropped) override;

  // Stops publishing for good. Queued events are still delivered and
  // subscriptions stay; Subscribe still registers handlers.
  void Close();

  // Events lost to full queues since the bus was made.
  std::int64_t Dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovu::eventbus
