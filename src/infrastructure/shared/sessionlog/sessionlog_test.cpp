/*
 * Drives the rotating log and the session start-up against real files in temporary folders. Rename
 * failures are injected through a function given to Open or set in the start-up options, so one
 * step of a rotation can fail while the others touch the disk as usual. The log tests seed files,
 * open, write, and compare names, contents or byte counts with what a table or a short sequence
 * expects. Tests that call StartSession also change the process-wide default logger, so they hold
 * a guard that installs a stderr logger afterwards.
 */
#include "infrastructure/shared/sessionlog/sessionlog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::sessionlog {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The index is the rotation number: 0 is the current file and higher numbers are older. The
// columns of the tables below follow this order.
const char* const kNames[] = {"qiv-gui-sip.log", "qiv-gui-sip.1.log", "qiv-gui-sip.2.log", "qiv-gui-sip.3.log",
                              "qiv-gui-sip.4.log"};

// What each of the five files holds, "-" where it does not exist.
std::vector<std::string> Contents(const fs::path& dir) {
  std::vector<std::string> out;
  // An empty file gives "" and an absent one "-", so the tables can tell them apart. Seeded text
  // must therefore not be "-" itself.
  for (const char* n : kNames) out.push_back(fs::exists(dir / n) ? ReadFile(dir / n) : "-");
  return out;
}

// The real rename, except that sources named in `refuse` fail as a file
// held open by another program would.
appdata::RenameFunc RefusingRename(std::vector<std::string> refuse, int* calls = nullptr) {
  // The returned function owns the list of refused names but only borrows the counter, which must
  // outlive it.
  return [refuse = std::move(refuse), calls](const fs::path& from, const fs::path& to) -> base::Status {
    if (calls) ++*calls;
    // Only the source name is compared, so a refused file can still be the target of another move.
    if (std::find(refuse.begin(), refuse.end(), from.filename().string()) != refuse.end()) {
      return base::Fail(base::Error("rename: the file is in use"));
    }
    return appdata::Rename(from, to);
  };
}

TEST(SessionLogOpen, RotationAtStartTable) {
  // Moves run from the highest number down and stop at the first failure. With .1 refused, .2 has
  // already become .3, while .1 and the current file stay put. With the current file refused, .1
  // has already become .2, which leaves a gap at .1.
  const struct {
    const char* name;
    std::vector<std::string> before;  // per file, "-" absent
    // Counts the current file too: keep 3 leaves the current file, .1 and .2, so "c", "1", "2"
    // becomes "", "c", "1". With keep 1 nothing is moved and an existing .1 is left alone.
    int keep;
    std::vector<std::string> refuse;
    std::vector<std::string> after;
    const char* appended;  // the stored rotation error, "" none
  } cases[] = {
      {"first start", {"-", "-", "-", "-", "-"}, 5, {}, {"", "-", "-", "-", "-"}, ""},
      {"all five present: the oldest goes, each other moves up",
       {"c", "1", "2", "3", "4"}, 5, {}, {"", "c", "1", "2", "3"}, ""},
      {"a gap in the numbers is skipped", {"c", "-", "2", "-", "-"}, 5, {}, {"", "c", "-", "2", "-"}, ""},
      {"an empty earlier file still moves", {"", "-", "-", "-", "-"}, 5, {}, {"", "", "-", "-", "-"}, ""},
      {"keep 3 drops the second file", {"c", "1", "2", "-", "-"}, 3, {}, {"", "c", "1", "-", "-"}, ""},
      {"keep 1 removes the earlier file", {"c", "1", "-", "-", "-"}, 1, {}, {"", "1", "-", "-", "-"}, ""},
      {"the current file is held open: appended to",
       {"c", "1", "-", "-", "-"},
       5,
       {"qiv-gui-sip.log"},
       {"c", "-", "1", "-", "-"},
       "platform: rotate session log qiv-gui-sip.log: rename: the file is in use"},
      {"a middle file is held open: the shift stops there",
       {"c", "1", "2", "-", "-"},
       5,
       {"qiv-gui-sip.1.log"},
       {"c", "1", "-", "2", "-"},
       "platform: rotate session log qiv-gui-sip.1.log: rename: the file is in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::size_t i = 0; i < 5; ++i) {
      if (c.before[i] != "-") {
        WriteFile(dir / kNames[i], c.before[i]);
      }
    }
    // The maximum of 1000 is far above what the rows write, so the renames seen here come from
    // opening and not from a write.
    auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", c.keep, 1000, RefusingRename(c.refuse));
    // A refused rename does not fail Open; it is reported through Appended() instead.
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ(Contents(dir.path()), c.after);
    EXPECT_EQ((*log)->Appended() ? (*log)->Appended()->Message() : "", c.appended);
    EXPECT_EQ((*log)->Path(), dir / "qiv-gui-sip.log");
    // Shows that the open file is positioned at its end: where the rename was refused, "c" must
    // become "cn" and not "n".
    ASSERT_TRUE((*log)->Write("n"));
    EXPECT_EQ(ReadFile(dir / kNames[0]), c.after[0] + "n") << "the session appends to the current file";
  }
}

