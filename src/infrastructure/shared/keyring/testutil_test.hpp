// Helpers for the secret store tests: a private folder and whole-file access.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/testsupport.hpp"

namespace tovu::keyring::testutil {

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("keyring-test") {}
};
inline std::string Slurp(const std::filesystem::path& p) { return testsupport::ReadFile(p); }
inline void Spit(const std::filesystem::path& p, const std::string& data) { testsupport::WriteFile(p, data); }

inline unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace tovu::keyring::testutil
