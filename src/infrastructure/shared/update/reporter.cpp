/*
 * Sends update events to the release service, one event per HTTP POST. Report builds and sends the
 * request on the caller's thread, and Post runs Report in a background task. The task list and the
 * closed flag share one mutex. Shutdown, which the destructor also calls, sets the flag before it
 * cancels and joins the remaining tasks. The With setters take no lock, so they belong before the
 * first Post.
 */
#include <time.h>

#include "base/format.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/update/update.hpp"

namespace tovu::shared::update {
namespace {

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string FormatOccurredAt(SystemTime t) {
  using namespace std::chrono;
  // Rounding down keeps the fraction between 0 and 999999 even before 1970: half a second before
  // the epoch becomes second -1 with fraction 500000.
  const auto us = floor<microseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(us);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, (us - secs).count());
}

Reporter::Reporter(std::string endpoint, std::string instance_id, std::optional<release::update::HttpClient> http)
    : endpoint_(WithoutTrailingSlashes(std::move(endpoint))),
      instance_(std::move(instance_id)),
      http_(http.value_or(release::update::HttpClient(release::update::HttpOptions{.Timeout = kReportTimeout}))),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Reporter::~Reporter() { Shutdown(); }

Reporter& Reporter::WithEndpointResolver(std::function<std::string()> resolver) {
  resolver_ = std::move(resolver);
  return *this;
}

Reporter& Reporter::WithProduct(std::string product) {
  if (!product.empty()) product_ = std::move(product);
  return *this;
}

Reporter& Reporter::WithClock(Clock clock) {
  clock_ = std::move(clock);
  return *this;
}

std::string Reporter::ResolvedEndpoint() const {
  if (resolver_) {
    std::string e = resolver_();
    // An empty answer falls back to the address given to the constructor.
    if (!e.empty()) return WithoutTrailingSlashes(std::move(e));
  }
  return endpoint_;
}

void Reporter::Report(const base::Context& ctx, Event event) const {
  const std::string endpoint = ResolvedEndpoint();
  if (endpoint.empty() || instance_.empty()) return;
  if (event.EventID.empty()) event.EventID = ids::Generator().NewID();
  if (event.OccurredAt.empty()) event.OccurredAt = FormatOccurredAt(clock_());
  telemetry::Batch batch{event.Tenant,
                         product_,
                         {telemetry::Event{event.EventID, event.Event, event.FromVersion, event.ToVersion, event.ErrorCode,
                                           event.DurationMs, event.OccurredAt}}};
  // The endpoint has lost its trailing slashes by now, so the joined path has exactly one.
  release::update::HttpRequest request{"POST",
                                       endpoint + "/api/v1/updates/events",
                                       {{"Content-Type", "application/json"}, {"X-Qiv-Instance", instance_}},
                                       telemetry::Encode(batch)};
  // The answer is neither read nor looked at, and a failure ends only this report.
  (void)http_.Do(ctx, request, [](long, std::string_view) { return false; });
}

void Reporter::Post(Event event) {
  std::lock_guard lock(tasks_mu_);
  if (closed_) return;
  // Finished tasks are dropped on each call, which keeps the list from growing with every report.
  std::erase_if(tasks_, [](const std::unique_ptr<base::Task>& t) { return t->Done().IsClosed(); });
  // The task uses this object through `this`, so it must end before the members go; the
  // destructor's Shutdown sees to that.
  tasks_.push_back(std::make_unique<base::Task>(
      base::Context::Background(), [this, event = std::move(event)](const base::Context& ctx) { Report(ctx, event); }));
}

void Reporter::Shutdown() {
  std::vector<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
    // Taken out under the lock but joined outside it, so a Post made meanwhile returns at once and
    // a second Shutdown finds nothing left.
    tasks.swap(tasks_);
  }
  tasks.clear();  // each one cancelled and joined
}

}  // namespace tovu::shared::update
