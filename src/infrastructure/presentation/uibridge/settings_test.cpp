// Settings, devices and diagnostics: the checks of each binding, what the
// callbacks receive, the mirrors the snapshot reads, the sound tests' stop
// timers on a manual scheduler, the trace export, and the "unavailable"
// answer of every operation whose callback or port was left out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace fs = std::filesystem;
namespace ts = testsupport;

// An audio device port whose List gives back the list it was built with, whatever context it is
// handed. Tones and device watching fail with an error, so a test that reached them by mistake
// would see a refusal and not a silent success.
class ListedDevices final : public vorsa::port::AudioDevices {
 public:
  explicit ListedDevices(std::vector<vorsa::port::AudioDevice> list) : list_(std::move(list)) {}
  base::Result<std::vector<vorsa::port::AudioDevice>> List(const base::Context&) override { return list_; }
  base::Status PlayTone(const base::Context&, std::string_view, const vorsa::port::TonePreset&) override {
    return base::Fail(base::Error("not supported"));
  }
  base::Result<std::shared_ptr<vorsa::port::DeviceChangeQueue>> Watch(const base::Context&) override {
    return base::Fail(base::Error("not supported"));
  }

 private:
  std::vector<vorsa::port::AudioDevice> list_;
};

// A microphone test that fails to start with the error it is given.
class RefusingMic final : public vorsa::port::MicMonitor {
 public:
  // Replaces the error that later Start calls give. The test keeps its own pointer to the mic
  // after the bridge has been started, so it can walk one running bridge through several failures.
  void FailStart(base::Error err) { err_ = std::move(err); }
  base::Status Start(bool) override { return base::Fail(err_); }
  int Level() override { return 0; }
  void Stop() override {}

 private:
  base::Error err_{"not set"};
};

// The common ground of the tests below: the bridge fixture plus a real settings store on a file of
// its own. A test that wants saved settings passes store into its BridgeDeps, then reads the file
// back through the same store.
class SettingsOpsTest : public testing::BridgeFixture {
 protected:
  // Declared before store on purpose: members are built in this order, and the store's path is
  // made from dir. They go in reverse, so the directory outlives the fixture's hold on the store.
  ts::TempDir dir{"uibridge-settings"};
  std::shared_ptr<settings::Store> store = std::make_shared<settings::Store>(dir / "settings.json");
};

