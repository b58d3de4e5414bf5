#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "platform/proc/proc.hpp"

namespace tovu::shared::update {

const Platform& SystemPlatform() {
  static const Platform platform{proc::Executable, proc::RelaunchDetached, release::update::SystemFileOps()};
  return platform;
}

bool TracksHealth(std::string_view version) { return !version.empty() && version != "dev"; }

HealthVerdict DecideHealth(std::string_view version, int starts, std::string_view last_good, bool has_backup) {
  // Without a last good version nothing was ever updated here: there is
  // nothing to go back to, and nothing to blame on an update.
  if (!TracksHealth(version) || starts < 3 || last_good.empty() || version == last_good) return HealthVerdict::kNone;
  return has_backup ? HealthVerdict::kRestore : HealthVerdict::kWarn;
}

void MarkRunHealthy(State* state, std::string_view version, const Platform& platform) {
  if (state == nullptr || !TracksHealth(version)) return;
  state->MarkHealthy(version);
  CleanBackup(platform);
}

base::Status Apply(const Staged& staged, const Manifest& manifest, const Platform& platform) {
  const wire::Artifact& artifact = manifest.Signed.Artifact;
  // An installer is a program of another system; only the swap of our own
  // executable is an installation here.
  if (artifact.Kind != wire::kKindBinarySwap) {
    return base::Fail(base::Errorf("{} {}", ErrUnsupportedKind, base::Quote(artifact.Kind)));
  }
  if (!(staged.Manifest == manifest)) {
    return base::Fail(base::Errorf("{}: the staged file is of release {} {}, not of {} {}", ErrUpdNotStaged,
                                   base::Quote(staged.Manifest.Signed.ReleaseID), base::Quote(staged.Manifest.Signed.Version),
                                   base::Quote(manifest.Signed.ReleaseID), base::Quote(manifest.Signed.Version)));
  }
  auto exe = platform.Executable();
  if (!exe) return base::Fail(base::Errorf("update: swap: locate exe: {}", exe.error()));
  // The file has lain in the folder since its download: check it again
  // right before it becomes the program.
  if (auto st = release::update::CheckFile(staged.Path, artifact); !st) {
    return base::Fail(base::Errorf("update: apply: {}", st.error()));
  }
  // Through no link: only the file just checked becomes executable.
  const int fd = ::open(staged.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool made = fd >= 0 && ::fchmod(fd, 0755) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!made) {
    return base::Fail(base::Errorf("update: apply: chmod {}: {}", base::Quote(staged.Path.string()), std::strerror(err)));
  }
  if (auto backup = release::update::SwapFiles(staged.Path, *exe, platform.Files); !backup) {
    return base::Fail(backup.error());
  }
  return platform.Relaunch(*exe);
}

Restored RestoreBackup(const Platform& platform) {
  Restored out;
  auto exe = platform.Executable();
  if (!exe) {
    out.Error = exe.error();
    return out;
  }
  auto restored = release::update::RestoreFiles(*exe, platform.Files);
  if (!restored) {
    out.Error = restored.error();
    return out;
  }
  out.Done = *restored;
  if (out.Done) {
    if (auto st = platform.Relaunch(*exe); !st) out.Error = st.error();
  }
  return out;
}

void CleanBackup(const Platform& platform) {
  if (auto exe = platform.Executable()) release::update::DropSidecars(*exe);
}

bool HasBackup(const Platform& platform) {
  auto exe = platform.Executable();
  if (!exe) return false;
  struct stat st {};
  return ::lstat(release::update::BackupPath(*exe).c_str(), &st) == 0;
}

}  // namespace tovu::shared::update
