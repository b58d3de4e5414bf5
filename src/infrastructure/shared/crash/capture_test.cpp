// Real crashes: a child program arms the crash capture and crashes; the
// crash file it leaves is checked, then turned into a report as the next
// start does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "infrastructure/shared/crash/crash.hpp"
#include "infrastructure/shared/crash/testutil_test.hpp"
#include "infrastructure/shared/sessionlog/sessionlog.hpp"
#include "testsupport/testsupport.hpp"

// POSIX leaves this declaration to the program; RunChild builds the child's environment from it.
extern char** environ;

namespace tovu::crash {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed spawn or a missed deadline leaves `in_time` false. Check it before `status`, whose
// initial 0 would otherwise read as a clean exit.
struct Ended {
  pid_t pid = -1;
  int status = 0;
  bool in_time = false;
};

// Runs the child on `logs` and waits for its end (a safety deadline only).
// The sanitizers' own handlers of the fatal signals are switched off in the
// child, so that its crash capture sees the signals as a release build does.
Ended RunChild(const fs::path& logs, const std::string& mode, const fs::path& err_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    // Inherited values are dropped, because with two entries of one name the child could read the
    // wrong one.
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("UBSAN_OPTIONS=")) env.emplace_back(v);
  }
  env.emplace_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
      "allow_user_segv_handler=1:detect_leaks=0");
  env.emplace_back("UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, so `env` must not grow after this point: a
  // reallocation would leave them dangling.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = TOVU_CRASH_CHILD, dir = logs.string();
  // The child wants exactly two arguments, the logs folder and the mode, and exits with 2
  // otherwise.
  std::vector<char*> argv{program.data(), dir.data(), const_cast<char*>(mode.c_str()), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // O_TRUNC makes the file hold the output of this run alone, which the tests compare with the
  // crash file.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Ended out;
  const int rc = ::posix_spawn(&out.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself. Without a child there is nothing to wait for.
  if (rc != 0) return out;
  // A pidfd becomes readable when its process ends, which gives the wait a time limit that waitpid
  // does not offer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, out.pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  // poll answers 1 when the child has ended and 0 after 120 seconds. A pidfd that could not be
  // opened counts as a missed deadline too.
  out.in_time = pidfd >= 0 && ::poll(&p, 1, 120'000) == 1;
  // Without the kill, the waitpid below could block for ever on a child that hangs.
  if (!out.in_time) ::kill(out.pid, SIGKILL);
  ::waitpid(out.pid, &out.status, 0);
  if (pidfd >= 0) ::close(pidfd);
  return out;
}

// The names come in directory order, which is unspecified, so callers check the count before they
// take the first one.
std::vector<std::string> Named(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(n);
  }
  return out;
}

// `mode` is the child's second argument, and `signal` is the one that must end the process once
// the capture has written its text.
struct CrashCase {
  const char* mode;
  int signal;
  std::vector<std::string> crash_text;  // each must appear in the crash file
};

class RealCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RealCrash, LeavesACrashFileThatTheNextStartMakesAReport) {
  const CrashCase& c = GetParam();
  testsupport::TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directory(logs);
  const Ended child = RunChild(logs, c.mode, tmp / "stderr");
  ASSERT_TRUE(child.in_time) << "the child did not end";
  const std::string err = testsupport::ReadFile(tmp / "stderr");
  // The child must die of the signal and not exit. Exit status 2 means that its setup failed, 3
  // that the chosen mode did not crash.
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << child.status << "\n" << err;
  EXPECT_EQ(WTERMSIG(child.status), c.signal);

  // The crash file: named after the session's start and pid, holding the
  // description, the stack with its symbols and the threads.
  const auto crash_files = Named(logs, "crash-", ".log");
  ASSERT_EQ(crash_files.size(), 1u);
  const std::string name = crash_files[0];
  // For pid 4242 the name must end in "-4242.log".
  EXPECT_TRUE(name.ends_with("-" + std::to_string(child.pid) + ".log")) << name;
  const std::string crash_text = testsupport::ReadFile(logs / name);
  for (const auto& want : c.crash_text) EXPECT_THAT(crash_text, HasSubstr(want));
  EXPECT_THAT(crash_text, HasSubstr("\nstack of the crashing thread:\n"));
  EXPECT_THAT(crash_text, HasSubstr("\nthreads of the process (id name):\n"));
  EXPECT_THAT(crash_text, HasSubstr(" " + std::string(testutil::kIdleThread) + "\n"));
  // Linux keeps 15 characters of a thread name, so the 16 of tovu_crash_child lose the last one.
  // The main thread's id equals the pid.
  EXPECT_THAT(crash_text, HasSubstr(std::to_string(child.pid) + " tovu_crash_chil\n")) << "the main thread";
  EXPECT_THAT(err, HasSubstr(crash_text)) << "standard error gets the crash output too";
  struct stat crash_stat{};
  // The times are taken now because the next start removes the crash file; the log record and the
  // report are compared with them below.
  ASSERT_EQ(::stat((logs / name).c_str(), &crash_stat), 0);

  // The next start, a run of the same program, makes the report and says so.
  const Ended next = RunChild(logs, "exit", tmp / "stderr-next");
  ASSERT_TRUE(next.in_time);
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << testsupport::ReadFile(tmp / "stderr-next");
  EXPECT_FALSE(fs::exists(logs / name));
  // Cutting four characters takes off ".log": crash-20261216-033919-4242.log becomes
  // crash-20261216-033919-4242.txt.
  const std::string report_name = name.substr(0, name.size() - 4) + ".txt";
  // The second run's own crash file ends in .log, so it does not count here.
  EXPECT_EQ(Named(logs, "crash-", ".txt"), std::vector<std::string>{report_name});
  const std::string next_log = testsupport::ReadFile(logs / "qiv-gui-sip.log");
  // The "at" field must be the crash file's modification time, down to the nanosecond, and not the
  // time of this second start.
  EXPECT_THAT(next_log, HasSubstr(R"("level":"WARN","msg":"crash log: an earlier session ended in a crash","report":")" +
                                  (logs / report_name).string() + R"(","at":")" +
                                  base::FormatRfc3339NanoLocal(std::chrono::system_clock::time_point{} +
                                                               std::chrono::seconds(crash_stat.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(crash_stat.st_mtim.tv_nsec)) +
                                  "\"}"));

  const std::string report = testsupport::ReadFile(logs / report_name);
  EXPECT_TRUE(report.starts_with("Tovu Phone crash report\n\nCrash file: " + name + ", written ")) << report;
  EXPECT_THAT(report, HasSubstr("\nSession: pid " + std::to_string(child.pid) + "\n"));
  // The crash file must stand in the report unchanged, directly below a section heading.
  EXPECT_THAT(report, HasSubstr("--\n" + crash_text));
  // The second run opened its session log before it made the report, so the crashed session's log
  // is already the one numbered 1.
  EXPECT_THAT(report, HasSubstr("\n-- the end of the session log, qiv-gui-sip.1.log (last 262144 bytes at most) --\n"));
  EXPECT_THAT(report, HasSubstr(std::string(testutil::kDialled)));
  // This is the last record that the child logs before it crashes, so finding it shows that the
  // log's end was not lost.
  EXPECT_THAT(report, HasSubstr(R"("msg":"child: about to end","mode":")" + std::string(c.mode) + "\"}\n"));
  struct stat report_stat{};
  ASSERT_EQ(::stat((logs / report_name).c_str(), &report_stat), 0);
  // The report takes over the crash file's modification time, so a later start that reads the time
  // from the report still gets the time of the crash.
  EXPECT_EQ(report_stat.st_mtim.tv_sec, crash_stat.st_mtim.tv_sec);
  EXPECT_EQ(report_stat.st_mtim.tv_nsec, crash_stat.st_mtim.tv_nsec);
  EXPECT_EQ(report_stat.st_mode & 0777, 0600u);

  // No secret reached the session logs or the report.
  std::vector<fs::path> files = sessionlog::SessionLogFiles(logs);
  files.push_back(logs / report_name);
  for (const auto& f : files) {
    const std::string text = testsupport::ReadFile(f);
    for (std::string_view secret :
         {testutil::kPassword, testutil::kDigestResponse, testutil::kBearerToken, testutil::kSdesKey}) {
      EXPECT_THAT(text, Not(HasSubstr(std::string(secret)))) << f;
    }
  }
  // This shows that the records with secrets did reach the report, so the checks above did not
  // pass merely because they were missing.
  EXPECT_THAT(report, HasSubstr("[redacted]"));
}

