// What every fake shares: scripted failures, the journal that orders what
// several fakes were asked, and the wait limit of their Wait* helpers.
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

#include "base/error.hpp"

namespace tovu::testsupport {

inline constexpr std::chrono::seconds kWaitTimeout{5};

// ---------------------------------------------------------------- failures

// Scripted failures by operation name: Fail queues errors for the next calls,
// FailAlways makes every call fail until Clear. Not locked: the owning fake
// guards it.
class Failures {
 public:
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void Clear(std::string_view op);
  void ClearAll();
  // The error the next call of op must give, if any (consumes a queued one).
  std::optional<base::Error> Take(std::string_view op);

 private:
  std::map<std::string, std::deque<base::Error>, std::less<>> next_;
  std::map<std::string, base::Error, std::less<>> always_;
};

// ---------------------------------------------------------------- journal

// One ordered record of what several fakes were asked, for checking the
// order of steps that span ports:
//   EXPECT_LT(j->IndexOf("ring: stop"), j->IndexOf("sip: BYE out-1"));
// Entries are "<area>: <what>": "sip: BYE out-1", "sip: RESPOND in-1 486",
// "media: Close media-1", "tone: start busy", "tone: stop", "ring: start",
// "ring: stop", "bus: call:ended", "history: append <id>",
// "recfiles: create <id>", "recsink: close <path>", "recrepo: save <id>".
class Journal {
 public:
  void Note(std::string entry);
  std::vector<std::string> Entries() const;
  // The entries that start with prefix, in order.
  std::vector<std::string> With(std::string_view prefix) const;
  // The position of the first entry equal to entry, or -1.
  int IndexOf(std::string_view entry) const;
  void Clear();
  // Runs after every entry is noted, on the noting thread (possibly under
  // the noting fake's lock): a race test can stretch one step with it.
  void OnNote(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::function<void(const std::string&)> onNote_;
};

// A fake that writes to a Journal once one is set (before the test runs).
class Journaled {
 public:
  void SetJournal(std::shared_ptr<Journal> journal) { journal_ = std::move(journal); }

 protected:
  void Note(std::string entry) const {
    if (journal_) journal_->Note(std::move(entry));
  }
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace tovu::testsupport
