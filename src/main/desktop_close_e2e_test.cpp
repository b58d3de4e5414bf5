// The desktop program's ends, run whole on a headless desktop (Xvfb and a
// private bus, a temporary home): Quit from the notification-area icon and
// the close log it leaves, the start-ups that cannot go on (exit 1), a close
// step that hangs (the watchdog's exit 3), and the agent endpoint switched
// on in the settings, driven by the MCP client. Faults that cannot be made
// from outside are planted through the program's test hook
// (TOVU_TEST_FAULT). Skipped where Xvfb or dbus-daemon is missing.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/desktop_e2e_test.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "platform/desktop/shell/testhost/client.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace tovu::main {
namespace {

namespace tpc = tovu::platform::sip::testpeer;
using shell::testhost::Client;
using shell::testhost::Json;


// The session log's records, in order.
std::vector<Json> SessionLog(const desktoptest::Desktop& desk) {
  std::vector<Json> out;
  std::ifstream in(e2e::DataDir(desk.Dir()) / "logs" / "qiv-gui-sip.log");
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// "msg" or "msg step" for each close record, in order.
std::vector<std::string> CloseRecords(const std::vector<Json>& log) {
  std::vector<std::string> out;
  for (const Json& j : log) {
    const std::string msg = j.value("msg", "");
    if (!msg.starts_with("close")) continue;
    out.push_back(j.contains("step") ? msg + " " + j.value("step", "") : msg);
  }
  return out;
}

const Json* FindRecord(const std::vector<Json>& log, std::string_view msg) {
  for (const Json& j : log) {
    if (j.value("msg", "") == msg) return &j;
  }
  return nullptr;
}

class DesktopEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window runs on GTK, whose GLib is not built for ThreadSanitizer.
    if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
    std::string whyNot;
    desk_ = desktoptest::Desktop::Start(&whyNot);
    if (!desk_) GTEST_SKIP() << whyNot;
    out_ = desk_->Dir() / "program.log";
  }

  std::unique_ptr<Client> Launch(std::vector<std::string> env, std::string* whyNot) {
    env.push_back("TOVU_TEST_CONTROL_FD=3");
    return Client::Start(*desk_, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, out_, whyNot, env);
  }

  // Starts the program, asks it to quit as the icon does and waits for its
  // end.
  std::optional<int> RunAndQuit(std::vector<std::string> env) {
    std::string whyNot;
    auto program = Launch(std::move(env), &whyNot);
    if (!program) {
      ADD_FAILURE() << whyNot;
      return std::nullopt;
    }
    if (!program->WaitForType("started", e2e::kStartLimit)) {
      ADD_FAILURE() << e2e::ReadAll(out_);
      return std::nullopt;
    }
    EXPECT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
    return program->Process().Wait(std::chrono::seconds(40));
  }

