/*
 * Checks the folder rules with made-up environments, the life of an entry file inside a temporary
 * folder, and the path lookup against the test binary itself. EnvOf stands in for the process
 * environment, so the first two tests neither read nor change the real one.
 */
#include "platform/desktop/xdgautostart/xdgautostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testsupport/testsupport.hpp"

namespace tovu::xdgautostart {
namespace {

namespace fs = std::filesystem;

// The map is captured by value because the returned function outlives the argument.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgAutostartDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "" for ErrNoConfigHome
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf/autostart"},
      {{{"XDG_CONFIG_HOME", "relative/conf"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = Dir(EnvOf(c.env));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrNoConfigHome));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(XdgAutostartFile, ReadsWritesAndRemoves) {
  testsupport::TempDir tmp;
  auto file = New("tovu-phone.desktop", EnvOf({{"XDG_CONFIG_HOME", tmp.path().string()}}));
  ASSERT_TRUE(file.has_value());
  // The first star opens the Result and the second the unique_ptr, so f is valid only as long as
  // file is.
  auto& f = **file;

  auto none = f.Read();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(f.Remove());  // nothing there: no error

  ASSERT_TRUE(f.Write("[Desktop Entry]\n"));  // makes the autostart folder
  const fs::path path = tmp / "autostart" / "tovu-phone.desktop";
  EXPECT_EQ(testsupport::ReadFile(path), "[Desktop Entry]\n");
  // An absent file would come out as "" here and fail the comparison, so this also proves that
  // Read found one.
  EXPECT_EQ(f.Read().value().value_or(""), "[Desktop Entry]\n");
  ASSERT_TRUE(f.Remove());
  EXPECT_FALSE(fs::exists(path));

  // Something that is there but cannot be read is an error, not "no file".
  fs::create_directories(path);
  // A directory now stands at the path, so Read gets past its not_found test and fails on reading
  // the content.
  EXPECT_FALSE(f.Read().has_value());
}

TEST(XdgAutostartExecutable, IsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // This is the file name of the test binary, so renaming the build target means changing it here.
  EXPECT_EQ(exe->filename(), "tovu_xdgautostart_test");
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace tovu::xdgautostart
