/*
 * Checks the data folder code against real files, modes and processes in temporary folders.
 * Environment, rename and process starter are replaced where a test needs a certain answer, such
 * as a move that fails or an opener that is not found. The write check runs in forked children
 * that can give up root, and the detached start reports back through a named pipe. Expected log
 * records are compared as well as the results, so an unwanted warning also fails a test.
 */
#include "infrastructure/shared/appdata/appdata.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::appdata {
namespace {

namespace fs = std::filesystem;

// The returned function owns the map, so it may outlive the caller's arguments. A name missing
// from the map is unset, while one mapped to "" is set but empty; ConfigHome has to treat both as
// absent.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Keeps the twelve permission bits, including setuid, setgid and sticky, so a leftover 02000 would
// show up in a comparison. stat follows links, so a link gives the mode of its target.
unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A relative or empty XDG_CONFIG_HOME falls through to HOME, which must itself be absolute: "rel"
// together with "home" leaves no folder at all.
TEST(ConfigHome, XdgWhenAbsoluteElseHome) {
  const struct {
    std::map<std::string, std::string> env;
    std::string want;  // empty: no configuration folder
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", ""}}, ""},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "home"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = ConfigHome(EnvOf(c.env));
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoConfigHome));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DataDir, MissingConfigHomeFails) {
  Options opt;
  opt.env = EnvOf({});
  auto got = DataDir(opt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "platform: appdata: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // The added "platform: appdata:" prefix must not hide the sentinel from base::Is.
  EXPECT_TRUE(base::Is(got.error(), ErrNoConfigHome));
}

// Each case starts from an empty home with the folders it names, each holding
// a file of the same name as a mark.
TEST(DataDir, LegacyMoveTable) {
  const struct {
    const char* name;
    std::vector<std::string> before;  // folders below ~/.config, each with a mark file
    bool rename_fails;
    std::string_view legacy_folder;
    std::string want;                   // the folder returned, below ~/.config
    std::vector<std::string> marks;     // where the marks are afterwards
    std::vector<std::string> gone;      // what no longer exists
  } cases[] = {
      {"first start", {}, false, kLegacyFolder, "Tavessa Sistemas/Tovu Phone", {}, {}},
      {"only the legacy folder: moved",
       {"TavessaSistemas/QivPhone"},
       false,
       kLegacyFolder,
       "Tavessa Sistemas/Tovu Phone",
       {"Tavessa Sistemas/Tovu Phone/TavessaSistemas.QivPhone"},
       {"TavessaSistemas/QivPhone"}},
      {"both: the current one, the legacy one left alone",
       {"TavessaSistemas/QivPhone", "Tavessa Sistemas/Tovu Phone"},
       false,
       kLegacyFolder,
       "Tavessa Sistemas/Tovu Phone",
       {"TavessaSistemas/QivPhone/TavessaSistemas.QivPhone", "Tavessa Sistemas/Tovu Phone/Tavessa Sistemas.Tovu Phone"},
       {}},
      {"the move fails: the legacy folder this time",
       {"TavessaSistemas/QivPhone"},
       true,
       kLegacyFolder,
       "TavessaSistemas/QivPhone",
       {"TavessaSistemas/QivPhone/TavessaSistemas.QivPhone"},
       {"Tavessa Sistemas/Tovu Phone"}},
      {"paths equal but for letter case: no move",
       {"tavessa sistemas/tovu phone"},
       false,
       "tavessa sistemas/tovu phone",
       "Tavessa Sistemas/Tovu Phone",
       {"tavessa sistemas/tovu phone/tavessa sistemas.tovu phone"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    const fs::path config = home.path() / ".config";
    for (const auto& d : c.before) {
      fs::create_directories(config / d);
      // The mark is named after the folder it started in, with '/' turned into '.', so it still
      // tells its origin after a move: TavessaSistemas.QivPhone found below the current folder
      // proves that the legacy folder itself was moved, not that a new one was made.
      std::string mark = d;
      std::replace(mark.begin(), mark.end(), '/', '.');
      testsupport::WriteFile(config / d / mark, "x");
    }
    int renames = 0;
    Options opt;
    opt.env = EnvOf({{"HOME", home.path().string()}});
    opt.legacy_folder = c.legacy_folder;
    // Counts the attempt before failing it, so a refused move is still seen as tried. Otherwise
    // the real Rename does the work.
    opt.rename = [&](const fs::path& from, const fs::path& to) -> base::Status {
      ++renames;
      if (c.rename_fails) return base::Fail(base::Error("rename: device or resource busy"));
      return Rename(from, to);
    };
    auto got = DataDir(opt);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, config / c.want);
    EXPECT_TRUE(fs::is_directory(*got));
    // One rename is expected only when the legacy folder stands alone, whether or not it succeeds.
    // With both folders there are two entries and no attempt; the letter-case row has one entry
    // but another legacy name, so it expects none either.
    EXPECT_EQ(renames, c.before.size() == 1 && c.legacy_folder == kLegacyFolder ? 1 : 0);
    for (const auto& m : c.marks) EXPECT_TRUE(fs::exists(config / m)) << m;
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(config / g)) << g;
    // Modes are checked only on a first start, where DataDir made the whole chain. In the other
    // rows the test made the folders, with modes that depend on the umask.
    if (c.before.empty()) {
      EXPECT_EQ(ModeOf(config), 0700u);
      EXPECT_EQ(ModeOf(config / "Tavessa Sistemas"), 0700u);
      EXPECT_EQ(ModeOf(*got), 0700u);
    }
  }
}

TEST(DataDir, NotCreatableFails) {
  testsupport::TempDir home;
  fs::create_directories(home.path() / "cfg" / "Tavessa Sistemas");
  // The file occupies the very path of the data folder. It counts as present, so no legacy move is
  // considered, and creating the folder must then fail.
  testsupport::WriteFile(home.path() / "cfg" / "Tavessa Sistemas" / "Tovu Phone", "a file, not a folder");
  Options opt;
  opt.env = EnvOf({{"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
  auto got = DataDir(opt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("platform: create data dir: ")) << got.error().Message();
}

// A folder nothing can be made in is named with what is wrong: a file
// where the folder (or one of its parents) should be, no permission. A
// folder still to be made is judged where it would be made; nothing is left
// behind by the check.
TEST(CheckWritable, NamesTheFolderAndTheProblem) {
  testsupport::TempDir home;
  const fs::path file = home.path() / "file";
  testsupport::WriteFile(file, "not a folder");
  const fs::path closed = home.path() / "closed";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0555);
  // Root writes anywhere: the check runs as nobody then, in a folder of its own.
  ::chmod(home.path().c_str(), 0755);
  // The temporary folder must belong to user 65534, or the children could not create a file in it
  // after dropping root. The folder "closed" keeps its root owner and its 0555 mode.
  if (::geteuid() == 0) ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    fs::path dir;
    std::optional<Unwritable> want;
    fs::path named;
  } cases[] = {
      {"a folder", home.path(), std::nullopt, {}},
      {"a folder still to be made", home.path() / "a" / "b", std::nullopt, {}},
      {"a file", file, Unwritable::kNotFolder, file},
      {"below a file", file / "Tovu Phone", Unwritable::kNotFolder, file},
      {"a folder without write access", closed, Unwritable::kPermission, closed},
      {"to be made in it", closed / "Tovu Phone", Unwritable::kPermission, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each case runs in a child because giving up all three user ids cannot be undone, and the
    // test process still needs its own. The child leaves by _exit, so it runs no exit handlers
    // inherited from the test program.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Status 2 marks a child that could not drop root; the parent's check of the exit status
      // then fails the case.
      if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      const auto got = CheckWritable(c.dir);
      // An empty line stands for nullopt; otherwise kind, path and reason are joined with '|' for
      // the parent to compare.
      const std::string line = got ? fmt::format("{}|{}|{}", String(got->Kind), got->Path.string(), got->Reason) : "";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string line;
    char buf[512];
    // Reads to the end of the pipe, which comes once the child has exited. The parent had to close
    // its own write end first, or this loop would never see that end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!c.want) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_TRUE(line.starts_with(fmt::format("{}|{}|", String(*c.want), c.named.string()))) << line;
      // Being longer than kind and path alone shows that a reason follows, without fixing the
      // system's wording.
      EXPECT_GT(line.size(), fmt::format("{}|{}|", String(*c.want), c.named.string()).size()) << "a reason";
    }
  }
  // The check of "a/b" must climb to the existing folder without making "a", and no probe file may
  // remain.
  EXPECT_FALSE(fs::exists(home.path() / "a"));
  for (const auto& e : fs::directory_iterator(home.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".write-check")) << e.path();
}

// One program per data folder: a second hold fails, names the folder and
// the holder, and changes nothing; once the holder lets go, the next start
// takes the folder.
TEST(LockDataDir, HeldByOneProgramAtATime) {
  testsupport::TempDir dir;
  auto first = LockDataDir(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  const fs::path file = dir.path() / kLockFile;
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(testsupport::ReadFile(file), pid);

  // The second attempt comes from the same process, so the lock must conflict between two opens of
  // one file. An fcntl record lock belongs to the process and would let it through.
  auto second = LockDataDir(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrDataDirInUse));
  EXPECT_EQ(second.error().Message(),
            "another instance uses the data folder " + base::Quote(dir.path().string()) + " (process " + pid + ")");
  // The refused attempt must not have emptied or rewritten the file, since it names the holder for
  // the next message.
  EXPECT_EQ(testsupport::ReadFile(file), pid);

  // Destroying the DirLock releases the lock; the Result itself stays in scope.
  first->reset();
  auto again = LockDataDir(dir.path());
  EXPECT_TRUE(again) << again.error().Message();
}

// A data folder left open to others (an older version, a copy, a restore)
// is closed again at start: folders 0700, files with their owner's access
// only. What is private already is left alone, as are symbolic links and
// what they point to; each change is logged with the modes.
TEST(TightenAccess, ClosesTheFolderAndItsFilesToOthers) {
  testsupport::TempDir home;
  const fs::path dir = home.path() / "data";
  // The expected mode is the old one masked with 0700. For example, 0604 becomes 0600, and the
  // file with 0755 becomes 0700 because its owner's execute bit is kept. Rows with equal modes
  // must be left alone and not logged.
  const struct {
    std::string path;  // below dir; ending in '/': a folder
    unsigned before, after;
  } cases[] = {
      {"/", 0755, 0700},
      {"qiv.db", 0644, 0600},
      {"qiv.db-wal", 0664, 0600},
      {"qiv.db-shm", 0644, 0600},
      {"qiv.db.bak", 0604, 0600},
      {"settings.json", 0600, 0600},
      {"recordings/", 0750, 0700},
      {"recordings/01J.wav", 0640, 0600},
      {"updates/", 0700, 0700},
      {"updates/tovu-phone.new", 0755, 0700},
      {"cache/", 02775, 0700},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    const fs::path p = dir / c.path;
    if (c.path.ends_with('/')) {
      fs::create_directories(p);
    } else {
      testsupport::WriteFile(p, "x");
    }
  }
  const fs::path outside = home.path() / "elsewhere.txt";
  testsupport::WriteFile(outside, "not ours");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  // The link sits inside the folder but points outside it, so following it would change a file
  // that is not part of the data.
  fs::create_symlink(outside, dir / "link");
  for (const auto& c : cases) ASSERT_EQ(::chmod((dir / c.path).c_str(), c.before), 0) << c.path;

  testsupport::RecordingHandler rec;
  TightenAccess(dir, rec.Logger());
  // Maps each logged path to "was now", for example "0644 0600", so the order in which the folder
  // is walked does not matter.
  std::map<std::string, std::string> logged;
  for (const auto& r : rec.WithMessage("data folder: access tightened")) {
    logged[testsupport::RecordingHandler::AttrText(r, "path")] =
        testsupport::RecordingHandler::AttrText(r, "was") + " " + testsupport::RecordingHandler::AttrText(r, "now");
  }
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    std::string rel = c.path;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    const fs::path p = rel.empty() ? dir : dir / rel;
    EXPECT_EQ(ModeOf(p), c.after) << c.path;
    // Only rows whose mode changes are expected in the log; settings.json at 0600 and updates/ at
    // 0700 stay out.
    if (c.before != c.after) want[p.string()] = fmt::format("{:04o} {:04o}", c.before, c.after);
  }
  EXPECT_EQ(logged, want);
  EXPECT_EQ(ModeOf(outside), 0644u);
  // With every record accounted for, no warning was logged, and nothing was logged for the link.
  EXPECT_EQ(rec.Records().size(), want.size());
}

TEST(Rename, MissingSourceIsTellable) {
  testsupport::TempDir dir;
  auto missing = Rename(dir / "a", dir / "b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
  testsupport::WriteFile(dir / "a", "1");
  testsupport::WriteFile(dir / "b", "2");
  // A file already at the target is replaced, so "b" then holds what "a" held.
  ASSERT_TRUE(Rename(dir / "a", dir / "b"));
  EXPECT_EQ(testsupport::ReadFile(dir / "b"), "1");
  fs::create_directories(dir / "full" / "x");
  // A file cannot replace a folder. This failure has another cause than a missing source, so it
  // must not match ErrNotExist.
  auto busy = Rename(dir / "b", dir / "full");
  ASSERT_FALSE(busy);
  EXPECT_FALSE(base::Is(busy.error(), ErrNotExist));
}

// The started program gets exactly the arguments given (no shell splits
// them) and runs on its own: the test reads what it writes into a pipe.
TEST(StartDetached, RunsTheProgramWithItsArgumentsAndWithoutWaiting) {
  testsupport::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading without blocking, since no writer exists yet; with a reader present, the
  // shell's own open for writing does not block. O_CLOEXEC keeps this descriptor out of the
  // started program.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // After the script, sh takes the next arguments as $0, $1 and $2: the pipe's path and the two
  // texts to send back. The script also reads the fourth field of its /proc stat line, its
  // parent's process id.
  ASSERT_TRUE(StartDetached({"sh", "-c",
                             "a=$1; b=$2; read -r _ _ _ pp _ < /proc/$$/stat; printf '%s|%s|%s' \"$a\" \"$b\" \"$pp\" > \"$0\"",
                             fifo.string(), "a b; echo no", "$HOME"}));
  std::string got;
  pollfd p{fd, POLLIN, 0};
  // Each wait lasts at most 20 seconds. A read of 0 bytes means the writer has closed the pipe, so
  // the text is complete.
  while (::poll(&p, 1, 20000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The process id after the last '|' is split off, as it differs between runs. The texts before
  // it must come back unchanged: a shell in between would have cut at ';' or expanded $HOME.
  const auto bar = got.rfind('|');
  ASSERT_NE(bar, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, bar), "a b; echo no|$HOME");
  EXPECT_NE(got.substr(bar + 1), std::to_string(::getpid())) << "the program must not be our child";
}

TEST(StartDetached, ProgramsThatCannotStartAreErrors) {
  // An empty argument list has no program to start and must come back as an error.
  EXPECT_FALSE(StartDetached({}));
  auto missing = StartDetached({"tovu-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found on PATH"), std::string::npos) << missing.error().Message();
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "plain", "not a program");
  ::chmod((dir / "plain").c_str(), 0644);
  // The name holds a '/', so PATH is not searched. With no execute bit set, the system refuses to
  // run the file even for root.
  auto not_exec = StartDetached({(dir / "plain").string()});
  ASSERT_FALSE(not_exec);
  EXPECT_NE(not_exec.error().Message().find("Permission denied"), std::string::npos) << not_exec.error().Message();
}

// A watched program that fails at once is a failure; one that is still
// running when the watch ends counts as started, and the watch ends then.
TEST(StartWatched, AFailedEndWithinTheWatchIsAFailure) {
  // The 20 seconds are only an upper limit; a program that ends earlier ends the watch.
  EXPECT_TRUE(StartWatched({"true"}, std::chrono::seconds(20)));
  auto failed = StartWatched({"sh", "-c", "exit 3"}, std::chrono::seconds(20));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "\"sh\" ended with status 3");
  // The shell kills itself, so there is a signal to report and no exit status.
  auto killed = StartWatched({"sh", "-c", "kill -9 $$"}, std::chrono::seconds(20));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "\"sh\" ended by signal 9");
  auto missing = StartWatched({"tovu-no-such-program"}, std::chrono::seconds(20));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found on PATH"), std::string::npos) << missing.error().Message();
  // Still running when the watch ends: started, and left to run.
  EXPECT_TRUE(StartWatched({"sh", "-c", "sleep 5"}, std::chrono::milliseconds(50)));
}

