/*
 * Runs the file helpers against real files in a scratch folder that is removed before and after
 * each test. The tests check contents, permission bits and that failures leave existing data
 * alone.
 */
#include "base/file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tovu::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running side by side out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("tovu-file-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static unsigned Mode(const std::filesystem::path& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::filesystem::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWithPrivateFile) {
  ASSERT_TRUE(MakeDirAll(dir_ / "a" / "b"));
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
  const auto file = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(file, "one"));
  ASSERT_TRUE(WriteFileAtomic(file, "two"));
  // Reading "two" shows that the second write replaced the first and did not append to it.
  EXPECT_EQ(ReadFile(file).value(), "two");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "b" / "settings.json.tmp"));
}

TEST_F(FileTest, FailedWriteLeavesOldFile) {
  ASSERT_TRUE(MakeDirAll(dir_));
  const auto file = dir_ / "f";
  ASSERT_TRUE(WriteFileAtomic(file, "keep"));
  // A directory where the temporary file must go makes the write fail.
  std::filesystem::create_directory(dir_ / "f.tmp");
  EXPECT_FALSE(WriteFileAtomic(file, "lost"));
  EXPECT_EQ(ReadFile(file).value(), "keep");
}

TEST_F(FileTest, MakeDirAllRefusesAFile) {
  ASSERT_TRUE(MakeDirAll(dir_));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "x", ""));
  // mkdir reports that "x" exists, which MakeDirAll tolerates, so the refusal comes from its
  // closing directory check.
  EXPECT_FALSE(MakeDirAll(dir_ / "x"));
  EXPECT_FALSE(ReadFile(dir_ / "missing"));
}

}  // namespace
}  // namespace tovu::base
