/*
 * Takes sample blocks from a producer, queues them in a fixed ring and has one thread per sink
 * append them to a WAV file. Sink::Write copies a block into BlockRing, and Run takes it out,
 * writes it and then releases the slot. Sink::Start must write the placeholder header before that
 * thread exists, because both use the same file position. Close stops and joins the thread, after
 * which the header, sync, close and hash steps run in that order on the closing thread. Files
 * creates the recordings on disk and removes old ones by modification time.
 */
#include "infrastructure/vorsa/media/recwav/recwav.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "infrastructure/shared/ids/ids.hpp"

namespace tovu::recwav {
namespace {

base::Error Errno(int err) { return base::Error(std::strerror(err)); }

// Little-endian by shifting, as WAV requires, so the host's byte order does not matter: 8000
// (0x1F40) is stored as 40 1F.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Write(std::span<const std::uint8_t> bytes) override {
    std::size_t off = 0;
    // write may take fewer bytes than offered, so the loop goes on from the first byte not yet
    // taken. An empty span makes no system call and succeeds.
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Errno(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  base::Status Seek(std::int64_t offset, int whence) override {
    if (::lseek(fd_, offset, whence) < 0) return base::Fail(Errno(errno));
    return {};
  }
  base::Status Sync() override {
    if (::fsync(fd_) != 0) return base::Fail(Errno(errno));
    return {};
  }
  base::Status Close() override {
    if (fd_ < 0) return {};
    // The member is cleared before the call, so the destructor cannot close the same number again,
    // even when this close reports an error.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return base::Fail(Errno(errno));
    return {};
  }

 private:
  int fd_;
};

// Best effort: a failure leaves the entry as durable as the file system makes it anyway.
void SyncDir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> Header(std::uint64_t dataBytes) {
  std::array<std::uint8_t, kHeaderSize> h{};
  const auto data32 = static_cast<std::uint32_t>(dataBytes);
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF length counts what follows its own field: the data plus 44 - 8 = 36 header bytes, so
  // 51200 gives 51236. The sum is made in 64 bits and then cut to 32.
  Put32(&h[4], static_cast<std::uint32_t>(dataBytes + 36));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 16);
  Put16(&h[20], 1);                // linear PCM
  Put16(&h[22], 1);                // mono
  Put32(&h[24], kSampleRate);
  Put32(&h[28], kSampleRate * 2);  // bytes per second
  Put16(&h[32], 2);                // bytes per frame
  Put16(&h[34], 16);               // bits per sample
  std::memcpy(&h[36], "data", 4);
  Put32(&h[40], data32);
  return h;
}

std::unique_ptr<File> FdFile(int fd) { return std::make_unique<PosixFile>(fd); }

// ---------------------------------------------------------------------------
// BlockRing

BlockRing::BlockRing(std::size_t slots) : slots_(slots) {
  // Reserving here lets TryPush copy blocks of up to kBlockReserve bytes without allocating on the
  // producer's thread.
  for (auto& s : slots_) s.reserve(kBlockReserve);
}

BlockRing::Push BlockRing::TryPush(std::span<const std::uint8_t> bytes) {
  if (Closed()) return Push::Closed;
  // A producer that finds another one pushing gives up at once instead of waiting. It gets Full,
  // so Sink::Write counts that block as dropped too.
  std::unique_lock lock(producers_, std::try_to_lock);
  if (!lock.owns_lock()) return Push::Full;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  // Both counters just grow and are reduced modulo the slot count on use, so their difference is
  // the number of blocks held. With 256 slots, tail 256 and head 0 mean full. The acquire pairs
  // with the release in Pop: a slot is not refilled until the writer has finished reading it.
  if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) return Push::Full;
  slots_[tail % slots_.size()].assign(bytes.begin(), bytes.end());
  // Publishes the slot after its contents are in place; the acquire in Front makes them visible to
  // the writer.
  tail_.store(tail + 1, std::memory_order_release);
  return Push::Accepted;
}

// For the single consumer. The slot still counts as occupied, so the pointer stays valid until
// Pop.
const std::vector<std::uint8_t>* BlockRing::Front() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  return &slots_[head % slots_.size()];
}

// Must follow a Front that returned a block: there is no check here, and a head beyond the tail
// would make the ring look full.
void BlockRing::Pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Sink

