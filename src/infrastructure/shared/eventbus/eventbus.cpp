#include "infrastructure/shared/eventbus/eventbus.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tovu::eventbus {
namespace {

struct Subscription {
  Subscription(std::string_view n, Handler h, DropHandler d, base::Logger l)
      : name(n), handler(std::move(h)), dropped(std::move(d)), log(std::move(l)) {}

  const std::string name;
  const Handler handler;
  const DropHandler dropped;  // may be empty
  const base::Logger log;

  std::mutex mu;  // guards queue, lost and ended
  std::condition_variable cv;
  std::deque<shared::EventPtr> queue;
  std::size_t lost = 0;           // events dropped since the last drop report
  bool ended = false;             // the end signal; raised once
  std::atomic<bool> finished{false};  // the worker has left its loop

  // Guarded by Bus::State::threads_mu.
  std::thread worker;
};

// The subscription whose worker runs on this thread, if any. An end function
// called from inside any handler must not wait for a worker: two handlers
// ending each other would wait forever.
thread_local const Subscription* tl_current_worker = nullptr;

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out != nullptr) ? out : name;
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
  return s;
}

// What was thrown, as text; called inside a catch block.
std::string CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", Demangle(typeid(e).name()), e.what());
  } catch (const base::Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "(null)";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? fmt::format("exception of type {}", Demangle(t->name())) : "unknown exception";
  }
}

// The worker's stack where the failure was caught.
std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

void Deliver(const Subscription& sub, const shared::EventPtr& event, std::size_t lostBefore) {
  try {
    if (lostBefore > 0 && sub.dropped) sub.dropped(lostBefore);
    sub.handler(event);
  } catch (...) {
    // A failing handler must not end its worker or touch other subscriptions.
    sub.log.Error("eventbus: subscriber panic recovered", {{"event", event->EventName()},
                                                            {"panic", CurrentFailure()},
                                                            {"stack", StackText()}});
  }
}

void RunWorker(const std::shared_ptr<Subscription>& sub) {
  tl_current_worker = sub.get();
  for (;;) {
    shared::EventPtr event;
    std::size_t lost = 0;
    {
      std::unique_lock lock(sub->mu);
      sub->cv.wait(lock, [&] { return sub->ended || !sub->queue.empty(); });
      // When both are ready the end wins: what is left is never delivered.
      if (sub->ended) break;
      event = std::move(sub->queue.front());
      sub->queue.pop_front();
      lost = std::exchange(sub->lost, 0);
    }
    Deliver(*sub, event, lost);
  }
  tl_current_worker = nullptr;
  sub->finished.store(true);
}

// Raises the end signal; true for the call that raised it.
bool RaiseEnd(Subscription& sub) {
  std::deque<shared::EventPtr> abandoned;
  {
    std::lock_guard lock(sub.mu);
    if (sub.ended) return false;
    sub.ended = true;
    abandoned.swap(sub.queue);
  }
  sub.cv.notify_all();
  return true;
}

void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // the bus is being destroyed from its own handler
  } else {
    t.join();
  }
}

}  // namespace

struct Bus::State {
  std::shared_mutex mu;  // guards subs and closed
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>, std::less<>> subs;
  bool closed = false;
  base::Logger log;
  std::atomic<std::int64_t> dropped{0};

  // Every subscription whose worker thread has not been joined yet.
  std::mutex threads_mu;
  std::vector<std::shared_ptr<Subscription>> workers;

  void Remove(const std::shared_ptr<Subscription>& sub) {
    std::unique_lock lock(mu);
    auto it = subs.find(sub->name);
    if (it == subs.end()) return;
    auto& list = it->second;
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (*s == sub) {
        list.erase(s);
        break;
      }
    }
    if (list.empty()) subs.erase(it);
  }

  // Joins the workers that have already left their loop (ended from inside
  // their own handler), so ended subscriptions do not pile up.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(threads_mu);
      std::erase_if(workers, [&](const std::shared_ptr<Subscription>& s) {
        if (s->worker.joinable() && s->finished.load()) done.push_back(std::move(s->worker));
        return !s->worker.joinable();
      });
    }
    for (std::thread& t : done) t.join();
  }
};

Bus::Bus(base::Logger log) : state_(std::make_shared<State>()) { state_->log = std::move(log); }

Bus::~Bus() {
  std::vector<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard lock(state_->threads_mu);
    all.swap(state_->workers);
  }
  for (const auto& sub : all) RaiseEnd(*sub);
  for (const auto& sub : all) {
    std::thread t;
    {
      std::lock_guard lock(state_->threads_mu);
      t = std::move(sub->worker);
    }
    JoinUnlessSelf(t);
  }
}

void Bus::Publish(shared::EventPtr event) {
  if (!event) return;
  const std::string_view name = event->EventName();
  std::size_t overflows = 0;
  {
    std::shared_lock lock(state_->mu);
    if (state_->closed) return;
    auto offer = [&](const std::vector<std::shared_ptr<Subscription>>& list) {
      for (const auto& sub : list) {
        bool lost_oldest = false;
        {
          std::lock_guard q(sub->mu);
          if (sub->ended) continue;  // ending: it would be abandoned anyway
          // Offering is atomic under the queue's lock, so a full queue always
          // loses its oldest event and never the new one.
          if (sub->queue.size() >= kQueueCapacity) {
            sub->queue.pop_front();
            ++sub->lost;
            lost_oldest = true;
          }
          sub->queue.push_back(event);
        }
        sub->cv.notify_one();
        if (lost_oldest) {
          state_->dropped.fetch_add(1);
          ++overflows;
        }
      }
    };
    if (auto it = state_->subs.find(name); it != state_->subs.end()) offer(it->second);
    if (name != kAllEvents) {
      if (auto it = state_->subs.find(kAllEvents); it != state_->subs.end()) offer(it->second);
    }
  }
  // Logged outside the lock so a slow log sink never holds up Subscribe.
  for (std::size_t i = 0; i < overflows; ++i) {
    state_->log.Warn("eventbus: subscriber overflow, oldest dropped", {{"event", name}});
  }
}

EndFunc Bus::Subscribe(std::string_view name, Handler handler) {
  return SubscribeWatchingDrops(name, std::move(handler), {});
}

EndFunc Bus::SubscribeWatchingDrops(std::string_view name, Handler handler, DropHandler dropped) {
  state_->Reap();
  auto sub = std::make_shared<Subscription>(name, std::move(handler), std::move(dropped), state_->log);
  {
    std::unique_lock lock(state_->mu);
    state_->subs[std::string(name)].push_back(sub);
  }
  {
    // Held while starting, so an end function called by the very first
    // delivery already sees the worker's thread.
    std::lock_guard lock(state_->threads_mu);
    sub->worker = std::thread([sub] { RunWorker(sub); });
    state_->workers.push_back(sub);
  }
  return [weak = std::weak_ptr<State>(state_), sub] {
    if (!RaiseEnd(*sub)) return;
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;  // the bus is gone and has joined every worker
    state->Remove(sub);
    if (tl_current_worker != nullptr) return;  // inside a handler: never wait for a worker
    std::thread t;
    {
      std::lock_guard lock(state->threads_mu);
      t = std::move(sub->worker);
    }
    JoinUnlessSelf(t);
  };
}

void Bus::Close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
}

std::int64_t Bus::Dropped() const { return state_->dropped.load(); }

}  // namespace tovu::eventbus