TEST(SessionLogOpen, Errors) {
  TempDir dir;
  // Each limit must be at least 1. The message carries both values whichever one is wrong.
  for (auto [keep, max] : {std::pair{0, 10}, std::pair{5, 0}, std::pair{-1, -1}}) {
    auto log = SessionLog::Open(dir.path(), "x.log", keep, max);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().Message(), fmt::format("platform: session log keep={} max={}", keep, max));
  }
  // Open does not create the folder, so an absent one surfaces as an error from opening the file.
  auto missing = SessionLog::Open(dir / "absent", "x.log", 5, 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("platform: open session log: open ")) << missing.error().Message();
}

TEST(SessionLogOpen, FilesArePrivateAndTheStemLosesItsExtension) {
  TempDir dir;
  // A name without an extension gets ".log", and the rotation number goes between the stem and
  // that extension.
  auto log = SessionLog::Open(dir.path(), "trace", 2, 10);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->Path(), dir / "trace.log");
  // Ten bytes exactly fill the maximum and do not rotate; the next byte does. The mode checked
  // below is therefore that of a file created by a rotation, not by Open.
  ASSERT_TRUE((*log)->Write("0123456789"));
  ASSERT_TRUE((*log)->Write("x"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "trace.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir / "trace.1.log"), "0123456789");
}

// Writes of the given sizes with max 100; each row says what the files hold
// afterwards, as byte counts ("-" absent).
TEST(SessionLogWrite, RotationTable) {
  // A write rotates first when the current size plus its own would pass the limit: 40 + 60 = 100
  // stays, 60 + 50 = 110 rotates. An empty file is not rotated, so 250 bytes go in whole. A
  // refused rotation sets the limit to the size at that moment plus 100: refused at 60, the next
  // is due past 160, which 110 + 80 = 190 exceeds.
  const struct {
    const char* name;
    std::string existing;  // the current file before opening with rotation refused
    std::vector<std::size_t> writes;
    std::vector<std::string> refuse;  // sources whose rename fails throughout
    std::vector<std::string> sizes;   // current, .1, .2
  } cases[] = {
      {"under the limit", "", {40, 60}, {}, {"100", "-", "-"}},
      {"a write past the limit rotates first", "", {60, 50}, {}, {"50", "60", "-"}},
      {"a record bigger than the limit into an empty file is whole", "", {250}, {}, {"250", "-", "-"}},
      {"and the next write rotates it", "", {250, 1}, {}, {"1", "250", "-"}},
      {"two rotations", "", {60, 50, 60}, {}, {"60", "50", "60"}},
      {"a failed rotation appends and waits another max", "", {60, 50, 80}, {"qiv-gui-sip.log"}, {"190", "-", "-"}},
      {"then tries again", "", {60, 50, 80, 1}, {"qiv-gui-sip.log"}, {"191", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", 5, 100, RefusingRename(c.refuse));
    ASSERT_TRUE(log);
    for (std::size_t n : c.writes) {
      auto w = (*log)->Write(std::string(n, 'x'));
      ASSERT_TRUE(w) << w.error().Message();
      // Write returns the bytes of this record, not the size of the file.
      EXPECT_EQ(*w, n);
    }
    std::vector<std::string> got;
    // Three names are enough, since no row rotates more than twice.
    for (int i = 0; i < 3; ++i) {
      got.push_back(fs::exists(dir / kNames[i]) ? std::to_string(fs::file_size(dir / kNames[i])) : "-");
    }
    EXPECT_EQ(got, c.sizes);
  }
}

TEST(SessionLogWrite, RetriesAFailedRotationAfterAnotherMax) {
  TempDir dir;
  bool refusing = true;
  // Captures the flag by reference, so clearing it later changes the outcome for a log that is
  // already open.
  auto rename = [&](const fs::path& from, const fs::path& to) -> base::Status {
    if (refusing) return base::Fail(base::Error("rename: the file is in use"));
    return appdata::Rename(from, to);
  };
  auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", 5, 100, rename);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write(std::string(90, 'a')));
  ASSERT_TRUE((*log)->Write(std::string(20, 'b')));  // rotation refused: appended, the next due at 190
  refusing = false;
  ASSERT_TRUE((*log)->Write(std::string(80, 'c')));  // 190: still none due
  // Renames would succeed by now, so the missing .1 shows that no rotation was attempted.
  EXPECT_FALSE(fs::exists(dir / kNames[1]));
  ASSERT_TRUE((*log)->Write("d"));  // 191 > 190: rotates now
  // The refused rotation lost nothing: 90 + 20 + 80 bytes move together.
  EXPECT_EQ(fs::file_size(dir / kNames[1]), 190u);
  EXPECT_EQ(ReadFile(dir / kNames[0]), "d");
}

TEST(SessionLogOpen, AFileAlreadyPastTheLimitIsGivenAnotherMax) {
  TempDir dir;
  WriteFile(dir / kNames[0], std::string(150, 'o'));
  // The refused rename keeps the 150 bytes as the current file, so the log starts out already past
  // its maximum of 100.
  auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", 5, 100, RefusingRename({"qiv-gui-sip.log"}));
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Appended());
  ASSERT_TRUE((*log)->Write(std::string(100, 'x')));  // 250: within 150 + 100
  EXPECT_EQ(fs::file_size(dir / kNames[0]), 250u);
}

TEST(SessionLogWrite, ClosedFileErrors) {
  TempDir dir;
  // The rotation moves the file away and something takes its name, so the
  // current file cannot be reopened.
  auto rename = [&](const fs::path& from, const fs::path& to) -> base::Status {
    auto st = appdata::Rename(from, to);
    // Done only after a successful move of the current file. A directory under that name makes
    // opening it for writing fail.
    if (st && from.filename() == kNames[0]) fs::create_directory(from);
    return st;
  };
  auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", 5, 10, rename);
  ASSERT_TRUE(log);
  // Exactly the maximum, so this write still fits and the rotation is left to the next one.
  ASSERT_TRUE((*log)->Write("0123456789"));
  // The first pass hits the failed reopening inside the rotation, the second a log that is already
  // closed. Both must report ErrClosed.
  for (int i = 0; i < 2; ++i) {
    auto w = (*log)->Write("more");
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), ErrClosed));
  }
  EXPECT_EQ(ReadFile(dir / kNames[1]), "0123456789");

  // A fresh folder is needed because a directory now holds the log's name in the first one.
  TempDir dir2;
  auto closed = SessionLog::Open(dir2.path(), "qiv-gui-sip.log", 5, 10);
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->Close());
  EXPECT_TRUE(base::Is((*closed)->Write("x").error(), ErrClosed));
  // Closing twice is an error, not a silent success.
  EXPECT_TRUE(base::Is((*closed)->Close().error(), ErrClosed));
}