// Follows SaveMediaConfig from the argument checks through the callback to the mirror that
// Snapshot reads. Three bridges are started in turn: one that accepts saves, one whose callback
// refuses, and one that signals over TLS.
TEST_F(SettingsOpsTest, MediaConfigValidation) {
  // What the callback was given, in order. Its size tells whether a save got past the checks, its
  // last element what the arguments were turned into.
  std::vector<shared::port::MediaConfig> applied;
  BridgeDeps b = Deps();
  b.OnMediaConfig = [&](const shared::port::MediaConfig& m) -> base::Status {
    applied.push_back(m);
    return {};
  };
  // The operation takes no volumes, so this value has to survive the saves; the snapshot further
  // down looks for the 70 again.
  b.MediaConfig.MicVolume = 70;
  Start(std::move(b));

  // Each row breaks one rule, except the one that shows the order of the checks. 1024 to 1027 is
  // accepted and 1024 to 1026 is one port too narrow; 1023 is too low a start, 65535 too high an
  // end, 65534 still good. Codec names are matched by exact case, so OPUS and g711 leave no codec
  // at all. The SRTP mode is matched the same way and may not be empty, while an empty DTMF mode
  // is accepted.
  struct Case {
    // A JSON array in the operation's order: first port, last port, codecs, SRTP mode, DTMF mode,
    // then the switches for echo cancelling, noise reduction and gain control.
    const char* args;
    std::string key;  // "" : accepted
  } cases[] = {
      {R"([1024,1027,["opus"],"disabled","",false,false,false])", ""},
      {R"([1024,1026,["opus"],"disabled","",false,false,false])", "error.media.rtpRange"},
      {R"([1023,2000,["opus"],"disabled","",false,false,false])", "error.media.rtpRange"},
      {R"([2000,65535,["opus"],"disabled","",false,false,false])", "error.media.rtpRange"},
      {R"([2000,65534,["opus"],"disabled","",false,false,false])", ""},
      {R"([1023,2000,[],"disabled","",false,false,false])", "error.media.rtpRange"},  // range checked first
      {R"([10000,20000,["OPUS","g711"],"disabled","",false,false,false])", "error.media.codecRequired"},
      {R"([10000,20000,["pcmu"],"","",false,false,false])", "error.media.srtpInvalid"},
      {R"([10000,20000,["pcmu"],"SDES-required","",false,false,false])", "error.media.srtpInvalid"},
      {R"([10000,20000,["pcmu"],"dtls-required","inband",false,false,false])", "error.media.dtmfInvalid"},
      {R"([10000,20000,["pcmu"],"sdes-optional","info",false,false,false])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Counted afresh for each row: an accepted one must add exactly one callback call, a refused
    // one none, so bad values are stopped before they reach the engine's side.
    const std::size_t before = applied.size();
    Json r = Call("SaveMediaConfig", c.args);
    if (c.key.empty()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
      EXPECT_EQ(applied.size(), before + 1);
    } else {
      EXPECT_EQ(r["error"]["code"], "media_cfg");
      EXPECT_EQ(r["error"]["key"], c.key);
      EXPECT_EQ(applied.size(), before);
    }
  }

  // Required SDES without TLS signalling is saved, and the answer says calls wait for TLS.
  const Json saved = Call("SaveMediaConfig", R"([10001,20000,["PCMU","pcmu","pcmu","g729"],"sdes-required","",true,false,true])");
  ASSERT_TRUE(saved["ok"]);
  EXPECT_EQ(saved["data"]["srtpNeedsTls"], true);
  const auto& m = applied.back();
  // The odd first port 10001 is raised to the next even one, 10002. RTP by convention takes an
  // even port and leaves the odd one above it to RTCP. The last port is passed on as given.
  EXPECT_EQ(m.RtpPortMin, 10002);
  EXPECT_EQ(m.RtpPortMax, 20000);
  // Four names went in and two come out: PCMU in capitals is not a known name and is dropped, the
  // second pcmu is a duplicate, and the order of the rest is kept.
  EXPECT_THAT(m.Codecs, ElementsAre("pcmu", "g729"));
  // The single codec field follows the list: it holds the first name that was kept.
  EXPECT_EQ(m.Codec, "pcmu");
  EXPECT_FALSE(m.Wideband);
  EXPECT_EQ(m.DtmfMode, "");
  EXPECT_TRUE(m.EchoCancel && !m.Denoise && m.AGC);
  // The mirror must hold the cleaned values the callback got, not the raw arguments, so the page
  // shows 10002 and two codecs. The volumes are those of the start, 70 and two zeros.
  EXPECT_TRUE(SameJson(Call("Snapshot")["data"]["mediaConfig"],
                       R"({"rtpPortMin":10002,"rtpPortMax":20000,"codecs":["pcmu","g729"],"srtp":"sdes-required",
                           "dtmfMode":"","echoCancel":true,"denoise":false,"agc":true,"micVolume":70,
                           "voiceVolume":0,"ringVolume":0})"));

  // Optional SDES lets a call go on without encryption, so nothing has to wait for TLS and the
  // flag is false, although signalling is still not over TLS here.
  EXPECT_EQ(Call("SaveMediaConfig", R"([10000,20000,["pcmu"],"sdes-optional","",true,false,true])")["data"]["srtpNeedsTls"],
            false);

  // A refused save leaves the mirror as it was.
  app.reset();
  BridgeDeps refusing = Deps();
  refusing.OnMediaConfig = [](const shared::port::MediaConfig&) -> base::Status {
    return base::Fail(base::Error("settings.json: read-only file system"));
  };
  Start(std::move(refusing));
  // Read before the refused save and compared after it. The refused values differ from these in
  // ports and codec, so a mirror written before the callback had agreed would show up here.
  const Json before = Call("Snapshot")["data"]["mediaConfig"];
  // The callback's error has no key of its own, so the page gets the operation's code and the
  // error's text, and no key field.
  EXPECT_TRUE(SameJson(Call("SaveMediaConfig", R"([10000,20000,["opus"],"disabled","",false,false,false])")["error"],
                       R"({"code":"media_cfg","message":"settings.json: read-only file system"})"));
  EXPECT_EQ(Call("Snapshot")["data"]["mediaConfig"], before);

  // Over TLS signalling required SDES is nothing to warn about.
  app.reset();
  BridgeDeps tls = Deps();
  tls.SignalsOverTLS = true;
  tls.OnMediaConfig = [](const shared::port::MediaConfig&) -> base::Status { return {}; };
  Start(std::move(tls));
  EXPECT_EQ(Call("SaveMediaConfig", R"([10000,20000,["pcmu"],"sdes-required","",true,false,true])")["data"]["srtpNeedsTls"],
            false);
}

// The mirror is copied into the snapshot as it stands, so the replacement of 0/0 by real ports has
// to happen before that, when the bridge takes over the settings. Otherwise the page would show a
// range of zeros.
TEST_F(SettingsOpsTest, UnsetPortRangeShowsTheEngineDefaults) {
  Start();  // the settings hold 0/0
  Json m = Call("Snapshot")["data"]["mediaConfig"];
  EXPECT_EQ(m["rtpPortMin"], 40000);
  EXPECT_EQ(m["rtpPortMax"], 40198);
}

// Two ways to treat a number out of range. A volume is pulled to the nearer end of 0 to 100 and
// the call succeeds; a line limit is refused with a key, and nothing is saved for it.
TEST_F(SettingsOpsTest, VolumesAreClampedAndLineLimitsChecked) {
  std::vector<std::array<int, 3>> volumes;
  BridgeDeps b = Deps();
  // Receives the volumes after clamping: -5, 150 and 50 arrive as 0, 100 and 50. The mirror must
  // show the same three numbers.
  b.OnVolumes = [&](int mic, int voice, int ring) -> base::Status {
    volumes.push_back({mic, voice, ring});
    return {};
  };
  // Line limits have no callback in this test; the store is where they are saved, and it is read
  // back at the end.
  b.Settings = store;
  Start(std::move(b));
  ASSERT_TRUE(Call("SetVolumes", "[-5,150,50]")["ok"]);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0], (std::array<int, 3>{0, 100, 50}));
  Json m = Call("Snapshot")["data"]["mediaConfig"];
  EXPECT_EQ(m["micVolume"], 0);
  EXPECT_EQ(m["voiceVolume"], 100);
  EXPECT_EQ(m["ringVolume"], 50);

  // The total may be 1 to 8, so 8 passes while 9 and 0 fail. With three lines, -1 and 9 are both
  // refused as inbound limits, and 0 is accepted in the first row. In the row with 0 and 9 both
  // numbers are bad, and the key is that of the total. The accepted row 2 and 1 stands last, so it
  // is what must be left in the store.
  struct Case {
    const char* args;
    std::string key;
  } cases[] = {
      {"[8,0]", ""},
      {"[9,0]", "error.lines.maxRange"},
      {"[0,0]", "error.lines.maxRange"},
      {"[0,9]", "error.lines.maxRange"},  // checked first
      {"[3,-1]", "error.lines.inboundRange"},
      {"[3,9]", "error.lines.inboundRange"},
      {"[2,1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Json r = Call("SetLineLimits", c.args);
    if (c.key.empty()) {
      EXPECT_TRUE(r["ok"].get<bool>());
    } else {
      EXPECT_EQ(r["error"]["code"], "line_limits");
      EXPECT_EQ(r["error"]["key"], c.key);
    }
  }
  // Loaded from the store and not taken from the bridge's mirror, so this proves the write. The 8
  // and 0 of the first row have been overwritten by 2 and 1.
  auto saved = store->Load(base::Context::Background());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Vorsa.MaxLines, 2);
  EXPECT_EQ(saved->Vorsa.MaxInbound, 1);
  EXPECT_EQ(Call("Snapshot")["data"]["maxLines"], 2);
}

