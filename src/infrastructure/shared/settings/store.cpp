/*
 * Loads and rewrites the settings file as a whole, holding one mutex through each operation.
 * LoadLocked checks the size, reads the text and hands it to DecodeFile, which runs the schema's
 * Parse and FromJson; content that fails there is set aside and the defaults are returned. Update
 * loads, lets the callback change the record and passes it to WriteLocked. Both Locked methods
 * expect the caller to hold mu_.
 */
#include <cstdio>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "infrastructure/shared/settings/schema.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::settings {
namespace {

namespace fs = std::filesystem;
using shared::port::DefaultSettings;
using shared::port::Settings;

// Far beyond any real settings file; a bigger one is not read into memory
// but set aside like any other file that does not decode.
constexpr std::uintmax_t kMaxFileBytes = 8u << 20;

fs::path Sibling(const fs::path& path, std::string_view suffix) {
  // Appends to the full name and keeps the extension: settings.json becomes settings.json.bad.
  fs::path p = path;
  p += suffix;
  return p;
}

// The settings of a file's content, leniently: a leading byte order mark is
// skipped and unknown keys are ignored.
base::Result<Settings> DecodeFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = schema::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->trailing) return base::Fail(base::Error("data after the top-level value"));
  auto decoded = schema::FromJson(parsed->doc, schema::Mode::kLenient);
  if (!decoded) return base::Fail(decoded.error());
  return std::move(decoded->settings);
}

}  // namespace

Store::Store(fs::path path, base::Logger log) : path_(std::move(path)), log_(std::move(log)) {}

base::Result<Settings> Store::Load(const base::Context&) {
  // Needed for a plain read too, since LoadLocked may rename the file and change setAside_.
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Status Store::Update(const base::Context&, const ChangeFunc& fn) {
  // One lock spans reading, changing and writing, so concurrent updates through this store do not
  // lose each other's changes. The mutex is not recursive, so a callback that calls back into this
  // store would deadlock.
  std::lock_guard lock(mu_);
  Settings s = LoadLocked();
  fn(s);
  return WriteLocked(s);
}

std::filesystem::path Store::SetAside() const {
  std::lock_guard lock(mu_);
  return setAside_;
}

Settings Store::LoadLocked() {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  if (ec == std::errc::no_such_file_or_directory) return DefaultSettings();
  if (ec) {
    log_.Warn("settings: unreadable file -- using defaults",
              {{"path", path_.string()}, {"err", base::Errorf("stat: {}", ec.message())}});
    return DefaultSettings();
  }

  // Starts out as the too-large failure, so a file of more than 8388608 bytes skips the read and
  // goes straight to being set aside.
  base::Result<Settings> decoded = base::Fail(base::Errorf("file of {} bytes is too large", size));
  if (size <= kMaxFileBytes) {
    auto content = base::ReadFile(path_);
    if (!content) {
      log_.Warn("settings: unreadable file -- using defaults", {{"path", path_.string()}, {"err", content.error()}});
      return DefaultSettings();
    }
    decoded = DecodeFile(*content);
  }
  if (decoded) return std::move(*decoded);

  const fs::path bad = Sibling(path_, ".bad");
  // On POSIX this replaces an earlier .bad file. setAside_ changes only if the rename worked;
  // otherwise the file stays in place and the next load meets it again.
  if (std::rename(path_.c_str(), bad.c_str()) == 0) {
    setAside_ = bad;
    log_.Warn("settings: corrupt file preserved -- using defaults",
              {{"moved_to", bad.string()}, {"err", decoded.error()}});
  } else {
    log_.Warn("settings: corrupt file -- using defaults", {{"path", path_.string()}, {"err", decoded.error()}});
  }
  return DefaultSettings();
}

base::Status Store::WriteLocked(const Settings& s) {
  std::string text;
  try {
    // Text that is not valid UTF-8 is written with U+FFFD in its place.
    text = schema::ToJson(s).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("settings: marshal: {}", e.what()));
  }
  text += '\n';
  if (auto st = base::WriteFileAtomic(path_, text); !st) {
    if (base::As<base::RenameFailed>(st.error()) != nullptr) {
      return base::Fail(base::Errorf("settings: replace: {}", st.error()));
    }
    return base::Fail(base::Errorf("settings: write: {}", st.error()));
  }
  return {};
}

}  // namespace tovu::settings
