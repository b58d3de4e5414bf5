/*
 * Checks a settings store against real files in a private folder: what a file's members read as,
 * what an update writes back, and what stays on disk when a read or write fails. A table of inputs
 * drives one path of read, rewrite and reread, and the other tests stage single states of the
 * folder, such as a missing, corrupt or blocked file. Store, folder and log recorder live in the
 * fixture, so a test that writes several files in turn reuses one path and one list of records.
 * Expected records start either from the absent-key values or from the missing-file defaults, and
 * mixing up the two bases makes a comparison fail.
 */
#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/settings/testutil_test.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::settings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using shared::port::DefaultSettings;
using shared::port::Settings;
using testing::HasSubstr;
using testsupport::RecordingHandler;
using testutil::Absent;
using testutil::Slurp;
using testutil::Spit;

const base::Context kCtx = base::Context::Background();

class StoreTest : public testing::Test {
 protected:
  fs::path File() const { return dir_.path() / "settings.json"; }
  fs::path Bad() const { return dir_.path() / "settings.json.bad"; }
  Store& store() { return store_; }

  // Expects success even where the file is missing, corrupt or unreadable, because the store
  // answers those with defaults and not with an error. After a failed expectation the test goes on
  // with a plain Settings{}, which is not the same record as DefaultSettings().
  Settings Load() {
    auto s = store_.Load(kCtx);
    EXPECT_TRUE(s.has_value());
    return s.value_or(Settings{});
  }
  // Rewrites the file unchanged and returns what was written.
  Json Rewrite() {
    // The callback changes nothing, so whatever differs between the input and the written file
    // comes from the store's own reading and encoding.
    EXPECT_TRUE(store_.Update(kCtx, [](Settings&) {}));
    return Json::parse(Slurp(File()));
  }

  // Declaration order matters: the store is built from the folder's path and the recorder's
  // logger, so both must come before it, and they are destroyed after it.
  testutil::TempDir dir_;
  RecordingHandler log_;
  Store store_{dir_.path() / "settings.json", log_.Logger()};
};

// Input file → settings read → file written back by an Update that changes
// nothing. `written` holds JSON pointers into the written file and the JSON
// expected there ("absent": the member is not written).
struct FieldCase {
  const char* name;
  // A std::string, not a parsed document, so that a case can hold a byte order mark or duplicate
  // keys exactly as they stand on disk.
  std::string file;
  std::function<void(Settings&)> want;  // applied to the absent-key values
  // The second text is parsed as JSON, so an expected string needs its own quotes: R"("dark")",
  // not "dark". The bare word absent is compared before any parsing.
  std::vector<std::pair<const char*, const char*>> written;
};