// The scheduler moves only when the test advances it, so the stop times are checked to the
// millisecond without waiting.
TEST_F(SettingsOpsTest, SoundTestsStopOnTheirTimers) {
  BridgeDeps b = Deps();
  b.Tones = f.Tones;
  b.Ring = f.Ring;
  b.Timers = f.Scheduler;
  Start(std::move(b));

  // A length the operation does not accept is replaced by a default and not cut to the limit: 0
  // and 11 both give a voice test of 2 s, and -1 a ring test of 3 s. The 5 and the 10 are used as
  // given.
  struct Case {
    const char* op;
    int seconds;
    int plays;  // seconds
  } cases[] = {{"TestVoice", 0, 2}, {"TestVoice", 11, 2}, {"TestVoice", 5, 5}, {"TestRing", 10, 10}, {"TestRing", -1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.seconds));
    // Compared through string_view because op is a char pointer, and == on two of those would
    // compare addresses and not text.
    const bool voice = std::string_view(c.op) == "TestVoice";
    ASSERT_TRUE(Call(c.op, "[" + std::to_string(c.seconds) + "]")["ok"]);
    // Asks the fake that belongs to the operation, the tone player or the ringer, whether it is
    // sounding at this moment.
    const auto sounding = [&] { return voice ? f.Tones->Playing().has_value() : f.Ring->Ringing(); };
    EXPECT_TRUE(sounding());
    // Stops one millisecond short of the end, where the sound must still be on; the next step of
    // one millisecond must end it. For 5 s that means sounding at 4999 ms and silent at 5000 ms.
    f.Scheduler->Advance(std::chrono::seconds(c.plays) - std::chrono::milliseconds(1));
    EXPECT_TRUE(sounding());
    f.Scheduler->Advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(sounding());
    // No timer may be left over. One that stayed would fire during the next row and cut its sound
    // short.
    EXPECT_EQ(f.Scheduler->Pending(), 0u);
  }
  // The ring test starts the ringer with an empty profile.
  ASSERT_TRUE(f.Ring->LastProfile().has_value());
  EXPECT_EQ(*f.Ring->LastProfile(), vorsa::port::RingProfile{});

  EXPECT_EQ(f.Scheduler->Pending(), 0u);
}

