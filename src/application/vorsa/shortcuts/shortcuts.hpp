// System-wide key combinations that answer the ringing call and end the call
// in progress while the window is hidden. The keys are registered through the
// GlobalKeys port; a press picks its target among the live calls and runs the
// matching call-control command.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/call/planner.hpp"

namespace tovu::shortcuts {

struct Binding {
  std::string_view Action;
  shared::port::Shortcut Key;
};

// Fixed; a binding's index is its position.
inline const std::array<Binding, 2> kBindings{{
    {"answer", {.Ctrl = true, .Shift = true, .Alt = false, .Key = 0x41}},
    {"hangup", {.Ctrl = true, .Shift = true, .Alt = false, .Key = 0x45}},
}};

// The live calls of the call registry.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual std::vector<call::Glance> Glances() = 0;
};

// Call control's answer and hang-up use cases.
class Commands {
 public:
  virtual ~Commands() = default;
  virtual base::Status Answer(const base::Context& ctx, std::string_view callID) = 0;
  virtual base::Status Hangup(const base::Context& ctx, std::string_view callID) = 0;
};

struct Deps {
  std::shared_ptr<shared::port::GlobalKeys> Keys;
  std::shared_ptr<shortcuts::Calls> Calls;
  std::shared_ptr<shortcuts::Commands> Commands;
  base::Logger Log;
};

struct KeyStatus {
  std::string Action;
  std::string Combo;
  std::string State;  // empty while not registered
  int Code = 0;

  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

struct Status {
  bool Enabled = false;
  std::vector<KeyStatus> Keys;  // one per binding, in binding order
};

// "Ctrl+", "Alt+", "Shift+" as set, in that order, then the key as one character.
std::string Combo(bool ctrl, bool shift, bool alt, std::uint8_t key);

class Service {
 public:
  explicit Service(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Turns the keys on or off. Presses run with a context of the service's
  // own that keeps ctx's values but not its end, so a press never fails
  // because the caller that turned the keys on has finished.
  shortcuts::Status SetEnabled(const base::Context& ctx, bool on);
  shortcuts::Status Status() const;
  // Releases the keys and keeps the enabled flag; a step of closing down.
  void Stop();

 private:
  void Press(int index);

  Deps deps_;
  std::mutex opMu_;             // serialises SetEnabled and Stop
  mutable std::mutex stateMu_;  // guards what follows
  base::Context pressCtx_ = base::Context::Background();
  bool enabled_ = false;
  bool registered_ = false;
  std::vector<shared::port::ShortcutOutcome> outcomes_;
};

}  // namespace tovu::shortcuts
