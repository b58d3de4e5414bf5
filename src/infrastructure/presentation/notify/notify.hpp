// Desktop notifications of the program: a title and labelled fields, sent
// on a worker of their own so that no caller waits for the notification
// service; and the three notifications the program raises (an incoming
// call, a missed call, a failed registration) with the throttle that keeps
// registration failures to one per account per window.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/task.hpp"
#include "domain/vorsa/history/history.hpp"
#include "infrastructure/presentation/i18n/i18n.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::notify {

struct Field {
  std::string Label;
  std::string Value;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Notification {
  std::string Title;
  std::vector<Field> Fields;

  friend bool operator==(const Notification&, const Notification&) = default;
};

// One "Label: Value" line per field with a value, in order, joined by line
// feeds; a field without a value is left out.
std::string Body(const std::vector<Field>& fields);

class Sender {
 public:
  // Notifications waiting for the worker beyond this drop the oldest.
  static constexpr std::size_t kQueue = 32;

  explicit Sender(std::shared_ptr<desktop::Notifier> notifier, base::Logger log = {});
  ~Sender();  // ends the worker; notifications still waiting are dropped
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Shows the notification now; the notification service's error.
  base::Status Send(std::string_view title, const std::vector<Field>& fields);

  // Shows it on the worker and returns at once. A failure is logged at
  // warning level as failMsg with "err", except that a missing notification
  // service is logged once, until a notification is shown again; success
  // is logged at debug level as okMsg with "title" when okMsg is given.
  void Post(Notification n, std::string failMsg, std::string okMsg = "");

 private:
  struct Job {
    Notification n;
    std::string failMsg;
    std::string okMsg;
  };
  void Work(const base::Context& ctx);

  std::shared_ptr<desktop::Notifier> notifier_;
  base::Logger log_;
  base::BoundedQueue<Job> queue_{kQueue, base::Overflow::DropOldest};
  bool noServerLogged_ = false;  // the worker's own
  base::Task worker_;
};

// The notification of a call that rings: the caller's name is the contact's
// name, else the name the calling platform sent, else the caller's display
// name; the contact is the platform's phone, else the caller's address; a
// queue name goes into the title and its own field.
Notification IncomingCall(const i18n::TextFunc& t, const vorsa::port::IncomingInvite& invite,
                          std::string_view contactName);

// Only an inbound call that was missed gets a missed-call notification.
bool IsMissedInbound(const history::CallLogEntry& entry);

// The notification of a missed call: the name is the contact's name, else
// the caller's display name, else the address.
Notification MissedCall(const i18n::TextFunc& t, const history::CallLogEntry& entry, std::string_view contactName);

// The notification of a failed registration; accountText is the account's
// label (its identifier when it is not found). Without a reason, a status
// code above 0 is told instead.
Notification RegistrationFailure(const i18n::TextFunc& t, const vorsa::port::RegStateChange& change,
                                 std::string_view accountText);

// At most one registration-failure notification per account per window:
// the first failure of an account passes, the next only once the window has
// passed since the last one that passed.
class RegFailThrottle {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::minutes kWindow{5};

  explicit RegFailThrottle(std::chrono::nanoseconds window = kWindow) : window_(window) {}
  bool Allow(std::string_view account, Time now);

 private:
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::map<std::string, Time, std::less<>> last_;
};

}  // namespace tovu::notify