// A sound test that does not start says why: no device of its kind, else
// the device layer's words in the sentence of that test.
TEST_F(SettingsOpsTest, ASoundTestThatDoesNotStartSaysWhy) {
  // Kept here as well as in the bridge, so each case can set the next error while the bridge is
  // running.
  auto mic = std::make_shared<RefusingMic>();
  BridgeDeps b = Deps();
  b.MicTest = mic;
  b.Tones = f.Tones;
  b.Ring = f.Ring;
  b.Timers = f.Scheduler;
  Start(std::move(b));
  // This error and the next one are built around a sentinel of the audio port, followed by the
  // device layer's own words. The third has only such words, and it is the one that falls back to
  // the key of the test that was asked for.
  const base::Error noMic = base::Errorf("{}: audio: no default capture device", vorsa::port::ErrNoMicrophone);
  const base::Error noSpeaker = base::Errorf("{}: audio: no default playback device", vorsa::port::ErrNoSpeaker);
  const base::Error busy("audio: open: Device unavailable");
  // One row for each sound test: how to make its fake fail, the code its refusals carry, and the
  // key used when the error names no missing device.
  struct Case {
    const char* op;
    std::function<void(const base::Error&)> fail;
    const char* code;
    const char* otherKey;
  } cases[] = {
      {"StartMicTest", [&](const base::Error& e) { mic->FailStart(e); }, "MIC_TEST_FAILED", "error.devices.micTestFailed"},
      {"TestVoice", [&](const base::Error& e) { f.Tones->FailStart(e); }, "TONE_TEST_FAILED", "error.devices.speakerTestFailed"},
      {"TestRing", [&](const base::Error& e) { f.Ring->FailStart(e); }, "RING_TEST_FAILED", "error.devices.ringTestFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The microphone test takes a switch, the two others a number of seconds.
    const std::string args = std::string_view(c.op) == "StartMicTest" ? "[false]" : "[1]";
    // Each error is tried on each operation, so the key is shown to follow the error and not the
    // operation: even a speaker test answers noMicrophone when that is what the device layer
    // reports.
    c.fail(noMic);
    EXPECT_TRUE(SameJson(Call(c.op, args)["error"], fmt::format(R"({{"code":"{}","key":"error.devices.noMicrophone","message":"{}"}})", c.code, noMic.Message())));
    c.fail(noSpeaker);
    EXPECT_TRUE(SameJson(Call(c.op, args)["error"], fmt::format(R"({{"code":"{}","key":"error.devices.noSpeaker","message":"{}"}})", c.code, noSpeaker.Message())));
    c.fail(busy);
    // With no sentinel, the key is the operation's own and the device layer's text is sent twice:
    // as message, and as the reason parameter for the page's sentence to include. The doubled
    // braces are how fmt writes a single one.
    EXPECT_TRUE(SameJson(Call(c.op, args)["error"], fmt::format(R"({{"code":"{}","key":"{}","message":"{}","params":{{"reason":"{}"}}}})", c.code, c.otherKey, busy.Message(), busy.Message())));
  }
  // A start that failed must not leave a stop timer behind, which could later silence a sound that
  // it did not start.
  EXPECT_EQ(f.Scheduler->Pending(), 0u);
}

// The ringer is shared by the test and by real calls. Here a call takes it over while the test's
// timer is still running, and the timer must notice that the ringing is no longer its own.
TEST_F(SettingsOpsTest, RingTestTimerLeavesAnIncomingCallRinging) {
  AddAccount(ts::TestAccount(1));
  BridgeDeps b = Deps();
  b.Ring = f.Ring;
  b.Timers = f.Scheduler;
  Start(std::move(b));
  ASSERT_TRUE(Call("TestRing", "[3]")["ok"]);
  vorsa::port::IncomingInvite invite;
  // The same number as the account added above, so the invite belongs to an account the program
  // knows.
  invite.AccountID = ts::TestULID(1);
  invite.From = "sip:carol@pbx.example.com";
  f.Sip->Offer(invite);
  // Makes sure the call is really ringing before time moves on; without it the last checks could
  // pass or fail for another reason.
  ASSERT_EQ(Call("Snapshot")["data"]["calls"][0]["state"], "incomingRinging");
  // Counted after the invite has arrived, so a stop made while the call took over the ringer is
  // not held against the timer.
  const int stops = f.Ring->Stops();
  // The full length of the test, 3 s, so its timer is due now. Both the count and the ringing are
  // checked, since a stop followed by a new start would leave the ringer on and be seen in the
  // count alone.
  f.Scheduler->Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.Ring->Stops(), stops);
  EXPECT_TRUE(f.Ring->Ringing());
}