TEST(RevealFolder, RunsXdgOpenOnTheFolderAndWarnsOfAndReturnsAFailure) {
  testsupport::RecordingHandler log;
  std::vector<std::vector<std::string>> started;
  bool fail = false;
  // Stands in for the real opener and records each argument list. It refers to the local flag, so
  // setting that later also changes what the copy held by the opener answers.
  ProcessStarter starter = [&](const std::vector<std::string>& argv) -> base::Status {
    started.push_back(argv);
    if (fail) return base::Fail(base::Error("start \"xdg-open\": not found on PATH"));
    return {};
  };
  auto open = FolderOpener("/data/Tovu Phone/logs", log.Logger(), starter);
  EXPECT_TRUE(open());
  ASSERT_EQ(started.size(), 1u);
  // The space in the path must not split it: the folder is one argument.
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "/data/Tovu Phone/logs"}));
  EXPECT_TRUE(log.Records().empty());

  fail = true;
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "start \"xdg-open\": not found on PATH");
  // The failure must be both logged, exactly once, and returned with its message unchanged.
  auto warned = log.WithMessage("open folder failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::Level::Warn);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warned[0], "dir"), "/data/Tovu Phone/logs");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warned[0], "err"), "start \"xdg-open\": not found on PATH");
}

}  // namespace
}  // namespace tovu::appdata
