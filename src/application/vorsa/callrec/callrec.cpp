#include "application/vorsa/callrec/callrec.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace tovu::callrec {

Store::Store(std::shared_ptr<vorsa::port::RecordingRepo> repo, base::Logger log)
    : repo_(std::move(repo)), log_(std::move(log)) {
  if (!repo_) return;
  auto listed = repo_->List(base::Context::Background());
  if (!listed) {
    log_.Warn("recording: listing stored recordings failed", {{"err", listed.error()}});
    return;
  }
  // A row whose file is gone (a write that failed, a file removed by hand or
  // by the retention purge) cannot be played: it is left out of the list,
  // reported once here rather than at every listing.
  for (auto& rec : *listed) {
    std::error_code ec;
    if (!rec.Failed() && (rec.Path().empty() || !std::filesystem::exists(rec.Path(), ec))) {
      log_.Warn("recording: file missing -- left out of the list", {{"recording", rec.ID()}, {"path", rec.Path()}});
      continue;
    }
    done_.push_back(std::move(rec));
  }
}

bool Store::IsActive(const call::ID& callID) const {
  std::lock_guard lock(mu_);
  return active_.contains(callID);
}

std::optional<std::string> Store::ActiveID(const call::ID& callID) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(callID);
  if (it == active_.end()) return std::nullopt;
  return it->second.Rec.ID();
}

bool Store::SetActive(const call::ID& callID, Active active) {
  std::lock_guard lock(mu_);
  return active_.try_emplace(callID, std::move(active)).second;
}

std::optional<Active> Store::TakeActive(const call::ID& callID) {
  std::lock_guard lock(mu_);
  auto node = active_.extract(callID);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void Store::AddDone(const recording::Recording& rec) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(rec);
  }
  if (!repo_) return;
  // The metadata is all that lists the file afterwards: losing it silently
  // would orphan the recording, so a failure is at least reported.
  if (auto saved = repo_->Save(base::Context::Background(), rec); !saved) {
    log_.Warn("recording: metadata save failed",
              {{"recording", rec.ID()}, {"call", rec.CallID().String()}, {"err", saved.error()}});
  }
}

std::vector<recording::Recording> Store::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<recording::Recording> Store::ByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& rec : done_) {
    if (rec.ID() == id) return rec;
  }
  return std::nullopt;
}

void Store::Clear() {
  std::lock_guard lock(mu_);
  done_.clear();
}

}  // namespace tovu::callrec
