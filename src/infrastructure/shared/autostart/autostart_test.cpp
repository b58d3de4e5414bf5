/*
 * Checks the entry text, the parser and the Autostart class, from plain strings up to the real
 * file. The first three tests run Entry and Parse alone. The fixture tests go through the real
 * autostart file in a temporary configuration home, one test forces errors with a fake file, and
 * the last builds the object with ForThisProgram while XDG_CONFIG_HOME points to a temporary
 * folder.
 */
#include "infrastructure/shared/autostart/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/xdgautostart/xdgautostart.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::autostart {
namespace {

namespace fs = std::filesystem;

TEST(AutostartEntry, NamesTheExecutableAsOneQuotedArgument) {
  EXPECT_EQ(Entry("/opt/Tovu Phone/tovu-phone"),
            "[Desktop Entry]\nType=Application\nName=Tovu Phone\nExec=\"/opt/Tovu Phone/tovu-phone\"\n"
            "Terminal=false\n");
  // The quoting rules escape "$" with a backslash; the string rules then
  // double that backslash.
  EXPECT_THAT(Entry("/tmp/a$b"), testing::HasSubstr("\nExec=\"/tmp/a\\\\$b\"\n"));
  EXPECT_THAT(Entry("/tmp/100%"), testing::HasSubstr("\nExec=\"/tmp/100%%\"\n"));
}

// What Entry does to a path, Parse must undo, or Enabled would report off right after turning on.
// For example, "/tmp/100%/%U" is written as "/tmp/100%%/%%U" and has to come back with single
// percent signs.
TEST(AutostartEntry, EveryPathComesBackFromItsEntry) {
  for (const std::string path : {"/usr/bin/tovu-phone", "/opt/Tovu Phone/tovu-phone", "/tmp/quote\"d",
                                 "/tmp/back\\slash", "/tmp/$HOME/`id`", "/tmp/100%/%U", "/tmp/line\nbreak",
                                 "/tmp/tab\there", "/tmp/çé"}) {
    const Parsed p = Parse(Entry(path));
    ASSERT_TRUE(p.Exec.has_value()) << path;
    EXPECT_EQ(*p.Exec, std::vector<std::string>{path});
    EXPECT_FALSE(p.SwitchedOff);
  }
}

// Covers text that Entry does not write: unquoted arguments, CRLF line ends, blanks around "=",
// comments, other groups and keys before any group. An Exec that gives no arguments must come out
// as nullopt, not as an empty list.
TEST(AutostartEntry, ParsesWhatDesktopsAndPeopleWrite) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> exec;
    bool off;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/tovu-phone\n", std::vector<std::string>{"/usr/bin/tovu-phone"}, false},
      {"# comment\n[Desktop Entry]\r\nExec = \"/a b/c\" --x\r\nHidden=true\r\n",
       std::vector<std::string>{"/a b/c", "--x"}, true},
      {"[Desktop Entry]\nExec=/a\nX-GNOME-Autostart-enabled=false\n", std::vector<std::string>{"/a"}, true},
      {"[Desktop Entry]\nExec=/a\nX-GNOME-Autostart-enabled=true\nHidden=false\n", std::vector<std::string>{"/a"},
       false},
      {"[Desktop Entry]\nExec=\"/a\n", std::nullopt, false},  // unclosed quote
      {"[Desktop Entry]\nExec=\n", std::nullopt, false},
      // Keys of other groups are not the entry's.
      {"[Desktop Entry]\nExec=/a\n[Desktop Action x]\nExec=/b\nHidden=true\n", std::vector<std::string>{"/a"},
       false},
      {"Exec=/a\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.Exec, c.exec) << c.text;
    EXPECT_EQ(p.SwitchedOff, c.off) << c.text;
  }
}

// The entry in a temporary configuration home, through the real file.
class AutostartInConfigHome : public testing::Test {
 protected:
  std::shared_ptr<desktop::AutostartFile> File() {
    // The lookup answers only for XDG_CONFIG_HOME, which places the file under home_ and leaves
    // the process environment as it is.
    auto f = xdgautostart::New(kFileName, [this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return home_.path().string();
      return std::nullopt;
    });
    return std::move(f.value());
  }
  // Spelled out instead of built from kFileName, so that a changed file name makes these tests
  // fail.
  fs::path Path() const { return home_ / "autostart" / "tovu-phone.desktop"; }
  // Writes the file without going through Autostart, as a user or a settings panel would. The
  // folder is made first because no entry may have been written yet.
  void Put(const std::string& text) {
    fs::create_directories(Path().parent_path());
    testsupport::WriteFile(Path(), text);
  }

