/*
 * Does file work relative to one open directory descriptor, so names still resolve in that
 * directory if its path is renamed meanwhile. Open yields the handle; reads and creations then go
 * through OpenFile, which checks the name and adds the common flags, while Stat, Remove and
 * SetTimes check it themselves. Failed system calls become errors through SysErr, which takes the
 * error number as an argument, so it can be saved before cleanup changes errno.
 */
#include "infrastructure/shared/crash/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/format.hpp"

namespace tovu::crash {
namespace {

// A NUL must be refused because the system calls stop at it: "a\0b" would reach the file "a".
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Error SysErr(std::string_view op, std::string_view name, int err) {
  return base::Errorf("{} {}: {}", op, base::Quote(name), std::strerror(err));
}

// Reads until `limit` bytes or the end of the file.
base::Result<std::string> ReadUpTo(int fd, std::string_view name, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // One read may bring less than asked for, hence the loop. With a limit of 100000, a full first
    // read of 65536 leaves at most 34464 for the next.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysErr("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Closes the descriptor on every way out of the function that holds it.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<Folder> Folder::Open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", dir.string(), errno));
  return Folder(fd, dir);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<int> Folder::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (!PlainName(name)) return base::Fail(base::Errorf("open {}: not a name inside the folder", base::Quote(name)));
  // The copy into a string supplies the final NUL, which a string_view need not have. With
  // O_NOFOLLOW, a name that is a symbolic link fails to open.
  const int fd = ::openat(fd_, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(SysErr("open", name, errno));
  return fd;
}

base::Result<std::vector<std::string>> Folder::List(std::string_view prefix, std::string_view suffix) const {
  // A fresh open has its own read position; a plain dup would share it, and a second listing would
  // start where the first one stopped.
  const int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Fail(SysErr("list", path_.string(), errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return base::Fail(SysErr("list", path_.string(), err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must start at 0.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The length check keeps the two from overlapping: prefix "ab" and suffix "bc" must not accept
    // "abc".
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix)) {
      names.emplace_back(n);
    }
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(SysErr("list", path_.string(), err));
  // Names that carry a date stamp after the same prefix thus come newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

base::Result<struct stat> Folder::Stat(std::string_view name) const {
  if (!PlainName(name)) return base::Fail(base::Errorf("stat {}: not a name inside the folder", base::Quote(name)));
  struct stat st{};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SysErr("stat", name, errno));
  }
  return st;
}

base::Result<std::string> Folder::Read(std::string_view name) const {
  // The largest size_t value serves as no limit.
  return ReadHead(name, static_cast<std::size_t>(-1));
}

base::Result<std::string> Folder::ReadHead(std::string_view name, std::size_t limit) const {
  auto fd = OpenFile(name, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  FdCloser closer{*fd};
  return ReadUpTo(*fd, name, limit);
}

base::Result<std::string> Folder::ReadEnd(std::string_view name, std::size_t limit) const {
  auto fd = OpenFile(name, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  FdCloser closer{*fd};
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return base::Fail(SysErr("stat", name, errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file of 300000 bytes with a limit of 262144 is read from offset 37856; one within the limit
  // is read from its start.
  if (size > limit && ::lseek(*fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    return base::Fail(SysErr("seek", name, errno));
  }
  return ReadUpTo(*fd, name, limit);
}

base::Status Folder::Write(std::string_view name, std::string_view data) const {
  const std::string tmp = std::string(name) + ".tmp";
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return base::Fail(fd.error());
  FdCloser closer{*fd};
  auto fail = [&](std::string_view op) {
    // errno is saved first, since unlinkat may overwrite it.
    const int err = errno;
    ::unlinkat(fd_, tmp.c_str(), 0);
    return base::Fail(SysErr(op, tmp, err));
  };
  // The mode given at creation is narrowed by the umask and does not apply to a leftover .tmp
  // file, so it is set here.
  if (::fchmod(*fd, 0600) != 0) return fail("chmod");
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(*fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file.
  if (::fsync(*fd) != 0) return fail("sync");
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) return fail("rename");
  ::fsync(fd_);  // best effort: the rename itself has happened
  return {};
}

base::Result<int> Folder::CreateExclusive(std::string_view name) const {
  // O_EXCL makes an existing name an error. The caller must close the returned descriptor.
  return OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

base::Status Folder::Remove(std::string_view name) const {
  if (!PlainName(name)) return base::Fail(base::Errorf("remove {}: not a name inside the folder", base::Quote(name)));
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return base::Fail(SysErr("remove", name, errno));
  return {};
}

base::Status Folder::SetTimes(std::string_view name, std::chrono::system_clock::time_point t) const {
  if (!PlainName(name)) return base::Fail(base::Errorf("touch {}: not a name inside the folder", base::Quote(name)));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Division rounds towards zero, so a time before 1970 can leave negative nanoseconds, which
  // utimensat refuses: -1 ns becomes -1 s and 999999999 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  const timespec both[2] = {ts, ts};
  if (::utimensat(fd_, std::string(name).c_str(), both, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SysErr("touch", name, errno));
  }
  return {};
}

}  // namespace tovu::crash
