// The fakes of the desktop facilities.
#include <fmt/format.h>

#include <thread>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::desktoptest {

// ---------------------------------------------------------------- FakeKeyboard

// Presses queue up and are handled one at a time on the loop's thread.
class FakeKeyboard::Loop final : public desktop::KeyLoop,
                                 public std::enable_shared_from_this<FakeKeyboard::Loop> {
 public:
  // The results run parallel to the combos: Press uses one index for both, so the two vectors must
  // have the same length.
  Loop(std::vector<desktop::KeyCombo> combos, std::vector<desktop::GrabResult> results, PressFunc press)
      : combos_(std::move(combos)), results_(std::move(results)), press_(std::move(press)) {}

  // This is apart from the constructor because shared_from_this works only once a shared_ptr owns
  // the object. The thread's own share keeps the loop alive for as long as Body runs.
  void Run() {
    thread_ = std::thread([self = shared_from_this()] { self->Body(); });
  }

  std::vector<desktop::GrabResult> Results() const override { return results_; }

  // Only the first call waits and runs onStop_; a later one returns true at once, even if the
  // first timed out and returned false. Called from inside press_, the first call can only time
  // out, since Body cannot end before press_ returns.
  bool Stop(std::chrono::milliseconds wait) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return true;
      stopped_ = true;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    const bool ended = cv_.wait_for(lock, wait, [&] { return ended_; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      // A press handler is still busy. The thread is let go, as destroying a joinable std::thread
      // would end the process, and the share it holds keeps the members valid until it finishes.
      thread_.detach();
    }
    if (onStop_) onStop_();
    return ended;
  }

  // True means that the press was queued, not that it has been handled. With two combos, index 2
  // is refused, and so is the index of a combo whose grab failed.
  bool Press(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= combos_.size() || !results_[index].Grabbed) return false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      presses_.push_back(index);
    }
    cv_.notify_all();
    return true;
  }

  const std::vector<desktop::KeyCombo>& Combos() const { return combos_; }
  // Must be set before the loop is handed out, because Stop reads it without a lock. It is called
  // with mu_ released.
  std::function<void()> onStop_;

 private:
  void Body() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopped_ || !presses_.empty(); });
      // Stopping goes before pending work: presses still in the queue are dropped.
      if (stopped_) break;
      const int index = presses_.front();
      presses_.pop_front();
      // The handler runs without the lock, so Press can queue more and Stop can set its flag in
      // the meantime.
      lock.unlock();
      press_(index);
      lock.lock();
    }
    // Set under the lock, so that Stop cannot miss the change between testing ended_ and going to
    // sleep.
    ended_ = true;
    lock.unlock();
    cv_.notify_all();
  }

  const std::vector<desktop::KeyCombo> combos_;
  const std::vector<desktop::GrabResult> results_;
  const PressFunc press_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> presses_;
  bool stopped_ = false;
  bool ended_ = false;
};

base::Result<std::unique_ptr<desktop::KeyLoop>> FakeKeyboard::Start(std::vector<desktop::KeyCombo> combos,
                                                                    PressFunc press) {
  std::vector<desktop::GrabResult> results;
  {
    std::lock_guard lock(mu_);
    // The exchange clears the error as it is used, so one FailStart makes one Start fail. A failed
    // start leaves no journal entry.
    if (failStart_) return base::Fail(*std::exchange(failStart_, std::nullopt));
    for (const auto& c : combos) {
      // A combo without a prepared answer counts as grabbed.
      desktop::GrabResult r{true, 0};
      // The search does not break at a match, so the last answer given for a combo wins.
      for (const auto& [combo, answer] : answers_) {
        if (combo == c) r = answer;
      }
      results.push_back(r);
    }
    // The count has to be read here, before combos is moved into the loop.
    journal_.push_back(fmt::format("start {}", combos.size()));
  }
  auto loop = std::make_shared<Loop>(std::move(combos), std::move(results), std::move(press));
  std::weak_ptr<Loop> weak = loop;
  // The loop stores this function, so a shared pointer in it would keep the loop alive for good.
  // It also uses the keyboard, which must therefore outlive the stop of each loop it started.
  loop->onStop_ = [this, weak] {
    std::lock_guard lock(mu_);
    journal_.push_back("stop");
    // If a second Start has already replaced running_, stopping the older loop leaves the newer
    // one in place.
    if (running_ == weak.lock()) running_.reset();
  };
  loop->Run();
  {
    std::lock_guard lock(mu_);
    running_ = loop;
  }
  // The port hands out unique ownership; the fake keeps a share to press keys.
  struct Handle final : desktop::KeyLoop {
    std::shared_ptr<Loop> loop;
    // After an explicit Stop this returns at once; otherwise it waits up to two seconds for a
    // running handler.
    ~Handle() override { loop->Stop(std::chrono::seconds(2)); }
    std::vector<desktop::GrabResult> Results() const override { return loop->Results(); }
    bool Stop(std::chrono::milliseconds wait) override { return loop->Stop(wait); }
  };
  auto handle = std::make_unique<Handle>();
  handle->loop = std::move(loop);
  return std::unique_ptr<desktop::KeyLoop>(std::move(handle));
}

// Answers are read in Start, so one added later does not change a loop that is already running.
void FakeKeyboard::Answer(desktop::KeyCombo combo, desktop::GrabResult result) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(combo, result);
}

