/*
 * Registers the key bindings with the system and turns a key press into an answer or hangup
 * command. SetEnabled hands Press to the key service as its callback; Press picks a call from the
 * current glances and sends the command. opMu_ keeps SetEnabled, Stop and the destructor from
 * overlapping, while stateMu_ guards the fields that Press and Status read. Where both are needed,
 * opMu_ is taken first, and stateMu_ is never held during a call to the key service.
 */
#include "application/vorsa/shortcuts/shortcuts.hpp"

#include <optional>

namespace tovu::shortcuts {

// The modifiers come out as Ctrl, Alt, Shift, which is not the parameter order: Combo(true, true,
// false, 'A') gives "Ctrl+Shift+A".
std::string Combo(bool ctrl, bool shift, bool alt, std::uint8_t key) {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  out += static_cast<char>(key);
  return out;
}

Service::Service(Deps deps) : deps_(std::move(deps)) {}

Service::~Service() {
  // The key thread must not call into a service that is gone.
  std::lock_guard op(opMu_);
  bool registered = false;
  {
    std::lock_guard lock(stateMu_);
    registered = registered_;
  }
  if (registered) deps_.Keys->Unregister();
}

shortcuts::Status Service::SetEnabled(const base::Context& ctx, bool on) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(stateMu_);
    enabled_ = on;
    outcomes_.clear();
    // Presses come after the enabling call has ended, so its cancellation must not reach their
    // commands.
    if (on) pressCtx_ = base::WithoutCancel(ctx);
  }
  if (!on) {
    deps_.Keys->Unregister();
    {
      std::lock_guard lock(stateMu_);
      registered_ = false;
    }
    // Status takes stateMu_ itself, so the lock above has to be released first.
    return Status();
  }
  std::vector<shared::port::Shortcut> keys;
  for (const auto& b : kBindings) keys.push_back(b.Key);
  auto outcomes = deps_.Keys->Register(keys, [this](int index) { Press(index); });
  for (std::size_t i = 0; i < outcomes.size() && i < kBindings.size(); ++i) {
    // A key that was refused is only logged; the others stay registered and Status reports the
    // state of each.
    if (outcomes[i].State == shared::port::kShortcutRegistered) continue;
    const auto& k = kBindings[i].Key;
    deps_.Log.Warn("shortcuts: not registered", {{"combo", Combo(k.Ctrl, k.Shift, k.Alt, k.Key)},
                                                  {"state", outcomes[i].State},
                                                  {"code", outcomes[i].Code}});
  }
  {
    std::lock_guard lock(stateMu_);
    outcomes_ = std::move(outcomes);
    registered_ = true;
  }
  return Status();
}

shortcuts::Status Service::Status() const {
  std::lock_guard lock(stateMu_);
  shortcuts::Status st;
  st.Enabled = enabled_;
  for (std::size_t i = 0; i < kBindings.size(); ++i) {
    const auto& b = kBindings[i];
    KeyStatus ks{std::string(b.Action), Combo(b.Key.Ctrl, b.Key.Shift, b.Key.Alt, b.Key.Key), "", 0};
    // While disabled there are no outcomes, so the keys are still listed, with an empty state and
    // code 0.
    if (i < outcomes_.size()) {
      ks.State = outcomes_[i].State;
      ks.Code = outcomes_[i].Code;
    }
    st.Keys.push_back(std::move(ks));
  }
  return st;
}

void Service::Stop() {
  std::lock_guard op(opMu_);
  deps_.Keys->Unregister();
  std::lock_guard lock(stateMu_);
  outcomes_.clear();
  registered_ = false;
}

void Service::Press(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kBindings.size()) return;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(stateMu_);
    if (!enabled_) return;
    // Copied under the lock, so the command below runs without holding it.
    ctx = pressCtx_;
  }
  const std::string_view action = kBindings[index].Action;
  const auto calls = deps_.Calls->Glances();
  // The first binding answers and any other hangs up, so the order of kBindings matters here.
  const bool answer = index == 0;
  const std::optional<call::ID> target = answer ? call::AnswerTarget(calls) : call::HangupTarget(calls);
  if (!target) {
    deps_.Log.Info("shortcuts: no call for the key", {{"action", action}, {"calls", calls.size()}});
    return;
  }
  const std::string& id = target->String();
  auto st = answer ? deps_.Commands->Answer(ctx, id) : deps_.Commands->Hangup(ctx, id);
  if (!st) {
    deps_.Log.Warn("shortcuts: the command failed", {{"action", action}, {"callId", id}, {"err", st.error()}});
    return;
  }
  deps_.Log.Info("shortcuts: ran", {{"action", action}, {"callId", id}});
}

}  // namespace tovu::shortcuts