const std::vector<FieldCase>& FieldCases() {
  static const std::vector<FieldCase> cases = {
      {"empty object gives the absent-key values",
       "{}",
       [](Settings&) {},
       {{"/version", "1"},
        {"/ui/closeToTray", "false"},
        {"/vorsa/maxLines", "4"},
        {"/vorsa/historyRetentionDays", "absent"},
        {"/vorsa/notifications", R"({"incoming":true,"missed":true})"},
        {"/media/codecs", R"(["pcmu","pcma"])"},
        {"/media/codec", "absent"},
        {"/media/wideband", "absent"},
        {"/media/dsp", R"({"echoCancel":true,"denoise":true,"agc":true})"},
        {"/media/volumes", R"({"mic":100,"voice":100,"ring":100})"},
        {"/sip", "{}"},
        {"/platform", "{}"}}},
      {"null document reads like an empty object", "null", [](Settings&) {}, {{"/ui/theme", R"("dark")"}}},
      {"byte order mark and mixed-case keys",
       "\xEF\xBB\xBF{\"UI\":{\"THEME\":\"light\",\"CloseToTray\":true},\"Sip\":{\"USER\":\"bob\"}}",
       [](Settings& s) {
         // Keys match whatever their case, so THEME lands in Theme. The rewrite uses one spelling
         // only, and since JSON pointers respect case, "/UI" is then absent although "/ui" exists.
         s.UI.Theme = "light";
         s.UI.CloseToTray = true;
         s.Sip.User = "bob";
       },
       {{"/ui", R"({"theme":"light","closeToTray":true,"availability":"ok","language":"auto"})"},
        {"/sip", R"({"user":"bob"})"},
        {"/UI", "absent"}}},
      {"of two keys differing in case the later wins",
       R"({"ui":{"theme":"light","Theme":"dark"},"UI":{"language":"es-ES"}})",
       [](Settings& s) { s.UI.Language = "es-ES"; },
       {{"/ui/theme", R"("dark")"}}},
      {"null is absent at every level",
       R"({"ui":{"closeToTray":null},"vorsa":{"notifications":null,"maxLines":null},)"
       R"("media":{"dsp":null,"volumes":{"mic":null}},"sip":null})",
       [](Settings& s) { s.Media.MicVolume = s.Media.VoiceVolume = s.Media.RingVolume = 0; },
       {{"/media/volumes", R"({"mic":0,"voice":0,"ring":0})"}}},
      {"enumerations out of their sets fall back",
       R"({"ui":{"theme":"Light","availability":"gone","language":"de-DE"},
           "vorsa":{"dndMode":"x","recording":{"mode":"sometimes"}},
           "tessiv":{"defaultScope":"team","sort":"oldest","pageSize":40},
           "sip":{"transport":"TLS"},
           "media":{"srtp":"SDES-required","dtmfMode":"inband"}})",
       [](Settings& s) { s.Sip.Transport = "udp"; },
       {{"/ui/theme", R"("dark")"},
        {"/tessiv", R"({"defaultScope":"public","sort":"recent","markReadOnOpen":true,"enterSends":true,"pageSize":30})"},
        {"/sip/transport", R"("udp")"},
        {"/media/srtp", "absent"},
        {"/media/dtmfMode", "absent"}}},
      {"enumerations in their sets stay",
       R"({"ui":{"theme":"light","availability":"away","language":"en-US"},
           "vorsa":{"dndMode":"decline603","recording":{"mode":"never"}},
           "tessiv":{"defaultScope":"queue","sort":"unread","pageSize":50},
           "sip":{"transport":"tcp"},
           "media":{"srtp":"dtls-required","dtmfMode":"rfc4733"}})",
       [](Settings& s) {
         // The list is positional and replaces the whole section, including members the file does
         // not name; reordering the struct's fields would shift these values.
         s.UI = {"light", false, "away", "en-US", false, false};
         s.Vorsa.DndMode = "decline603";
         s.Vorsa.RecordMode = "never";
         s.Tessiv.DefaultScope = "queue";
         s.Tessiv.Sort = "unread";
         // Page sizes come from a set and not a range: 50 is kept here, while 40 in the case above
         // falls back to 30 instead of being rounded to a neighbour.
         s.Tessiv.PageSize = 50;
         s.Sip.Transport = "tcp";
         s.Media.Srtp = "dtls-required";
         s.Media.DtmfMode = "rfc4733";
       },
       {{"/vorsa/recording/mode", R"("never")"}, {"/media/srtp", R"("dtls-required")"}}},
      {"an empty transport stays empty",
       R"({"sip":{"transport":""}})",
       [](Settings&) {},
       {{"/sip/transport", "absent"}}},
      {"line limits clamp from below",
       R"({"vorsa":{"maxLines":0,"maxInbound":-1}})",
       [](Settings& s) { s.Vorsa.MaxLines = 4; },
       {{"/vorsa/maxLines", "4"}, {"/vorsa/maxInbound", "absent"}}},
      {"line limits clamp from above",
       R"({"vorsa":{"maxLines":9,"maxInbound":12}})",
       [](Settings& s) {
         // Too large a value is cut to the top, so 9 and 12 both become 8. Too small a value is
         // not raised to the nearest limit: in the case above, maxLines 0 becomes 4, and
         // maxInbound -1 returns to its absent-key value and is not written.
         s.Vorsa.MaxLines = 8;
         s.Vorsa.MaxInbound = 8;
       },
       {{"/vorsa/maxLines", "8"}, {"/vorsa/maxInbound", "8"}}},
      {"codec list: case counts, repeats and unknown names dropped",
       R"({"media":{"codecs":["G722","opus","opus","speex"],"codec":"pcma"}})",
       [](Settings& s) {
         // G722 fails on its capitals, the second opus is a repeat and speex is unknown, which
         // leaves one entry. Codec and Wideband are derived from that list: the file's own
         // "codec":"pcma" loses to the first entry, and opus turns Wideband on.
         s.Media.Codecs = {"opus"};
         s.Media.Codec = "opus";
         s.Media.Wideband = true;
       },
       {{"/media/codecs", R"(["opus"])"}, {"/media/codec", "absent"}}},
      {"codec list built from the old codec key",
       R"({"media":{"codec":"pcma"}})",
       [](Settings& s) {
         // Without a list, the old codec goes first and the basic pair follows without repeating
         // it: pcma, then pcmu. Wideband stays false.
         s.Media.Codecs = {"pcma", "pcmu"};
         s.Media.Codec = "pcma";
       },
       {{"/media/codecs", R"(["pcma","pcmu"])"}}},
      {"codec list built from the old codec and wideband keys",
       R"({"media":{"codec":"g722","wideband":true}})",
       [](Settings& s) {
         // The old wideband flag appends opus after the basic pair, so g722 with the flag gives
         // g722, pcmu, pcma, opus. The rewrite stores only the list, which is enough to derive
         // both old fields again.
         s.Media.Codecs = {"g722", "pcmu", "pcma", "opus"};
         s.Media.Codec = "g722";
         s.Media.Wideband = true;
       },
       {{"/media/codecs", R"(["g722","pcmu","pcma","opus"])"}, {"/media/wideband", "absent"}}},
      {"old keys naming opus add it once",
       R"({"media":{"codec":"opus","wideband":true}})",
       [](Settings& s) {
         // Opus already leads the list, so the wideband flag has nothing to append. No pointers
         // are listed for this case; the reread comparison alone covers what was written.
         s.Media.Codecs = {"opus", "pcmu", "pcma"};
         s.Media.Codec = "opus";
         s.Media.Wideband = true;
       },
       {}},
      {"a codec list of unknown names only gives pcmu",
       R"({"media":{"codecs":["speex","ilbc"],"wideband":true}})",
       [](Settings& s) { s.Media.Codecs = {"pcmu"}; },
       {{"/media/codecs", R"(["pcmu"])"}}},
      {"a dsp object turns its absent members off",
       R"({"media":{"dsp":{"denoise":true}}})",
       [](Settings& s) {
         // Both are true when the whole dsp object is missing. Once the object exists, a member it
         // leaves out counts as false, and Denoise stays true only because the file says so.
         s.Media.EchoCancel = false;
         s.Media.AGC = false;
       },
       {{"/media/dsp", R"({"echoCancel":false,"denoise":true,"agc":false})"}}},
      {"a volumes object zeroes its absent members, no clamp",
       R"({"media":{"volumes":{"mic":250}}})",
       [](Settings& s) {
         // 250 passes unchanged. The other two drop to 0, not to the 100 they have when the
         // volumes object is missing.
         s.Media.MicVolume = 250;
         s.Media.VoiceVolume = 0;
         s.Media.RingVolume = 0;
       },
       {{"/media/volumes", R"({"mic":250,"voice":0,"ring":0})"}}},
      {"unknown keys are ignored and dropped on writing; version is ignored",
       R"({"version":7,"ui":{"theme":"light","fancy":{"a":[1,2]}},"extra":{"x":1},"media":{"dsp":{"eq":true}}})",
       [](Settings& s) {
         s.UI.Theme = "light";
         s.Media.EchoCancel = s.Media.Denoise = s.Media.AGC = false;  // "dsp" is there
       },
       {{"/version", "1"}, {"/extra", "absent"}, {"/ui/fancy", "absent"}, {"/media/dsp/eq", "absent"}}},
      {"history and tray take their absent-key values, not the defaults",
       R"({"vorsa":{"historyRetentionDays":30},"ui":{}})",
       [](Settings& s) { s.Vorsa.HistoryRetentionDays = 30; },
       {{"/vorsa/historyRetentionDays", "30"}}},
      {"null entries of a list read as empty texts",
       R"({"vorsa":{"blocked":["a",null]}})",
       [](Settings& s) { s.Vorsa.Blocked = {"a", ""}; },
       {{"/vorsa/blocked", R"(["a",""])"}}},
  };
  return cases;
}

