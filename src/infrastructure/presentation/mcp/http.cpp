// The HTTP records shared by the handlers and the server.
#include <condition_variable>
#include <mutex>

#include "base/text.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"

namespace tovu::mcp {

// Implements the event stream's close signal, the header lookup and the building of simple
// responses. Copies of a stream share one State, so closing any of them wakes the waiters of all;
// the flag is never reset.
struct EventStream::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool closed = false;
};

EventStream::EventStream() : state_(std::make_shared<State>()) {}

void EventStream::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool EventStream::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool EventStream::WaitClosed(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so an earlier Close returns true at once, and a
  // spurious wakeup resumes waiting for what is left of d.
  return state_->cv.wait_for(lock, d, [&] { return state_->closed; });
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && base::ToLowerAscii(k) == base::ToLowerAscii(name)) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResponse Respond(int status, std::string contentType, std::string body) {
  HttpResponse r;
  r.Status = status;
  r.Headers.emplace_back("Content-Type", std::move(contentType));
  r.Body = std::move(body);
  return r;
}

}  // namespace tovu::mcp
