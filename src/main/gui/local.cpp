// The page's recordings route and the local-data eraser.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "base/text.hpp"
#include "domain/shared/ulid/ulid.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/localdata/localdata.hpp"
#include "main/gui/gui.hpp"

namespace tovu::gui {

namespace fs = std::filesystem;

namespace {

// Requests are matched on this exact prefix, and whatever follows it is taken as the recording's
// id.
constexpr std::string_view kRecPrefix = "/rec/";
constexpr std::string_view kWav = ".wav";

// An owned descriptor.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time, by then perhaps reused for another file.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    // A negative value means the open failed, so there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file of a finished recording, opened read-only without following a
// link: the folder and then "<id>.wav" inside it, which must be the path
// stored for the recording. -1 when any of it fails.
int OpenRecording(const fs::path& dir, const RecordingLookup& lookup, std::string_view id) {
  // The id becomes a file name below, so one like "../secret" has to end here, before the lookup
  // and the disk.
  if (dir.empty() || !ulid::ParseStrict(id)) return -1;
  auto stored = lookup(id);
  if (!stored) return -1;
  const std::string name = std::string(id) + std::string(kWav);
  // A stored path that names another file, or one outside the folder, is
  // never served, whatever the folder holds under the recording's name.
  if (fs::path(*stored).lexically_normal() != (dir / name).lexically_normal()) return -1;
  // Opening the folder first and the file relative to it ties both steps to one folder, even if
  // its path is renamed in between.
  OwnedFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The caller owns the
  // descriptor that comes back.
  return ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void RemoveRecordings(const fs::path& dir, const base::Logger& log) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code kind;
    if (entry.is_directory(kind)) continue;
    const std::string name = entry.path().filename().string();
    // Lower-cased for the comparison only, so "OLD.WAV" goes too while the log keeps the name on
    // disk.
    if (!base::ToLowerAscii(name).ends_with(kWav)) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    if (rm) log.Warn("clear: remove recording failed", {{"file", name}, {"err", rm.message()}});
  }
}

}  // namespace

RecordingLookup FinishedRecordings(std::shared_ptr<callrec::Store> store) {
  return [store = std::move(store)](std::string_view id) -> std::optional<std::string> {
    if (!store) return std::nullopt;
    auto rec = store->ByID(id);
    if (!rec) return std::nullopt;
    return rec->Path();
  };
}

avatarfile::HandlerFunc RecordingHandler(fs::path dir, RecordingLookup lookup, avatarfile::HandlerFunc next) {
  return [dir = std::move(dir), lookup = std::move(lookup),
          next = std::move(next)](const avatarfile::Request& req) -> avatarfile::Response {
    if (!req.Path.starts_with(kRecPrefix)) return next(req);
    std::string_view id = std::string_view(req.Path).substr(kRecPrefix.size());
    // Only one suffix comes off, so an id followed by ".wav.wav" still ends in ".wav", is no ULID
    // and gets a 404.
    if (id.ends_with(kWav)) id.remove_suffix(kWav.size());
    OwnedFd file(OpenRecording(dir, lookup, id));
    if (file.get() < 0) return avatarfile::NotFound();
    return avatarfile::ServeFile(req, file.get(), {{"Content-Type", "audio/wav"}});
  };
}

avatarfile::HandlerFunc AssetMiddleware(std::shared_ptr<avatarfile::Store> pictures, fs::path recDir,
                                        RecordingLookup lookup, avatarfile::HandlerFunc next) {
  // Built from the inside out: the wrapper added last sees a request first.
  auto handler = RecordingHandler(std::move(recDir), std::move(lookup), std::move(next));
  if (pictures) handler = avatarfile::Handler(pictures->Dir(), std::move(handler));
  return handler;
}

base::Status ClearLocalData(const LocalData& data) {
  if (!data.Database) return base::Fail(ErrInMemory);
  // The tables go first, and a failure here returns with the stores, pictures and WAV files as
  // they were.
  if (auto st = localdata::ClearTables(Context::Background(), data.Database, data.Log); !st) return st;

  if (data.Recordings) data.Recordings->Clear();
  if (data.Chats) data.Chats->Clear();
  if (data.Contacts) data.Contacts->Cleared();
  if (data.Pictures) {
    if (auto st = data.Pictures->Clear(); !st) {
      // The tables are already cleared by now, so leftover pictures are logged and do not turn the
      // erase into a failure.
      data.Log.Warn("clear: remove contact pictures failed", {{"err", st.error()}});
    }
  }
  if (!data.RecordingsDir.empty()) RemoveRecordings(data.RecordingsDir, data.Log);
  return {};
}

}  // namespace tovu::gui
