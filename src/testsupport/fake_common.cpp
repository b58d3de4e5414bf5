/*
 * Implements the failure scripts and the shared journal that fakes consult while serving a call.
 * Failures has no lock and relies on its owner's, while Journal locks itself because several fakes
 * may write to it. Reads of the journal return copies, so a test can inspect them while noting
 * goes on.
 */
#include "testsupport/fake_common.hpp"

#include <utility>


namespace tovu::testsupport {

// ---------------------------------------------------------------- Failures

void Failures::Fail(std::string_view op, base::Error err, int times) {
  // With times of zero or less this leaves an empty queue, which Take passes over.
  auto& q = next_[std::string(op)];
  for (int i = 0; i < times; ++i) q.push_back(err);
}

void Failures::FailAlways(std::string_view op, base::Error err) { always_.insert_or_assign(std::string(op), err); }

void Failures::Clear(std::string_view op) {
  if (auto it = next_.find(op); it != next_.end()) next_.erase(it);
  if (auto it = always_.find(op); it != always_.end()) always_.erase(it);
}

void Failures::ClearAll() {
  next_.clear();
  always_.clear();
}

std::optional<base::Error> Failures::Take(std::string_view op) {
  // Queued errors go before the standing one: after Fail(op, a, 2) and FailAlways(op, b), calls
  // give a, a, b, b and so on.
  if (auto it = next_.find(op); it != next_.end() && !it->second.empty()) {
    base::Error e = it->second.front();
    it->second.pop_front();
    return e;
  }
  if (auto it = always_.find(op); it != always_.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------- journal

void Journal::Note(std::string entry) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    hook = onNote_;
  }
  // Runs on a copy after mu_ is released, so the hook may read the journal or even replace itself
  // without deadlock.
  if (hook) hook(entry);
}

void Journal::OnNote(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onNote_ = std::move(hook);
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> Journal::With(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

int Journal::IndexOf(std::string_view entry) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == entry) return static_cast<int>(i);
  }
  return -1;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace tovu::testsupport
