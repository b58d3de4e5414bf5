/*
 * Reads whole files, creates private folders and replaces files in one step. System call failures
 * are turned into Errors by SysError, which names the operation and the path, while Fd closes
 * descriptors on early returns. An atomic write must keep its order: write the sibling, sync it,
 * close it, rename it, then sync the folder.
 */
#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.hpp"

namespace tovu::base {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& p, int err) {
  return Errorf("{} {}: {}", op, Quote(p.string()), std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close the descriptor a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  // The sibling shares the target's folder, so the rename does not have to cross file systems.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("create", tmp, errno));
  auto fail = [&](std::string_view op) {
    // Saved first because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  // O_CREAT keeps the mode of an existing leftover .tmp; make it private anyway.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at the offset reached; an
    // interrupted call is retried from the same offset.
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name does not point at data still waiting to reach the
  // disk.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, err).WithPayload(RenameFailed{}));
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());  // best effort: the rename itself has happened
  return {};
}

Status MakeDirAll(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    // An existing entry is accepted and keeps its mode. For "/a/b" the steps are "/", "/a" and
    // "/a/b"; if the last one is a plain file, the check after the loop catches it.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", cur, errno));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return Fail(Errorf("mkdir {}: not a directory", Quote(path.string())));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tovu::base
