/*
 * Runs the swap, the restore and the clean-up on small text files and compares contents, modes and
 * leftovers. The fixture lays out an installed and a staged program for each test; failures come
 * from a wrapper that counts the calls to the real operations and fails chosen ones. Those numbers
 * follow the order of renames and copies in SwapFiles, Move and RestoreFiles, so a change to that
 * order means renumbering here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "platform/release/update/update.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::release::update {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The real file operations, with the n-th rename and the n-th copy failing
// (counted from 1).
struct Faults {
  std::set<int> failing_renames;
  std::error_code rename_error = std::make_error_code(std::errc::permission_denied);
  std::set<int> failing_copies;
  int renames = 0;
  int copies = 0;

  // The lambdas hold `this`, so the Faults object must outlive the operations it hands out. In
  // return the counts can be read after the call, as with `f.copies`.
  FileOps Ops() {
    return FileOps{[this](const fs::path& from, const fs::path& to) {
                     // A call chosen to fail is counted but touches no file, as if the operation
                     // had never begun.
                     if (failing_renames.contains(++renames)) return rename_error;
                     return SystemFileOps().Rename(from, to);
                   },
                   [this](const fs::path& from, const fs::path& to) -> base::Status {
                     if (failing_copies.contains(++copies)) return base::Fail(base::Error("copy: no space left on device"));
                     return SystemFileOps().Copy(from, to);
                   }};
  }
};

class SwapTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(exe_, "old program");
    fs::permissions(exe_, fs::perms(0755));
    fs::create_directories(tmp_ / "updates");
    testsupport::WriteFile(staged_, "new program");
    fs::permissions(staged_, fs::perms(0755));
  }
  std::string Read(const fs::path& p) const { return testsupport::ReadFile(p); }

  // Declared first because exe_ and staged_ are built from it, and members are initialised in the
  // order of their declaration.
  testsupport::TempDir tmp_{"release-swap"};
  const fs::path exe_ = tmp_ / "tovu-phone";
  const fs::path staged_ = tmp_ / "updates/tovu-phone";
};

TEST_F(SwapTest, PutsTheNewProgramInPlaceAndKeepsTheOldOne) {
  testsupport::WriteFile(BackupPath(exe_), "an older backup");
  auto backup = SwapFiles(staged_, exe_);
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_EQ(*backup, tmp_ / "tovu-phone.old");
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_EQ(Read(*backup), "old program");
  EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(SwapTest, CopiesAcrossVolumesKeepingTheMode) {
  Faults f;
  // Rename 1 takes the old program to the backup, rename 2 the staged file into place. Failing the
  // second makes Move fall back to its one copy, and the mode must come through with it.
  f.failing_renames = {2};  // the move of the new program
  f.rename_error = std::make_error_code(std::errc::cross_device_link);
  auto backup = SwapFiles(staged_, exe_, f.Ops());
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_EQ(f.copies, 1);
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(Read(BackupPath(exe_)), "old program");
  EXPECT_FALSE(fs::exists(staged_)) << "the copied source is deleted";
}

TEST_F(SwapTest, AStagedFileOnAnotherRealVolumeIsCopiedAndDeleted) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // The test means something only if the device numbers differ; on a single volume the rename
  // would work and no copy would be made.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(tmp_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume at /dev/shm";
  }
  // The process id keeps simultaneous test runs apart, as this file lies outside the fixture's
  // temporary folder.
  const fs::path far = shm / fmt::format("tovu-swap-{}", ::getpid());
  testsupport::WriteFile(far, "new program");
  ::chmod(far.c_str(), 0755);
  auto backup = SwapFiles(far, exe_);
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_FALSE(fs::exists(far));
}

TEST_F(SwapTest, EveryFailureLeavesTheOldProgramInPlace) {
  struct Case {
    std::string name;
    std::set<int> failing_renames;
    std::set<int> failing_copies;
    std::string error_prefix;
  };
  // In turn: rename 1 fails and nothing has moved; rename 2 and copy 1 fail, and rename 3 brings
  // the backup back; renames 2 and 3 fail along with copy 1, so copy 2 has to bring the old bytes
  // back.
  const std::vector<Case> cases = {
      {"backing up", {1}, {}, "release/update: swap: back up running exe: rename "},
      {"installing, copy fails too", {2}, {1}, "release/update: swap: install new exe: copy: no space left on device"},
      // Even the rename back fails: the old program is copied back.
      {"installing, and the rename back", {2, 3}, {1}, "release/update: swap: install new exe: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(exe_, "old program");
    testsupport::WriteFile(staged_, "new program");
    Faults f;
    f.failing_renames = c.failing_renames;
    f.failing_copies = c.failing_copies;
    auto got = SwapFiles(staged_, exe_, f.Ops());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.error_prefix)) << got.error().Message();
    EXPECT_EQ(Read(exe_), "old program");
    EXPECT_EQ(Read(staged_), "new program") << "the staged file stays for another try";
  }
}

TEST_F(SwapTest, RollbackPutsTheBackupBackAndSetsTheFailedOneAside) {
  ASSERT_TRUE(SwapFiles(staged_, exe_).has_value());
  // Stands for a file left by an earlier rollback; the program set aside now must replace it.
  testsupport::WriteFile(SetAsidePath(exe_), "an older failure");
  auto restored = RestoreFiles(exe_);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_EQ(Read(SetAsidePath(exe_)), "new program");
  EXPECT_FALSE(fs::exists(BackupPath(exe_)));

  // No backup any more: nothing to do.
  auto again = RestoreFiles(exe_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(Read(exe_), "old program");

  DropSidecars(exe_);
  EXPECT_FALSE(fs::exists(SetAsidePath(exe_)));
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(SwapTest, AFailedRollbackLeavesTheRunningProgramInPlace) {
  // Rename 1 is exe to ".bad", so its failure moves nothing. Rename 2 is ".old" to exe; when it
  // fails, rename 3 takes ".bad" back to exe. Both cases must end with the same files.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    testsupport::WriteFile(exe_, "new program");
    testsupport::WriteFile(BackupPath(exe_), "old program");
    Faults f;
    f.failing_renames = {failing};
    auto got = RestoreFiles(exe_, f.Ops());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(failing == 1 ? "release/update: rollback: set aside bad exe: "
                                                               : "release/update: rollback: restore backup: "))
        << got.error().Message();
    EXPECT_EQ(Read(exe_), "new program");
    EXPECT_EQ(Read(BackupPath(exe_)), "old program");
  }
}

TEST_F(SwapTest, ABackupWithoutAProgramIsStillRestored) {
  // With no program at the path there is nothing to set aside, so the restore needs a single
  // rename.
  fs::rename(exe_, BackupPath(exe_));
  auto restored = RestoreFiles(exe_);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(Read(exe_), "old program");
}

}  // namespace
}  // namespace tovu::release::update
