// The session log: every record of a session as one JSON object per line in
// <data>/logs/qiv-gui-sip.log, rotated at start and whenever a write would
// carry the file past 10 MiB, with four earlier pieces kept
// (qiv-gui-sip.1.log the newest .. qiv-gui-sip.4.log the oldest). The logger
// written on it is made the process-wide default at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"

namespace tovu::sessionlog {

// Writes after Close, or after the file could not be reopened by a rotation.
inline const base::Sentinel ErrClosed{"file already closed"};

inline constexpr std::string_view kFileName = "qiv-gui-sip.log";
inline constexpr int kKeep = 5;
inline constexpr std::int64_t kMaxBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kSessionStarted = "session started";

// The rotating writer; one per process. Safe for use from several threads.
class SessionLog : public std::enable_shared_from_this<SessionLog> {
 public:
  // Opens <dir>/<stem>.log for appending (mode 0600), where stem is `name`
  // without a trailing ".log"; keeps `keep` files in all and rotates at `max`
  // bytes. An existing <stem>.log is rotated first; when that fails the
  // opening still succeeds, appending to it, and Appended() holds the error.
  // Errors: "platform: session log keep=%d max=%d", "platform: open session log: ...".
  static base::Result<std::shared_ptr<SessionLog>> Open(const std::filesystem::path& dir, std::string_view name,
                                                        int keep, std::int64_t max,
                                                        appdata::RenameFunc rename = appdata::Rename);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Appends `bytes` in one piece. When the file is not empty and the bytes
  // would carry it past the rotation size it rotates first; a write into an
  // empty file is never split or refused. A failed rotation keeps appending
  // to the same file and tries again after another `max` bytes.
  base::Result<std::size_t> Write(std::string_view bytes);
  base::Status Close();

  std::filesystem::path Path() const;
  const std::filesystem::path& Dir() const { return dir_; }
  // The rotation error of the opening, when the earlier session's file is
  // being appended to.
  std::optional<base::Error> Appended() const;

  // A sink for a JSON handler: each line and its line end in one write; a
  // failed write drops the record.
  base::LineSink Sink();

 private:
  SessionLog(std::filesystem::path dir, std::string stem, int keep, std::int64_t max, appdata::RenameFunc rename);
  std::filesystem::path Numbered(int i) const;
  base::Status OpenCurrentLocked();
  base::Status RotateFilesLocked();
  void RotateLocked();

  mutable std::mutex mu_;
  const std::filesystem::path dir_;
  const std::string stem_;
  const int keep_;
  const std::int64_t max_;
  const appdata::RenameFunc rename_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t next_ = 0;
  std::optional<base::Error> appended_;
};

// Resolves the data folder, creates <data>/logs (0700) and opens
// qiv-gui-sip.log there with keep 5 and 10 MiB.
// Errors: DataDir's, "platform: create logs dir: ...", Open's.
base::Result<std::shared_ptr<SessionLog>> OpenSessionLog(const appdata::Options& opt = {});

// The existing files among qiv-gui-sip.log, qiv-gui-sip.1.log ..
// qiv-gui-sip.4.log in dir, newest first.
std::vector<std::filesystem::path> SessionLogFiles(const std::filesystem::path& dir);

struct BuildInfo {
  std::string version;
  std::string commit;
};

// Debug when QIV_SIP_DEBUG is exactly "1", else info.
base::Level MinLevel(const appdata::Getenv& env);

// The session's logger on `sink`: JSON lines with local times to the
// nanosecond, passwords, digest responses, bearer tokens and SDES keys
// replaced by "[redacted]" (in the message and every text attribute). Its
// first record, written here, is "session started" with "pid", "version"
// and "commit".
base::Logger NewSessionLogger(base::LineSink sink, base::Level min_level, const BuildInfo& build);

// Writes each line to standard error, for a session without its log.
base::LineSink StderrSink();

// What the start of the program sets up before anything else.
struct Session {
  std::filesystem::path data_dir;        // empty when the data folder is unavailable
  std::optional<base::Error> data_error;  // why it is unavailable
  std::shared_ptr<SessionLog> log;       // null when it could not be opened
  std::filesystem::path logs_dir;        // empty when the session log did not open
  base::Logger logger;
};

// Opens the session log (standard error in its place when that fails),
// builds the session logger with the level QIV_SIP_DEBUG asks for, makes it
// the process-wide default, and warns when the log appends to an earlier
// session's file.
Session StartSession(const BuildInfo& build, const appdata::Options& opt = {});
// The same in a data folder the caller already resolved (DataDir's answer).
Session StartSession(const BuildInfo& build, const base::Result<std::filesystem::path>& data,
                     const appdata::Options& opt = {});

}  // namespace tovu::sessionlog
