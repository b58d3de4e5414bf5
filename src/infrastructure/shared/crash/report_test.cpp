/*
 * Checks the parsing of crash file names and start records with tables, then the whole path from
 * crash file to report in a temporary logs folder. The folder tests lay out session logs and crash
 * files, call PrepareCrashLog with a fixed time and pid in place of the real clock and process,
 * and examine both the returned CrashLog and the files left on disk. Started(), kZone and kStamp
 * describe one moment and must change together, since names carry local time while the comparisons
 * use absolute time.
 */
#include "infrastructure/shared/crash/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;

// 2026-12-16 03:39:19 local time in the zone the tests set.
TimePoint Started() { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 6h + 39min + 19s; }
// POSIX zone strings count hours west of UTC as positive, so this is UTC-3: 06:39:19 UTC in
// Started() becomes the 03:39:19 of kStamp.
constexpr const char* kZone = "<-03>3";
constexpr const char* kStamp = "20261216-033919";

// Builds the first line of a session log, line end included, so further records can be appended
// directly. The time is written in the local zone with its offset, so it names the same instant
// whatever zone is set.
std::string StartRecord(int pid, TimePoint t) {
  return fmt::format(R"({{"time":"{}","level":"INFO","msg":"session started","pid":{},"version":"1.1.1","commit":"c"}})",
                     base::FormatRfc3339NanoLocal(t), pid) +
         "\n";
}

// The zone is set because the stamp in a name has no offset and is read as local time. The rows
// separate two kinds of damage: a bad stamp, such as month 13, still yields the pid, while a bad
// or missing pid yields nothing at all.
TEST(ParseCrashName, Table) {
  testsupport::ScopedTimeZone tz(kZone);
  const struct {
    std::string name;
    int pid;
    bool timed;
  } cases[] = {
      {"crash-20261216-033919-4242.log", 4242, true},
      {"crash-20261216-033919-4242", 4242, true},
      {"crash-garbage-4242.log", 4242, false},
      {"crash-20261316-033919-4242.log", 4242, false},
      {"crash-manual.log", 0, false},
      {"crash-20261216-033919-.log", 0, false},
      {"crash-20261216-033919-42x.log", 0, false},
      {"report-20261216-033919-4242.log", 0, false},
  };
  for (const auto& c : cases) {
    const CrashName got = ParseCrashName(c.name);
    EXPECT_EQ(got.pid, c.pid) << c.name;
    EXPECT_EQ(got.started.has_value(), c.timed) << c.name;
    // The time is compared only where one is expected; reading an empty optional would be
    // undefined.
    if (c.timed) {
      EXPECT_EQ(*got.started, Started()) << c.name;
    }
  }
}

