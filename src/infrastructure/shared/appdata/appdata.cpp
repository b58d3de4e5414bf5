#include "infrastructure/shared/appdata/appdata.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::appdata {

namespace fs = std::filesystem;

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  const std::string what = fmt::format("rename {} {}", base::Quote(from.string()), base::Quote(to.string()));
  if (err == ENOENT) return base::Fail(base::Errorf("{}: {}", what, ErrNotExist));
  return base::Fail(base::Errorf("{}: {}", what, std::strerror(err)));
}

base::Result<fs::path> ConfigHome(const Getenv& env) {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return base::Fail(ErrNoConfigHome);
  return fs::path(*home) / ".config";
}

base::Result<fs::path> DataDir(const Options& opt) {
  auto config = ConfigHome(opt.env);
  if (!config) return base::Fail(base::Errorf("platform: appdata: {}", config.error()));
  const fs::path current = *config / opt.folder;
  const fs::path legacy = *config / opt.legacy_folder;
  fs::path chosen = current;
  if (base::ToLowerAscii(legacy.string()) != base::ToLowerAscii(current.string())) {
    struct stat st{};
    const bool current_missing = ::lstat(current.c_str(), &st) != 0 && errno == ENOENT;
    std::error_code ec;
    if (current_missing && fs::is_directory(legacy, ec)) {
      // Nothing is deleted when the move fails: the legacy folder serves this
      // start and the move is tried again at the next.
      if (!base::MakeDirAll(current.parent_path()) || !opt.rename(legacy, current)) chosen = legacy;
    }
  }
  if (auto st = base::MakeDirAll(chosen); !st) {
    return base::Fail(base::Errorf("platform: create data dir: {}", st.error()));
  }
  return chosen;
}

}  // namespace tovu::appdata