// Runs the real export callback on a temporary directory with a fixed clock and zone, then looks
// at the answer, the file name, the permissions and the log.
TEST_F(SettingsOpsTest, TraceExportNamesTheFileAndCountsTheMessages) {
  // In POSIX zone strings the sign counts hours west of Greenwich, so the 3 means UTC-3. The scope
  // object keeps the zone for this test.
  ts::ScopedTimeZone tz("<-03>3");
  // 01:02:03 UTC on 1 March 2026. Three hours back is 22:02:03 on 28 February, as 2026 is no leap
  // year, so a file name made from UTC would have both the wrong day and the wrong hour.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(1) +
                  std::chrono::minutes(2) + std::chrono::seconds(3);
  std::vector<std::string> revealed;
  SipTraceExportDeps td;
  // The tracer must be given the time that Now reports. It returns one message but says 7, so the
  // count in the answer can only come from the tracer's number and not from counting the text.
  td.Trace = [&](Time exported) {
    EXPECT_EQ(exported, at);
    return TraceText{"INVITE sip:6001@pbx SIP/2.0\r\n", 7};
  };
  td.DiagnosticsDir = (dir / "diagnostics").string();
  // Fails on purpose. The file has been written by then, so the export must still succeed, and the
  // failure shows up as a single log record.
  td.Reveal = [&](const std::string& d) -> base::Status {
    revealed.push_back(d);
    return base::Fail(base::Error("xdg-open: not found"));
  };
  td.Now = [&] { return Time(at); };
  td.Log = f.Log();

  BridgeDeps b = Deps();
  b.ExportTrace = SipTraceExport(td);
  Start(std::move(b));
  Json r = Call("ExportSipTrace");
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // Local time: the day before in UTC-3.
  const fs::path file = dir / "diagnostics" / "sip-trace-20260228-220203.txt";
  EXPECT_EQ(r["data"]["path"], file.string());
  EXPECT_EQ(r["data"]["count"], 7);
  // A trace holds the addresses of calls, so only the owner may read or write the file, and only
  // the owner may enter its folder. The mask leaves out special bits such as set-group-ID, which a
  // parent folder can pass on.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "diagnostics").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(revealed, ElementsAre((dir / "diagnostics").string()));
  EXPECT_EQ(f.LogRecords.WithMessage("sip trace: open folder failed").size(), 1u);

  // Without a tracer the callback refuses with its own key.
  app.reset();
  // Only the folder is filled in, so the callback exists but has nothing to export. That differs
  // from leaving out ExportTrace altogether, which gives the general unavailable key, as the last
  // test shows.
  SipTraceExportDeps none;
  none.DiagnosticsDir = td.DiagnosticsDir;
  BridgeDeps b2 = Deps();
  b2.ExportTrace = SipTraceExport(none);
  Start(std::move(b2));
  EXPECT_TRUE(SameJson(Call("ExportSipTrace")["error"],
                       R"({"code":"sip_trace","key":"error.trace.unavailable","message":"SIP trace unavailable"})"));
}

// Clearing changes the history, the chats and the recordings at once, and the page learns of it by
// their revision numbers. A failed clear must leave these numbers alone; a successful one raises
// each by one.
TEST_F(SettingsOpsTest, ClearDataCodesAndRevisions) {
  // The callback captures this by reference, so assigning to it changes what the next
  // ClearLocalData gets.
  base::Status next;
  BridgeDeps b = Deps();
  b.ClearData = [&] { return next; };
  Start(std::move(b));
  // The three revisions in one array, read through Snapshot as the page reads them, so that one
  // comparison covers them together.
  const auto revs = [&] {
    Json s = Call("Snapshot")["data"];
    return std::array<std::uint64_t, 3>{s["historyRev"], s["chatRev"], s["recRev"]};
  };
  const auto start = revs();

  next = base::Fail(base::Error(ErrNoPersistence));
  // The sentinel gives this refusal a key; the database error further down has none and goes out
  // with its text alone. The raw string has the delimiter j because the message ends in a bracket
  // and a quote, which would close a plain one.
  EXPECT_TRUE(SameJson(Call("ClearLocalData")["error"],
                       R"j({"code":"CLEAR_FAILED","key":"error.clear.noPersistence","message":"local storage unavailable (in-memory mode)"})j"));
  next = base::Fail(base::Error("clear: DELETE FROM call_log: database is locked"));
  EXPECT_TRUE(SameJson(Call("ClearLocalData")["error"],
                       R"({"code":"CLEAR_FAILED","message":"clear: DELETE FROM call_log: database is locked"})"));
  // Two clears have failed by now, and neither may have moved a revision.
  EXPECT_EQ(revs(), start);

  next = {};
  EXPECT_TRUE(Call("ClearLocalData")["ok"].get<bool>());
  EXPECT_EQ(revs(), (std::array<std::uint64_t, 3>{start[0] + 1, start[1] + 1, start[2] + 1}));
}

