/*
 * Turns the crash files that earlier sessions left in the logs folder into readable reports, then
 * creates an empty crash file for the running session. StartCrashLog drives the work:
 * PrepareCrashLog does the folder steps, Install hooks up the new file, and the outcome is logged.
 * A report joins the crash output to the end of the matching session log, which is found by the
 * pid and start time parsed from the crash file's name. The order matters: old files are converted
 * first, reports are pruned next, and this session's file comes last.
 */
#include "infrastructure/shared/crash/report.hpp"

#include <unistd.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "infrastructure/shared/sessionlog/sessionlog.hpp"

namespace tovu::crash {

namespace fs = std::filesystem;

namespace {

// The largest gap, inclusive, between the time in a crash file's name and the one in the session
// log's start record. With a name stamped 03:39:19, a record of 03:39:21 matches and one of
// 03:41:19 does not.
constexpr std::chrono::seconds kStartSkew{60};
// A session log's first line is one short record; more is not one.
constexpr std::size_t kFirstLineLimit = 64 * 1024;

TimePoint ModTime(const struct stat& st) {
  return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// An unreadable file and a first line that is not a start record both give nullopt, so
// FindSessionTail treats both as a log without a start. If the head holds no line end, find
// returns npos and the whole head is parsed.
std::optional<SessionStart> ReadStart(const Folder& logs, const std::string& name) {
  auto head = logs.ReadHead(name, kFirstLineLimit);
  if (!head) return std::nullopt;
  return ParseSessionStart(std::string_view(*head).substr(0, head->find('\n')));
}

bool SameSession(const SessionStart& rec, const CrashName& crashed) {
  if (rec.pid != crashed.pid) return false;
  // A time missing on either side leaves the pid alone to decide.
  if (!rec.time || !crashed.started) return true;
  return std::chrono::abs(*rec.time - *crashed.started) <= kStartSkew;
}

}  // namespace

CrashName ParseCrashName(std::string_view name) {
  if (name.ends_with(".log")) name.remove_suffix(4);
  if (!name.starts_with("crash-")) return {};
  name.remove_prefix(6);
  // The stamp contains a dash itself, so the split is at the last one: "20261216-033919-4242"
  // gives the stamp "20261216-033919" and the pid "4242".
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view pid_text = name.substr(dash + 1);
  int pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The number must use up the whole text, so "42x" is refused although from_chars reads 42 from
  // it.
  if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size()) return {};
  CrashName out{pid, std::nullopt};
  if (auto t = base::ParseFileStamp(name.substr(0, dash))) out.started = *t;
  return out;
}

std::optional<SessionStart> ParseSessionStart(std::string_view first_line) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check catches.
  const auto j = nlohmann::json::parse(first_line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto msg = j.find("msg");
  if (msg == j.end() || !msg->is_string() || msg->get<std::string>() != sessionlog::kSessionStarted) {
    return std::nullopt;
  }
  SessionStart out;
  // A missing or null pid leaves 0 and the record still counts; a pid of another type, such as
  // "42" in quotes, rejects the whole record. The time below follows the same rule.
  if (const auto pid = j.find("pid"); pid != j.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) return std::nullopt;
    out.pid = pid->get<int>();
  }
  if (const auto time = j.find("time"); time != j.end() && !time->is_null()) {
    if (!time->is_string()) return std::nullopt;
    auto t = base::ParseRfc3339(time->get<std::string>());
    if (!t) return std::nullopt;
    out.time = *t;
  }
  return out;
}

std::optional<SessionTail> FindSessionTail(const Folder& logs, const CrashName& crashed) {
  // Without this check a name that gave no pid would match a start record without one, since both
  // are read as 0.
  if (crashed.pid <= 0) return std::nullopt;
  std::vector<std::string> earlier;  // newest first, without this session's own file
  for (const auto& p : sessionlog::SessionLogFiles(logs.Path())) earlier.push_back(p.filename().string());
  if (earlier.empty()) return std::nullopt;
  // The newest log belongs to the running session, so it must not be searched even if its pid
  // happens to match.
  earlier.erase(earlier.begin());
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const auto start = ReadStart(logs, earlier[i]);
    if (!start || !SameSession(*start, crashed)) continue;
    // Newer pieces without a start record of their own were rotated out of
    // the same session while it ran; the newest of them holds its end.
    std::size_t end = i;
    while (end > 0 && !ReadStart(logs, earlier[end - 1])) --end;
    auto st = logs.Stat(earlier[end]);
    auto text = logs.ReadEnd(earlier[end], kTailBytes);
    if (!st || !text) return std::nullopt;
    // Only a longer file can have been cut mid-line. One of exactly kTailBytes is held whole, and
    // dropping its first line would lose a complete record.
    if (static_cast<std::size_t>(st->st_size) > kTailBytes) {
      if (const auto nl = text->find('\n'); nl != std::string::npos) text->erase(0, nl + 1);
    }
    return SessionTail{earlier[end], std::move(*text)};
  }
  return std::nullopt;
}

