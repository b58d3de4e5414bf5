/*
 * Tests the reporter against a loopback release service that records each request and can be told
 * to fail or stall. Most tests call Report directly, so the request has been made by the time they
 * look at it; the one for Post has to wait for the service to see the requests. A fixed clock
 * makes the bodies predictable. The last two tests check the time format and the table of kind
 * names without a service.
 */
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/shared/update/testutil_test.hpp"

namespace tovu::shared::update {
namespace {

using releasetest::EventsMode;
using releasetest::kEventsPath;
using testutil::At;
using testutil::kInstance;

Event Named(std::string_view kind) {
  Event e;
  e.Event = std::string(kind);
  return e;
}

class ReporterTest : public testutil::ServiceTest {
 protected:
  // The time limit defaults to ten seconds; tests of stalled requests pass their own. The fixed
  // clock has nine fraction digits, so a body also shows that the last three are cut off.
  std::unique_ptr<Reporter> MakeReporter(std::string endpoint,
                                         release::update::HttpOptions http = {.Timeout = std::chrono::seconds(10)}) {
    auto r = std::make_unique<Reporter>(std::move(endpoint), std::string(kInstance), release::update::HttpClient(http));
    r->WithClock([] { return At("2026-12-14T19:54:18.123456789Z"); });
    return r;
  }
  std::vector<releasetest::Request> Batches() const { return service_.RequestsTo(kEventsPath); }
};

TEST_F(ReporterTest, SendsOneEventWithEmptyFieldsLeftOut) {
  auto reporter = MakeReporter(service_.BaseURL() + "/");
  reporter->Report(ctx_, Named("held"));
  ASSERT_EQ(Batches().size(), 1u);
  const auto batches = Batches();
  const auto& r = batches[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Qiv-Instance"), kInstance);
  // The identifier is generated, so only its form is checked: 26 characters from an alphabet
  // without I, L, O and U. The whole body must match, so a tenant, version, error code or duration
  // sent empty would fail here.
  const std::regex shape(
      R"(\{"product":"tovu-phone","events":\[\{"event_id":"[0-9A-HJKMNP-TV-Z]{26}","kind":"held",)"
      R"("occurred_at":"2026-12-14T19:54:18\.123456Z"\}\]\})");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
}

TEST_F(ReporterTest, KeepsTheCallersIdentifierTimeAndEveryField) {
  auto reporter = MakeReporter(service_.BaseURL());
  // The empty name leaves the product as it was; the second call replaces it.
  reporter->WithProduct("").WithProduct("tovu-phone-beta");
  Event e = Named(KindName(Kind::kDownloadCompleted));
  e.EventID = "01JEVENT000000000000000000";
  e.Tenant = "acme";
  e.FromVersion = "1.1.1";
  e.ToVersion = "1.2.0";
  e.ErrorCode = "UPD_VERIFY_FAILED";
  e.DurationMs = 1234;
  e.OccurredAt = "2026-01-01T00:00:00.000001Z";
  reporter->Report(ctx_, e);
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].body,
            R"({"tenant":"acme","product":"tovu-phone-beta","events":[{"event_id":"01JEVENT000000000000000000",)"
            R"("kind":"download_completed","from_version":"1.1.1","to_version":"1.2.0","error_code":"UPD_VERIFY_FAILED",)"
            R"("duration_ms":1234,"occurred_at":"2026-01-01T00:00:00.000001Z"}]})");
}

TEST_F(ReporterTest, TheResolversAddressWinsWithoutTrailingSlashes) {
  // Nothing sent to this address would reach the test service, so a recorded request proves that
  // the resolver was asked.
  auto reporter = MakeReporter("http://127.0.0.1:1");
  reporter->WithEndpointResolver([this] { return service_.BaseURL() + "///"; });
  reporter->Report(ctx_, Named("deferred"));
  ASSERT_EQ(Batches().size(), 1u);
  // Counts requests to every path, so a second one sent elsewhere would show.
  EXPECT_EQ(service_.Requests().size(), 1u) << "posted to " << kEventsPath << " exactly";
}

TEST_F(ReporterTest, SendsNothingWithoutAnEndpointOrAnInstance) {
  auto no_endpoint = MakeReporter("");
  // The empty answer falls back to the constructor's address, which is empty too.
  no_endpoint->WithEndpointResolver([] { return std::string(); });
  no_endpoint->Report(ctx_, Named("held"));
  // The endpoint is good here, so only the empty instance can stop the report.
  Reporter no_instance(service_.BaseURL(), "");
  no_instance.Report(ctx_, Named("held"));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(ReporterTest, AFailingOrSilentServiceIsInvisibleToTheCaller) {
  auto reporter = MakeReporter(service_.BaseURL(), {.Timeout = std::chrono::milliseconds(300)});
  service_.SetEventsMode(EventsMode::kError);
  reporter->Report(ctx_, Named("apply_failed"));
  service_.SetEventsMode(EventsMode::kStall);
  reporter->Report(ctx_, Named("apply_failed"));  // returns after the client's limit
  // Both requests arrived, so the quiet return does not come from having sent nothing.
  EXPECT_EQ(Batches().size(), 2u);
}

TEST_F(ReporterTest, PostedReportsRunOnTheirOwnAndShutdownCancelsThem) {
  // No time limit at all: only the cancellation can end a stalled report.
  auto reporter = MakeReporter(service_.BaseURL(), {});
  reporter->Post(Named("update_decided"));
  ASSERT_TRUE(service_.WaitForRequests(kEventsPath, 1, std::chrono::seconds(20)));

  service_.SetEventsMode(EventsMode::kStall);
  for (int i = 0; i < 3; ++i) reporter->Post(Named("download_started"));
  // All three must be stalled before the shutdown starts, or it could pass without cancelling a
  // request in flight.
  ASSERT_TRUE(service_.WaitForStalls(3, std::chrono::seconds(20)));
  // Runs on another thread so that a shutdown that hangs shows up as a missed wait and not as a
  // blocked test.
  auto shut = std::async(std::launch::async, [&] { reporter->Shutdown(); });
  const bool cancelled = shut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!cancelled) service_.ReleaseStalls();  // free the test before failing it
  EXPECT_TRUE(cancelled) << "shutdown waited for stalled reports";
  shut.get();

  reporter->Post(Named("apply_started"));
  // One report answered normally plus three stalled ones make four; the late Post adds none.
  EXPECT_EQ(Batches().size(), 4u) << "nothing is posted after shutdown";
}

TEST(OccurredAt, HasExactlySixFractionDigitsAndZ) {
  // Cut off, not rounded: .123456789 would round to .123457.
  EXPECT_EQ(FormatOccurredAt(At("2026-12-14T19:54:18.123456789Z")), "2026-12-14T19:54:18.123456Z");
  EXPECT_EQ(FormatOccurredAt(At("2026-12-14T19:54:18Z")), "2026-12-14T19:54:18.000000Z");
  EXPECT_EQ(FormatOccurredAt(At("2026-12-14T21:54:18.5+02:00")), "2026-12-14T19:54:18.500000Z");
}

TEST(Kinds, TheTableNamesTwelveKindsBothWays) {
  const std::vector<std::string_view> names = {"check",         "in_sync",         "update_decided", "download_started",
                                               "download_completed", "verify_failed", "apply_started", "apply_succeeded",
                                               "apply_failed",  "rolled_back",     "held",           "deferred"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The enum counts from 1 in the order of the names, so index 0 is kind 1 and index 11 is kind
    // 12.
    const auto kind = static_cast<Kind>(i + 1);
    EXPECT_EQ(KindName(kind), names[i]);
    EXPECT_EQ(telemetry::KindNamed(names[i]), kind);
  }
  // One past the last kind has an empty name, and the lookup by name minds upper and lower case.
  EXPECT_EQ(KindName(static_cast<Kind>(13)), "");
  EXPECT_FALSE(telemetry::KindNamed("Held").has_value());
}

}  // namespace
}  // namespace tovu::shared::update