void FakeKeyboard::FailStart(base::Error err) {
  std::lock_guard lock(mu_);
  failStart_ = std::move(err);
}

// The share is copied under the lock and used after it is released, so the loop stays alive during
// the press even if it is stopped at that moment.
bool FakeKeyboard::Press(int index) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    loop = running_;
  }
  return loop && loop->Press(index);
}

std::vector<std::string> FakeKeyboard::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<desktop::KeyCombo> FakeKeyboard::Grabbed() const {
  std::lock_guard lock(mu_);
  // These are all the combos of the running loop, including those whose grab was refused.
  return running_ ? running_->Combos() : std::vector<desktop::KeyCombo>{};
}

// ---------------------------------------------------------------- FakeNotifier

base::Status FakeNotifier::Show(std::string_view summary, std::string_view body) {
  {
    std::lock_guard lock(mu_);
    // The error is copied and not used up, so each Show fails until Fail is called with nullopt. A
    // failed notification is not recorded.
    if (fail_) return base::Fail(*fail_);
  }
  shown_.Add({std::string(summary), std::string(body)});
  return {};
}

void FakeNotifier::Fail(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

// ---------------------------------------------------------------- FakeIndicator

void FakeIndicator::Start(Events events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
  started_ = true;
}

// The returned index, 0 for the first item, is the handle for SetItemText and SetChecked. Items
// are not removed or reordered here, so it stays valid.
int FakeIndicator::AddItem(desktop::ItemKind kind, std::string label, std::string tooltip, bool checked) {
  std::lock_guard lock(mu_);
  items_.push_back({kind, std::move(label), std::move(tooltip), checked});
  return static_cast<int>(items_.size()) - 1;
}

void FakeIndicator::SetItemText(int item, std::string label, std::string tooltip) {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<std::size_t>(item) >= items_.size()) return;
  items_[item].Label = std::move(label);
  items_[item].Tooltip = std::move(tooltip);
}

void FakeIndicator::SetChecked(int item, bool checked) {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<std::size_t>(item) >= items_.size()) return;
  items_[item].Checked = checked;
}

void FakeIndicator::SetIcon(desktop::Image image) {
  std::lock_guard lock(mu_);
  icon_ = std::move(image);
  // Counts calls, not changes: setting the same icon again adds one, as does each SetTooltip.
  ++draws_;
}

void FakeIndicator::SetTooltip(std::string text) {
  std::lock_guard lock(mu_);
  tooltip_ = std::move(text);
  ++draws_;
}

void FakeIndicator::Stop() {
  std::lock_guard lock(mu_);
  ++stops_;
}

bool FakeIndicator::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool FakeIndicator::MakeReady() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    if (!started_) return false;
    // The handler is copied under the lock and called without it, because it may well call AddItem
    // or SetIcon, which take mu_ themselves.
    ready = events_.Ready;
  }
  if (ready) ready();
  return true;
}

// The item number is passed on unchecked, so true says only that the indicator was started and not
// stopped. It is true even if no handler is set.
bool FakeIndicator::Click(int item) {
  std::function<void(int)> clicked;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stops_ > 0) return false;
    clicked = events_.Clicked;
  }
  if (clicked) clicked(item);
  return true;
}

bool FakeIndicator::HostShows(bool shown) {
  std::function<void(bool)> report;
  {
    std::lock_guard lock(mu_);
    // Stop is not looked at here, so unlike Click this still reports after it.
    if (!started_) return false;
    report = events_.Shown;
  }
  if (report) report(shown);
  return true;
}

std::vector<FakeIndicator::Item> FakeIndicator::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::optional<desktop::Image> FakeIndicator::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::string FakeIndicator::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

int FakeIndicator::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

int FakeIndicator::Draws() const {
  std::lock_guard lock(mu_);
  return draws_;
}

// ---------------------------------------------------------------- FakeAutostartFile

std::optional<base::Error> FakeAutostartFile::Take(std::string_view op) {
  // The caller must hold mu_. The entry is erased when found, so each prepared error hits one
  // operation.
  auto it = fail_.find(op);
  if (it == fail_.end()) return std::nullopt;
  base::Error err = it->second;
  fail_.erase(it);
  return err;
}

base::Result<std::optional<std::string>> FakeAutostartFile::Read() {
  std::lock_guard lock(mu_);
  if (auto err = Take("read")) return base::Fail(*err);
  return content_;
}

base::Status FakeAutostartFile::Write(std::string_view content) {
  std::lock_guard lock(mu_);
  // Checked before the content is touched, so a failed write leaves the old content as it was.
  if (auto err = Take("write")) return base::Fail(*err);
  content_ = std::string(content);
  return {};
}

base::Status FakeAutostartFile::Remove() {
  std::lock_guard lock(mu_);
  if (auto err = Take("remove")) return base::Fail(*err);
  // Removing what is not there succeeds too.
  content_.reset();
  return {};
}

void FakeAutostartFile::Set(std::optional<std::string> content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}

std::optional<std::string> FakeAutostartFile::Content() const {
  std::lock_guard lock(mu_);
  return content_;
}

void FakeAutostartFile::Fail(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  // The keys that take effect are "read", "write" and "remove". A second error for the same
  // operation replaces the first if that has not been used yet.
  fail_.insert_or_assign(std::string(op), std::move(err));
}

}  // namespace tovu::desktoptest