// The page gets one list for capture and one for playback, made from the port's single list, and
// beside them the selection saved earlier.
TEST_F(SettingsOpsTest, AudioDevicesAreSplitAndTheChoiceSaved) {
  // After the id, the name and the backend come two switches: whether the device is its kind's
  // default, and whether it captures. So the first is a microphone that is not the default, and
  // the second is the default speaker.
  auto devices = std::make_shared<ListedDevices>(std::vector<vorsa::port::AudioDevice>{
      {"mic1", "USB Mic", "pulse", false, true}, {"spk1", "Speakers", "pulse", true, false},
      {"mic2", "Built-in", "pulse", true, true}});
  std::vector<AudioSelection> applied;
  BridgeDeps b = Deps();
  b.Devices = devices;
  // Returns nothing, so this step cannot refuse a choice; what the test checks is that it was
  // called once, and with what.
  b.SetAudio = [&](const AudioSelection& s) { applied.push_back(s); };
  b.Settings = store;
  Start(std::move(b));
  // In order: capture, playback and ring device, the ringtone file, and whether to ring on both.
  // The ring device is left empty, which is accepted and comes back as an empty id below.
  ASSERT_TRUE(Call("SetAudioDevices", R"(["mic2","spk1","","/home/ana/ring.wav",true])")["ok"]);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].RingtonePath, "/home/ana/ring.wav");
  // The saved selection must equal the applied one in full, or the next start would use other
  // devices than the running program.
  EXPECT_EQ(store->Load(base::Context::Background())->Devices, applied[0]);
  EXPECT_TRUE(SameJson(Call("ListAudioDevices")["data"], R"({
      "capture":[{"id":"mic1","name":"USB Mic","isDefault":false,"backend":"pulse"},
                 {"id":"mic2","name":"Built-in","isDefault":true,"backend":"pulse"}],
      "playback":[{"id":"spk1","name":"Speakers","isDefault":true,"backend":"pulse"}],
      "selection":{"captureId":"mic2","playbackId":"spk1","ringId":"","ringtonePath":"/home/ana/ring.wav","ringOnBoth":true}})"));
}

// One bridge with the small callbacks filled in, most of them noting their name and arguments in
// one list. Afterwards the snapshot is read, to see that the mirrors moved along with the
// callbacks.
TEST_F(SettingsOpsTest, SwitchesReachTheirCallbacksAndTheSnapshot) {
  // A sentinel made for this test. The bridge gets its address through NoCrashReport and can so
  // tell that there was no report from a copy that failed.
  const base::Sentinel noReport{"no crash report in the logs folder"};
  std::vector<std::string> calls;
  std::string pick = "/home/ana/ring.wav";
  // Captured by reference, like pick and opened, so the test can change the answers of a bridge
  // that is already running.
  base::Result<std::string> crash = base::Fail(base::Error(noReport));
  BridgeDeps b = Deps();
  b.OnSipTrace = [&](bool on, bool redact) { calls.push_back(fmt::format("trace {} {}", on, redact)); };
  b.OnTracePII = [&](bool on) { calls.push_back(fmt::format("pii {}", on)); };
  b.OnMediaDebug = [&](bool on) { calls.push_back(fmt::format("media {}", on)); };
  b.OnNotifyIncoming = [&](bool on) { calls.push_back(fmt::format("incoming {}", on)); };
  b.OnNotifyMissed = [&](bool on) { calls.push_back(fmt::format("missed {}", on)); };
  b.OnRecConsent = [&](bool on) { calls.push_back(fmt::format("consent {}", on)); };
  b.Reconnect = [&] { calls.push_back("reconnect"); };
  b.ClearMissed = [&] { calls.push_back("badge"); };
  base::Status opened;
  b.OpenLogsDir = [&] {
    calls.push_back("logs");
    return opened;
  };
  b.LogsDir = "/data/Tovu Phone/logs";
  b.ExportCrash = [&] { return crash; };
  b.NoCrashReport = &noReport;
  b.PickOpenPath = [&]() -> base::Result<std::string> { return pick; };
  Start(std::move(b));
  // The order of these pairs is the order the list of calls is compared in, so a new pair needs
  // its entry there at the same place.
  for (const auto& [op, args] : std::vector<std::pair<const char*, const char*>>{
           {"SetSipTrace", "[true,false]"}, {"SetTracePIIRedaction", "[true]"}, {"SetMediaDebug", "[true]"},
           {"SetNotifyIncoming", "[false]"}, {"SetNotifyMissed", "[false]"}, {"SetRecordingConsent", "[true]"},
           {"Reconnect", "[]"}, {"ClearMissedBadge", "[]"}, {"OpenLogsFolder", "[]"}}) {
    // The whole answer is compared, so these operations must return success and no data field.
    EXPECT_TRUE(SameJson(Call(op, args), R"({"ok":true})")) << op;
  }
  EXPECT_THAT(calls, ElementsAre("trace true false", "pii true", "media true", "incoming false", "missed false",
                                 "consent true", "reconnect", "badge", "logs"));
  // The switch is also read from the App itself, not only from the page's snapshot.
  EXPECT_FALSE(app->NotifyIncomingEnabled());
  Json snap = Call("Snapshot")["data"];
  EXPECT_TRUE(snap["diagnostics"]["sipTraceEnabled"].get<bool>());
  // Turned off by SetSipTrace, while redactTracePII two lines on was turned on by
  // SetTracePIIRedaction. The two are separate values, and setting one must not change the other.
  EXPECT_FALSE(snap["diagnostics"]["sipTraceRedact"].get<bool>());
  EXPECT_TRUE(snap["diagnostics"]["mediaDebug"].get<bool>());
  EXPECT_TRUE(snap["lgpd"]["redactTracePII"].get<bool>());
  EXPECT_TRUE(snap["recordingPolicy"]["consentAck"].get<bool>());

  // The same callback answers three times: with the sentinel, which has a key, with another error,
  // which goes out as text only, and then with a path, which becomes the data.
  EXPECT_TRUE(SameJson(Call("ExportCrashReport")["error"],
                       R"({"code":"crash_report","key":"error.crash.none","message":"no crash report in the logs folder"})"));
  crash = base::Fail(base::Error("copy crash report: disk full"));
  EXPECT_TRUE(SameJson(Call("ExportCrashReport")["error"], R"({"code":"crash_report","message":"copy crash report: disk full"})"));
  crash = std::string("/data/diagnostics/crash-report-20260101-000000.txt");
  EXPECT_TRUE(SameJson(Call("ExportCrashReport"),
                       R"({"ok":true,"data":{"path":"/data/diagnostics/crash-report-20260101-000000.txt"}})"));

  // No file manager could show the logs folder: the page is given its path.
  opened = base::Fail(base::Error("\"xdg-open\" ended with status 3"));
  // The path in params is LogsDir, which is handed over for this purpose; the error text itself
  // does not contain it.
  EXPECT_TRUE(SameJson(Call("OpenLogsFolder")["error"],
                       R"({"code":"logs_dir","key":"error.logs.openFailed","message":"\"xdg-open\" ended with status 3",)"
                       R"("params":{"path":"/data/Tovu Phone/logs"}})"));

  EXPECT_TRUE(SameJson(Call("PickAudioFile"), R"({"ok":true,"data":"/home/ana/ring.wav"})"));
  // An empty path is passed on as a success with empty data, so the page has to test for it and
  // will not see an error.
  pick = "";
  EXPECT_TRUE(SameJson(Call("PickAudioFile"), R"({"ok":true,"data":""})"));
}