TEST_F(StoreTest, FieldTables) {
  for (const FieldCase& c : FieldCases()) {
    SCOPED_TRACE(c.name);
    Spit(File(), c.file);
    // A file exists in these cases, so the base is the absent-key record; DefaultSettings() would
    // be wrong in CloseToTray and HistoryRetentionDays.
    Settings want = Absent();
    c.want(want);
    EXPECT_EQ(Load(), want);

    const Json written = Rewrite();
    for (const auto& [pointer, value] : c.written) {
      SCOPED_TRACE(pointer);
      const Json::json_pointer ptr(pointer);
      // The view makes this a comparison of characters; comparing the two const char pointers
      // would compare addresses.
      if (std::string_view(value) == "absent") {
        EXPECT_FALSE(written.contains(ptr));
      } else {
        // Must stop the test here, because at() throws on a pointer that does not resolve.
        ASSERT_TRUE(written.contains(ptr));
        // An ordered_json object compares its members in order, so the cases that name a whole
        // object, such as "/ui", also fix the order in which its keys are written.
        EXPECT_EQ(written.at(ptr), Json::parse(value));
      }
    }
    // What was written reads back as the same record.
    EXPECT_EQ(Load(), want);
  }
  // Checked once after the loop: no case may have logged anything or set a file aside, so odd
  // values are replaced silently and do not count as corruption.
  EXPECT_TRUE(log_.Records().empty());
  EXPECT_FALSE(fs::exists(Bad()));
}

