/*
 * Finds and prepares the per-user data folder, tells why a folder cannot be written to, and closes
 * folders to other users. DataDir builds on ConfigHome, moves a legacy folder if the current one
 * is missing, and creates whichever it chose. Environment and rename come in through Options, so
 * both can be replaced. CheckWritable and TightenAccess work on the path they are given and share
 * no state with the rest.
 */
#include "infrastructure/shared/appdata/appdata.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::appdata {

namespace fs = std::filesystem;

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved at once, because building the message may change errno.
  const int err = errno;
  const std::string what = fmt::format("rename {} {}", base::Quote(from.string()), base::Quote(to.string()));
  // Only a missing path wraps ErrNotExist, so callers can tell it from other failures with
  // base::Is.
  if (err == ENOENT) return base::Fail(base::Errorf("{}: {}", what, ErrNotExist));
  return base::Fail(base::Errorf("{}: {}", what, std::strerror(err)));
}

base::Result<fs::path> ConfigHome(const Getenv& env) {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return base::Fail(ErrNoConfigHome);
  return fs::path(*home) / ".config";
}

base::Result<fs::path> DataDir(const Options& opt) {
  auto config = ConfigHome(opt.env);
  if (!config) return base::Fail(base::Errorf("platform: appdata: {}", config.error()));
  const fs::path current = *config / opt.folder;
  const fs::path legacy = *config / opt.legacy_folder;
  fs::path chosen = current;
  // On a file system that ignores letter case, two such paths are one folder, and moving it onto
  // itself makes no sense.
  if (base::ToLowerAscii(legacy.string()) != base::ToLowerAscii(current.string())) {
    struct stat st{};
    // lstat does not follow links, so even a dangling link counts as present. Any error other than
    // ENOENT also rules out the move, as the folder may exist.
    const bool current_missing = ::lstat(current.c_str(), &st) != 0 && errno == ENOENT;
    std::error_code ec;
    if (current_missing && fs::is_directory(legacy, ec)) {
      // Nothing is deleted when the move fails: the legacy folder serves this
      // start and the move is tried again at the next.
      if (!base::MakeDirAll(current.parent_path()) || !opt.rename(legacy, current)) chosen = legacy;
    }
  }
  if (auto st = base::MakeDirAll(chosen); !st) {
    return base::Fail(base::Errorf("platform: create data dir: {}", st.error()));
  }
  return chosen;
}

std::string_view String(Unwritable kind) {
  switch (kind) {
    case Unwritable::kPermission:
      return "permission";
    case Unwritable::kReadOnly:
      return "readOnly";
    case Unwritable::kNotFolder:
      return "notFolder";
    case Unwritable::kOther:
      break;
  }
  return "other";
}

std::optional<FolderProblem> CheckWritable(const fs::path& dir) {
  fs::path at = dir;
  struct stat st{};
  // Climbs to the nearest path that exists. ENOTDIR means a parent is a file: for "file/Tovu
  // Phone" the next round finds "file", which is then reported as no folder. The climb ends at the
  // root, where no relative part is left.
  while (::stat(at.c_str(), &st) != 0) {
    const int e = errno;
    if ((e != ENOENT && e != ENOTDIR) || !at.has_relative_path()) {
      return FolderProblem{at, e == EACCES ? Unwritable::kPermission : Unwritable::kOther, std::strerror(e)};
    }
    at = at.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) return FolderProblem{at, Unwritable::kNotFolder, std::strerror(ENOTDIR)};
  // mkstemp replaces the X's in place and creates the file exclusively, so no existing file is
  // touched.
  std::string probe = (at / ".write-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    const int e = errno;
    Unwritable kind = Unwritable::kOther;
    if (e == EACCES || e == EPERM) kind = Unwritable::kPermission;
    if (e == EROFS) kind = Unwritable::kReadOnly;
    return FolderProblem{at, kind, std::strerror(e)};
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

namespace {

// Leaves one folder or file (no symbolic link) with its owner's access only.
void TightenOne(const fs::path& p, const base::Logger& log) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    log.Warn("data folder: access not checked", {{"path", p.string()}, {"err", std::string(std::strerror(errno))}});
    return;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  const mode_t was = st.st_mode & 07777;
  // The mask covers group, other and the setuid, setgid and sticky bits. 0644 becomes 0600 and
  // 02775 becomes 0700; 0500 is left alone, since owner bits are never added.
  if ((was & 07077) == 0) return;
  const mode_t now = was & 0700;
  if (::chmod(p.c_str(), now) != 0) {
    log.Warn("data folder: access not tightened", {{"path", p.string()}, {"err", std::string(std::strerror(errno))}});
    return;
  }
  log.Info("data folder: access tightened",
           {{"path", p.string()}, {"was", fmt::format("{:04o}", was)}, {"now", fmt::format("{:04o}", now)}});
}

}  // namespace

void TightenAccess(const fs::path& dir, const base::Logger& log) {
  // The iterator visits what is below the folder but not the folder itself.
  TightenOne(dir, log);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) TightenOne(it->path(), log);
  if (ec) log.Warn("data folder: access not checked", {{"path", dir.string()}, {"err", ec.message()}});
}

}  // namespace tovu::appdata
