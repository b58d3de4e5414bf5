// Files that must never be left half-written, and private folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tovu::base {

// Writes `data` to a ".tmp" sibling with mode 0600, flushes and fsyncs it,
// renames it over `path` and fsyncs the folder. On failure the old file is
// untouched and the sibling removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);
// Payload of a WriteFileAtomic error when the data was written but the last
// step, the rename over `path`, failed: for callers that word the two apart.
struct RenameFailed {};

// Creates `path` and any missing parents with mode 0700.
Status MakeDirAll(const std::filesystem::path& path);

Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace tovu::base
