// The contract every domain event fulfils. Events are immutable records that
// many listeners share, so they travel as shared pointers to const; a
// listener tells the record types apart with std::dynamic_pointer_cast.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace tovu::shared {

class DomainEvent {
 public:
  virtual ~DomainEvent() = default;

  // The routing name, area and verb in lower camel case: "call:created".
  // Fixed per record type (several types may share one); the text lives at
  // least as long as the event.
  virtual std::string_view EventName() const = 0;

  // When the change happened, as supplied by whoever recorded the event.
  virtual std::chrono::system_clock::time_point OccurredAt() const = 0;

 protected:
  DomainEvent() = default;
  DomainEvent(const DomainEvent&) = default;
  DomainEvent& operator=(const DomainEvent&) = default;
};

using EventPtr = std::shared_ptr<const DomainEvent>;

}  // namespace tovu::shared
