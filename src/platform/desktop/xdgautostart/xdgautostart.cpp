/*
 * Finds the folder where a desktop session looks for autostart entries and reads, replaces or
 * deletes one file in it. New asks Dir for the folder through the getenv it was given and passes
 * the joined path to AtPath, which wraps it in a FileEntry; the disk is first touched when a
 * method of that object runs. ExecutablePath stands apart and asks the kernel about the running
 * process.
 */
#include "platform/desktop/xdgautostart/xdgautostart.hpp"

#include <cstdlib>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"

namespace tovu::xdgautostart {

namespace fs = std::filesystem;

namespace {

class FileEntry final : public desktop::AutostartFile {
 public:
  explicit FileEntry(fs::path path) : path_(std::move(path)) {}

  base::Result<std::optional<std::string>> Read() override {
    std::error_code ec;
    const auto st = fs::symlink_status(path_, ec);
    // A missing path can set ec as well, so the type is tested first; the other order could turn
    // "no file" into an error. The link itself is examined, so a dangling symlink does not count
    // as absent.
    if (st.type() == fs::file_type::not_found) return std::optional<std::string>();
    if (ec) return base::Fail(base::Errorf("stat {}: {}", base::Quote(path_.string()), ec.message()));
    auto data = base::ReadFile(path_);
    if (!data) return base::Fail(data.error());
    return std::optional<std::string>(std::move(*data));
  }

  base::Status Write(std::string_view content) override {
    if (auto st = base::MakeDirAll(path_.parent_path()); !st) return st;
    return base::WriteFileAtomic(path_, content);
  }

  base::Status Remove() override {
    std::error_code ec;
    fs::remove(path_, ec);
    // An absent file leaves ec clear, so removing an entry twice succeeds.
    if (ec) return base::Fail(base::Errorf("remove {}: {}", base::Quote(path_.string()), ec.message()));
    return {};
  }

 private:
  fs::path path_;
};

}  // namespace

std::optional<std::string> Environ(std::string_view name) {
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Result<fs::path> Dir(const Getenv& getenv) {
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "autostart";
  }
  if (auto home = getenv("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return base::Fail(ErrNoConfigHome);
}

base::Result<std::unique_ptr<desktop::AutostartFile>> New(std::string_view name, const Getenv& getenv) {
  auto dir = Dir(getenv);
  if (!dir) return base::Fail(dir.error());
  return AtPath(*dir / name);
}

std::unique_ptr<desktop::AutostartFile> AtPath(fs::path path) { return std::make_unique<FileEntry>(std::move(path)); }

std::optional<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  // The kernel marks an executable that has been replaced since it started;
  // the path itself is still where the program lives.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string s = p.string();
  // For example "/opt/app (deleted)" loses its last 10 characters and becomes "/opt/app".
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

}  // namespace tovu::xdgautostart
