// The pieces of turning a crash file into a report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "infrastructure/shared/crash/crash.hpp"
#include "infrastructure/shared/crash/folder.hpp"

namespace tovu::crash {

using TimePoint = std::chrono::system_clock::time_point;

// What a crash file's name says: crash-<YYYYMMDD-HHMMSS>-<pid>[.log]. A name
// that does not parse gives pid 0 and no time; a bad time alone, the pid.
struct CrashName {
  int pid = 0;
  std::optional<TimePoint> started;
};
CrashName ParseCrashName(std::string_view name);

// The "session started" record a session log begins with.
struct SessionStart {
  int pid = 0;
  std::optional<TimePoint> time;
};
std::optional<SessionStart> ParseSessionStart(std::string_view first_line);

// The end of the crashed session's log: the file's name and its last
// kTailBytes at most, cut at a line start.
struct SessionTail {
  std::string file;
  std::string text;
};
std::optional<SessionTail> FindSessionTail(const Folder& logs, const CrashName& crashed);

// Writes <name without .log>.txt, gives it the crash time and removes the
// crash file.
base::Result<Report> MakeCrashReport(const Folder& logs, std::string_view name, TimePoint crashed);

// Keeps the `keep` newest reports (by name), removes the others; newest first.
std::vector<Report> PruneReports(const Folder& logs, int keep);

}  // namespace tovu::crash
