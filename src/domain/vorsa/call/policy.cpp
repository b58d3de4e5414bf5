/*
 * Turns configured text and durations into policy values and matches callers against them. The
 * factories normalise and check their input once, so the query methods need not repeat that work.
 * Caller text takes two routes: the intercom check reduces it to one lower-cased domain, while
 * blocking tries three forms with their case kept, and both end in GlobMatch. Unusable settings
 * come back as failed results rather than as a half-filled policy.
 */
#include "domain/vorsa/call/policy.hpp"

#include <algorithm>
#include <optional>

#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::call {

namespace {

using base::ToLowerAscii;
using base::TrimSpace;

std::string FromDomain(std::string_view from) {
  std::string_view s = TrimSpace(from);
  if (s.starts_with("sips:")) s.remove_prefix(5);
  if (s.starts_with("sip:")) s.remove_prefix(4);
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(at + 1);
  for (char cut : {';', ':', '>'}) {
    if (auto i = s.find(cut); i != std::string_view::npos) s = s.substr(0, i);
  }
  return ToLowerAscii(s);
}

std::vector<std::string> FromCandidates(std::string_view from) {
  std::string_view whole = TrimSpace(from);
  std::string_view addr = whole;
  if (addr.starts_with("sips:")) {
    addr.remove_prefix(5);
  } else if (addr.starts_with("sip:")) {
    addr.remove_prefix(4);
  }
  // Parameters go before the user is split off, so an "@" inside them cannot mark the end of the
  // user. "sip:1001@pbx;x=1" yields the whole text, "1001@pbx" and "1001"; without an "@" the last
  // two are equal.
  if (auto i = addr.find(';'); i != std::string_view::npos) addr = addr.substr(0, i);
  std::string_view user = addr;
  if (auto at = user.find('@'); at != std::string_view::npos) user = user.substr(0, at);
  return {std::string(whole), std::string(addr), std::string(user)};
}

}  // namespace

std::string String(DndMode m) {
  switch (m) {
    case DndMode::Reject486: return "reject486";
    case DndMode::Decline603: return "decline603";
    default: return "off";
  }
}

base::Result<DndMode> ParseDndMode(std::string_view text) {
  if (text == "off") return DndMode::Off;
  if (text == "reject486") return DndMode::Reject486;
  if (text == "decline603") return DndMode::Decline603;
  return base::Fail(base::Errorf("call: unknown dnd mode {}", base::Quote(text)));
}

// Active() is derived from this code, so a new mode has no effect until it gets a case here.
int DndPolicy::RejectCode() const {
  switch (mode_) {
    case DndMode::Reject486: return 486;
    case DndMode::Decline603: return 603;
    default: return 0;
  }
}

base::Result<AutoAnswerPolicy> NewAutoAnswerPolicy(std::chrono::nanoseconds delay) {
  if (delay < std::chrono::nanoseconds{0} || delay > kMaxAutoAnswerDelay) {
    return base::Fail(base::Errorf("call: auto-answer delay {} out of range [0s, {}]",
                                   base::FormatDuration(delay),
                                   base::FormatDuration(kMaxAutoAnswerDelay)));
  }
  AutoAnswerPolicy p;
  // Kept apart from the delay because 0 s is a valid setting for an enabled policy.
  p.enabled_ = true;
  p.after_ = delay;
  return p;
}

base::Result<IntercomPolicy> NewIntercomPolicy(const std::vector<std::string>& domains,
                                               bool muteMic) {
  std::vector<std::string> trusted;
  for (const auto& d : domains) {
    // Must agree with the lower-casing in FromDomain, since GlobMatch compares bytes exactly.
    // Doing it before the search also folds entries that differ only in case.
    std::string p = ToLowerAscii(TrimSpace(d));
    if (p.empty() || std::find(trusted.begin(), trusted.end(), p) != trusted.end()) continue;
    trusted.push_back(std::move(p));
  }
  // Tested after the clean-up, so a list of blanks fails like an empty one.
  if (trusted.empty()) {
    return base::Fail(base::Error("call: intercom requires at least one trusted domain"));
  }
  IntercomPolicy p;
  p.enabled_ = true;
  p.trusted_ = std::move(trusted);
  p.muteMic_ = muteMic;
  return p;
}