base::Result<Report> MakeCrashReport(const Folder& logs, std::string_view name, TimePoint crashed) {
  auto contents = logs.Read(name);
  if (!contents) return base::Fail(base::Errorf("platform: read crash file {}: {}", name, contents.error()));
  const CrashName parsed = ParseCrashName(name);

  std::string text = "Tovu Phone crash report\n\n";
  text += fmt::format("Crash file: {}, written {}\n", name, base::FormatRfc3339Local(crashed));
  if (parsed.pid > 0) text += fmt::format("Session: pid {}\n", parsed.pid);
  text += "\n-- the crash output follows, as the crashing process wrote it --\n";
  text += *contents;
  // The crash output may stop mid-line; the added line end keeps the next heading on a line of its
  // own.
  if (!contents->empty() && contents->back() != '\n') text += '\n';
  if (auto tail = FindSessionTail(logs, parsed)) {
    text += fmt::format("\n-- the end of the session log, {} (last {} bytes at most) --\n", tail->file, kTailBytes);
    text += tail->text;
  } else {
    text += "\n-- the session log of this crash was not found in the logs folder --\n";
  }

  std::string report(name);
  if (report.ends_with(".log")) report.resize(report.size() - 4);
  report += ".txt";
  // The report is written before the crash file is removed, so a failed write leaves the original
  // in place for another try.
  if (auto st = logs.Write(report, text); !st) {
    return base::Fail(base::Errorf("platform: write crash report {}: {}", report, st.error()));
  }
  (void)logs.SetTimes(report, crashed);  // the report's time is the crash's; a failure only loses that
  if (auto st = logs.Remove(name); !st) {
    return base::Fail(base::Errorf("platform: remove crash file {}: {}", name, st.error()));
  }
  return Report{logs.Path() / report, crashed};
}

std::vector<Report> PruneReports(const Folder& logs, int keep) {
  std::vector<Report> kept;
  auto names = logs.List("crash-", ".txt");
  if (!names) return kept;
  for (const auto& n : *names) {
    // Relies on the names coming newest first: the first `keep` stay and the rest go. A report
    // whose Stat fails still takes a place, with the epoch as its time.
    if (static_cast<int>(kept.size()) < keep) {
      auto st = logs.Stat(n);
      kept.push_back(Report{logs.Path() / n, st ? ModTime(*st) : TimePoint{}});
    } else {
      (void)logs.Remove(n);  // left for the next start when it fails
    }
  }
  return kept;
}

// The source is left with -1, so just one object closes the descriptor.
CrashLog::CrashLog(CrashLog&& other) noexcept
    : Fresh(std::move(other.Fresh)),
      Latest(std::move(other.Latest)),
      Problems(std::move(other.Problems)),
      file_(std::exchange(other.file_, -1)) {}

CrashLog& CrashLog::operator=(CrashLog&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
    if (file_ >= 0) ::close(file_);
    Fresh = std::move(other.Fresh);
    Latest = std::move(other.Latest);
    Problems = std::move(other.Problems);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

CrashLog::~CrashLog() {
  if (file_ >= 0) ::close(file_);
}

std::pair<CrashLog, base::Status> PrepareCrashLog(const fs::path& logs, TimePoint now, pid_t pid) {
  CrashLog out;
  auto folder = Folder::Open(logs);
  if (!folder) return {std::move(out), base::Fail(base::Errorf("platform: open logs folder: {}", folder.error()))};
  // A file that can't be made a report is noted in Problems and the loop goes on, so one bad file
  // does not hold back the others.
  if (auto names = folder->List("crash-", ".log"); names) {
    for (const auto& name : *names) {
      auto st = folder->Stat(name);
      if (!st) continue;
      if (st->st_size == 0) {
        (void)folder->Remove(name);  // a session that ended without crashing
        continue;
      }
      if (auto report = MakeCrashReport(*folder, name, ModTime(*st))) {
        out.Fresh.push_back(std::move(*report));
      } else {
        out.Problems.push_back(report.error());
      }
    }
  } else {
    out.Problems.push_back(names.error());
  }
  // Runs after the conversions, so new reports count towards the limit and the newest can become
  // Latest.
  auto kept = PruneReports(*folder, kKeepReports);
  if (!kept.empty()) out.Latest = kept.front();

  // Created only after the pass above: this file starts empty, and that pass would remove it as
  // the trace of a session that ended normally.
  const std::string mine = fmt::format("crash-{}-{}.log", base::FormatFileStamp(now), pid);
  auto fd = folder->CreateExclusive(mine);
  if (!fd) return {std::move(out), base::Fail(base::Errorf("platform: create crash file: {}", fd.error()))};
  out.file_ = *fd;
  return {std::move(out), base::Status{}};
}

std::optional<CrashLog> StartCrashLog(const base::Logger& log, const fs::path& logs) {
  if (logs.empty()) return std::nullopt;
  auto [crash, prepared] = PrepareCrashLog(logs, std::chrono::system_clock::now(), ::getpid());
  if (!prepared) log.Warn("crash log: this session's crash file is unavailable", {{"err", prepared.error()}});
  // Runs even when preparing failed, as a CrashLog without a file has nothing to install and
  // reports success.
  if (auto st = crash.Install(); !st) {
    log.Warn("crash log: the runtime did not take the crash file", {{"err", st.error()}});
  }
  for (const auto& e : crash.Problems) log.Warn("crash log: an earlier crash file could not be made a report", {{"err", e}});
  for (const auto& r : crash.Fresh) {
    log.Warn("crash log: an earlier session ended in a crash", {{"report", r.Path.string()}, {"at", r.At}});
  }
  // A structured binding is not moved implicitly on return, and CrashLog can't be copied, so the
  // move must be spelled out.
  return std::move(crash);
}

}  // namespace tovu::crash
