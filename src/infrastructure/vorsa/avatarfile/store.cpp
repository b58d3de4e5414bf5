/*
 * Puts, deletes and clears picture files in one folder. PutAvatar and DeleteAvatar first pass the
 * name through ParseAvatar, then open the folder with OpenDir and work relative to that
 * descriptor, so its path is not looked up again between steps. A new picture is written under a
 * temporary name and renamed when complete. OpenDir attaches the errno to its error, which is how
 * DeleteAvatar recognises a missing folder. Clear works by path and removes the folder too, which
 * PutAvatar asks MakeDirAll for again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "base/file.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/avatarfile/internal.hpp"

namespace tovu::avatarfile {
namespace detail {

base::Error SysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

base::Result<Fd> OpenDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    return base::Fail(SysError(fmt::format("open {}", dir.string()), err).WithPayload(Errno{err}));
  }
  return Fd(fd);
}

}  // namespace detail

using detail::Fd;
using detail::SysError;

base::Status Store::PutAvatar(const base::Context&, const contact::Avatar& name, std::span<const std::uint8_t> bytes) {
  if (auto ok = contact::ParseAvatar(name.String()); !ok) return base::Fail(ok.error());
  if (auto st = base::MakeDirAll(dir_); !st) return base::Fail(base::Errorf("avatarfile: {}", st.error()));
  auto dir = detail::OpenDir(dir_);
  if (!dir) return base::Fail(dir.error());

  const std::string& file = name.String();
  const std::string tmp = file + ".tmp";
  // Takes the error as a value because unlinkat may overwrite errno.
  auto fail = [&](std::string_view step, int err) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Fail(base::Errorf("avatarfile: put {}: {}", file, SysError(step, err)));
  };
  // O_TRUNC lets a leftover temporary file be reused.
  const int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("avatarfile: put {}: {}", file, SysError("open", errno)));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors show up only at close, so the rename has to wait for it.
  if (::close(fd) != 0) return fail("close", errno);
  // Within one folder the rename replaces an older picture in a single step.
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), file.c_str()) != 0) return fail("rename", errno);
  return {};
}

base::Status Store::DeleteAvatar(const base::Context&, const contact::Avatar& name) {
  if (auto ok = contact::ParseAvatar(name.String()); !ok) return base::Fail(ok.error());
  auto dir = detail::OpenDir(dir_);
  if (!dir) {
    if (auto* e = base::As<detail::Errno>(dir.error()); e && e->code == ENOENT) return {};
    return base::Fail(base::Errorf("avatarfile: delete {}: {}", name.String(), dir.error()));
  }
  // A picture already gone counts as deleted.
  if (::unlinkat(dir->get(), name.String().c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("avatarfile: delete {}: {}", name.String(), SysError("remove", errno)));
  }
  return {};
}

base::Status Store::Clear() {
  std::error_code ec;
  // A missing folder is no error here.
  std::filesystem::remove_all(dir_, ec);
  if (ec) return base::Fail(base::Errorf("avatarfile: clear: {}", base::Error(ec.message())));
  return {};
}

}  // namespace tovu::avatarfile
