// Helpers shared by the desktop program's end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tovu::main::e2e {

// The program under AddressSanitizer with a web process on a loaded
// machine may take well beyond the usual deadline to show its page.
inline constexpr std::chrono::seconds kStartLimit{90};

// The program's data folder under the temporary home the desktop gives it.
inline std::filesystem::path DataDir(const std::filesystem::path& desktopDir) {
  return desktopDir / "home" / "config" / "Tavessa Sistemas" / "Tovu Phone";
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovu::main::e2e
