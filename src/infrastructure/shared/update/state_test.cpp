/*
 * Tests the state file and the rules for judging a version's starts. Many tests load the same path
 * a second time, because a new State knows only what reached the disk, while the first one would
 * answer from memory. Others delete the file and look whether it comes back, which shows if a call
 * wrote at all. Times are passed in, so the window of recent starts is tested to the nanosecond
 * without waiting.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "domain/shared/ulid/ulid.hpp"
#include "infrastructure/shared/update/testutil_test.hpp"

namespace tovu::shared::update {
namespace {

using namespace std::chrono_literals;
using testutil::At;

// Answers the permission bits together with the set-id and sticky bits, or 0 when the file can't
// be read.
unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class StateTest : public testing::Test {
 protected:
  // Local time three hours behind UTC, without needing time zone data.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer hold after setenv. An unset variable
    // is remembered as such, so TearDown can unset it again and not leave it empty.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "<-03>3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  testsupport::TempDir dir_{"update-state"};
  // Neither folder exists yet, so the first save has to create both.
  std::filesystem::path path_ = dir_ / "data/updates/state.json";
  std::optional<std::string> saved_tz_;
};

TEST_F(StateTest, WritesItsFileInOrderAndReadsItBack) {
  auto s = State::Load(path_);
  const std::string id = s->InstanceID();
  EXPECT_TRUE(ulid::ParseStrict(id).has_value()) << id;
  ASSERT_TRUE(std::filesystem::exists(path_)) << "a new identifier is written at once";
  EXPECT_EQ(Mode(path_.parent_path()), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);

  // Recorded out of order on purpose: the file below lists beta before stable, as the map sorts
  // its keys.
  s->RecordSeq("linux/amd64/stable/tovu-phone", 7);
  s->RecordSeq("linux/amd64/beta", 3);
  s->MarkHealthy("1.2.0");
  // Three hours behind UTC, 03:04:05.5Z is written as 00:04:05.5-03:00 and must read back as the
  // same instant.
  EXPECT_EQ(s->RecordStart("1.3.0", At("2026-01-02T03:04:05.5Z")), 1);
  EXPECT_EQ(testsupport::ReadFile(path_), fmt::format(R"({{
  "instanceId": "{}",
  "lastSequence": {{
    "linux/amd64/beta": 3,
    "linux/amd64/stable/tovu-phone": 7
  }},
  "lastGood": "1.2.0",
  "recentStarts": [
    {{
      "version": "1.3.0",
      "at": "2026-01-02T00:04:05.5-03:00"
    }}
  ]
}})",
                                                      id));

  auto again = State::Load(path_);
  EXPECT_EQ(again->InstanceID(), id);
  EXPECT_EQ(again->Seq("linux/amd64/stable/tovu-phone"), 7);
  EXPECT_EQ(again->Seq("linux/amd64/beta"), 3);
  EXPECT_EQ(again->Seq("linux/amd64/unknown"), 0);
  EXPECT_EQ(again->LastGoodVersion(), "1.2.0");
  EXPECT_EQ(again->RecentStarts(), (std::vector<StartRec>{{"1.3.0", At("2026-01-02T03:04:05.5Z")}}));
}

TEST_F(StateTest, AFreshStateWritesANullStartList) {
  auto s = State::Load(path_);
  // No start has been recorded yet, so the list is null and not [].
  EXPECT_EQ(testsupport::ReadFile(path_), fmt::format(R"({{
  "instanceId": "{}",
  "lastSequence": {{}},
  "lastGood": "",
  "recentStarts": null
}})",
                                                      s->InstanceID()));
}

TEST_F(StateTest, ADamagedFileGivesAFreshState) {
  // Nothing at all, broken JSON, an array, an identifier of the wrong type, and null: each ends
  // without an identifier, so Load makes a new one.
  for (const std::string damaged : {"", "{not json", "[1,2]", "{\"instanceId\": 5}", "null"}) {
    SCOPED_TRACE(damaged);
    std::filesystem::create_directories(path_.parent_path());
    testsupport::WriteFile(path_, damaged);
    auto s = State::Load(path_);
    EXPECT_EQ(s->InstanceID().size(), 26u);
    EXPECT_EQ(s->LastGoodVersion(), "");
    EXPECT_TRUE(s->RecentStarts().empty());
    EXPECT_EQ(State::Load(path_)->InstanceID(), s->InstanceID()) << "the fresh state was written";
  }
}

TEST_F(StateTest, ReadsLenientlyAndKeepsWhatItUnderstands) {
  std::filesystem::create_directories(path_.parent_path());
  testsupport::WriteFile(path_, R"({
    "INSTANCEID": "install-1", "extra": {"a": 1},
    "LastSequence": {"k": 4, "negative": -2, "text": "5", "fraction": 1.5},
    "lastgood": "1.0.0",
    "recentStarts": [{"Version": "1.0.0", "AT": "2026-01-02T03:04:05Z"}, {"version": "x", "at": "yesterday"}, 7]
  })");
  auto s = State::Load(path_);
  EXPECT_EQ(s->InstanceID(), "install-1");
  EXPECT_EQ(s->Seq("k"), 4);
  // Load accepts a negative number from the file, though RecordSeq would never store one for a new
  // tuple.
  EXPECT_EQ(s->Seq("negative"), -2);
  // Text and fractions are skipped, so these two read like tuples never seen.
  EXPECT_EQ(s->Seq("text"), 0);
  EXPECT_EQ(s->Seq("fraction"), 0);
  EXPECT_EQ(s->LastGoodVersion(), "1.0.0");
  // The second entry has no readable time and the third is not an object; neither costs the first
  // its place.
  EXPECT_EQ(s->RecentStarts(), (std::vector<StartRec>{{"1.0.0", At("2026-01-02T03:04:05Z")}}));
}

TEST_F(StateTest, CountsStartsOfOneVersionWithinTenMinutes) {
  auto s = State::Load(path_);
  const SystemTime t0 = At("2026-03-01T10:00:00Z");
  EXPECT_EQ(s->RecordStart("2.0.0", t0), 1);
  EXPECT_EQ(s->RecordStart("2.0.0", t0 + 1min), 2);
  EXPECT_EQ(s->RecordStart("1.0.0", t0 + 2min), 1);  // kept, but counted apart
  EXPECT_EQ(s->RecordStart("2.0.0", t0 + 3min), 3);
  // Ten minutes after the first start, that start no longer counts.
  EXPECT_EQ(s->RecordStart("2.0.0", t0 + 10min), 3);
  // The start at t0 is exactly ten minutes old and gone. Those at 1, 3 and 10 minutes make the
  // three counted above.
  EXPECT_EQ(s->RecentStarts(), (std::vector<StartRec>{{"2.0.0", t0 + 1min},
                                                      {"1.0.0", t0 + 2min},
                                                      {"2.0.0", t0 + 3min},
                                                      {"2.0.0", t0 + 10min}}));
  // A start a nanosecond inside the window still counts.
  EXPECT_EQ(s->RecordStart("2.0.0", t0 + 11min - 1ns), 4);
  // Four starts of 2.0.0, at 1, 3, 10 and just under 11 minutes, plus the one of 1.0.0.
  EXPECT_EQ(State::Load(path_)->RecentStarts().size(), 5u) << "every start is written";
}

TEST_F(StateTest, MarkingHealthyDropsThatVersionsStartsOnly) {
  auto s = State::Load(path_);
  const SystemTime t0 = At("2026-03-01T10:00:00Z");
  // Marked before any start, so that the later call finds 2.0.0 already the last good version and
  // has only the starts to clear.
  s->MarkHealthy("2.0.0");
  s->RecordStart("2.0.0", t0);
  s->RecordStart("1.0.0", t0 + 1min);
  s->RecordStart("2.0.0", t0 + 2min);
  s->MarkHealthy("2.0.0");  // already the last good one, but starts are pending
  EXPECT_EQ(s->RecentStarts(), (std::vector<StartRec>{{"1.0.0", t0 + 1min}}));
  EXPECT_EQ(State::Load(path_)->RecentStarts(), s->RecentStarts());

  // Nothing pending for the last good version: nothing to write.
  auto only = State::Load(dir_ / "other/state.json");
  only->MarkHealthy("3.0.0");
  // With the file gone, a write by the second call would bring it back.
  std::filesystem::remove(dir_ / "other/state.json");
  only->MarkHealthy("3.0.0");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other/state.json"));
}

// A start that ended through the program's close is forgotten, and only
// that one: the others of the window still count.
TEST_F(StateTest, AStartThatEndedCleanlyNoLongerCounts) {
  auto s = State::Load(path_);
  const SystemTime t0 = At("2026-03-01T10:00:00Z");
  s->RecordStart("2.0.0", t0);
  s->RecordStart("2.0.0", t0 + 1min);
  s->EndStart("2.0.0", t0 + 1min);
  s->EndStart("1.0.0", t0);  // not recorded: nothing changes
  // Only the start at one minute went; the one at t0 has the same version but another time.
  EXPECT_EQ(s->RecentStarts(), (std::vector<StartRec>{{"2.0.0", t0}}));
  EXPECT_EQ(State::Load(path_)->RecentStarts(), s->RecentStarts());
  // The start at t0 and this one; with the ended start it would have been three.
  EXPECT_EQ(s->RecordStart("2.0.0", t0 + 2min), 2);
}

TEST_F(StateTest, SequencesOnlyEverGrow) {
  auto s = State::Load(path_);
  s->RecordSeq("k", 7);
  // Removed so that a needless write would show.
  std::filesystem::remove(path_);
  s->RecordSeq("k", 7);
  s->RecordSeq("k", 6);
  EXPECT_EQ(s->Seq("k"), 7);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "no change, no write";
  // A higher sequence writes the whole state again, so the file returns.
  s->RecordSeq("k", 8);
  EXPECT_EQ(State::Load(path_)->Seq("k"), 8);
}

TEST_F(StateTest, WithoutAPathTheStateLivesInMemory) {
  auto s = State::Load("");
  EXPECT_EQ(s->InstanceID().size(), 26u);
  s->RecordSeq("k", 2);
  EXPECT_EQ(s->Seq("k"), 2);
  EXPECT_EQ(s->RecordStart("1.0.0", At("2026-03-01T10:00:00Z")), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(StateTest, AFileThatCannotBeWrittenLeavesTheMemoryRight) {
  // A plain file stands where the folder should be, so the folder can't be made and each save
  // gives up early.
  const auto blocked = dir_ / "blocked";
  testsupport::WriteFile(blocked, "a file where the folder should be");
  auto s = State::Load(blocked / "state.json");
  s->RecordSeq("k", 3);
  EXPECT_EQ(s->Seq("k"), 3);
  EXPECT_EQ(s->RecordStart("1.0.0", At("2026-03-01T10:00:00Z")), 1);
}

// ---- health rules ----

TEST(Health, DecidesRestoreWarnOrNothing) {
  // Each row holds the version, its starts, the last good version, whether there is a backup, and
  // the verdict. Three starts are the fewest that lead to one; the backup then decides between
  // restoring and warning. An empty last good version, one equal to the running version, or a
  // version such as "dev" gives none.
  const std::vector<std::tuple<std::string, int, std::string, bool, HealthVerdict>> cases = {
      {"2.0.0", 3, "1.0.0", true, HealthVerdict::kRestore},
      {"2.0.0", 4, "", true, HealthVerdict::kNone},  // never updated: a fresh install's starts
      {"2.0.0", 4, "", false, HealthVerdict::kNone},
      {"2.0.0", 3, "1.0.0", false, HealthVerdict::kWarn},
      {"2.0.0", 2, "1.0.0", true, HealthVerdict::kNone},
      {"2.0.0", 5, "2.0.0", true, HealthVerdict::kNone},  // already healthy once
      {"dev", 9, "1.0.0", true, HealthVerdict::kNone},
      {"", 9, "1.0.0", true, HealthVerdict::kNone},
  };
  for (const auto& [version, starts, last_good, backup, want] : cases) {
    EXPECT_EQ(DecideHealth(version, starts, last_good, backup), want) << version << " " << starts << " " << last_good;
  }
}

TEST(Health, MarkingARunHealthyRemovesTheBackups) {
  testsupport::TempDir dir("update-health");
  const auto exe = dir / "tovu-phone";
  for (const auto& p : {exe, release::update::BackupPath(exe), release::update::SetAsidePath(exe)}) {
    testsupport::WriteFile(p, "x");
  }
  Platform platform = SystemPlatform();
  // Points the platform at a file in the test's folder, so the real test program and its
  // neighbours are left alone. `exe` is held by reference and must outlive `platform`.
  platform.Executable = [&]() -> base::Result<std::filesystem::path> { return exe; };
  auto state = State::Load("");

  MarkRunHealthy(state.get(), "dev", platform);
  EXPECT_TRUE(HasBackup(platform)) << "an untracked version changes nothing";
  // Without a state the healthy run can't be recorded, so the backup stays.
  MarkRunHealthy(nullptr, "2.0.0", platform);
  EXPECT_TRUE(HasBackup(platform));

  MarkRunHealthy(state.get(), "2.0.0", platform);
  EXPECT_EQ(state->LastGoodVersion(), "2.0.0");
  // Both the backup and the set-aside build go, while the program itself stays.
  EXPECT_FALSE(HasBackup(platform));
  EXPECT_FALSE(std::filesystem::exists(release::update::SetAsidePath(exe)));
  EXPECT_TRUE(std::filesystem::exists(exe));
}

}  // namespace
}  // namespace tovu::shared::update
