// Call recordings as WAV files: a sink that takes blocks of 16-bit mono
// samples from the audio callback without ever waiting and writes them on a
// task of its own, and the recordings folder with its retention purge.
//
// Every recording is a canonical 44-byte WAV header (PCM, 1 channel,
// 8000 Hz, 16 bits) followed by the samples. While it is written both length
// fields read as empty; Close writes the real values and syncs the file, so a
// recording reported as finished survives a crash.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"

namespace tovu::recwav {

inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kQueueBlocks = 256;
inline constexpr int kSampleRate = 8000;

// The header for a data length (the low 32 bits of each length are stored).
std::array<std::uint8_t, kHeaderSize> Header(std::uint64_t dataBytes);

// The file a sink writes. The production one is a POSIX descriptor; tests
// put slow or failing files behind a sink.
class File {
 public:
  virtual ~File() = default;
  virtual base::Status Write(std::span<const std::uint8_t> bytes) = 0;
  // whence as for lseek: SEEK_SET or SEEK_END.
  virtual base::Status Seek(std::int64_t offset, int whence) = 0;
  virtual base::Status Sync() = 0;
  virtual base::Status Close() = 0;
};

// A file over an open descriptor, which it owns.
std::unique_ptr<File> FdFile(int fd);

// Blocks handed from the audio thread to the writer with no allocation, no
// wait and no system call: a fixed ring of buffers made up front (each holds
// kBlockReserve bytes before it would grow). Producers only try-lock among
// themselves; the writer polls.
class BlockRing {
 public:
  static constexpr std::size_t kBlockReserve = 640;  // 40 ms at 8000 Hz

  explicit BlockRing(std::size_t slots);
  enum class Push { Accepted, Full, Closed };
  Push TryPush(std::span<const std::uint8_t> bytes);
  // The oldest block, or nullptr when there is none; Pop releases it.
  const std::vector<std::uint8_t>* Front() const;
  void Pop();
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::vector<std::vector<std::uint8_t>> slots_;
  std::atomic<std::size_t> head_{0};  // next to write out
  std::atomic<std::size_t> tail_{0};  // next to fill
  std::atomic<bool> closed_{false};
  std::mutex producers_;
};

class Sink final : public vorsa::port::RecordingSink {
 public:
  // Writes the empty header and starts the writer task; on a header failure
  // nothing is started and the error is returned (the caller removes the file).
  static base::Result<std::shared_ptr<Sink>> Start(std::unique_ptr<File> file, std::filesystem::path path);

  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Copies the block into the ring for the writer without waiting or
  // allocating; a full ring drops it (counted). Reports the whole length, or
  // the writer's first error. A block that comes after Close is discarded.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  // Drains the queue, completes the header, syncs and closes the file, then
  // hashes it. Only the first call does anything and returns the outcome.
  base::Status Close() override;
  std::optional<base::Error> Err() override;
  // Size and lower-case hex SHA-256 after Close; 0 and "" before.
  vorsa::port::RecordingFileStats Stats() override;

  std::uint64_t Dropped() const { return dropped_.load(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  Sink(std::unique_ptr<File> file, std::filesystem::path path);
  void Run();
  base::Status WriteHeader(std::uint64_t dataBytes);
  base::Status DoClose();
  std::optional<base::Error> WriterError() const;

  std::unique_ptr<File> file_;
  std::filesystem::path path_;
  BlockRing q_{kQueueBlocks};
  std::mutex wakeMu_;
  std::condition_variable wake_;  // Close wakes the polling writer
  std::thread writer_;
  std::atomic<std::uint64_t> dropped_{0};
  // The writer's first error: set once under errMu_, then flagged, so the
  // audio thread only reads a flag until something has gone wrong.
  std::atomic<bool> failed_{false};
  mutable std::mutex errMu_;
  std::optional<base::Error> wErr_;
  std::once_flag closeOnce_;
  std::uint64_t dataBytes_ = 0;  // the writer's until it has ended

  std::mutex statMu_;
  vorsa::port::RecordingFileStats stats_;
};

// The SHA-256 of a whole file as 64 lower-case hex characters.
base::Result<std::string> HashFile(const std::filesystem::path& path);

class Files final : public vorsa::port::RecordingFiles {
 public:
  explicit Files(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // "<id>.wav" in the folder (made 0700 when missing), created exclusively
  // with mode 0600. The id must be a recording identifier (a ULID), which
  // also keeps it from naming a path outside the folder.
  base::Result<vorsa::port::CreatedRecordingFile> Create(std::string_view recordingID) override;

  // Removes the recordings (top-level "*.wav" files, exact case) last
  // modified no later than `days` local calendar days before now; how many.
  // Days of 0 or less remove nothing; a missing folder is no error.
  base::Result<int> Purge(int days) const { return PurgeAt(days, std::chrono::system_clock::now()); }
  base::Result<int> PurgeAt(int days, std::chrono::system_clock::time_point now) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// `now` moved back by `days` calendar days in local time (same wall-clock
// time of day, whatever daylight saving does in between).
std::chrono::system_clock::time_point LocalDaysBefore(std::chrono::system_clock::time_point now, int days);

}  // namespace tovu::recwav
