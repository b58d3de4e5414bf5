// A folder handle that confines every name to the folder: names are single
// path components, and links are never followed, so nothing outside the
// folder is read, written or removed through it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovu::crash {

class Folder {
 public:
  static base::Result<Folder> Open(const std::filesystem::path& dir);
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& Path() const { return path_; }

  // The names in the folder that begin with `prefix` and end with `suffix`,
  // in descending order.
  base::Result<std::vector<std::string>> List(std::string_view prefix, std::string_view suffix) const;
  base::Result<struct stat> Stat(std::string_view name) const;
  base::Result<std::string> Read(std::string_view name) const;
  // At most `limit` bytes from the start.
  base::Result<std::string> ReadHead(std::string_view name, std::size_t limit) const;
  // The last `limit` bytes at most.
  base::Result<std::string> ReadEnd(std::string_view name, std::size_t limit) const;
  // Replaces the file whole (a ".tmp" sibling renamed over it), mode 0600.
  base::Status Write(std::string_view name, std::string_view data) const;
  // A new file that must not exist yet, mode 0600, open for writing.
  base::Result<int> CreateExclusive(std::string_view name) const;
  base::Status Remove(std::string_view name) const;
  base::Status SetTimes(std::string_view name, std::chrono::system_clock::time_point t) const;

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  base::Result<int> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;

  int fd_;
  std::filesystem::path path_;
};

}  // namespace tovu::crash