// No zone is set here, as each time that parses carries its own offset: 03:39:19-03:00 and
// 06:39:19Z are the same instant. The refused rows include a message with one trailing space, a
// pid in quotes and an object without its closing brace, so nearly right is not enough.
TEST(ParseSessionStart, Table) {
  const auto t = Started();
  const struct {
    std::string line;
    bool counts;
    int pid;
    bool timed;
  } cases[] = {
      {R"({"time":"2026-12-16T03:39:19-03:00","level":"INFO","msg":"session started","pid":42,"x":[1]})", true, 42, true},
      {R"({"msg":"session started","pid":42})", true, 42, false},
      {R"({"time":"2026-12-16T06:39:19Z","msg":"session started"})", true, 0, true},
      {R"({"msg":"session started ","pid":42})", false, 0, false},
      {R"({"msg":"close started","pid":42})", false, 0, false},
      {R"({"time":"yesterday","msg":"session started","pid":42})", false, 0, false},
      {R"({"msg":"session started","pid":"42"})", false, 0, false},
      {R"({"msg":"session started","pid":42)", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto got = ParseSessionStart(c.line);
    ASSERT_EQ(got.has_value(), c.counts) << c.line;
    // Refused lines have no fields to compare, and the assertion above has already checked that
    // refusal was expected.
    if (!got) continue;
    EXPECT_EQ(got->pid, c.pid) << c.line;
    EXPECT_EQ(got->time.has_value(), c.timed) << c.line;
    if (c.timed) {
      EXPECT_EQ(*got->time, t) << c.line;
    }
  }
}

// A logs folder as the next start finds it: the current session's own log,
// earlier session logs and crash files.
class ReportFixture : public ::testing::Test {
 protected:
  // Declared first so that the zone is already in force when the other members and the test body
  // run.
  testsupport::ScopedTimeZone tz_{kZone};
  testsupport::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  fs::path logs_ = tmp_.path();

  // Number 0 is the running session's log, whose name has no number; higher numbers are older
  // logs.
  void Log(int n, const std::string& text) {
    WriteFile(logs_ / (n == 0 ? std::string("qiv-gui-sip.log") : fmt::format("qiv-gui-sip.{}.log", n)), text);
  }
  // The report made of crash file `name` holding `text`.
  std::string MakeReport(const std::string& name, const std::string& text) {
    WriteFile(logs_ / name, text);
    // The start is simulated an hour later under another pid, so this session's own crash file
    // can't share a name with the one under test.
    auto [crash, st] = PrepareCrashLog(logs_, Started() + 1h, 9999);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(crash.Problems.empty());
    // Exactly one new report is expected, so a folder used twice must be cleared of crash files in
    // between.
    EXPECT_EQ(crash.Fresh.size(), 1u);
    // Dropping the four characters of ".log" and adding ".txt" gives the report's name.
    return ReadFile(logs_ / (name.substr(0, name.size() - 4) + ".txt"));
  }
};

TEST_F(ReportFixture, TheWholeReport) {
  Log(0, StartRecord(9999, Started() + 1h));
  // The record is one second later than the stamp in the crash file's name, well inside the 60
  // seconds allowed.
  Log(1, StartRecord(4242, Started() + 1s) + "{\"msg\":\"call: dialled\"}\n{\"msg\":\"last\"}\n");
  const std::string name = fmt::format("crash-{}-4242.log", kStamp);
  // Written without a line end on purpose: the expected text below has one after "fatal signal
  // 11".
  WriteFile(logs_ / name, "fatal signal 11");
  const auto crashed = Started() + 10min;
  const TimePoint mtime = crashed;
  Folder folder = *Folder::Open(logs_);
  // The crash time is taken from the file's modification time, not from its name. Setting it ten
  // minutes after the start makes the report say 03:49:19, while the name keeps 03:39:19.
  ASSERT_TRUE(folder.SetTimes(name, mtime));
  auto [crash, st] = PrepareCrashLog(logs_, Started() + 1h, 9999);
  ASSERT_TRUE(st);
  ASSERT_EQ(crash.Fresh.size(), 1u);
  EXPECT_EQ(crash.Fresh[0].Path, logs_ / fmt::format("crash-{}-4242.txt", kStamp));
  EXPECT_EQ(crash.Fresh[0].At, mtime);
  // Compares the text in full, so a change to any heading, blank line or the tail size has to be
  // made here too.
  EXPECT_EQ(ReadFile(crash.Fresh[0].Path),
            "Tovu Phone crash report\n"
            "\n"
            "Crash file: crash-20261216-033919-4242.log, written 2026-12-16T03:49:19-03:00\n"
            "Session: pid 4242\n"
            "\n"
            "-- the crash output follows, as the crashing process wrote it --\n"
            "fatal signal 11\n"
            "\n"
            "-- the end of the session log, qiv-gui-sip.1.log (last 262144 bytes at most) --\n" +
                StartRecord(4242, Started() + 1s) + "{\"msg\":\"call: dialled\"}\n{\"msg\":\"last\"}\n");
  struct stat report{};
  ASSERT_EQ(::stat(crash.Fresh[0].Path.c_str(), &report), 0);
  // Reports hold log text, so just the owner may read or write them.
  EXPECT_EQ(report.st_mode & 0777, 0600u);
  // Compared in whole seconds; the report takes over the crash file's time instead of the time of
  // its own writing.
  EXPECT_EQ(report.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(mtime));
  // Once the report exists the crash file is gone, so the next start does not convert it again.
  EXPECT_FALSE(fs::exists(logs_ / name));
}

// Which session log the tail comes from. Logs 1..4 hold the given first
// lines ("" absent, "piece" a rotated piece without a start record); the
// crash file is that of pid 4242 started at Started(), unless named otherwise.
TEST_F(ReportFixture, FindingTheCrashedSessionsLog) {
  const std::string s4242 = StartRecord(4242, Started() + 2s);
  // The first entry of `earlier` becomes log 1, the newest after the current one. An empty
  // crash_name stands for the usual name with kStamp and pid 4242.
  const struct {
    const char* name;
    std::string current;
    std::vector<std::string> earlier;
    std::string crash_name;
    std::string want;  // the file named in the tail's header, "" not found
  } cases[] = {
      {"same pid, started within 60 s", StartRecord(1, Started()), {s4242}, "", "qiv-gui-sip.1.log"},
      {"an older session further back", StartRecord(1, Started()), {StartRecord(77, Started()), s4242}, "",
       "qiv-gui-sip.2.log"},
      {"same pid, started two minutes apart", StartRecord(1, Started()), {StartRecord(4242, Started() + 2min)}, "", ""},
      {"the name has no time: the pid alone decides", StartRecord(1, Started()),
       {StartRecord(4242, Started() + 2h)}, "crash-x-4242.log", "qiv-gui-sip.1.log"},
      {"a record without a time: the pid alone decides", StartRecord(1, Started()),
       {R"({"msg":"session started","pid":4242})" "\n"}, "", "qiv-gui-sip.1.log"},
      {"rotated while it ran: the newest piece holds the end", StartRecord(1, Started()), {"piece\n", "piece\n", s4242},
       "", "qiv-gui-sip.1.log"},
      {"a later session's log stops the walk", StartRecord(1, Started()), {StartRecord(5, Started()), "piece\n", s4242},
       "", "qiv-gui-sip.2.log"},
      {"the current session's own file never counts", s4242, {}, "", ""},
      {"no pid in the name", StartRecord(1, Started()), {StartRecord(0, Started())}, "crash-manual.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; leftover logs could match the next crash file, and
    // the crash file PrepareCrashLog creates would still be lying there.
    for (const auto& e : fs::directory_iterator(logs_)) fs::remove(e.path());
    Log(0, c.current);
    for (std::size_t i = 0; i < c.earlier.size(); ++i) Log(static_cast<int>(i) + 1, c.earlier[i]);
    const std::string name = c.crash_name.empty() ? fmt::format("crash-{}-4242.log", kStamp) : c.crash_name;
    const std::string report = MakeReport(name, "boom\n");
    if (c.want.empty()) {
      // The note must be the last thing in the report, with no tail after it.
      EXPECT_TRUE(report.ends_with("\n-- the session log of this crash was not found in the logs folder --\n"))
          << report;
    } else {
      EXPECT_THAT(report, HasSubstr("\n-- the end of the session log, " + c.want + " (last 262144 bytes at most) --\n"));
    }
    // Holds for every case, whether or not a log was found: the session line depends only on the
    // pid in the crash file's name.
    EXPECT_EQ(report.find("Session: pid") != std::string::npos, name.find("4242") != std::string::npos) << report;
  }
}

TEST_F(ReportFixture, TheTailIsTheLast256KiBFromALineStart) {
  Log(0, StartRecord(1, Started()));
  std::string log = StartRecord(4242, Started());
  // Grows the log to at least 300 KiB, above the 256 KiB limit, so the start record falls outside
  // the tail. The session must still be recognised, from the head of the file.
  for (int i = 0; log.size() < 300 * 1024; ++i) log += fmt::format("{{\"msg\":\"line {}\"}}\n", i);
  // A last line cut short by the crash has to be kept; only the beginning of the tail is trimmed.
  log += "no line end at the end";
  Log(1, log);
  const std::string report = MakeReport(fmt::format("crash-{}-4242.log", kStamp), "boom");
  const std::string header = "(last 262144 bytes at most) --\n";
  const std::string tail = report.substr(report.find(header) + header.size());
  // The expected tail is worked out separately: the last kTailBytes of the log, less everything up
  // to and including the first line end.
  const std::string last = log.substr(log.size() - kTailBytes);
  EXPECT_EQ(tail, last.substr(last.find('\n') + 1));
  // Shows that the tail opens with a whole record and not with the remains of one.
  EXPECT_TRUE(tail.starts_with("{\"msg\":\"line ")) << tail.substr(0, 40);
  EXPECT_THAT(report, HasSubstr("--\nboom\n\n-- the end")) << "a line end is added to the crash text";
}

// Four crash files, one for each outcome: an empty one is removed, a directory and a symbolic link
// can't be read and become problems, and the ordinary one still gets its report.
TEST_F(ReportFixture, EmptyCrashFilesGoAndBrokenOnesAreProblems) {
  Log(0, "");
  WriteFile(logs_ / "crash-20261201-000000-1.log", "");
  fs::create_directory(logs_ / "crash-20261202-000000-2.log");
  testsupport::TempDir outside;
  WriteFile(outside / "secret", "not ours");
  // The link has a valid crash file name but leads out of the logs folder. Following it would copy
  // a foreign file's text into a report.
  fs::create_symlink(outside / "secret", logs_ / "crash-20261203-000000-3.log");
  WriteFile(logs_ / "crash-20261204-000000-4.log", "boom");

  auto [crash, st] = PrepareCrashLog(logs_, Started(), 9999);
  ASSERT_TRUE(st);
  EXPECT_FALSE(fs::exists(logs_ / "crash-20261201-000000-1.log"));
  ASSERT_EQ(crash.Fresh.size(), 1u);
  EXPECT_EQ(crash.Fresh[0].Path.filename(), "crash-20261204-000000-4.txt");
  ASSERT_EQ(crash.Problems.size(), 2u);
  // Problems follow the order in which the files are handled, newest name first, so number 3
  // precedes number 2.
  EXPECT_THAT(crash.Problems[0].Message(), HasSubstr("platform: read crash file crash-20261203-000000-3.log: "));
  EXPECT_THAT(crash.Problems[1].Message(), HasSubstr("platform: read crash file crash-20261202-000000-2.log: "));
  EXPECT_TRUE(fs::is_symlink(logs_ / "crash-20261203-000000-3.log")) << "left for the next start";
  EXPECT_EQ(ReadFile(outside / "secret"), "not ours");
  // The target's folder still holds its single file, so no report was written next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator{}), 1);
}

// Seven old reports and one made from the crash file give eight; five are kept, so days 1 to 3 go
// and days 4 to 8 stay. The new report counts towards the limit.
TEST_F(ReportFixture, KeepsTheFiveNewestReports) {
  Log(0, "");
  // The day is padded to two digits as in real stamps, which keeps the order of names the same as
  // the order of time.
  for (int day = 1; day <= 7; ++day) WriteFile(logs_ / fmt::format("crash-202612{:02}-120000-{}.txt", day, day), "old");
  WriteFile(logs_ / "crash-20261208-120000-8.log", "boom");
  auto [crash, st] = PrepareCrashLog(logs_, Started(), 9999);
  ASSERT_TRUE(st);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(logs_)) {
    if (e.path().extension() == ".txt") left.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"crash-20261204-120000-4.txt", "crash-20261205-120000-5.txt",
                                            "crash-20261206-120000-6.txt", "crash-20261207-120000-7.txt",
                                            "crash-20261208-120000-8.txt"}));
  ASSERT_TRUE(crash.Latest);
  EXPECT_EQ(crash.Latest->Path, logs_ / "crash-20261208-120000-8.txt");
}

