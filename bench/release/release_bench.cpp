// A 64 MiB artifact over loopback: the transfer alone (HTTP into the
// partial file, in 64 KiB pieces), the SHA-256 check alone, the whole
// download (transfer, check, rename), and sha256sum on the same file as the
// yardstick of the check. Bytes per second are the artifact's size.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/release/releasetest/releasetest.hpp"
#include "platform/release/update/update.hpp"
#include "testsupport/testsupport.hpp"

// Handed to posix_spawnp so that sha256sum runs with this process's environment.
extern char** environ;

namespace {

using namespace tovu;
namespace fs = std::filesystem;

// 67,108,864 bytes, a multiple of 8, so the fill loop's eight-byte copies end exactly at the end
// of the buffer.
constexpr std::size_t kSize = 64u << 20;

// One service and one file for every benchmark of the run.
struct Fixture {
  Fixture() {
    std::string bytes(kSize, '\0');
    // The state must not start at zero: shifts and exclusive-ors would keep it there and the
    // artifact would be all zeros. A fixed start gives the same bytes on every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kSize; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    // The digest and the file are made from bytes before SetArtifact takes the buffer by move. The
    // URL stays empty here and is filled in once the service has started.
    artifact = {"binary-swap", "", static_cast<std::int64_t>(kSize), releasetest::Sha256Hex(bytes)};
    testsupport::WriteFile(dir.path() / "artifact.bin", bytes);
    if (!service.Start()) std::abort();
    artifact.URL = service.URL("/artifacts/tovu-phone");
    service.SetArtifact(std::move(bytes));
  }
  testsupport::TempDir dir{"release-bench"};
  releasetest::ReleaseService service;
  wire::Artifact artifact;
};

Fixture& Shared() {
  // Built on the first call and kept until the program exits. Each benchmark calls Shared before
  // its loop, so making and hashing the artifact is not timed.
  static Fixture f;
  return f;
}

void BM_Transfer(benchmark::State& state) {
  Fixture& f = Shared();
  const release::update::HttpClient http;
  const fs::path out = f.dir.path() / "transfer.part";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(out.c_str());  // as a fresh download finds it
    state.ResumeTiming();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t got = 0;
    // The callback answers false on a short or failed write, including when open gave -1. Since
    // got counts a piece before it is written, it measures what arrived, not what reached the
    // disk.
    auto status = http.Do(base::Context::Background(), {"GET", f.artifact.URL, {}, {}}, [&](long, std::string_view piece) {
      got += piece.size();
      return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    });
    ::close(fd);
    if (!status || *status != 200 || got != kSize) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Sha256Check(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto ok = release::update::DigestMatches(f.dir.path() / "artifact.bin", f.artifact.SHA256);
    // Two failures share this message: a check that returned an error and one that returned false.
    if (!ok || !*ok) state.SkipWithError("digest differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Sha256Sum(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string file = (f.dir.path() / "artifact.bin").string();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 of the child goes to /dev/null, so the printed digest does not mix with the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so anything but 0 means no child was started
    // and there is nothing to wait for.
    if (posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("no sha256sum");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Download(benchmark::State& state) {
  Fixture& f = Shared();
  const fs::path dir = f.dir.path() / "updates";
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the previous iteration's result, so each pass downloads the whole artifact again.
    fs::remove_all(dir);
    state.ResumeTiming();
    auto got = release::update::Download(base::Context::Background(), f.artifact, dir, nullptr, nullptr, "fallback");
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Check)->Unit(benchmark::kMillisecond);
// Wall time is needed here because the hashing runs in a child, whose CPU time is not counted as
// this process's own.
BENCHMARK(BM_Sha256Sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
