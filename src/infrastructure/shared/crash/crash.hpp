// Crash capture: each session holds an empty crash file,
// logs/crash-<YYYYMMDD-HHMMSS>-<pid>.log, into which a fatal signal or an
// uncaught exception writes its description, the crashing thread's stack and
// the process's threads. The next start turns a non-empty crash file into a
// readable report (crash-....txt) with the end of the crashed session's log,
// keeps the five newest reports, and can export the latest one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::crash {

// The export's answer when there is nothing to export.
inline const base::Sentinel ErrNoReport{"no crash report in the logs folder"};

inline constexpr int kKeepReports = 5;
inline constexpr std::size_t kTailBytes = 262144;

struct Report {
  std::filesystem::path Path;
  // The crash time for a report made at this start, else the report's
  // modification time; the zero time when that cannot be read.
  std::chrono::system_clock::time_point At;
};

// The crash capture of this start.
class CrashLog {
 public:
  CrashLog() = default;
  CrashLog(CrashLog&& other) noexcept;
  CrashLog& operator=(CrashLog&& other) noexcept;
  ~CrashLog();

  std::vector<Report> Fresh;             // reports made at this start
  std::optional<Report> Latest;          // the newest report kept
  std::vector<base::Error> Problems;     // crash files that failed to become reports

  // This session's crash file is open (until Install hands it over).
  bool HasFile() const { return file_ >= 0; }
  // Arms the crash handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
  // std::terminate) to write into this session's crash file as well as to
  // standard error, then closes this handle. Without a crash file it does
  // nothing. Error: "platform: install crash file: ...".
  base::Status Install();

 private:
  friend std::pair<CrashLog, base::Status> PrepareCrashLog(const std::filesystem::path&,
                                                           std::chrono::system_clock::time_point, pid_t);
  int file_ = -1;
};

// Turns the earlier crash files in `logs` into reports (empty ones are
// removed), keeps the five newest reports and creates this session's crash
// file. The CrashLog is filled as far as it got, also beside an error:
// "platform: open logs folder: ...", "platform: create crash file: ...".
std::pair<CrashLog, base::Status> PrepareCrashLog(const std::filesystem::path& logs,
                                                  std::chrono::system_clock::time_point now, pid_t pid);

// The start's crash capture: PrepareCrashLog for now and this process, then
// Install, with a warning for each failure and for each report made. None
// when `logs` is empty (the session log did not open).
std::optional<CrashLog> StartCrashLog(const base::Logger& log, const std::filesystem::path& logs);

// Copies the latest report to <diagnostics>/crash-report-<YYYYMMDD-HHMMSS>.txt
// (mode 0600), shows that folder and answers the copy's path. Errors:
// ErrNoReport, "read crash report: ...", "create folder: ...",
// "open folder: ...", "write file: ...".
using ExportFunc = std::function<base::Result<std::filesystem::path>()>;
using RevealFunc = std::function<void(const std::filesystem::path& dir)>;
using NowFunc = std::function<std::chrono::system_clock::time_point()>;
ExportFunc ReportExporter(const CrashLog* log, std::filesystem::path diagnostics, RevealFunc reveal,
                          NowFunc now = std::chrono::system_clock::now);

}  // namespace tovu::crash