// Every operation whose callback, port or service was left out, with the
// fixed answer it gives instead.
TEST_F(SettingsOpsTest, EveryAbsentCallbackAnswersItsUnavailableError) {
  BridgeDeps b = Deps();
  // Removed as well, so that no answer below can depend on a policy service being there.
  b.Calls.Policies = nullptr;
  app = std::make_unique<App>(std::move(b));  // not started: no window for dialogs either
  // Two messages shared by many of the rows, named so that a change of wording is made once.
  constexpr const char* kBuild = "unavailable in this build";
  constexpr const char* kBook = "address book unavailable";
  // The arguments are good enough not to fail for a reason of their own: SaveMediaConfig, for one,
  // gets a valid range, codec and mode, since a validation error would hide the answer under test.
  // SetAudioDevices is called with none, and its answer is still the unavailable one. An operation
  // that is added with a new optional callback needs a row here.
  struct Case {
    const char* op;
    const char* args;
    const char* code;
    const char* key;
    std::string message;
  } cases[] = {
      {"ListAudioDevices", "[]", "DEVICES_UNAVAILABLE", "error.devices.listUnavailable", "device listing unavailable"},
      {"SetAudioDevices", "[]", "DEVICES_UNAVAILABLE", "error.devices.selectUnavailable", "device selection unavailable"},
      {"PickAudioFile", "[]", "DIALOG_UNAVAILABLE", "error.dialog.unavailable", "file dialog unavailable"},
      {"SaveMediaConfig", R"([10000,20000,["opus"],"disabled","",false,false,false])", "media_cfg", "error.unavailable", kBuild},
      {"SetVolumes", "[1,2,3]", "volumes", "error.unavailable", kBuild},
      {"SetSipTrace", "[true,true]", "sip_trace", "error.unavailable", kBuild},
      {"SetTracePIIRedaction", "[true]", "lgpd_trace_pii", "error.unavailable", kBuild},
      {"SetMediaDebug", "[true]", "media_debug", "error.unavailable", kBuild},
      {"ExportSipTrace", "[]", "sip_trace", "error.unavailable", kBuild},
      {"ExportCrashReport", "[]", "crash_report", "error.unavailable", kBuild},
      {"OpenLogsFolder", "[]", "logs_dir", "error.unavailable", kBuild},
      {"OpenRecordingsFolder", "[]", "rec_dir", "error.unavailable", kBuild},
      {"ClearLocalData", "[]", "CLEAR_UNAVAILABLE", "error.clear.unavailable", "clearing data unavailable in this build"},
      {"Reconnect", "[]", "RECONNECT_UNAVAILABLE", "error.reconnect.unavailable", "reconnect unavailable"},
      {"StartMicTest", "[true]", "MIC_TEST_UNAVAILABLE", "error.devices.micTestUnavailable", "microphone test unavailable"},
      {"TestVoice", "[2]", "TONE_UNAVAILABLE", "error.devices.speakerTestUnavailable", "speaker test unavailable"},
      {"TestRing", "[2]", "RING_UNAVAILABLE", "error.devices.ringUnavailable", "ringtone unavailable"},
      {"RegenerateMcpToken", "[]", "MCP_TOKEN", "error.unavailable", kBuild},
      {"SetAutostart", "[true]", "autostart_unsupported", "error.autostart.unsupported",
       "autostart: not supported on this system"},
      {"SetGlobalShortcuts", "[true]", "SHORTCUTS_UNAVAILABLE", "error.shortcuts.unavailable",
       "global shortcuts unavailable in this build"},
      {"ProfileExport", "[]", "profile_export", "error.unavailable", kBuild},
      {"ProfileImportOpen", "[]", "profile_import", "error.unavailable", kBuild},
      {"ProfileImportApply", "[[]]", "profile_import", "error.unavailable", kBuild},
      {"ContactFetchPicture", R"(["https://example.com/a.png"])", "contact_picture", "error.contact.pictureUnreachable",
       "no picture fetcher"},
      {"ContactsList", R"(["","",false])", "contacts_list", "error.contact.unavailable", kBook},
      {"ContactGet", R"(["x"])", "contact_get", "error.contact.unavailable", kBook},
      {"ContactSave", R"(["",{}])", "contact_save", "error.contact.unavailable", kBook},
      {"ContactDelete", R"(["x"])", "contact_delete", "error.contact.unavailable", kBook},
      {"ContactSetFavorite", R"(["x",true])", "contact_favorite", "error.contact.unavailable", kBook},
      {"ContactBlock", R"(["x"])", "contact_block", "error.contact.unavailable", kBook},
      {"ContactSetAvatar", R"(["x",""])", "contact_avatar", "error.contact.unavailable", kBook},
      {"ContactRemoveAvatar", R"(["x"])", "contact_avatar_remove", "error.contact.unavailable", kBook},
      {"ContactGroups", "[]", "contact_groups", "error.contact.unavailable", kBook},
      {"ContactGroupCreate", R"(["x"])", "contact_group", "error.contact.unavailable", kBook},
      {"ContactGroupRename", R"(["x","y"])", "contact_group", "error.contact.unavailable", kBook},
      {"ContactGroupDelete", R"(["x"])", "contact_group", "error.contact.unavailable", kBook},
      {"ContactsImportOpen", "[]", "contacts_import", "error.contact.unavailable", kBook},
      {"ContactsImportApply", R"(["merge"])", "contacts_import", "error.contact.unavailable", kBook},
      {"ContactsExport", "[]", "contacts_export", "error.contact.unavailable", kBook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Json r = Call(c.op, c.args);
    EXPECT_FALSE(r["ok"].get<bool>());
    // Code, key and message are compared one by one, so a failure names the part that is wrong.
    // Other fields of the error are not looked at.
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["key"], c.key);
    EXPECT_EQ(r["error"]["message"], c.message);
  }

  // Those that never fail do nothing without their callback.
  for (const char* op : {"SetRecordingConsent", "SetNotifyIncoming", "SetNotifyMissed", "SetCloseToTray",
                         "SetMcpRequireToken", "SetMcpEnabled"}) {
    EXPECT_TRUE(Call(op, "[true]")["ok"].get<bool>()) << op;
  }
  for (const char* op : {"ClearMissedBadge", "StopMicTest", "ContactsImportCancel", "ProfileImportCancel"}) {
    EXPECT_TRUE(Call(op)["ok"].get<bool>()) << op;
  }
  // Operations that only read answer with an empty value and not an error: level 0, autostart
  // unsupported, no shortcut keys, no names. The page can show these without a special case.
  EXPECT_TRUE(SameJson(Call("MicLevel"), R"({"ok":true,"data":0})"));
  EXPECT_TRUE(SameJson(Call("GetAutostart"), R"({"ok":true,"data":{"enabled":false,"supported":false}})"));
  EXPECT_TRUE(SameJson(Call("Shortcuts"), R"({"ok":true,"data":{"available":false,"enabled":false,"keys":[]}})"));
  EXPECT_TRUE(SameJson(Call("ContactNames", R"([["6001"]])"), R"({"ok":true,"data":{"names":{}}})"));
}

}  // namespace
}  // namespace tovu::uibridge