TEST_F(StoreTest, FullFileReadsAndWritesBackByteForByte) {
  const std::string full = testutil::TestData("full.json");
  Spit(File(), full);
  EXPECT_EQ(Load(), testutil::Full());
  ASSERT_TRUE(store().Update(kCtx, [](Settings&) {}));
  // Holds only while the fixture file has the very layout the encoder produces; a change of
  // indentation or key order in the encoder needs a new fixture.
  EXPECT_EQ(Slurp(File()), full);

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask removes the file-type bits that st_mode also carries, leaving the permissions: read
  // and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json.tmp"));
}

TEST_F(StoreTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  const Settings s = Load();
  EXPECT_EQ(s, DefaultSettings());
  EXPECT_EQ(s.Media.Codecs, (std::vector<std::string>{"pcmu", "pcma"}));
  EXPECT_EQ(s.Media.Codec, "pcmu");
  EXPECT_FALSE(s.Media.Wideband);
  // This and the next value set a missing file apart from one holding {}, which reads as 0 and
  // false.
  EXPECT_EQ(s.Vorsa.HistoryRetentionDays, 90);
  EXPECT_TRUE(s.UI.CloseToTray);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(log_.Records().empty());
}

TEST_F(StoreTest, UpdateAppliesTheChangeToTheFile) {
  ASSERT_TRUE(store().Update(kCtx, [](Settings& s) {
    EXPECT_EQ(s, DefaultSettings());  // a fresh installation starts from the defaults
    s.Sip.User = "carol";
    s.UI.Theme = "blue";  // refused on the next read
  }));
  const Settings got = Load();
  EXPECT_EQ(got.Sip.User, "carol");
  EXPECT_EQ(got.UI.Theme, "dark");
  // Still true and 90, so the update wrote both members out; had it left them out, they would read
  // back as false and 0.
  EXPECT_TRUE(got.UI.CloseToTray);
  EXPECT_EQ(got.Vorsa.HistoryRetentionDays, 90);
}

// Every file that does not decode is set aside as .bad (replacing an older
// one) and the defaults are used; nothing crashes.
TEST_F(StoreTest, CorruptFilesArePreservedAndTheDefaultsUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* err;
  };
  // The returned function keeps its own copy of the text, since it is called long after this
  // parameter is gone.
  auto text = [](std::string s) { return [s](const fs::path& p) { Spit(p, s); }; };
  const Case cases[] = {
      {"empty", text(""), "unexpected end of input"},
      {"truncated", text(R"({"ui":{"theme":"li)"), "syntax error"},
      {"not JSON", text("theme = light\n"), "syntax error"},
      {"an array", text(R"([{"ui":{}}])"), "want an object, got a list"},
      {"a section of the wrong type", text(R"({"ui":"dark"})"), R"("ui": want an object, got a text)"},
      {"a member of the wrong type", text(R"({"ui":{"closeToTray":"yes"}})"), R"("ui.closeToTray": want a boolean)"},
      {"a fraction for a whole number", text(R"({"vorsa":{"maxLines":2.5}})"), "want a whole number, got a fraction"},
      {"a number out of range", text(R"({"sip":{"listenPort":99999999999}})"), "out of range"},
      {"a list holding a number", text(R"({"vorsa":{"blocked":["a",1]}})"), "want a list of texts"},
      {"a wrong version type", text(R"({"version":"1"})"), "version"},
      {"data after the object", text(R"({"ui":{}} {})"), "data after the top-level value"},
      {"deeply nested", text(std::string(200000, '[')), "nesting too deep"},
      {"invalid UTF-8", text("{\"sip\":{\"user\":\"\xff\"}}"), "syntax error"},
      {"100 MB", [](const fs::path& p) {
         // One byte is written and the file is then stretched to 100 * 2^20 = 104857600 bytes. The
         // added part reads as zeros, and where the file system supports sparse files it takes up
         // almost no disk space.
         Spit(p, "{");
         fs::resize_file(p, 100u << 20);
       },
       "too large"},
  };
  EXPECT_TRUE(store().SetAside().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, records of earlier cases would add up and the count of one below would fail
    // from the second case on.
    log_.Clear();
    c.make(File());
    // Taken before Load, which moves the file away. The size then shows that .bad holds this
    // case's file without reading back 100 MB.
    const auto size = fs::file_size(File());
    EXPECT_EQ(Load(), DefaultSettings());
    EXPECT_FALSE(fs::exists(File()));
    ASSERT_TRUE(fs::exists(Bad()));
    EXPECT_EQ(fs::file_size(Bad()), size);
    auto recs = log_.WithMessage("settings: corrupt file preserved -- using defaults");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, base::Level::Warn);
    EXPECT_EQ(RecordingHandler::AttrText(recs[0], "moved_to"), Bad().string());
    EXPECT_THAT(RecordingHandler::AttrText(recs[0], "err"), HasSubstr(c.err));
    EXPECT_EQ(store().SetAside(), Bad());
  }
}

