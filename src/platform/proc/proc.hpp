// The running executable and its detached relaunch.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"

namespace tovu::proc {

// The longest a relaunch waits for this process to end.
inline constexpr std::chrono::seconds kRelaunchWait{30};

// The running executable's path with symbolic links resolved. The answer of
// the first call is kept: renaming the running file (as an update's swap
// does) does not change it.
base::Result<std::filesystem::path> Executable();

// Starts `exe` again once this process has ended. A helper process, in a
// session of its own and holding none of this process's files (so no lock
// of ours outlives us through it), waits until this process has exited, at
// most kRelaunchWait, then executes `exe` directly (no shell, no arguments,
// this environment, standard streams on /dev/null). Answers as soon as the
// helper runs; nothing is written to disk.
base::Status RelaunchDetached(const std::filesystem::path& exe);

}  // namespace tovu::proc
