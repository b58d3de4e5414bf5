// Internal parts of the command layer shared by its files: the outbound
// guard, the event pump, the object's state and the JSON forms of the
// records.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/shared/port/port.hpp"
#include "base/log.hpp"
#include "domain/shared/shared.hpp"
#include "domain/vorsa/call/policy.hpp"
#include "infrastructure/presentation/agent/agent.hpp"

namespace tovu::agent {

using Json = mcp::Json;
using Time = std::chrono::system_clock::time_point;

// The outbound guard: the confirm-outbound allow list, then a sliding
// 60-second rate window.
class Guard {
 public:
  explicit Guard(std::function<Time()> now) : now_(std::move(now)) {}
  void Set(const GuardPolicy& policy);
  // Admits one outbound command towards target (empty: a command without a
  // target, which only the rate limit checks). Refusals are logged.
  Outcome Admit(std::string_view target, const base::Logger& log);

 private:
  std::function<Time()> now_;
  std::mutex mu_;  // guards everything below
  bool confirm_ = false;
  call::BlockedNumbers allow_;
  int limit_ = 10;
  std::deque<Time> recent_;  // admissions still inside the window, oldest first
};

// The newest events for polling. A loss reported by the event bus takes a
// sequence number of its own (with no record), so a poll whose cursor is
// before it asks for a resync.
class Pump {
 public:
  static constexpr std::size_t kCapacity = 256;

  void Record(const shared::DomainEvent& event);
  void Lost();
  PollOut Poll(std::uint64_t since) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::deque<EventRec> ring_;
  std::uint64_t seq_ = 0;      // the newest number handed out
  std::uint64_t oldest_ = 0;   // the number of ring_.front()
  std::uint64_t lastGap_ = 0;  // the number of the newest loss; 0 for none
};

// The call an event is about, when it is about one.
std::optional<std::string> EventCallID(const shared::DomainEvent& event);

struct Commands::Impl {
  usecase::Deps deps;
  chat::Deps chat;
  base::Logger log;
  Guard guard;
  std::shared_ptr<Pump> pump = std::make_shared<Pump>();
  shared::port::EventBus::EndFunc endSubscription;

  explicit Impl(CommandsDeps d);
  void Audit(std::string_view op, std::string_view target) const;
  std::string AccountOrDefault(std::string_view accountID) const;
};

// Maps a use case's failure to a CmdError: the use-case layer's sentinels
// first, else the command's own code; the message is the error's text.
CmdError MapError(std::string_view failCode, const base::Error& err);

// ---- JSON forms (keys and omissions as agents see them)

Json ToJson(const CmdError& e);
Json ToJson(const CallView& v);
Json ToJson(const MessageView& v);
Json ToJson(const ConvSummary& v);
Json ToJson(const ConvOut& v);
Json ToJson(const EventRec& v);
Json ToJson(const PollOut& v);
Json CallsJson(const std::vector<CallView>& calls);
Json ConversationsJson(const std::vector<ConvSummary>& convs);

}  // namespace tovu::agent
