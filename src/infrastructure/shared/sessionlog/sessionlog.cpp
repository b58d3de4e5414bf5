/*
 * Writes the session log to a numbered set of files and builds the logger on top of it. Opening
 * moves an earlier file aside, then each record goes from the logger through the scrubber and the
 * JSON handler to a sink, which calls Write. Write rotates when needed and appends, all under one
 * mutex that also guards the descriptor and size counters. Methods ending in Locked expect that
 * mutex to be held. A descriptor of -1 means closed, and nothing reopens it afterwards.
 */
#include "infrastructure/shared/sessionlog/sessionlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/format.hpp"
#include "infrastructure/shared/sessionlog/scrub.hpp"

namespace tovu::sessionlog {

namespace fs = std::filesystem;

namespace {

base::Result<std::shared_ptr<SessionLog>> OpenInDataDir(const fs::path& data, const appdata::RenameFunc& rename) {
  const fs::path logs = data / "logs";
  if (auto st = base::MakeDirAll(logs); !st) {
    return base::Fail(base::Errorf("platform: create logs dir: {}", st.error()));
  }
  return SessionLog::Open(logs, kFileName, kKeep, kMaxBytes, rename);
}

}  // namespace

SessionLog::SessionLog(fs::path dir, std::string stem, int keep, std::int64_t max, appdata::RenameFunc rename)
    : dir_(std::move(dir)), stem_(std::move(stem)), keep_(keep), max_(max), rename_(std::move(rename)) {}

// Takes no lock: each sink holds a shared reference, so this runs only once no sink is left to
// write.
SessionLog::~SessionLog() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<SessionLog>> SessionLog::Open(const fs::path& dir, std::string_view name, int keep,
                                                           std::int64_t max, appdata::RenameFunc rename) {
  if (keep <= 0 || max <= 0) return base::Fail(base::Errorf("platform: session log keep={} max={}", keep, max));
  std::string stem(name);
  if (stem.ends_with(".log")) stem.resize(stem.size() - 4);
  std::shared_ptr<SessionLog> log(new SessionLog(dir, std::move(stem), keep, max, std::move(rename)));
  // Declared after the pointer, so on a failed open the mutex is released before the object
  // holding it is destroyed.
  std::lock_guard lock(log->mu_);
  struct stat st{};
  // lstat looks at the name itself, so even a dangling symbolic link counts as an earlier file.
  if (::lstat(log->Numbered(0).c_str(), &st) == 0) {
    if (auto rotated = log->RotateFilesLocked(); !rotated) log->appended_ = rotated.error();
  }
  if (auto opened = log->OpenCurrentLocked(); !opened) {
    return base::Fail(base::Errorf("platform: open session log: {}", opened.error()));
  }
  return log;
}

fs::path SessionLog::Numbered(int i) const {
  return dir_ / (i == 0 ? stem_ + ".log" : stem_ + "." + std::to_string(i) + ".log");
}

base::Status SessionLog::OpenCurrentLocked() {
  const fs::path path = Numbered(0);
  // O_APPEND sends each write to the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started with exec. The mode matters only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", base::Quote(path.string()), std::strerror(errno)));
  struct stat st{};
  fd_ = fd;
  // The file may already have content when a rotation failed, so its size is measured, not assumed
  // to be zero.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // A file already at the limit gets another full allowance, otherwise each write would try to
  // rotate. With max 100, a 150-byte file next rotates past 250, and a 60-byte one past 100.
  next_ = size_ >= max_ ? size_ + max_ : max_;
  return {};
}

base::Status SessionLog::RotateFilesLocked() {
  // With a single file there is no slot to shift into, so the current one is removed; a file
  // already missing is fine.
  if (keep_ == 1) {
    const fs::path current = Numbered(0);
    if (::unlink(current.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Errorf("platform: rotate session log {}: {}", current.filename().string(),
                                     std::strerror(errno)));
    }
    return {};
  }
  // Runs from the highest number down, so a target has been moved on before it is reused: with
  // keep 5 it goes 3 to 4, 2 to 3, 1 to 2, then the current file to 1. Gaps in the numbering are
  // skipped, but another error stops the shift.
  for (int i = keep_ - 1; i >= 1; --i) {
    const fs::path from = Numbered(i - 1);
    auto st = rename_(from, Numbered(i));
    if (!st && !base::Is(st.error(), appdata::ErrNotExist)) {
      return base::Fail(base::Errorf("platform: rotate session log {}: {}", from.filename().string(), st.error()));
    }
  }
  return {};
}

void SessionLog::RotateLocked() {
  ::close(fd_);
  // If reopening fails this value stays, and later calls to Write and Close report ErrClosed.
  fd_ = -1;
  const bool shifted = RotateFilesLocked().has_value();
  // A failed shift leaves the same file in place: keep appending to it and
  // try again after another `max` bytes.
  if (OpenCurrentLocked() && !shifted) next_ = size_ + max_;
}

base::Result<std::size_t> SessionLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(ErrClosed);
  const auto len = static_cast<std::int64_t>(bytes.size());
  // Reaching the limit exactly is allowed: at 90 bytes with a limit of 100, a write of 10 stays in
  // the file and one of 11 rotates first. The test for an empty file lets a record larger than the
  // limit through.
  if (size_ > 0 && size_ + len > next_) {
    RotateLocked();
    if (fd_ < 0) return base::Fail(ErrClosed);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because building the message below may change errno. Bytes written before
      // the failure still count towards the size.
      const int err = errno;
      size_ += static_cast<std::int64_t>(done);
      return base::Fail(base::Errorf("write {}: {}", base::Quote(Numbered(0).string()), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

base::Status SessionLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(ErrClosed);
  // The descriptor is cleared even if close fails, so neither a second Close nor the destructor
  // closes the same number again.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return base::Fail(base::Errorf("close {}: {}", base::Quote(Numbered(0).string()), std::strerror(errno)));
  return {};
}

// Needs no lock, since the folder and stem are constant after construction.
fs::path SessionLog::Path() const { return Numbered(0); }

std::optional<base::Error> SessionLog::Appended() const {
  std::lock_guard lock(mu_);
  return appended_;
}

base::LineSink SessionLog::Sink() {
  // The sink shares ownership, so the log outlives the caller's own pointer while a logger still
  // uses it. This requires an object owned by a shared_ptr, which Open provides.
  return [self = shared_from_this()](std::string_view line) {
    std::string record;
    record.reserve(line.size() + 1);
    record.append(line);
    record.push_back('\n');
    (void)self->Write(record);  // logging never fails its caller
  };
}

base::Result<std::shared_ptr<SessionLog>> OpenSessionLog(const appdata::Options& opt) {
  auto data = appdata::DataDir(opt);
  if (!data) return base::Fail(data.error());
  return OpenInDataDir(*data, opt.rename);
}

std::vector<fs::path> SessionLogFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  const std::string stem(kFileName.substr(0, kFileName.size() - 4));
  for (int i = 0; i < kKeep; ++i) {
    fs::path p = dir / (i == 0 ? std::string(kFileName) : stem + "." + std::to_string(i) + ".log");
    struct stat st{};
    // A missing number is skipped without ending the search, so a gap does not hide older files.
    if (::stat(p.c_str(), &st) == 0) out.push_back(std::move(p));
  }
  return out;
}

base::Level MinLevel(const appdata::Getenv& env) {
  return env("QIV_SIP_DEBUG") == "1" ? base::Level::Debug : base::Level::Info;
}

base::Logger NewSessionLogger(base::LineSink sink, base::Level min_level, const BuildInfo& build) {
  auto json = std::make_shared<base::JsonHandler>(std::move(sink), min_level, base::JsonTime::LocalNano);
  // The scrubber wraps the JSON handler, so secrets are gone before a line is formatted.
  base::Logger log(std::make_shared<ScrubbingHandler>(std::move(json)));
  log.Info(kSessionStarted, {{"pid", static_cast<std::int64_t>(::getpid())},
                             {"version", build.version},
                             {"commit", build.commit}});
  return log;
}

base::LineSink StderrSink() {
  return [](std::string_view line) {
    std::string record(line);
    record.push_back('\n');
    std::size_t done = 0;
    while (done < record.size()) {
      const ssize_t n = ::write(STDERR_FILENO, record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Gives up on the rest of the line, as there is no further place to report the failure.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
}

Session StartSession(const BuildInfo& build, const appdata::Options& opt) {
  return StartSession(build, appdata::DataDir(opt), opt);
}

Session StartSession(const BuildInfo& build, const base::Result<std::filesystem::path>& data,
                     const appdata::Options& opt) {
  Session s;
  std::optional<base::Error> log_error;
  if (data) {
    // Set before the log is opened, so the data folder stays known even when only the log fails.
    s.data_dir = *data;
    if (auto log = OpenInDataDir(*data, opt.rename); log) {
      s.log = *log;
      s.logs_dir = s.log->Dir();
    } else {
      log_error = log.error();
    }
  } else {
    s.data_error = data.error();
    log_error = data.error();
  }
  s.logger = NewSessionLogger(s.log ? s.log->Sink() : StderrSink(), MinLevel(opt.env), build);
  base::SetDefaultLogger(s.logger);
  // The warnings wait until the logger exists, so they follow the "session started" record.
  // Without an error s.log is set, which makes the call in the second branch valid.
  if (log_error) {
    s.logger.Warn("session log: unavailable -- logging to standard error", {{"err", *log_error}});
  } else if (auto appended = s.log->Appended()) {
    s.logger.Warn("session log: appending to the file of an earlier session", {{"err", *appended}});
  }
  return s;
}

}  // namespace tovu::sessionlog