  testsupport::TempDir home_;
  // The space makes these tests depend on the quoting in Entry: unquoted, this path would split
  // into two arguments.
  const fs::path exe_ = "/opt/Tovu Phone/tovu-phone";
};

TEST_F(AutostartInConfigHome, TurnsOnAndOff) {
  Autostart a(File(), exe_);
  // The value_or fallback is the opposite of the expected value, here and below, so an error fails
  // the check too.
  EXPECT_EQ(a.Enabled().value_or(true), false);  // no entry: off, no error

  ASSERT_TRUE(a.SetEnabled(true));
  EXPECT_EQ(testsupport::ReadFile(Path()), Entry(exe_.string()));
  EXPECT_EQ(a.Enabled().value_or(false), true);

  ASSERT_TRUE(a.SetEnabled(false));
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(a.Enabled().value_or(true), false);
  EXPECT_TRUE(a.SetEnabled(false));  // nothing there: still no error
}

TEST_F(AutostartInConfigHome, CountsOnlyAnEntryForThisExecutableThatIsNotSwitchedOff) {
  struct Case {
    std::string name;
    std::string text;
    bool enabled;
  };
  // Entry ends with a line break inside its only group, so a line appended to this text is read as
  // one more key of the entry.
  const std::string ours = Entry(exe_.string());
  const Case cases[] = {
      {"ours", ours, true},
      {"another copy", Entry("/usr/bin/tovu-phone"), false},
      {"another case", Entry("/opt/tovu phone/tovu-phone"), false},
      {"with arguments", "[Desktop Entry]\nExec=\"/opt/Tovu Phone/tovu-phone\" --hidden\n", false},
      {"hidden", ours + "Hidden=true\n", false},
      {"disabled in the settings panel", ours + "X-GNOME-Autostart-enabled=false\n", false},
  };
  for (const auto& c : cases) {
    Put(c.text);
    Autostart a(File(), exe_);
    auto got = a.Enabled();
    // An entry that does not count must give false and not an error; *got below also needs a value
    // to be there.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.enabled) << c.name;
  }
  // Turning it on again clears a switch-off.
  Put(ours + "Hidden=true\n");
  Autostart a(File(), exe_);
  ASSERT_TRUE(a.SetEnabled(true));
  EXPECT_EQ(a.Enabled().value_or(false), true);
}

TEST(AutostartFailures, AreWrappedWithTheStep) {
  // The test keeps its own pointer to the fake, so it can set failures after the Autostart has
  // been built on it.
  auto file = std::make_shared<desktoptest::FakeAutostartFile>();
  Autostart a(file, "/usr/bin/tovu-phone");
  const base::Error cause("disk on fire");

  file->Fail("read", cause);
  auto enabled = a.Enabled();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().Message(), "platform: autostart: read the autostart file: disk on fire");

  // SetEnabled does not read the file, so the read failure set above cannot be the one reported
  // here.
  file->Fail("write", cause);
  auto on = a.SetEnabled(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().Message(), "platform: autostart: write the autostart file: disk on fire");

  file->Fail("remove", cause);
  auto off = a.SetEnabled(false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(), "platform: autostart: remove the autostart file: disk on fire");
}

TEST(AutostartForThisProgram, NamesTheRunningExecutable) {
  testsupport::TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  // ForThisProgram takes no lookup function, so the process environment itself has to change. The
  // variable matters only while the object is built: the entry written after it is unset must
  // still land in the temporary folder.
  auto a = ForThisProgram();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->SetEnabled(true));
  const Parsed p = Parse(testsupport::ReadFile(home / "autostart" / "tovu-phone.desktop"));
  ASSERT_TRUE(p.Exec.has_value());
  EXPECT_EQ(*p.Exec, std::vector<std::string>{xdgautostart::ExecutablePath()->string()});
  EXPECT_EQ(a->Enabled().value_or(false), true);
}

}  // namespace
}  // namespace tovu::autostart