// An uncaught exception also ends in SIGABRT, so "throw" is told apart by the terminate text,
// which must come directly before the signal's. The "thread-segv" case checks that the crashing
// thread is named when it is not the main one.
INSTANTIATE_TEST_SUITE_P(
    Crashes, RealCrash,
    ::testing::Values(
        CrashCase{"segv", SIGSEGV,
                  {"fatal signal 11 (SIGSEGV: segmentation violation) at address 0x0\n",
                   "(tovu_crash_child_null_write+0x", "crashing thread: "}},
        CrashCase{"abort", SIGABRT, {"fatal signal 6 (SIGABRT: abort) sent by process ", "(tovu_crash_child_abort+0x"}},
        CrashCase{"throw", SIGABRT,
                  {"terminate called after an uncaught exception of type std::runtime_error: the dial plan is broken\n\n"
                   "fatal signal 6 (SIGABRT: abort)",
                   "(tovu_crash_child_throw+0x"}},
        CrashCase{"thread-segv", SIGSEGV,
                  {"fatal signal 11 (SIGSEGV: segmentation violation) at address 0x0\n",
                   "\"" + std::string(testutil::kCrashThread) + "\"\n", "(tovu_crash_child_null_write+0x"}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "thread-segv"
      // becomes "thread_segv".
      std::string n = info.param.mode;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST(RealCrash, ASessionThatEndsNormallyLeavesAnEmptyCrashFileThatTheNextStartRemoves) {
  testsupport::TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directory(logs);
  const Ended child = RunChild(logs, "exit", tmp / "stderr");
  ASSERT_TRUE(child.in_time);
  ASSERT_TRUE(WIFEXITED(child.status)) << testsupport::ReadFile(tmp / "stderr");
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  const auto crash_files = Named(logs, "crash-", ".log");
  ASSERT_EQ(crash_files.size(), 1u);
  // The file is created at the start but gets its bytes in a crash, so size 0 marks a session that
  // did not crash.
  EXPECT_EQ(fs::file_size(logs / crash_files[0]), 0u);

  const Ended next = RunChild(logs, "exit", tmp / "stderr-next");
  ASSERT_TRUE(next.in_time);
  EXPECT_FALSE(fs::exists(logs / crash_files[0]));
  // The second run has removed the first one's file and left its own, under a name with another
  // pid.
  EXPECT_EQ(Named(logs, "crash-", ".log").size(), 1u) << "the next session's own";
  EXPECT_TRUE(Named(logs, "crash-", ".txt").empty());
  EXPECT_THAT(testsupport::ReadFile(logs / "qiv-gui-sip.log"), Not(HasSubstr("crash log:")));
}

}  // namespace
}  // namespace tovu::crash