TEST_F(ReportFixture, CreatesThisSessionsCrashFileOnce) {
  const auto now = Started();
  auto [crash, st] = PrepareCrashLog(logs_, now, 4242);
  ASSERT_TRUE(st);
  EXPECT_TRUE(crash.HasFile());
  const fs::path mine = logs_ / fmt::format("crash-{}-4242.log", kStamp);
  ASSERT_TRUE(fs::exists(mine));
  // The file has to start empty, because a size of zero is how the next start recognises a session
  // that did not crash.
  EXPECT_EQ(fs::file_size(mine), 0u);
  struct stat s{};
  ASSERT_EQ(::stat(mine.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  // The same name again (it is there and empty, so the earlier pass removes
  // it; a report stands in its place to block it instead).
  WriteFile(logs_ / "crash-20261101-000000-1.txt", "old report");
  fs::remove(mine);
  // A directory under the same name makes the exclusive creation fail, whereas an empty file would
  // simply be removed first.
  fs::create_directory(mine);
  auto [again, err] = PrepareCrashLog(logs_, now, 4242);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), HasSubstr("platform: create crash file: "));
  EXPECT_FALSE(again.HasFile());
  ASSERT_TRUE(again.Latest) << "what was done before the failure stays";
  EXPECT_EQ(again.Latest->Path.filename(), "crash-20261101-000000-1.txt");
  // Installing without a file succeeds, which lets StartCrashLog call it without checking how the
  // preparation went.
  EXPECT_TRUE(again.Install()) << "nothing to install";

  // The folder is not created when absent: opening it fails, and that error is returned before any
  // other step.
  auto [none, missing] = PrepareCrashLog(logs_ / "absent", now, 1);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("platform: open logs folder: "));
}

// An empty path means there is no logs folder. The result is then an empty optional, and nothing
// is logged, not even a warning.
TEST(StartCrashLog, NoneWithoutALogsFolder) {
  testsupport::RecordingHandler log;
  EXPECT_FALSE(StartCrashLog(log.Logger(), ""));
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace tovu::crash