// How often the writer looks for blocks: the ring holds five seconds.
constexpr auto kWriterPoll = std::chrono::milliseconds(10);

Sink::Sink(std::unique_ptr<File> file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)) {}

base::Result<std::shared_ptr<Sink>> Sink::Start(std::unique_ptr<File> file, std::filesystem::path path) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Sink> s(new Sink(std::move(file), std::move(path)));
  if (auto st = s->WriteHeader(0); !st) {
    (void)s->file_->Close();
    std::call_once(s->closeOnce_, [] {});  // nothing left to finish
    s->q_.Close();
    return base::Fail(st.error());
  }
  // The thread holds a plain pointer because a shared one would keep the sink alive from within
  // its own thread. The destructor joins it before the members go.
  s->writer_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

// Letting go of the last reference also finishes the recording, but the outcome is lost. After an
// explicit Close the call here does nothing.
Sink::~Sink() {
  (void)Close();
  if (writer_.joinable()) writer_.join();
}

base::Result<std::size_t> Sink::Write(std::span<const std::uint8_t> bytes) {
  // A block refused by a closed ring is a late write racing Close: it is
  // discarded without counting, since the recording is already finished.
  if (q_.TryPush(bytes) == BlockRing::Push::Full) dropped_.fetch_add(1, std::memory_order_relaxed);
  // The writer fails on its own thread, so an error appears in some later call, not necessarily in
  // the one that brought the bad block.
  if (auto err = WriterError()) return base::Fail(*err);
  return bytes.size();
}

// Sole consumer of the ring. It ends when the ring is closed and empty, or at the first write
// error, which leaves the remaining blocks unwritten.
void Sink::Run() {
  while (true) {
    const std::vector<std::uint8_t>* block = q_.Front();
    if (block == nullptr) {
      // Closed and drained ends the task; a block pushed just before the
      // close is seen by the check above on the next round.
      if (q_.Closed() && q_.Front() == nullptr) return;
      std::unique_lock lock(wakeMu_);
      // Pushes do not notify, so new blocks are found by the timeout; the predicate lets Close end
      // the wait early.
      wake_.wait_for(lock, kWriterPoll, [&] { return q_.Closed(); });
      continue;
    }
    if (auto st = file_->Write(*block); !st) {
      {
        std::lock_guard lock(errMu_);
        wErr_ = st.error();
      }
      // Set after wErr_, so whoever sees the flag also finds the error.
      failed_.store(true, std::memory_order_release);
      return;
    }
    dataBytes_ += block->size();
    // The slot is released after the write because block points into it.
    q_.Pop();
  }
}

// Works for both the placeholder and the final header: it overwrites the first 44 bytes in place
// and returns to the end, where the next block belongs.
base::Status Sink::WriteHeader(std::uint64_t dataBytes) {
  if (auto st = file_->Seek(0, SEEK_SET); !st) return base::Fail(base::Errorf("recwav: seek: {}", st.error()));
  const auto h = Header(dataBytes);
  if (auto st = file_->Write(h); !st) return base::Fail(base::Errorf("recwav: header: {}", st.error()));
  if (auto st = file_->Seek(0, SEEK_END); !st) return base::Fail(base::Errorf("recwav: seek end: {}", st.error()));
  return {};
}

base::Status Sink::Close() {
  base::Status out;
  // Callers arriving during the first Close wait for it to finish, then get a plain success.
  std::call_once(closeOnce_, [&] { out = DoClose(); });
  return out;
}

