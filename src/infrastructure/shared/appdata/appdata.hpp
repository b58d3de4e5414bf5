// The per-user data folder (with its one-time move from the legacy place),
// the lock that keeps one program on it, and showing one of its folders in
// the desktop's file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::appdata {

// A rename whose source is missing fails with an error wrapping this.
inline const base::Sentinel ErrNotExist{"file does not exist"};
inline const base::Sentinel ErrNoConfigHome{"neither $XDG_CONFIG_HOME nor $HOME are defined"};

// The maker's name, as the program gives it everywhere (the data folder,
// the SIP User-Agent, the company and licensee it shows).
inline constexpr std::string_view kMaker = "Tavessa Sistemas";
// Below the per-user configuration folder.
inline constexpr std::string_view kFolder = "Tavessa Sistemas/Tovu Phone";
static_assert(kFolder.starts_with(kMaker) && kFolder[kMaker.size()] == '/');
inline constexpr std::string_view kLegacyFolder = "TavessaSistemas/QivPhone";

// One environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
Getenv ProcessEnv();

// Renames `from` to `to`, replacing a file at `to`.
using RenameFunc = std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config.
base::Result<std::filesystem::path> ConfigHome(const Getenv& env);

struct Options {
  Getenv env = ProcessEnv();
  RenameFunc rename = Rename;
  std::string_view folder = kFolder;
  std::string_view legacy_folder = kLegacyFolder;
};

// <config>/Tavessa Sistemas/Tovu Phone, created (mode 0700, parents too).
// When it does not exist and <config>/TavessaSistemas/QivPhone does, the
// legacy folder is moved there first; when that move fails this start uses
// the legacy folder and the next start tries again.
// Errors: "platform: appdata: ..." (no configuration folder),
// "platform: create data dir: ...".
base::Result<std::filesystem::path> DataDir(const Options& opt = {});

// Why nothing can be kept in a folder.
enum class Unwritable { kPermission, kReadOnly, kNotFolder, kOther };
// "permission", "readOnly", "notFolder", "other".
std::string_view String(Unwritable kind);

struct FolderProblem {
  std::filesystem::path Path;  // the folder, or what stands where a folder should be
  Unwritable Kind = Unwritable::kOther;
  std::string Reason;  // the system's words
};

// Whether a file can be made in `dir` (it is made and removed). A folder
// that does not exist yet is judged by its nearest existing parent, where it
// would be made. nullopt: it can.
std::optional<FolderProblem> CheckWritable(const std::filesystem::path& dir);

// One program per data folder: the file whose lock says that a program
// uses the folder, and the error of a start that finds it held.
inline constexpr std::string_view kLockFile = "tovu-phone.lock";
inline const base::Sentinel ErrDataDirInUse{"another instance uses the data folder"};

// An exclusive lock on <dir>/tovu-phone.lock, held until the object goes
// (the program keeps it for its whole life; the system lets go of it when
// the process ends, however it ends). The file holds the holder's process
// id, for the message of a start that finds it held. Not inherited by
// programs this process starts.
class DirLock {
 public:
  explicit DirLock(int fd) : fd_(fd) {}
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// Takes the lock without waiting. Errors: ErrDataDirInUse with the folder
// and the holder's process id (the folder is left as it was), "lock data
// dir: ..." when the file cannot be opened or locked.
base::Result<std::unique_ptr<DirLock>> LockDataDir(const std::filesystem::path& dir);

// Takes group and other access away from the data folder and everything
// below it (folders 0700, files 0600 at most; symbolic links are neither
// followed nor changed): it holds messages, history, contacts, recordings
// and the digits typed in calls. An older version, a copy or a restore may
// have left them open to others. Each change is logged at info level
// "data folder: access tightened" with "path", "was" and "now"; what cannot
// be changed or read, at warning level.
void TightenAccess(const std::filesystem::path& dir, const base::Logger& log);

// Starts a program without a shell and without waiting for it: argv[0] is
// looked up on PATH unless it holds a '/'. The error says why it could not
// be started.
using ProcessStarter = std::function<base::Status(const std::vector<std::string>& argv)>;
base::Status StartDetached(const std::vector<std::string>& argv);
// The same, and a program that ends within `watch` with a status other
// than 0 (or by a signal) is a failure too; one still running then counts
// as started. Waits at most `watch`.
base::Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch);
// An opener (xdg-open) that finds no file manager ends with a failure once
// it has tried what else it knows (browsers, a few seconds); one that found
// a file manager ends at once or runs it. It is watched this long.
inline constexpr std::chrono::milliseconds kOpenerWatch{10000};
base::Status StartOpener(const std::vector<std::string>& argv);

// Shows `dir` in the file manager (xdg-open). A failure (no opener, or one
// that found no file manager) is logged as the warning "open folder
// failed" with "dir" and "err", and returned.
base::Status RevealFolder(const std::filesystem::path& dir, const base::Logger& log,
                          const ProcessStarter& start = StartOpener);
// A function that reveals that one folder.
std::function<base::Status()> FolderOpener(std::filesystem::path dir, base::Logger log,
                                           ProcessStarter start = StartOpener);

}  // namespace tovu::appdata