TEST_F(StoreTest, UpdateOnACorruptFileStartsFromTheDefaults) {
  Spit(File(), "{oops");
  // The update reads the file first, so the broken text goes to .bad before the callback sees the
  // defaults, and the new settings.json is written in its place.
  ASSERT_TRUE(store().Update(kCtx, [](Settings& s) {
    EXPECT_EQ(s, DefaultSettings());
    s.Sip.User = "dave";
  }));
  EXPECT_EQ(Slurp(Bad()), "{oops");
  Settings want = DefaultSettings();
  want.Sip.User = "dave";
  EXPECT_EQ(Load(), want);
}

TEST_F(StoreTest, UnreadableFileStaysAndItsReplacementFails) {
  // A folder where the file should be: it cannot be read or renamed over.
  fs::create_directories(File() / "inner");
  // Unlike a corrupt file, one that cannot be read is left where it is: defaults are returned, a
  // different message is logged and nothing moves to .bad.
  EXPECT_EQ(Load(), DefaultSettings());
  auto recs = log_.WithMessage("settings: unreadable file -- using defaults");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "path"), File().string());
  EXPECT_FALSE(RecordingHandler::AttrText(recs[0], "err").empty());
  EXPECT_TRUE(fs::is_directory(File()));

  auto st = store().Update(kCtx, [](Settings& s) { s.Sip.User = "erin"; });
  ASSERT_FALSE(st.has_value());
  // The prefix tells the stage: the temporary file was written and only the rename over the folder
  // failed. The check below expects that temporary file to be gone again.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("settings: replace: "));
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json.tmp"));
  EXPECT_TRUE(fs::is_directory(File()));
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(store().Update(kCtx, [](Settings& s) { s.Sip.User = "frank"; }));
  const std::string before = Slurp(File());
  // A folder squatting on the temporary name makes the write fail.
  fs::create_directories(dir_.path() / "settings.json.tmp" / "x");
  auto st = store().Update(kCtx, [](Settings& s) { s.Sip.User = "grace"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("settings: write: "));
  // The new text goes to the temporary name first, so a failure there leaves the old bytes
  // untouched, and frank is still read.
  EXPECT_EQ(Slurp(File()), before);
  EXPECT_EQ(Load().Sip.User, "frank");
}

TEST_F(StoreTest, ConcurrentUpdatesDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // An increment is a read, a change and a write. If two updates overlapped, both could
        // start from the same number and one increment would be lost.
        EXPECT_TRUE(store().Update(kCtx, [](Settings& s) { ++s.Sip.ListenPort; }));
        // A load that met a half-written file would set it aside, and counting would start over
        // from the defaults, so the final total catches that too.
        EXPECT_TRUE(store().Load(kCtx).has_value());
      }
    });
  }
  // Joining comes before the final read so that no update is still running, and a std::thread
  // destroyed while joinable would end the program.
  for (auto& th : threads) th.join();
  // 4 threads times 25 increments gives 100, counted from a default port of 0.
  EXPECT_EQ(Load().Sip.ListenPort, kThreads * kEach);
}

}  // namespace
}  // namespace tovu::settings