TEST(SessionLogFiles, TheFiveNamesNewestFirst) {
  TempDir dir;
  EXPECT_TRUE(SessionLogFiles(dir.path()).empty());
  // Created out of order, so the expected order must come from the function. Number 5 lies beyond
  // the five names, and the missing .2 is skipped without ending the list.
  for (const char* n : {"qiv-gui-sip.3.log", "qiv-gui-sip.log", "qiv-gui-sip.1.log", "qiv-gui-sip.5.log",
                        "other.log"}) {
    WriteFile(dir / n, "x");
  }
  EXPECT_EQ(SessionLogFiles(dir.path()),
            (std::vector<fs::path>{dir / "qiv-gui-sip.log", dir / "qiv-gui-sip.1.log", dir / "qiv-gui-sip.3.log"}));
}

// Several threads log at once while the log rotates underneath them: no
// record is lost, split or interleaved with another.
TEST(SessionLogger, ConcurrentRecordsStayWholeAcrossRotations) {
  TempDir dir;
  // Keeping 1000 files means no record is dropped by age, while the small maximum forces many
  // rotations.
  auto log = SessionLog::Open(dir.path(), "qiv-gui-sip.log", 1000, 2048);
  ASSERT_TRUE(log);
  base::Logger logger = NewSessionLogger((*log)->Sink(), base::Level::Info, {"1.1.1", "abc"});
  constexpr int kThreads = 4, kEach = 300;
  {
    // The threads join when this vector is destroyed, so the enclosing block ends only after the
    // last record is written and the files can then be read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The pair of thread and i is unique to each record, which is what the count below relies
        // on.
        for (int i = 0; i < kEach; ++i) logger.Info("call: dialled", {{"thread", t}, {"i", i}, {"to", "sip:1001@pbx"}});
      });
    }
  }
  std::map<std::pair<int, int>, int> seen;
  int files = 0;
  auto numbered = [&](int n) { return n == 0 ? dir / kNames[0] : dir / fmt::format("qiv-gui-sip.{}.log", n); };
  // Stops at the first missing number. That covers all the files because no rename is refused and
  // so no gap arises.
  for (int n = 0; fs::exists(numbered(n)); ++n) {
    const fs::path p = numbered(n);
    ++files;
    const std::string text = ReadFile(p);
    if (n > 0) {
      // A write that would pass the maximum rotates first, and a single record is far smaller than
      // 2048 bytes.
      EXPECT_LE(text.size(), 2048u) << p;
    }
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
      // With exceptions turned off, a split or mixed line gives a discarded value, and the
      // assertion can print it.
      auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << text.substr(start, end - start);
      if (j["msg"] == "call: dialled") ++seen[{j["thread"].get<int>(), j["i"].get<int>()}];
    }
    // After the loop start lies just past the last newline, so it equals the size only if the file
    // ends with a complete record.
    EXPECT_EQ(start, text.size()) << "a file ends inside a record: " << p;
  }
  // Guards against a pass without rotations, which would prove nothing about them.
  EXPECT_GT(files, 10);
  // The number of distinct pairs, 4 * 300 = 1200, shows that none is lost; the loop after it shows
  // that none was written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [k, count] : seen) EXPECT_EQ(count, 1);
}

