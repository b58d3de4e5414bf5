// The recordings store: at most one active recording per call (the aggregate
// with its open file sink) and the list of finished recordings, whose
// metadata it also saves. One per program; safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/recording/recording.hpp"

namespace tovu::callrec {

// The running recording of one call. Whoever takes it out of the store owns
// it and finishes it.
struct Active {
  recording::Recording Rec;
  std::shared_ptr<vorsa::port::RecordingSink> Sink;
};

class Store {
 public:
  // Loads the finished list from repo (a listing failure is logged and
  // leaves it empty). A finished recording whose file is missing is left out
  // (logged once, here).
  // repo may be null: nothing is loaded or saved.
  explicit Store(std::shared_ptr<vorsa::port::RecordingRepo> repo, base::Logger log = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool IsActive(const call::ID& callID) const;
  // The identifier of the call's active recording, if it has one: lets a
  // delayed action tell its own recording from a later one.
  std::optional<std::string> ActiveID(const call::ID& callID) const;
  // Stores the call's active recording; false, changing nothing, when the
  // call already has one.
  bool SetActive(const call::ID& callID, Active active);
  // Removes and returns the call's active recording.
  std::optional<Active> TakeActive(const call::ID& callID);
  // Appends to the finished list, then saves with the repository outside the
  // lock; a failed save is logged, the list keeps the recording.
  void AddDone(const recording::Recording& rec);
  // A copy of the finished list, oldest first.
  std::vector<recording::Recording> Done() const;
  // The first finished recording with exactly this identifier; active
  // recordings are not found.
  std::optional<recording::Recording> ByID(std::string_view id) const;
  // Forgets the finished list only: active recordings, the repository and
  // the files stay as they are.
  void Clear();

 private:
  std::shared_ptr<vorsa::port::RecordingRepo> repo_;
  base::Logger log_;
  mutable std::mutex mu_;
  std::map<call::ID, Active> active_;
  std::vector<recording::Recording> done_;
};

}  // namespace tovu::callrec
