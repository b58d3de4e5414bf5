/*
 * Replaces an installed executable and undoes the replacement. The swap renames the running file
 * to the backup path and then moves the new one in; the restore renames the current file aside and
 * the backup into its place. Both take back their first rename when the next step fails, so the
 * order of the steps matters. Renames and copies go through the FileOps passed in, while deletions
 * call unlink directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "platform/release/update/update.hpp"

namespace tovu::release::update {
namespace {

namespace fs = std::filesystem;

base::Error FileError(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, base::Quote(p.string()), std::strerror(err));
}

std::error_code SystemRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

base::Status SystemCopy(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW refuses a link as the last element of the path. O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer, which the S_ISREG check then turns away.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::Fail(FileError("open", from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return base::Fail(FileError("stat", from, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Fail(base::Errorf("copy {}: not a regular file", base::Quote(from.string())));
  }
  const mode_t mode = st.st_mode & 07777;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return base::Fail(FileError("create", to, err));
  }
  std::optional<base::Error> failure;
  // The mode given to open is cut by the umask and ignored for an existing file: with umask 077,
  // 0755 would become 0700.
  if (::fchmod(out, mode) != 0) failure = FileError("chmod", to, errno);
  char buf[64 * 1024];
  while (!failure) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = FileError("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take less than it is given: of 65536 bytes it may take 40000, and the next round
    // then offers the other 25536.
    for (ssize_t done = 0; done < n && !failure;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = FileError("write", to, errno);
      else done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = FileError("close", to, errno);
  if (failure) return base::Fail(*failure);
  return {};
}

// Looks at the path itself, so a dangling link exists; a lookup that fails with an error counts as
// absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

base::Error RenameError(const fs::path& from, const fs::path& to, std::error_code ec) {
  return base::Errorf("rename {} {}: {}", base::Quote(from.string()), base::Quote(to.string()), ec.message());
}

}  // namespace

const FileOps& SystemFileOps() {
  static const FileOps ops{SystemRename, SystemCopy};
  return ops;
}

fs::path BackupPath(const fs::path& exe) {
  fs::path p = exe;
  p += ".old";
  return p;
}

fs::path SetAsidePath(const fs::path& exe) {
  fs::path p = exe;
  p += ".bad";
  return p;
}

base::Status Move(const fs::path& from, const fs::path& to, const FileOps& ops) {
  if (!ops.Rename(from, to)) return {};
  // Across volumes (or wherever a rename cannot be done): copy, then delete.
  if (auto st = ops.Copy(from, to); !st) return st;
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) return base::Fail(FileError("remove", from, errno));
  return {};
}

base::Result<fs::path> SwapFiles(const fs::path& new_file, const fs::path& exe, const FileOps& ops) {
  const fs::path backup = BackupPath(exe);
  ::unlink(backup.c_str());
  // The rename leaves the running process its file and frees the path, so a copy made by Move
  // creates a new file instead of opening the running one for writing, which Linux refuses.
  if (auto ec = ops.Rename(exe, backup)) {
    return base::Fail(base::Errorf("release/update: swap: back up running exe: {}", RenameError(exe, backup, ec)));
  }
  if (auto st = Move(new_file, exe, ops); !st) {
    // Put the old executable back; should even that rename fail, copy it
    // back so that a program stays at the path.
    if (ops.Rename(backup, exe)) (void)ops.Copy(backup, exe);
    return base::Fail(base::Errorf("release/update: swap: install new exe: {}", st.error()));
  }
  return backup;
}

base::Result<bool> RestoreFiles(const fs::path& exe, const FileOps& ops) {
  const fs::path backup = BackupPath(exe);
  if (!Exists(backup)) return false;
  const fs::path aside = SetAsidePath(exe);
  ::unlink(aside.c_str());
  // A missing executable needs no setting aside; the backup goes in its place.
  const bool had_exe = Exists(exe);
  if (had_exe) {
    if (auto ec = ops.Rename(exe, aside)) {
      return base::Fail(base::Errorf("release/update: rollback: set aside bad exe: {}", RenameError(exe, aside, ec)));
    }
  }
  if (auto ec = ops.Rename(backup, exe)) {
    // The backup has not moved, so with the set-aside file back in place the rollback can be tried
    // again.
    if (had_exe) (void)ops.Rename(aside, exe);
    return base::Fail(base::Errorf("release/update: rollback: restore backup: {}", RenameError(backup, exe, ec)));
  }
  return true;
}

// After this RestoreFiles finds no backup and answers false, so call it only once a rollback is no
// longer wanted.
void DropSidecars(const fs::path& exe) {
  ::unlink(BackupPath(exe).c_str());
  ::unlink(SetAsidePath(exe).c_str());
}

}  // namespace tovu::release::update
