/*
 * Keeps the updater's memory between runs in one JSON file: the installation's identifier, the
 * highest sequence seen for each tuple, the last good version and the recent starts. Load reads
 * the file once; after that the members are the truth, and each method that changes them rewrites
 * the whole file before it releases the mutex. Failed writes are ignored, so the state in memory
 * stays right even when the disk does not follow. The functions at the end name the update folders
 * and clear out leftover files.
 */
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/update/update.hpp"

namespace tovu::shared::update {
namespace {

using OrderedJson = nlohmann::ordered_json;

// RFC 3339 in the local time zone with up to nine fraction digits, trailing
// zeros dropped: 2026-01-02T00:04:05.5-03:00, or ...Z where the offset is 0.
std::string FormatLocalTime(SystemTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounded down, so the fraction stays positive for times before 1970 as well.
  const auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before the zeros are dropped: 500000000 gives "5", while 5000000 gives
    // "005". A fraction that isn't 0 has some other digit, so the loop ends before the string is
    // empty.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is printed apart from the digits: -10800 seconds becomes 10800, then 3 hours and 0
  // minutes, "-03:00".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// `want` must already be in lower case, since only `key` is converted.
bool KeyIs(std::string_view key, std::string_view want) { return base::ToLowerAscii(key) == want; }

// The JSON library calls unsigned numbers integers too, hence the two separate tests. Fractions,
// text and values above INT64_MAX give nothing, so a huge number can't wrap around to a negative
// one.
std::optional<std::int64_t> AsInt64(const OrderedJson& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// A start needs a readable time, because the window is measured from it; a missing version just
// stays empty. If the time appears twice under different spellings, the last one decides, even
// when it can't be read.
std::optional<StartRec> StartFrom(const OrderedJson& v) {
  if (!v.is_object()) return std::nullopt;
  StartRec rec;
  std::optional<SystemTime> at;
  for (const auto& [key, value] : v.items()) {
    if (KeyIs(key, "version") && value.is_string()) rec.Version = value.get<std::string>();
    if (KeyIs(key, "at") && value.is_string()) {
      auto t = base::ParseRfc3339(value.get<std::string>());
      at = t ? std::optional<SystemTime>(*t) : std::nullopt;
    }
  }
  if (!at) return std::nullopt;
  rec.At = *at;
  return rec;
}

}  // namespace

// Gives a usable state whatever the file holds. The lock is taken although nobody else has the
// object yet, because SaveLocked expects it to be held.
std::shared_ptr<State> State::Load(std::filesystem::path path) {
  std::shared_ptr<State> s(new State(std::move(path)));
  std::lock_guard lock(s->mu_);
  auto text = s->path_.empty() ? base::Result<std::string>(base::Fail(base::Error("no file"))) : base::ReadFile(s->path_);
  // Lenient: names in any case, members of the wrong type skipped, and a
  // file that is not JSON at all read as empty.
  const OrderedJson doc = text ? OrderedJson::parse(*text, nullptr, false) : OrderedJson();
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (KeyIs(key, "instanceid") && value.is_string()) {
        s->instance_id_ = value.get<std::string>();
      } else if (KeyIs(key, "lastsequence")) {
        // Cleared first, so a second member with the same name in other letters replaces the first
        // and is not merged into it.
        s->last_sequence_.clear();
        if (!value.is_object()) continue;
        for (const auto& [tuple, seq] : value.items()) {
          if (auto n = AsInt64(seq)) s->last_sequence_[tuple] = *n;
        }
      } else if (KeyIs(key, "lastgood") && value.is_string()) {
        s->last_good_ = value.get<std::string>();
      } else if (KeyIs(key, "recentstarts")) {
        // No list and an empty list are kept apart: null stays unset, [] becomes an empty list,
        // and SaveLocked writes each back as it was.
        s->recent_starts_.reset();
        if (!value.is_array()) continue;
        s->recent_starts_.emplace();
        for (const auto& item : value) {
          if (auto rec = StartFrom(item)) s->recent_starts_->push_back(std::move(*rec));
        }
      }
    }
  }
  // Written at once, so that the next run finds the same identifier and doesn't make up another.
  if (s->instance_id_.empty()) {
    s->instance_id_ = ids::Generator().NewID();
    s->SaveLocked();
  }
  return s;
}

// The caller holds mu_. Without a path the state lives in memory only.
void State::SaveLocked() const {
  if (path_.empty()) return;
  OrderedJson doc = OrderedJson::object();
  doc["instanceId"] = instance_id_;
  OrderedJson seqs = OrderedJson::object();
  for (const auto& [k, v] : last_sequence_) seqs[k] = v;  // the map keeps them in ascending order
  doc["lastSequence"] = std::move(seqs);
  doc["lastGood"] = last_good_;
  if (recent_starts_) {
    OrderedJson starts = OrderedJson::array();
    for (const auto& r : *recent_starts_) {
      OrderedJson item = OrderedJson::object();
      item["version"] = r.Version;
      item["at"] = FormatLocalTime(r.At);
      starts.push_back(std::move(item));
    }
    doc["recentStarts"] = std::move(starts);
  } else {
    doc["recentStarts"] = nullptr;
  }
  // The folder is private: it holds this installation's identifier.
  if (!base::MakeDirAll(path_.parent_path())) return;
  (void)base::WriteFileAtomic(path_, doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string State::InstanceID() const {
  std::lock_guard lock(mu_);
  return instance_id_;
}

std::int64_t State::Seq(std::string_view tuple_key) const {
  std::lock_guard lock(mu_);
  auto it = last_sequence_.find(tuple_key);
  return it == last_sequence_.end() ? 0 : it->second;
}

void State::RecordSeq(std::string_view tuple_key, std::int64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = last_sequence_.find(tuple_key);
  const std::int64_t recorded = it == last_sequence_.end() ? 0 : it->second;
  // An unknown tuple counts as 0, so a first sequence of 0 or less is not recorded either.
  if (sequence <= recorded) return;
  last_sequence_[std::string(tuple_key)] = sequence;
  SaveLocked();
}

std::string State::LastGoodVersion() const {
  std::lock_guard lock(mu_);
  return last_good_;
}

// Forgets starts that have left the window, adds this one and answers how many starts of `version`
// remain, this one included. Starts of other versions are kept but not counted.
int State::RecordStart(std::string_view version, SystemTime now) {
  std::lock_guard lock(mu_);
  std::vector<StartRec> kept;
  const SystemTime since = now - kStartWindow;
  if (recent_starts_) {
    for (const auto& r : *recent_starts_) {
      // A start exactly kStartWindow old is dropped.
      if (r.At > since) kept.push_back(r);
    }
  }
  kept.push_back({std::string(version), now});
  const auto count = std::count_if(kept.begin(), kept.end(), [&](const StartRec& r) { return r.Version == version; });
  recent_starts_ = std::move(kept);
  SaveLocked();
  return static_cast<int>(count);
}

void State::MarkHealthy(std::string_view version) {
  std::lock_guard lock(mu_);
  // Skips the write when nothing would change. Pending starts of another version are enough to get
  // past this test, though only those of `version` are erased.
  if (last_good_ == version && (!recent_starts_ || recent_starts_->empty())) return;
  last_good_ = std::string(version);
  if (recent_starts_) std::erase_if(*recent_starts_, [&](const StartRec& r) { return r.Version == version; });
  SaveLocked();
}

// Takes back one recorded start. `at` must be the very time given to RecordStart, since the match
// is exact.
void State::EndStart(std::string_view version, SystemTime at) {
  std::lock_guard lock(mu_);
  if (!recent_starts_) return;
  if (std::erase_if(*recent_starts_, [&](const StartRec& r) { return r.Version == version && r.At == at; }) > 0) {
    SaveLocked();
  }
}

std::vector<StartRec> State::RecentStarts() const {
  std::lock_guard lock(mu_);
  return recent_starts_.value_or(std::vector<StartRec>{});
}

constexpr std::string_view kStateFile = "state.json";

Folders FoldersIn(const std::filesystem::path& data_dir) {
  // The empty paths carry on into State::Load, which then keeps its state in memory.
  if (data_dir.empty()) return {};
  const std::filesystem::path updates = data_dir / "updates";
  return {updates / kStateFile, updates / "downloads"};
}

void DropOldDownloads(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return;
  const std::filesystem::path updates = data_dir / "updates";
  // With O_NOFOLLOW a link in place of the updates folder is not opened, so nothing behind it is
  // deleted.
  const int dir = ::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // On success the list owns the descriptor and closedir closes it; only after a failure is it
  // closed by hand.
  DIR* list = ::fdopendir(dir);
  if (list == nullptr) {
    ::close(dir);
    return;
  }
  // The names are gathered first, so the folder doesn't change while it is being read. Removal
  // then goes through the open descriptor and not the path, so it stays in the folder that was
  // listed.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kStateFile || name == std::string(kStateFile) + ".tmp") continue;
    names.emplace_back(name);
  }
  // Folders (the downloads folder among them) fail to unlink and stay.
  for (const auto& name : names) ::unlinkat(dir, name.c_str(), 0);
  ::closedir(list);
}

}  // namespace tovu::shared::update
