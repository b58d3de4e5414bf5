#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"

namespace tovu::appdata {

DirLock::~DirLock() { ::close(fd_); }

base::Result<std::unique_ptr<DirLock>> LockDataDir(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFile;
  // Opening leaves an existing file as it is: a start that finds the lock
  // held changes nothing.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("lock data dir: open {}: {}", base::Quote(path.string()), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(base::Errorf("lock data dir: {}: {}", base::Quote(path.string()), std::strerror(err)));
    }
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    const std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    return base::Fail(base::Errorf("{} {}{}", ErrDataDirInUse, base::Quote(dir.string()),
                                   holder.empty() ? "" : " (process " + holder + ")"));
  }
  const std::string pid = std::to_string(::getpid());
  // Only the message of a second start needs the id: the lock holds
  // without it.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::make_unique<DirLock>(fd);
}

}  // namespace tovu::appdata
