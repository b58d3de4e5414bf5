// The release library's file work: an HTTP client for the release service
// (libcurl behind our own types), the artifact download with resume and its
// size and SHA-256 checks, and the executable swap with its undo and
// rollback. Nothing here knows about manifests' signatures; callers pass an
// artifact from a verified manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/release/wire/wire.hpp"

namespace tovu::release::update {

// ---- HTTP ----

struct HttpOptions {
  // The whole exchange, body included; zero for none.
  std::chrono::milliseconds Timeout{0};
  // Setting up the connection (name, TCP and TLS); zero for libcurl's own.
  std::chrono::milliseconds ConnectTimeout{0};
  // Gives up when fewer than LowSpeedBytes arrive per second for
  // LowSpeedTime (whole seconds); zero for no such limit.
  long LowSpeedBytes = 0;
  std::chrono::seconds LowSpeedTime{0};
};

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Called with the final answer's status and each piece of its body (up to
// 64 KiB, in order). Answering false stops the transfer early; the exchange
// still counts as done.
using BodySink = std::function<bool(long status, std::string_view piece)>;

// Speaks http and https only. Redirects are followed (up to 10) only to the
// scheme of the request itself, so an https request never goes on over
// plain http and no request reaches another kind of address. Header values
// holding line breaks are refused.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(options) {}
  const HttpOptions& Options() const { return options_; }

  // Answers the final status once the body has been handed to `sink`. A
  // time limit gives an error wrapping base::ErrDeadlineExceeded; the end of
  // `ctx` one wrapping its reason.
  base::Result<long> Do(const base::Context& ctx, const HttpRequest& request, const BodySink& sink) const;

 private:
  HttpOptions options_;
};

// ---- download ----

inline const base::Sentinel ErrArtifactIncomplete{"release/update: artifact is missing url, size or sha256"};
inline const base::Sentinel ErrStagedMismatch{"release/update: staged artifact failed size or sha256"};
inline const base::Sentinel ErrNoFilename{"release/update: no usable filename from the url, and no fallback given"};

inline constexpr std::size_t kChunk = 64 * 1024;

// Bytes written so far and the artifact's size, after each piece.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Downloads `artifact` into `dir` (created 0700 when missing, made 0700
// when looser, refused when it is a link) as the last element of its URL's
// path, or `fallback` when that is not a plain name. Files in it are never
// opened through a link: a partial file that is not a regular file is
// removed (a folder there is refused), a new one is created 0600 and a
// resumed one is made 0600.
// A partial file ("<name>.part") is resumed with a Range request; a 200
// answer restarts it, a 206 answer extends it. The file is accepted only
// when its size and SHA-256 match; then it is renamed to its final name,
// whose path is the answer. A failed transfer leaves the partial file for
// the next attempt; a failed check deletes it. `http` may be null (no time
// limits).
base::Result<std::filesystem::path> Download(const base::Context& ctx, const wire::Artifact& artifact,
                                             const std::filesystem::path& dir, const HttpClient* http,
                                             const Progress& progress, std::string_view fallback);

// The file name for `url`: the last element of its percent-decoded path, or
// `fallback` when that is not a plain name.
base::Result<std::string> LocalName(std::string_view url, std::string_view fallback);
// Not empty, not "." or "..", and neither slash nor backslash.
bool PlainName(std::string_view name);

// The file's size and SHA-256 against the artifact's (ErrStagedMismatch,
// ending ": size" or ": sha256"); a link or anything but a regular file
// fails as ": size".
base::Status CheckFile(const std::filesystem::path& file, const wire::Artifact& artifact);

// The SHA-256 of the file as 64 lower-case hexadecimal digits; a link or
// anything but a regular file is refused.
base::Result<std::string> Sha256File(const std::filesystem::path& file);

// The file's SHA-256 against `expected`, after removing white space around
// it and without regard to letter case.
base::Result<bool> DigestMatches(const std::filesystem::path& file, std::string_view expected);

// ---- swap and rollback ----

// The file operations the swap and rollback use, replaceable by tests.
struct FileOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> Rename;
  // Writes the bytes and the mode of `from` to `to` (created or truncated).
  std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)> Copy;
};
const FileOps& SystemFileOps();

std::filesystem::path BackupPath(const std::filesystem::path& exe);    // "<exe>.old"
std::filesystem::path SetAsidePath(const std::filesystem::path& exe);  // "<exe>.bad"

// Renames `from` to `to`; across volumes, copies (keeping `from`'s mode) and
// deletes the source.
base::Status Move(const std::filesystem::path& from, const std::filesystem::path& to, const FileOps& ops = SystemFileOps());

// Puts `new_file` in place of `exe`, keeping the old one as the backup;
// answers the backup's path. On failure the old executable is where it was.
base::Result<std::filesystem::path> SwapFiles(const std::filesystem::path& new_file, const std::filesystem::path& exe,
                                              const FileOps& ops = SystemFileOps());

// Puts the backup back in place of `exe`, setting the failed one aside;
// answers false when there is no backup. On failure the failed executable
// is where it was.
base::Result<bool> RestoreFiles(const std::filesystem::path& exe, const FileOps& ops = SystemFileOps());

// Deletes the backup and the set-aside file; errors are ignored.
void DropSidecars(const std::filesystem::path& exe);

}  // namespace tovu::release::update