  // Starts the program again beside the running one, as a person would
  // (same home, no test control), and waits for its end.
  std::optional<int> StartAgain(const std::vector<std::string>& args, const std::filesystem::path& out,
                                std::vector<std::string> env = {}) {
    std::vector<std::string> argv{TOVU_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = shell::testhost::HostEnv(*desk_, TOVU_SHELL_LAB);
    all.insert(all.end(), env.begin(), env.end());
    desktoptest::Process again(argv, all, out);
    if (!again.Started()) return std::nullopt;
    return again.Wait(desktoptest::kDeadline);
  }

  std::unique_ptr<desktoptest::Desktop> desk_;
  std::filesystem::path out_;
};

// The files of the folder a running program holds open that were removed
// under it (renamed over or deleted).
std::vector<std::string> DeletedFilesHeld(pid_t pid, const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with(folder.string()) && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

// Waits for a condition of the program or the desktop to hold.
bool Until(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + desktoptest::kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A notification-area host on the desktop's bus, in a child process of the
// desktop, from Start until the test lets it go.
class TrayHost {
 public:
  explicit TrayHost(const desktoptest::Desktop& desk) {
    if (::pipe(ready_) != 0 || ::pipe(leave_) != 0) return;
    thread_ = std::thread([this, &desk] {
      failure_ = desk.InLoop([this](desktoptest::MainLoop&) -> std::string {
        std::string why;
        auto watcher = desktoptest::FakeTrayWatcher::Start(&why);
        if (!watcher) return why;
        if (!watcher->WaitForItem()) return "the icon never registered";
        (void)!::write(ready_[1], "r", 1);
        char c = 0;
        (void)!::read(leave_[0], &c, 1);
        return "";
      });
    });
  }
  ~TrayHost() { Leave(); }

  // Until the program's icon has registered with the host.
  bool WaitShowing() {
    pollfd p{ready_[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, static_cast<int>(desktoptest::kDeadline.count() * 1000)) == 1 && ::read(ready_[0], &c, 1) == 1;
  }
  // The host goes away; what went wrong in it, if anything.
  std::string Leave() {
    if (thread_.joinable()) {
      (void)!::write(leave_[1], "l", 1);
      thread_.join();
      for (int fd : {ready_[0], ready_[1], leave_[0], leave_[1]}) ::close(fd);
    }
    return failure_;
  }

 private:
  int ready_[2] = {-1, -1};
  int leave_[2] = {-1, -1};
  std::string failure_;
  std::thread thread_;
};

// The crash file of the session of that process.
std::filesystem::path CrashFile(const std::filesystem::path& data, pid_t pid) {
  for (const auto& f : std::filesystem::directory_iterator(data / "logs")) {
    const std::string name = f.path().filename();
    if (name.starts_with("crash-") && name.ends_with("-" + std::to_string(pid) + ".log")) return f.path();
  }
  return {};
}

// What the running program's session keeps while later starts come and go:
// its session log and its armed crash file, both still open in the
// program, and its one recorded start.
void ExpectFilesOfOneSession(const std::filesystem::path& data, pid_t pid) {
  EXPECT_EQ(DeletedFilesHeld(pid, data), std::vector<std::string>{});
  std::vector<std::string> logs;
  for (const auto& f : std::filesystem::directory_iterator(data / "logs")) logs.push_back(f.path().filename());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{CrashFile(data, pid).filename(), "qiv-gui-sip.log"}));
  const Json state = Json::parse(e2e::ReadAll(data / "updates" / "state.json"), nullptr, false);
  EXPECT_EQ(state.value("recentStarts", Json::array()).size(), 1u) << state.dump();
}

// Starting the program again while it runs (how a person brings the window
// back): each later start hands its argument to the running one and ends
// with 0 before it touches the data folder, so the running one keeps its
// session log and its armed crash file, and a crash of it still leaves its
// report.
TEST_F(DesktopEnds, LaterStartsHandOverAndLeaveTheRunningOnesFilesAlone) {
  std::string whyNot;
  auto program = Launch({}, &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  const std::filesystem::path data = e2e::DataDir(desk_->Dir());
  const pid_t pid = program->Process().Pid();

  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const std::string target = "sip:600" + std::to_string(i) + "@127.0.0.1";
    const std::filesystem::path out = desk_->Dir() / ("again" + std::to_string(i) + ".log");
    EXPECT_EQ(StartAgain({target}, out), std::optional<int>(0)) << e2e::ReadAll(out);
    EXPECT_EQ(e2e::ReadAll(out), "");
    auto prefill = program->WaitFor([&](const Json& j) {
      return j.value("type", "") == "event" && j.value("name", "") == "dial:prefill" &&
             j["payload"].value("target", "") == target;
    });
    EXPECT_TRUE(prefill) << e2e::ReadAll(out_);
  }
  ExpectFilesOfOneSession(data, pid);
  ASSERT_EQ(::kill(pid, SIGABRT), 0);
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(128 + SIGABRT)) << e2e::ReadAll(out_);
  EXPECT_NE(e2e::ReadAll(CrashFile(data, pid)).find("SIGABRT"), std::string::npos) << e2e::ReadAll(out_);
}

// Without a session bus (ssh -X, a bare window manager) nothing on the bus
// tells a second start that one runs: the data folder's lock does. The
// second start says so in one line, ends with 1 and leaves the folder as
// it was.
TEST_F(DesktopEnds, WithoutABusASecondStartFindsTheDataFolderHeld) {
  std::string whyNot;
  auto program = Launch({"DBUS_SESSION_BUS_ADDRESS="}, &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  const std::filesystem::path data = e2e::DataDir(desk_->Dir());
  const pid_t pid = program->Process().Pid();

  const std::filesystem::path out = desk_->Dir() / "again.log";
  EXPECT_EQ(StartAgain({}, out, {"DBUS_SESSION_BUS_ADDRESS="}), std::optional<int>(1));
  EXPECT_EQ(e2e::ReadAll(out), "tovu-phone: another instance uses the data folder \"" + data.string() +
                                   "\" (process " + std::to_string(pid) + ")\n");
  ExpectFilesOfOneSession(data, pid);
  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(std::chrono::seconds(40)), std::optional<int>(0)) << e2e::ReadAll(out_);
}

TEST_F(DesktopEnds, QuitFromTheIconClosesInOrder) {
  std::string whyNot;
  auto program = Launch({}, &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  // A panel that comes up after the program: the icon registers with it
  // then, and its Quit entry is clicked as a person would.
  const std::string failure = desk_->InLoop([](desktoptest::MainLoop&) -> std::string {
    std::string why;
    auto watcher = desktoptest::FakeTrayWatcher::Start(&why);
    if (!watcher) return why;
    auto item = watcher->WaitForItem();
    if (!item) return "the icon never registered";
    auto menu = watcher->Menu(*item);
    if (!menu) return menu.error().Message();
    // Quit is the menu's last entry.
    const desktoptest::MenuEntry* quit = nullptr;
    for (const auto& e : *menu) {
      if (e.Type != "separator" && e.Visible) quit = &e;
    }
    if (quit == nullptr) return "the menu has no entries";
    if (auto st = watcher->Click(*item, quit->ID); !st) return st.error().Message();
    return "";
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(program->Process().Wait(std::chrono::seconds(40)), std::optional<int>(0)) << e2e::ReadAll(out_);

  const auto log = SessionLog(*desk_);
  const std::vector<std::string> want = {
      "close started",
      "close step started global shortcuts", "close step done global shortcuts",
      "close step started sip unregister",   "close step done sip unregister",
      "close step started sip adapter",      "close step done sip adapter",
      "close step started history database", "close step done history database",
      "close step started window teardown",  "close step done window teardown",
      "close step started tray icon",        "close step done tray icon",
      "close step started media engine",     "close step done media engine",
      "close done"};
  EXPECT_EQ(CloseRecords(log), want);
  const Json* started = FindRecord(log, "close started");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->value("limit_ms", 0), 8000);
  // A start that ended through the close is no failed start: the crash-loop
  // guard keeps no record of it.
  const Json state = Json::parse(e2e::ReadAll(e2e::DataDir(desk_->Dir()) / "updates" / "state.json"), nullptr, false);
  EXPECT_EQ(state.value("recentStarts", Json()), Json::array()) << state.dump();
}

// Start-ups that cannot go on: exit 1 and the reason in the session log
// (and, where the reason is printed, on standard error).
struct BadStart {
  std::string name;
  std::string fault;                                              // TOVU_TEST_FAULT
  std::function<void(const std::filesystem::path& data)> prepare;  // before the start
  std::string logged;
  std::string printed;
  bool engineStarted;  // the start got as far as the media engine
  std::vector<std::string> env = {};
};

void ChangedMigration(const std::filesystem::path& data) {
  // A database whose ledger says its first migration was another script.
  std::filesystem::create_directories(data);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "qiv.db").c_str(), &db), SQLITE_OK);
  const char* sql =
      "CREATE TABLE schema_migrations (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL,"
      " checksum TEXT NOT NULL CHECK (length(checksum) = 64), applied_at TEXT);"
      "INSERT INTO schema_migrations VALUES (1, '0001_something_else.sql', printf('%064d', 0), NULL);"
      "PRAGMA user_version = 1;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

void UnusableSecretStore(const std::filesystem::path& data) {
  // No vault on the private bus, and the file store's salt cannot be read:
  // the lab password cannot be stored.
  std::filesystem::create_directories(data / "secrets.salt");
}

TEST_F(DesktopEnds, StartsThatCannotGoOnEndWithOne) {
  // A sound system configuration that does not parse: no audio system can
  // be used, so the media engine cannot be made.
  const std::filesystem::path brokenAlsa = desk_->Dir() / "asound.conf";
  std::ofstream(brokenAlsa) << "pcm.!default {\n";
  const std::vector<BadStart> cases = {
      {"catalogs unreadable", "no-catalogs", nullptr, "i18n: catalogs unreadable", "", false},
      {"changed migration", "", ChangedMigration, "persistence: refusing to start, an applied migration changed",
       "persistence: refusing to start, an applied migration changed: sqlitedb: an applied migration changed", true},
      {"lab password not stored", "", UnusableSecretStore, "keyring:", "keyring: ", true},
      {"media engine unusable", "", nullptr, "media:", "media: deviceaudio: init context: ", false,
       {"ALSA_CONFIG_PATH=" + brokenAlsa.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(desk_->Dir() / "home");
    if (c.prepare) c.prepare(e2e::DataDir(desk_->Dir()));
    std::vector<std::string> env = {"QIV_SMOKE_AOR=sip:alice@127.0.0.1:9", "QIV_SMOKE_USER=alice",
                                    "QIV_SMOKE_PASS=alice-pass"};
    if (!c.fault.empty()) env.push_back("TOVU_TEST_FAULT=" + c.fault);
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::string whyNot;
    auto program = Launch(env, &whyNot);
    ASSERT_NE(program, nullptr) << whyNot;
    EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(1)) << e2e::ReadAll(out_);
    const auto log = SessionLog(*desk_);
    const Json* rec = FindRecord(log, c.logged);
    ASSERT_NE(rec, nullptr) << e2e::ReadAll(out_);
    EXPECT_EQ(rec->value("level", ""), "ERROR");
    EXPECT_TRUE(rec->contains("err"));
    if (!c.printed.empty()) {
      EXPECT_NE(e2e::ReadAll(out_).find(c.printed), std::string::npos) << e2e::ReadAll(out_);
    }
    // The close's end still runs, with no watchdog armed; an engine that
    // was started is let go.
    const std::vector<std::string> engineSteps = {"close step started media engine", "close step done media engine"};
    EXPECT_EQ(CloseRecords(log), c.engineStarted ? engineSteps : std::vector<std::string>{});
  }
}

// Closing the window with close-to-tray on (the default): behind an icon a
// host shows, it hides; with no host it stays in reach (minimised, which
// does nothing without a window manager), and the settings page says why.
// A host that goes away while the window is hidden brings it back.
TEST_F(DesktopEnds, CloseHidesOnlyBehindAShownIcon) {
  std::string whyNot;
  auto program = Launch({}, &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  auto trayShown = [&] {
    return program->Request(Json{{"cmd", "op"}, {"op", "Snapshot"}, {"args", "[]"}})["reply"]["data"]["ui"].value(
        "trayShown", false);
  };
  auto visible = [&] { return desk_->Run({"xdotool", "search", "--onlyvisible", "--name", "^Tovu Phone$"}) == 0; };
  // Closes as the close button does; the screenshot after it comes from the
  // main loop once the close has been handled there.
  auto close = [&] {
    ASSERT_TRUE(program->Request(Json{{"cmd", "close"}}).value("ok", false));
    (void)program->Request(Json{{"cmd", "screenshot"}, {"path", (desk_->Dir() / "closed.png").string()}});
  };

  EXPECT_FALSE(trayShown());
  close();
  EXPECT_TRUE(visible());

  TrayHost host(*desk_);
  ASSERT_TRUE(host.WaitShowing());
  ASSERT_TRUE(Until(trayShown));
  close();
  EXPECT_FALSE(visible());
  EXPECT_EQ(host.Leave(), "");
  EXPECT_TRUE(Until(visible)) << e2e::ReadAll(out_);
  EXPECT_FALSE(trayShown());
  close();
  EXPECT_TRUE(visible());

  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(std::chrono::seconds(40)), std::optional<int>(0)) << e2e::ReadAll(out_);
}

// A Secret Service that runs but has no default keyring (storing would ask
// the person to create one, at every start): the program asks no one, keeps
// the passwords in the file store for the session, and SystemInfo says so.
TEST_F(DesktopEnds, AKeyringWithoutADefaultOneGivesWayToTheFileStoreUnasked) {
  if (!tpc::Find("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  const std::filesystem::path keyringOut = desk_->Dir() / "keyring.log";
  desktoptest::Process keyring({"gnome-keyring-daemon", "--start", "--foreground", "--components=secrets"},
                               shell::testhost::HostEnv(*desk_, TOVU_SHELL_LAB), keyringOut);
  ASSERT_TRUE(keyring.Started());
  ASSERT_EQ(desk_->Run({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}), 0)
      << e2e::ReadAll(keyringOut);

  std::string whyNot;
  auto program = Launch({}, &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  const Json info = program->Request(Json{{"cmd", "op"}, {"op", "SystemInfo"}, {"args", "[]"}});
  EXPECT_EQ(info["reply"]["data"].value("secretStore", ""), "file") << info.dump();
  const Json saved = program->Request(
      Json{{"cmd", "op"},
           {"op", "SaveAccount"},
           {"args", R"(["", "Lab", "alice", "127.0.0.1:9", "", "", "", "udp", 300, 30, "", "alice-pass"])"}});
  EXPECT_TRUE(saved["reply"].value("ok", false)) << saved.dump();

  const std::filesystem::path data = e2e::DataDir(desk_->Dir());
  EXPECT_TRUE(std::filesystem::exists(data / "secrets.bin"));
  const auto log = SessionLog(*desk_);
  const Json* fallback =
      FindRecord(log, "keyring: OS vault unavailable -- using the AES-256-GCM file fallback (ADR-005, reduced protection §20.2)");
  ASSERT_NE(fallback, nullptr) << e2e::ReadAll(out_);
  EXPECT_EQ(fallback->value("err", ""), "the Secret Service has no default keyring");
  // Nobody was asked for a keyring, so none was made.
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(desk_->Dir() / "home" / "data" / "keyrings", ec)) {
    EXPECT_NE(f.path().extension(), ".keyring") << f.path();
  }
  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(std::chrono::seconds(40)), std::optional<int>(0)) << e2e::ReadAll(out_);
}

// A start without a display (with or without a session bus) says so in one
// line and ends with 1 before it makes anything: no data folder, no session
// log, no recorded start.
TEST_F(DesktopEnds, AStartWithoutADisplaySaysSoAndMakesNothing) {
  for (const auto& env : {std::vector<std::string>{"DISPLAY="},
                          std::vector<std::string>{"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="}}) {
    SCOPED_TRACE(::testing::PrintToString(env));
    std::filesystem::remove_all(desk_->Dir() / "home");
    const std::filesystem::path out = desk_->Dir() / "nodisplay.log";
    std::filesystem::remove(out);
    EXPECT_EQ(StartAgain({}, out, env), std::optional<int>(1));
    EXPECT_EQ(e2e::ReadAll(out),
              "tovu-phone: cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs a "
              "desktop session\n");
    EXPECT_FALSE(std::filesystem::exists(desk_->Dir() / "home" / "config" / "Tavessa Sistemas"));
  }
}

TEST_F(DesktopEnds, AHangingCloseStepEndsWithThree) {
  const auto code = RunAndQuit({"TOVU_TEST_FAULT=hang:sip adapter"});
  EXPECT_EQ(code, std::optional<int>(3)) << e2e::ReadAll(out_);
  const auto log = SessionLog(*desk_);
  const Json* fired = FindRecord(log, "close: the watchdog ends the process");
  ASSERT_NE(fired, nullptr) << e2e::ReadAll(out_);
  EXPECT_EQ(fired->value("level", ""), "ERROR");
  EXPECT_EQ(fired->value("step", ""), "sip adapter");
  EXPECT_GE(fired->value("after_ms", 0), 8000);
  // Nothing after the step it caught.
  const auto records = CloseRecords(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "close: the watchdog ends the process sip adapter");
  EXPECT_EQ(std::count(records.begin(), records.end(), "close step done sip adapter"), 0);
}

// The agent endpoint switched on in the settings: the MCP client places a
// call a SIPp peer answers and hangs it up, the REST routes reach it, its
// allow-list refuses other targets, and the close stops it in its own step.
TEST_F(DesktopEnds, AgentEndpointFromTheSettings) {
  for (const char* prog : {"kamailio", "sipp", "node", "pulseaudio"}) {
    if (!tpc::Find(prog)) GTEST_SKIP() << prog << " is not installed";
  }
  tpc::Kamailio kam;
  ASSERT_EQ(kam.Start(std::filesystem::path(TOVU_DESKTOP_CALLS_CFG)), "");
  const std::string registrar = "127.0.0.1:" + std::to_string(kam.Port());
  std::string whyNot;
  auto pulse = audiotest::PrivatePulse::Start(&whyNot);
  if (!pulse) GTEST_SKIP() << whyNot;

  // The peer: answers one call and takes the caller's BYE.
  const std::uint16_t peerPort = tpc::FreePort();
  const std::filesystem::path sippOut = desk_->Dir() / "sipp.log";
  tpc::Process sipp({*tpc::Find("sipp"), "-sf",
                     (std::filesystem::path(TOVU_DESKTOP_SIPP_DIR).parent_path() / "sipp" / "uas_echo.xml").string(),
                     "-i", "127.0.0.1", "-p", std::to_string(peerPort), "-mp", std::to_string(tpc::FreePort()), "-t",
                     "u1", "-nostdin", "-m", "1", "-timeout", "60", "-timeout_error"},
                    sippOut, desk_->Dir());
  ASSERT_TRUE(tpc::WaitUdp(peerPort, std::chrono::seconds(5))) << e2e::ReadAll(sippOut);

  std::filesystem::create_directories(e2e::DataDir(desk_->Dir()));
  const int port = tpc::FreePort();
  std::ofstream(e2e::DataDir(desk_->Dir()) / "settings.json")
      << Json{{"mcp",
               {{"enabled", true},
                {"port", port},
                {"requireToken", true},
                {"confirmOutbound", true},
                {"allowedTargets", {"6002"}},
                {"restApi", true}}}}
             .dump();

  auto program = Launch({"PULSE_SERVER=" + pulse->Server(), "QIV_SMOKE_LABEL=Lab", "QIV_SMOKE_AOR=sip:alice@" + registrar, "QIV_SMOKE_USER=alice",
                         "QIV_SMOKE_PASS=alice-pass", "QIV_SMOKE_REGISTRAR=sip:" + registrar},
                        &whyNot);
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << e2e::ReadAll(out_);
  ASSERT_TRUE(program->WaitFor([](const Json& j) {
    return j.value("type", "") == "event" && j.value("name", "") == "account:registrationChanged" &&
           j["payload"].value("registered", false);
  })) << e2e::ReadAll(out_) << kam.Log();

  // The page's view of the endpoint: where it runs and its token.
  Json snap = program->Request(Json{{"cmd", "op"}, {"op", "Snapshot"}, {"args", "[]"}});
  const Json mcp = snap["reply"]["data"].value("mcp", Json::object());
  ASSERT_TRUE(mcp.value("running", false)) << snap.dump();
  const std::string url = mcp.value("endpoint", "");
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  const std::string token = mcp.value("token", "");
  ASSERT_EQ(token.size(), 43u);

  const std::filesystem::path nodeOut = desk_->Dir() / "node.log";
  desktoptest::Process node({tpc::Find("node").value(), "--test", "--test-reporter=spec", TOVU_AGENT_E2E_SCRIPT},
                            {"PATH=/usr/bin:/bin", "TOVU_MCP_URL=" + url, "TOVU_MCP_TOKEN=" + token,
                             "TOVU_MCP_PEER=sip:6002@127.0.0.1:" + std::to_string(peerPort)},
                            nodeOut);
  ASSERT_TRUE(node.Started());
  EXPECT_EQ(node.Wait(std::chrono::seconds(60)), std::optional<int>(0)) << e2e::ReadAll(nodeOut) << e2e::ReadAll(out_);
  std::cout << e2e::ReadAll(nodeOut);
  // The peer saw the call answered and the agent's BYE.
  EXPECT_EQ(sipp.Wait(desktoptest::kDeadline), 0) << e2e::ReadAll(sippOut);

  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(std::chrono::seconds(40)), std::optional<int>(0)) << e2e::ReadAll(out_);
  const auto log = SessionLog(*desk_);
  const auto records = CloseRecords(log);
  EXPECT_NE(std::find(records.begin(), records.end(), "close step done mcp server"), records.end());
  const Json* ready = FindRecord(log, "mcp: agent endpoint ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->value("url", ""), url);
  EXPECT_TRUE(ready->value("tokenAuth", false));
  EXPECT_TRUE(ready->value("restApi", false));
}

}  // namespace
}  // namespace tovu::main