appdata::Getenv EnvFor(std::map<std::string, std::string> vars) {
  // The function owns the map and never reads the real environment. An absent name gives nullopt,
  // which differs from a name set to "".
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Restores the process's default logger, which StartSession replaces.
struct DefaultLoggerGuard {
  // As a destructor this also runs when a failed assertion leaves the test early.
  ~DefaultLoggerGuard() { base::SetDefaultLogger(base::Logger(base::TextHandler::ToStream(std::cerr))); }
};

TEST(StartSession, FirstStartWritesTheSessionStartedRecordFirst) {
  // POSIX zone strings count hours west of Greenwich as positive, so this zone is the "-03:00"
  // expected in the record below.
  testsupport::ScopedTimeZone tz("<-03>3");
  DefaultLoggerGuard restore;
  TempDir home;
  appdata::Options opt;
  // Only HOME is set, so the data folder falls back to .config beneath it.
  opt.env = EnvFor({{"HOME", home.path().string()}});
  Session s = StartSession({"1.1.1", "4f2a9c1"}, opt);
  const fs::path data = home.path() / ".config/Tavessa Sistemas/Tovu Phone";
  EXPECT_EQ(s.data_dir, data);
  EXPECT_EQ(s.logs_dir, data / "logs");
  ASSERT_TRUE(s.log);
  struct stat st{};
  ASSERT_EQ(::stat((data / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = ReadFile(data / "logs/qiv-gui-sip.log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const auto j = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // nlohmann's object sorts its keys: the order is checked on the text.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_TRUE(text.starts_with(R"({"time":")")) << text;
  // One run of text from the zone offset to the closing brace fixes both the order of the members
  // and that nothing follows the commit.
  const std::string tail = R"(-03:00","level":"INFO","msg":"session started","pid":)" + std::to_string(::getpid()) +
                           R"(,"version":"1.1.1","commit":"4f2a9c1"})";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
  auto at = base::ParseRfc3339(j["time"].get<std::string>());
  ASSERT_TRUE(at);
  // A local time written with the wrong offset would be hours away, which this catches.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *at), std::chrono::minutes(1));

  // The default logger now writes there too, at info level and up.
  base::DefaultLogger().Debug("hidden");
  base::DefaultLogger().Info("close started", {{"limit_ms", 8000}});
  const std::string after = ReadFile(data / "logs/qiv-gui-sip.log");
  EXPECT_EQ(after.find("hidden"), std::string::npos);
  // The brace directly after the attribute shows that pid, version and commit belong to the first
  // record alone.
  EXPECT_NE(after.find(R"("msg":"close started","limit_ms":8000})"), std::string::npos) << after;
}

TEST(StartSession, LevelFollowsQivSipDebugExactly) {
  const struct {
    std::optional<std::string> value;
    base::Level want;
  } cases[] = {{"1", base::Level::Debug},    {std::nullopt, base::Level::Info}, {"", base::Level::Info},
               {"true", base::Level::Info}, {"01", base::Level::Info},         {"1 ", base::Level::Info}};
  // Only the exact text "1" gives Debug; "01", "1 " and "true" do not. An unset value is left out
  // of the map, so it is tested apart from "".
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["QIV_SIP_DEBUG"] = *c.value;
    EXPECT_EQ(MinLevel(EnvFor(vars)), c.want) << c.value.value_or("(unset)");
  }
}

TEST(StartSession, AppendingToAnEarlierFileIsLoggedOnce) {
  DefaultLoggerGuard restore;
  TempDir home;
  const fs::path logs = home.path() / "Tavessa Sistemas/Tovu Phone/logs";
  fs::create_directories(logs);
  WriteFile(logs / "qiv-gui-sip.log", "{\"msg\":\"earlier\"}\n");
  appdata::Options opt;
  // XDG_CONFIG_HOME is used directly as the base, without a .config level.
  opt.env = EnvFor({{"XDG_CONFIG_HOME", home.path().string()}});
  opt.rename = RefusingRename({"qiv-gui-sip.log"});
  Session s = StartSession({"1.1.1", "c"}, opt);
  ASSERT_TRUE(s.log);
  const std::string text = ReadFile(logs / "qiv-gui-sip.log");
  // The new record must follow the earlier text directly, which shows the file was neither
  // truncated nor moved.
  EXPECT_TRUE(text.starts_with("{\"msg\":\"earlier\"}\n{")) << text;
  const auto warn = text.find(R"("level":"WARN","msg":"session log: appending to the file of an earlier session",)"
                              R"("err":"platform: rotate session log qiv-gui-sip.log: rename: the file is in use"})");
  EXPECT_NE(warn, std::string::npos) << text;
  // The warning comes second, so "session started" stays the first record of the session.
  EXPECT_LT(text.find("session started"), warn);
}

TEST(StartSession, WithoutADataFolderLogsToStandardError) {
  DefaultLoggerGuard restore;
  appdata::Options opt;
  opt.env = EnvFor({});
  // Capturing must begin before StartSession, because the records checked below are written during
  // that call.
  testing::internal::CaptureStderr();
  Session s = StartSession({"1.1.1", "c"}, opt);
  const std::string err = testing::internal::GetCapturedStderr();
  // Start-up still returns a session: it has no log and empty paths, and the reason is kept in
  // data_error.
  EXPECT_FALSE(s.log);
  EXPECT_TRUE(s.logs_dir.empty());
  EXPECT_TRUE(s.data_dir.empty());
  ASSERT_TRUE(s.data_error);
  EXPECT_TRUE(base::Is(*s.data_error, appdata::ErrNoConfigHome));
  EXPECT_NE(err.find(R"("msg":"session started")"), std::string::npos) << err;
  EXPECT_NE(err.find("session log: unavailable"), std::string::npos) << err;
}

}  // namespace
}  // namespace tovu::sessionlog
