/*
 * Checks the exporter against real files in a temporary folder. WithReport plants a report and
 * lets PrepareCrashLog find it, as a start would; the tests then call the exporter with a fixed
 * clock or with one obstacle at a time.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/crash/crash.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::crash {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A CrashLog whose latest report is the one prepared in `logs`.
CrashLog WithReport(const fs::path& logs, const std::string& text) {
  fs::create_directories(logs);
  testsupport::WriteFile(logs / "crash-20261216-033919-4242.txt", text);
  // Pid 1 merely goes into the name of the new session's crash file.
  auto [crash, st] = PrepareCrashLog(logs, std::chrono::system_clock::now(), 1);
  EXPECT_TRUE(st);
  // A structured binding is not moved implicitly on return, and CrashLog cannot be copied.
  return std::move(crash);
}

TEST(ReportExporter, CopiesTheLatestReportAndShowsTheFolder) {
  testsupport::ScopedTimeZone tz("<-03>3");
  testsupport::TempDir data;
  const CrashLog crash = WithReport(data / "logs", "Tovu Phone crash report\n\nthe bytes\n");
  std::vector<fs::path> shown;
  // The zone is three hours behind UTC, so 15:00 UTC gives the stamp 20261217-120000 in the file
  // name.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{15};
  auto exporter = ReportExporter(&crash, data / "diagnostics", [&](const fs::path& d) { shown.push_back(d); },
                                 [&] { return now; });
  for (int i = 0; i < 2; ++i) {  // the second replaces the first
    auto path = exporter();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, data / "diagnostics" / "crash-report-20261217-120000.txt");
    EXPECT_EQ(testsupport::ReadFile(*path), "Tovu Phone crash report\n\nthe bytes\n");
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(shown, (std::vector<fs::path>{data / "diagnostics", data / "diagnostics"}));
}

TEST(ReportExporter, Errors) {
  testsupport::TempDir data;
  int shown = 0;
  auto reveal = [&](const fs::path&) { ++shown; };

  auto none = ReportExporter(nullptr, data / "diagnostics", reveal)();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoReport));
  EXPECT_EQ(none.error().Message(), "no crash report in the logs folder");
  const CrashLog empty;
  EXPECT_TRUE(base::Is(ReportExporter(&empty, data / "diagnostics", reveal)().error(), ErrNoReport));

  const CrashLog crash = WithReport(data / "logs", "report");
  // A plain file in the place of a parent folder makes creating the folder fail.
  testsupport::WriteFile(data / "a-file", "");
  auto blocked = ReportExporter(&crash, data / "a-file" / "diagnostics", reveal)();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("create folder: "));

  // The log still names the deleted report, so the read is what fails.
  fs::remove(crash.Latest->Path);
  auto gone = ReportExporter(&crash, data / "diagnostics", reveal)();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("read crash report: "));
  // None of the failed exports may show the folder.
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace tovu::crash
