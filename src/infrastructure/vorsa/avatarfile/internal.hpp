#pragma once

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tovu::avatarfile::detail {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Errno {
  int code = 0;
};

base::Error SysError(std::string_view what, int err);
// The pictures folder, never through a symbolic link.
base::Result<Fd> OpenDir(const std::filesystem::path& dir);

}  // namespace tovu::avatarfile::detail
