// The inbound-call policies: do-not-disturb, automatic answer, intercom,
// blocked callers and call forwarding. Immutable values, no I/O, no clock;
// call control keeps the current set in its policy store.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tovu::call {

enum class DndMode : int { Off = 0, Reject486 = 1, Decline603 = 2 };
// "off", "reject486", "decline603"; "off" for any other value.
std::string String(DndMode m);
// Exactly "off", "reject486" or "decline603" (case matters).
base::Result<DndMode> ParseDndMode(std::string_view text);

// The zero value is off. A mode outside the table counts as off.
class DndPolicy {
 public:
  DndPolicy() = default;
  explicit DndPolicy(DndMode mode) : mode_(mode) {}

  DndMode Mode() const { return mode_; }
  bool Active() const { return RejectCode() != 0; }
  // 486 for reject486, 603 for decline603, else 0.
  int RejectCode() const;

  bool operator==(const DndPolicy&) const = default;

 private:
  DndMode mode_ = DndMode::Off;
};

inline constexpr std::chrono::seconds kMaxAutoAnswerDelay{60};

// The zero value is disabled.
class AutoAnswerPolicy {
 public:
  AutoAnswerPolicy() = default;

  bool Enabled() const { return enabled_; }
  std::chrono::nanoseconds After() const { return after_; }

  bool operator==(const AutoAnswerPolicy&) const = default;

 private:
  friend base::Result<AutoAnswerPolicy> NewAutoAnswerPolicy(std::chrono::nanoseconds delay);
  bool enabled_ = false;
  std::chrono::nanoseconds after_{0};
};

// An enabled policy for a delay within [0s, 60s].
base::Result<AutoAnswerPolicy> NewAutoAnswerPolicy(std::chrono::nanoseconds delay);

// The zero value is disabled.
//
// The caller's domain and the intercom request come from the caller's own
// From, Call-Info and Alert-Info headers; only an upstream proxy that
// asserts them makes this policy safe to enable.
class IntercomPolicy {
 public:
  IntercomPolicy() = default;

  bool Enabled() const { return enabled_; }
  bool MuteMic() const { return muteMic_; }
  std::vector<std::string> TrustedDomains() const { return trusted_; }
  // Whether the domain of the caller's URI text (scheme, user, parameters,
  // port and a closing ">" cut away, lower-cased) matches a trusted pattern.
  bool TrustsCaller(std::string_view from) const;

  bool operator==(const IntercomPolicy&) const = default;

 private:
  friend base::Result<IntercomPolicy> NewIntercomPolicy(const std::vector<std::string>& domains,
                                                        bool muteMic);
  bool enabled_ = false;
  std::vector<std::string> trusted_;
  bool muteMic_ = false;
};

// Patterns are trimmed and lower-cased; empty ones and repeats are dropped.
base::Result<IntercomPolicy> NewIntercomPolicy(const std::vector<std::string>& domains,
                                               bool muteMic);

// Ordered glob patterns ("*" only, case-sensitive) matched against the
// caller's URI text, its address without scheme and parameters, and its user.
class BlockedNumbers {
 public:
  BlockedNumbers() = default;

  std::vector<std::string> Patterns() const { return patterns_; }
  // A new list with the pattern added; an empty (trimmed) pattern fails.
  base::Result<BlockedNumbers> With(std::string_view pattern) const;
  // A new list without every entry equal to the trimmed pattern.
  BlockedNumbers Without(std::string_view pattern) const;
  bool Matches(std::string_view from) const;

  bool operator==(const BlockedNumbers&) const = default;

 private:
  friend BlockedNumbers NewBlockedNumbers(const std::vector<std::string>& patterns);
  std::vector<std::string> patterns_;
};

// Trims each entry, drops empty ones and exact repeats; never fails.
BlockedNumbers NewBlockedNumbers(const std::vector<std::string>& patterns);

// Whole-text match where "*" matches any run of bytes (none included) and
// every other byte only itself. A "*" in the text is first tried as a literal
// against a "*" in the pattern; only wildcards are backtracked.
bool GlobMatch(std::string_view pattern, std::string_view text);

inline constexpr std::chrono::seconds kDefaultNoAnswerTimeout{20};
inline constexpr std::chrono::seconds kMinNoAnswerTimeout{5};
inline constexpr std::chrono::seconds kMaxNoAnswerTimeout{120};

// Forwarding targets (empty: no forwarding of that kind). The zero value
// forwards nothing.
class ForwardRules {
 public:
  ForwardRules() = default;

  const std::string& Always() const { return always_; }
  const std::string& Busy() const { return busy_; }
  const std::string& NoAnswer() const { return noAnswer_; }
  // 20 s when unset.
  std::chrono::nanoseconds NoAnswerTimeout() const;

  bool operator==(const ForwardRules&) const = default;

 private:
  friend base::Result<ForwardRules> NewForwardRules(std::string_view, std::string_view,
                                                    std::string_view, std::chrono::nanoseconds);
  std::string always_;
  std::string busy_;
  std::string noAnswer_;
  std::chrono::nanoseconds noAnswerTimeout_{0};
};

// A timeout of 0 means 20 s; with a no-answer target it must lie in [5s, 2m].
base::Result<ForwardRules> NewForwardRules(std::string_view always, std::string_view busy,
                                           std::string_view noAnswer,
                                           std::chrono::nanoseconds noAnswerTimeout);

}  // namespace tovu::call

template <>
struct fmt::formatter<tovu::call::DndMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::call::DndMode v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::call::String(v), ctx);
  }
};