// Every step runs even after an earlier one has failed, and the first error becomes the outcome.
base::Status Sink::DoClose() {
  {
    // Closing under the mutex keeps the flag from changing between the writer's check and its
    // sleep, where the notification would be missed.
    std::lock_guard lock(wakeMu_);
    q_.Close();
  }
  wake_.notify_all();
  // From here on dataBytes_ and file_ belong to this thread alone.
  if (writer_.joinable()) writer_.join();

  std::optional<base::Error> outcome;
  auto keep = [&](const base::Status& st) {
    if (!st && !outcome) outcome = st.error();
  };
  if (auto err = WriterError()) outcome = *err;
  // Done after a write error as well, so the header tells the length of the blocks that were
  // written.
  keep(WriteHeader(dataBytes_));
  if (auto st = file_->Sync(); !st) keep(base::Fail(base::Errorf("recwav: sync: {}", st.error())));
  if (auto st = file_->Close(); !st) keep(base::Fail(base::Errorf("recwav: close: {}", st.error())));
  SyncDir(path_.parent_path());

  vorsa::port::RecordingFileStats stats;
  stats.SizeBytes = static_cast<std::int64_t>(dataBytes_ + kHeaderSize);
  // Reads the file back by its path, so it has to come after the final header. If it fails, the
  // size is still recorded and the hash stays empty.
  auto sha = HashFile(path_);
  if (sha) {
    stats.Sha256 = std::move(*sha);
  } else {
    keep(base::Fail(sha.error()));
  }
  {
    std::lock_guard lock(statMu_);
    stats_ = std::move(stats);
  }
  // Drops count as the outcome when no step has failed.
  if (const auto n = dropped_.load(); n > 0 && !outcome) {
    outcome = base::Errorf("recwav: dropped {} frames under back-pressure", n);
  }
  if (outcome) return base::Fail(*outcome);
  return {};
}

// The lock is taken only once the flag is up, so the usual call costs one atomic load.
std::optional<base::Error> Sink::WriterError() const {
  if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(errMu_);
  return wErr_;
}

std::optional<base::Error> Sink::Err() { return WriterError(); }

vorsa::port::RecordingFileStats Sink::Stats() {
  std::lock_guard lock(statMu_);
  return stats_;
}

base::Result<std::string> HashFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("recwav: hash open: {}", Errno(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  auto fail = [&](base::Error e) {
    ::close(fd);
    return base::Fail(base::Errorf("recwav: hash: {}", e));
  };
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail(base::Error("digest init failed"));
  std::array<std::uint8_t, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return fail(base::Error("digest update failed"));
    }
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // The descriptor is already closed here, so this error does not go through fail, which would
  // close it again.
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) {
    return base::Fail(base::Errorf("recwav: hash: {}", base::Error("digest final failed")));
  }
  // Two digits per byte, zero-padded: 32 bytes give 64 characters, and 0x0a becomes "0a".
  return fmt::format("{:02x}", fmt::join(std::span(digest.data(), len), ""));
}

// ---------------------------------------------------------------------------
// Files

base::Result<vorsa::port::CreatedRecordingFile> Files::Create(std::string_view recordingID) {
  if (recordingID.empty()) return base::Fail(base::Error("recwav: empty recording id"));
  if (auto st = ids::ParseStrict(recordingID); !st) {
    return base::Fail(base::Errorf("recwav: recording id {}: {}", base::Quote(recordingID), st.error()));
  }
  if (auto st = base::MakeDirAll(dir_); !st) return base::Fail(base::Errorf("recwav: mkdir: {}", st.error()));
  std::filesystem::path path = dir_ / (std::string(recordingID) + ".wav");
  // O_EXCL makes an existing recording an error instead of overwriting it. It also means that the
  // unlink below removes a file made by this very call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("recwav: create: {}", Errno(errno)));
  auto sink = Sink::Start(FdFile(fd), path);
  if (!sink) {
    ::unlink(path.c_str());
    return base::Fail(sink.error());
  }
  return vorsa::port::CreatedRecordingFile{std::move(*sink), path.string()};
}

std::chrono::system_clock::time_point LocalDaysBefore(std::chrono::system_clock::time_point now, int days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto frac = now - std::chrono::system_clock::from_time_t(t);
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime normalises a day of zero or less into earlier months: March 3 less 5 days is day -2,
  // which is February 26 in a common year.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;  // let the rules of the earlier date decide
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

base::Result<int> Files::PurgeAt(int days, std::chrono::system_clock::time_point now) const {
  if (days <= 0) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return base::Fail(base::Errorf("recwav: purge read: {}", base::Error(ec.message())));
  }
  const auto cutoff = LocalDaysBefore(now, days);
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || !name.ends_with(".wav")) continue;
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target's age, while unlink removes
    // the link itself.
    if (::stat(it->path().c_str(), &st) != 0) continue;  // details unreadable: keep it
    if (S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file exactly at the cut-off is removed.
    if (mtime > cutoff) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  // Files removed before the listing failed stay removed, though their count is not returned.
  if (ec) return base::Fail(base::Errorf("recwav: purge read: {}", base::Error(ec.message())));
  return removed;
}

}  // namespace tovu::recwav