bool IntercomPolicy::TrustsCaller(std::string_view from) const {
  const std::string domain = FromDomain(from);
  // Without this, a "*" pattern would match the empty domain of "sip:100@" and trust the caller.
  if (domain.empty()) return false;
  return std::any_of(trusted_.begin(), trusted_.end(),
                     [&](const std::string& p) { return GlobMatch(p, domain); });
}

BlockedNumbers NewBlockedNumbers(const std::vector<std::string>& patterns) {
  BlockedNumbers b;
  for (const auto& raw : patterns) {
    std::string p(TrimSpace(raw));
    if (p.empty() || std::find(b.patterns_.begin(), b.patterns_.end(), p) != b.patterns_.end()) {
      continue;
    }
    b.patterns_.push_back(std::move(p));
  }
  return b;
}

base::Result<BlockedNumbers> BlockedNumbers::With(std::string_view pattern) const {
  std::string_view p = TrimSpace(pattern);
  if (p.empty()) return base::Fail(base::Error("call: empty blocked pattern"));
  std::vector<std::string> next = patterns_;
  next.emplace_back(p);
  // Rebuilding through the factory drops the new pattern if it is already listed and leaves the
  // order unchanged.
  return NewBlockedNumbers(next);
}

BlockedNumbers BlockedNumbers::Without(std::string_view pattern) const {
  std::string_view p = TrimSpace(pattern);
  BlockedNumbers b;
  for (const auto& e : patterns_) {
    // Compared as plain text, not as a glob: removing "1*" leaves "100" in place.
    if (e != p) b.patterns_.push_back(e);
  }
  return b;
}

bool BlockedNumbers::Matches(std::string_view from) const {
  if (patterns_.empty()) return false;
  const auto candidates = FromCandidates(from);
  for (const auto& p : patterns_) {
    for (const auto& c : candidates) {
      if (GlobMatch(p, c)) return true;
    }
  }
  return false;
}

// Scans greedily and remembers the latest wildcard. On a mismatch that wildcard takes one more
// byte and matching resumes just after it. For "*c" against "abcbc" the first "c" fits too early,
// so the wildcard grows from "ab" to "abcb" and the last "c" ends the match.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;  // pattern position of the last wildcard
  std::size_t starText = 0;         // text position it was taken at
  while (t < text.size()) {
    // Tested before the wildcard branch, so a "*" facing a "*" advances both and records nothing
    // to go back to. Swapping the branches would change results such as "*" against "*1".
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      starText = t;
      ++p;
    } else if (!star) {
      return false;
    } else {
      ++starText;
      t = starText;
      p = *star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only wildcards could be left over: "+5511*" against "+551" stops with
  // "1*" remaining and fails.
  return p == pattern.size();
}

std::chrono::nanoseconds ForwardRules::NoAnswerTimeout() const {
  // Zero occurs only in a default-constructed value, as NewForwardRules replaces it before
  // storing.
  if (noAnswerTimeout_ == std::chrono::nanoseconds{0}) return kDefaultNoAnswerTimeout;
  return noAnswerTimeout_;
}

base::Result<ForwardRules> NewForwardRules(std::string_view always, std::string_view busy,
                                           std::string_view noAnswer,
                                           std::chrono::nanoseconds noAnswerTimeout) {
  // Must precede the range check, where a zero would fall below the 5 s minimum and be refused.
  if (noAnswerTimeout == std::chrono::nanoseconds{0}) noAnswerTimeout = kDefaultNoAnswerTimeout;
  const std::string_view na = TrimSpace(noAnswer);
  // Without a target the timeout is stored unchecked, so 4 s is kept as given.
  if (!na.empty() &&
      (noAnswerTimeout < kMinNoAnswerTimeout || noAnswerTimeout > kMaxNoAnswerTimeout)) {
    return base::Fail(base::Errorf("call: no-answer timeout {} out of range [{}, {}]",
                                   base::FormatDuration(noAnswerTimeout),
                                   base::FormatDuration(kMinNoAnswerTimeout),
                                   base::FormatDuration(kMaxNoAnswerTimeout)));
  }
  ForwardRules r;
  r.always_ = std::string(TrimSpace(always));
  r.busy_ = std::string(TrimSpace(busy));
  r.noAnswer_ = std::string(na);
  r.noAnswerTimeout_ = noAnswerTimeout;
  return r;
}

}  // namespace tovu::call
