// A tiny program for the updater's end-to-end test, built twice (1.0.0 and
// 2.0.0). It starts the way the real program does as far as updates go, and
// appends what happens to it to <dir>/events.log for the test to read:
//
//   UPDTEST_DIR       its data folder: state, downloads, log, instance lock
//   UPDTEST_ENDPOINT  the release service
//   UPDTEST_KEY       the release key in base64 (this test program, unlike
//                     the real one, takes its key from outside)
//
// Every start takes the single-instance lock (or logs "swallowed" and ends
// with 3, as a second instance would), records the start and applies the
// crash-loop rule. With the argument "update" it then checks, downloads and
// applies an update and takes a second to close, still holding the lock.
// Otherwise it crashes when <dir>/crash-<version> exists, else logs "ran".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "infrastructure/shared/update/update.hpp"

namespace tovu::updtest {
extern const char* const kVersion;
}

namespace {

using namespace tovu;
using namespace tovu::shared::update;
namespace fs = std::filesystem;

fs::path g_dir;

void Log(const std::string& line) {
  const int fd = ::open((g_dir / "events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int Update(State& state, std::string_view version) {
  auto key = verify::DecodeBase64(std::getenv("UPDTEST_KEY") != nullptr ? std::getenv("UPDTEST_KEY") : "");
  if (!key) return 1;
  Config config;
  config.Product = "tovu-updtest";
  config.AllowDowngrade = true;
  Client client(config, {{"qeta-rel-2026b", *key}}, release::update::HttpClient({.Timeout = kManifestTimeout}));
  client.WithInstance(state.InstanceID()).WithEndpointResolver([] { return std::string(std::getenv("UPDTEST_ENDPOINT")); });
  const auto ctx = base::Context::Background();
  const Checked checked = client.Check(ctx, version);
  if (checked.Error || !checked.Result.Manifest) {
    Log(fmt::format("check failed {}", checked.Error ? checked.Error->Message() : "no update"));
    return 1;
  }
  auto staged = client.Download(ctx, *checked.Result.Manifest, FoldersIn(g_dir).Downloads, nullptr);
  if (!staged) {
    Log("download failed " + staged.error().Message());
    return 1;
  }
  if (auto st = Apply(*staged, *checked.Result.Manifest); !st) {
    Log("apply failed " + st.error().Message());
    return 1;
  }
  // As the program does: the installing version is the one to go back to.
  state.MarkHealthy(version);
  Log(fmt::format("applied {}", version));
  // The program closes a while after an update; the lock is held until it has.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("UPDTEST_DIR");
  if (dir == nullptr) return 2;
  g_dir = dir;
  const std::string version = tovu::updtest::kVersion;

  const int lock = ::open((g_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Log(fmt::format("swallowed {} {}", version, ::getpid()));
    return 3;
  }

  auto state = State::Load(FoldersIn(g_dir).StateFile);
  const int starts = state->RecordStart(version, std::chrono::system_clock::now());
  Log(fmt::format("start {} {} {}", version, ::getpid(), starts));
  if (DecideHealth(version, starts, state->LastGoodVersion(), HasBackup()) == HealthVerdict::kRestore) {
    const Restored r = RestoreBackup();
    Log(fmt::format("restored {} {}", r.Done, r.Error ? r.Error->Message() : ""));
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "update") return Update(*state, version);
  if (fs::exists(g_dir / ("crash-" + version))) {
    Log(fmt::format("crash {}", version));
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    std::abort();
  }
  Log(fmt::format("ran {}", version));
  return 0;
}
