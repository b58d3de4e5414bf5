// The desktop program end to end: on a headless desktop (Xvfb and a private
// bus) against a Kamailio registrar on loopback, with the lab account from
// the environment. The program is driven through its test control socket.
// Calls run on the real media engine over a private PulseAudio server with a
// null sink, against SIPp peers whose media is the test's own RTP socket.
// Skipped where Xvfb, dbus-daemon, kamailio, sipp or pulseaudio is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cmath>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/audio/audiotest/audiotest.hpp"
#include "main/desktop_e2e_test.hpp"
#include "platform/desktop/shell/testhost/client.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace tovu::main {
namespace {

namespace tp = tovu::platform::sip::testpeer;
using shell::testhost::Client;
using shell::testhost::Json;

using e2e::ReadAll;

// How the person ends the program: Quit (as from the notification-area
// icon) or a polite kill; either runs the close and ends with 0.
class DesktopProgram : public ::testing::TestWithParam<std::string> {};

TEST_P(DesktopProgram, RegistersTheLabAccountAndClosesCleanly) {
  // The window runs on GTK, whose GLib is not built for ThreadSanitizer.
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  tp::Kamailio kam;
  if (!tp::Find("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::string failure = kam.Start(std::filesystem::path(TOVU_DESKTOP_REGISTRAR_CFG));
  ASSERT_TRUE(failure.empty()) << failure;
  std::string whyNot;
  auto desk = desktoptest::Desktop::Start(&whyNot);
  if (!desk) GTEST_SKIP() << whyNot;

  const std::string registrar = "127.0.0.1:" + std::to_string(kam.Port());
  const std::filesystem::path out = desk->Dir() / "program.log";
  auto program = Client::Start(*desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, out, &whyNot,
                               {"TOVU_TEST_CONTROL_FD=3", "QIV_SMOKE_LABEL=Lab", "QIV_SMOKE_AOR=sip:alice@" + registrar,
                                "QIV_SMOKE_USER=alice", "QIV_SMOKE_PASS=alice-pass", "QIV_SMOKE_REGISTRAR=sip:" + registrar});
  ASSERT_NE(program, nullptr) << whyNot;

  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << ReadAll(out);
  auto reg = program->WaitFor([](const Json& j) {
    return j.value("type", "") == "event" && j.value("name", "") == "account:registrationChanged" &&
           j["payload"].value("registered", false);
  });
  ASSERT_TRUE(reg) << ReadAll(out) << kam.Log();

  // What the page reads: the default account registered with 200.
  Json snap = program->Request(Json{{"cmd", "op"}, {"op", "Snapshot"}, {"args", "[]"}});
  ASSERT_TRUE(snap.value("ok", false)) << snap.dump();
  const Json& registration = snap["reply"]["data"]["registration"];
  EXPECT_TRUE(registration.value("registered", false)) << snap.dump();
  EXPECT_EQ(registration.value("code", 0), 200) << snap.dump();
  EXPECT_NE(kam.Bindings().find("alice"), std::string::npos);

  // What the program says it is: this build's version, commit and day, the
  // change log it carries, and the maker its data folder is named after; the
  // session log's first record names the same build.
  auto op = [&](const std::string& name) {
    Json r = program->Request(Json{{"cmd", "op"}, {"op", name}, {"args", "[]"}});
    EXPECT_TRUE(r["reply"].value("ok", false)) << r.dump();
    return r["reply"]["data"];
  };
  const Json info = op("SystemInfo");
  EXPECT_THAT(info.value("version", ""), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+")) << info.dump();
  EXPECT_THAT(info.value("commit", ""), ::testing::MatchesRegex("[0-9a-f]{7,}|unknown")) << info.dump();
  EXPECT_THAT(info.value("buildDate", ""), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}")) << info.dump();
  const std::string maker = e2e::DataDir(desk->Dir()).parent_path().filename().string();
  EXPECT_EQ(info.value("company", ""), maker);
  EXPECT_EQ(info.value("license", ""), maker);
  EXPECT_THAT(op("Changelog").value("markdown", ""), ::testing::HasSubstr("\n## " + info.value("version", "?") + "\n"));
  std::ifstream sessionLog(e2e::DataDir(desk->Dir()) / "logs" / "qiv-gui-sip.log");
  std::string first;
  std::getline(sessionLog, first);
  const Json started = Json::parse(first, nullptr, false);
  EXPECT_EQ(started.value("msg", ""), "session started") << first;
  EXPECT_EQ(started.value("version", ""), info.value("version", "?")) << first;
  EXPECT_EQ(started.value("commit", ""), info.value("commit", "?")) << first;

  if (GetParam() == "quit") {
    ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  } else {
    ASSERT_EQ(::kill(program->Process().Pid(), SIGTERM), 0);
  }
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(0)) << ReadAll(out);
}

INSTANTIATE_TEST_SUITE_P(Endings, DesktopProgram, ::testing::Values("quit", "sigterm"));

// The program's TLS server is the one of the first TLS account it starts
// with (here an account an older version kept in its settings). An account
// on TLS to another server cannot have a line: the page is told so, not
// that the line failed, when it is saved, when it is enabled and in its row.
TEST(DesktopAccounts, ATlsAccountOnAnotherServerIsRefusedAsSuch) {
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  std::string whyNot;
  auto desk = desktoptest::Desktop::Start(&whyNot);
  if (!desk) GTEST_SKIP() << whyNot;
  std::filesystem::create_directories(e2e::DataDir(desk->Dir()));
  std::ofstream(e2e::DataDir(desk->Dir()) / "settings.json")
      << R"({"sip":{"user":"bob","registrar":"localhost:5061","transport":"tls"}})";
  const std::filesystem::path out = desk->Dir() / "program.log";
  auto program = Client::Start(*desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, out, &whyNot, {"TOVU_TEST_CONTROL_FD=3"});
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << ReadAll(out);
  auto op = [&](const std::string& name, const Json& args) {
    return program->Request(Json{{"cmd", "op"}, {"op", name}, {"args", args.dump()}})["reply"];
  };
  auto refusal = [](const Json& reply) {
    const Json error = reply.value("error", Json::object());
    return error.value("code", "") + " " + error.value("key", "");
  };

  const Json saved =
      op("SaveAccount", {"", "Other", "carol", "127.0.0.1:5061", "", "", "", "tls", 300, 30, "", "carol-pass"});
  EXPECT_FALSE(saved.value("ok", true)) << saved.dump();
  EXPECT_EQ(refusal(saved), "sip_tls_name error.sip.tlsServerName") << saved.dump();
  const std::string id = saved.value("data", Json::object()).value("id", "");
  ASSERT_FALSE(id.empty()) << saved.dump();
  auto rowState = [&] {
    const Json list = op("AccountsList", Json::array());
    for (const Json& a : list["data"]["accounts"]) {
      if (a.value("id", "") == id) return a["state"];
    }
    return Json();
  };
  EXPECT_EQ(rowState().value("refused", ""), "error.sip.tlsServerName");
  EXPECT_TRUE(op("SetAccountEnabled", {id, false}).value("ok", false));
  const Json enabled = op("SetAccountEnabled", {id, true});
  EXPECT_EQ(refusal(enabled), "sip_tls_name error.sip.tlsServerName") << enabled.dump();
  EXPECT_EQ(rowState().value("refused", ""), "error.sip.tlsServerName");

  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(0)) << ReadAll(out);
}

// A file where the data folder should be: the start names it on standard
// error and to the page, opens the window although the lab account's
// password cannot be kept, and a save that fails says why.
TEST(DesktopAccounts, ADataFolderThatCannotBeWrittenIsNamedWithItsProblem) {
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  std::string whyNot;
  auto desk = desktoptest::Desktop::Start(&whyNot);
  if (!desk) GTEST_SKIP() << whyNot;
  const std::filesystem::path folder = e2e::DataDir(desk->Dir());
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file, not a folder";
  const std::filesystem::path out = desk->Dir() / "program.log";
  auto program = Client::Start(*desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, out, &whyNot,
                               {"TOVU_TEST_CONTROL_FD=3", "QIV_SMOKE_LABEL=Lab", "QIV_SMOKE_AOR=sip:alice@127.0.0.1",
                                "QIV_SMOKE_USER=alice", "QIV_SMOKE_PASS=alice-pass",
                                "QIV_SMOKE_REGISTRAR=sip:127.0.0.1"});
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << ReadAll(out);
  EXPECT_THAT(ReadAll(out), testing::HasSubstr("tovu-phone: data folder \"" + folder.string() + "\": not a folder"));
  auto op = [&](const std::string& name, const Json& args) {
    return program->Request(Json{{"cmd", "op"}, {"op", name}, {"args", args.dump()}})["reply"];
  };
  const Json snap = op("Snapshot", Json::array());
  EXPECT_EQ(snap["data"].value("dataFolder", Json()),
            (Json{{"key", "error.dataDir.notFolder"}, {"path", folder.string()}, {"reason", "Not a directory"}}))
      << snap.dump();
  const Json saved = op("SaveAccount", {"", "Office", "carol", "127.0.0.1", "", "", "", "udp", 300, 30, "", "pw"});
  EXPECT_FALSE(saved.value("ok", true)) << saved.dump();
  EXPECT_EQ(saved.value("error", Json::object()).value("key", ""), "error.dataDir.notFolder") << saved.dump();

  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(0)) << ReadAll(out);
}

// No sound server and no sound card: the device lists are empty and each
// sound test says which device is missing.
TEST(DesktopDevices, WithoutSoundDevicesTheTestsSayWhichIsMissing) {
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  std::string whyNot;
  auto desk = desktoptest::Desktop::Start(&whyNot);
  if (!desk) GTEST_SKIP() << whyNot;
  const std::filesystem::path out = desk->Dir() / "program.log";
  auto program = Client::Start(*desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, out, &whyNot,
                               {"TOVU_TEST_CONTROL_FD=3", "PULSE_SERVER=unix:" + (desk->Dir() / "no-pulse").string()});
  ASSERT_NE(program, nullptr) << whyNot;
  ASSERT_TRUE(program->WaitForType("started", e2e::kStartLimit)) << ReadAll(out);
  auto op = [&](const std::string& name, const Json& args) {
    return program->Request(Json{{"cmd", "op"}, {"op", name}, {"args", args.dump()}})["reply"];
  };
  auto key = [](const Json& reply) { return reply.value("error", Json::object()).value("key", ""); };
  const Json listed = op("ListAudioDevices", Json::array());
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  if (!listed["data"]["capture"].empty() || !listed["data"]["playback"].empty()) {
    (void)program->Request(Json{{"cmd", "quit"}});
    (void)program->Process().Wait(desktoptest::kDeadline);
    GTEST_SKIP() << "this machine has sound cards: " << listed.dump();
  }
  EXPECT_EQ(key(op("StartMicTest", {false})), "error.devices.noMicrophone");
  EXPECT_EQ(key(op("TestVoice", {1})), "error.devices.noSpeaker");
  EXPECT_EQ(key(op("TestRing", {1})), "error.devices.noSpeaker");

  ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(0)) << ReadAll(out);
}

// ---------------------------------------------------------------- calls

// One G.711 µ-law sample.
std::uint8_t MuLaw(int pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  const int sign = pcm < 0 ? 0x80 : 0;
  pcm = std::min(std::abs(pcm), kClip) + kBias;
  int exponent = 7;
  for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// The far end's media: counts the RTP the program sends, answers each
// packet with one of its own (a 1 kHz tone, PCMU, 20 ms), and reads what the
// program's RTCP reports say it received of that stream.
class RtpPeer {
 public:
  static constexpr std::uint32_t kSsrc = 0x5eed0001;

  RtpPeer() : sock_(tp::BindLoopback(SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    reader_ = std::thread([this] { Read(); });
  }
  ~RtpPeer() {
    (void)!::write(stop_[1], "x", 1);
    reader_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::uint16_t Port() const { return port_; }
  std::uint64_t Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The payload type of the last RTP packet the program sent; -1 before one.
  int LastPayloadType() const {
    std::lock_guard lock(mu_);
    return lastPT_;
  }
  // Until the program has sent at least n RTP packets.
  bool WaitReceived(std::uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, desktoptest::kDeadline, [&] { return received_ >= n; });
  }
  // Until an RTCP report of the program counts at least n of our packets.
  bool WaitReportedBack(std::uint32_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, desktoptest::kDeadline, [&] { return reportedBack_ >= n; });
  }

 private:
  static std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }

  void Read() {
    std::uint8_t buf[2048];
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12 || (buf[0] >> 6) != 2) continue;
      if (buf[1] >= 200 && buf[1] <= 204) {
        Report(buf, static_cast<std::size_t>(n));
        continue;
      }
      Answer(from);
      std::lock_guard lock(mu_);
      ++received_;
      lastPT_ = buf[1] & 0x7f;
      cv_.notify_all();
    }
  }

  void Answer(const sockaddr_in& to) {
    std::uint8_t pkt[12 + 160];
    ++seq_;
    pkt[0] = 0x80;
    pkt[1] = 0;
    pkt[2] = static_cast<std::uint8_t>(seq_ >> 8);
    pkt[3] = static_cast<std::uint8_t>(seq_);
    const std::uint32_t ts = seq_ * 160u;
    for (int i = 0; i < 4; ++i) {
      pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
      pkt[8 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
    }
    for (int i = 0; i < 160; ++i) pkt[12 + i] = MuLaw(static_cast<int>(8000 * std::sin(2 * M_PI * 1000 * (ts + i) / 8000.0)));
    ::sendto(sock_.get(), pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // A compound RTCP packet: the report blocks of its SR and RR about us.
  void Report(const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
      const std::size_t size = (std::size_t(p[2]) << 8 | p[3]) * 4 + 4;
      if (size > n) return;
      const int blocks = p[0] & 0x1f;
      const std::size_t first = p[1] == 200 ? 28 : p[1] == 201 ? 8 : size;
      for (int b = 0; b < blocks && first + 24 * (b + 1) <= size; ++b) {
        const std::uint8_t* block = p + first + 24 * b;
        if (Be32(block) != kSsrc) continue;
        std::lock_guard lock(mu_);
        reportedBack_ = std::max(reportedBack_, Be32(block + 8));
        cv_.notify_all();
      }
      p += size;
      n -= size;
    }
  }

  tp::Fd sock_;
  std::uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::uint32_t seq_ = 0;  // the reader's
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;     // under mu_
  int lastPT_ = -1;                 // under mu_
  std::uint32_t reportedBack_ = 0;  // under mu_
  std::thread reader_;
};

// One program for the suite, registered as alice on a calling proxy, with
// its sound on a private PulseAudio server.
class DesktopCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (desktoptest::kGlibUnderTsan) {
      skip_ = "GLib is not built for ThreadSanitizer";
      return;
    }
    for (const char* prog : {"kamailio", "sipp", "pulseaudio"}) {
      if (!tp::Find(prog)) {
        skip_ = std::string(prog) + " is not installed";
        return;
      }
    }
    s_ = new Shared();
    if (std::string failure = s_->kam.Start(std::filesystem::path(TOVU_DESKTOP_CALLS_CFG)); !failure.empty()) {
      skip_ = "kamailio did not start: " + failure;
      return;
    }
    s_->pulse = audiotest::PrivatePulse::Start(&skip_);
    if (!s_->pulse) return;
    s_->desk = desktoptest::Desktop::Start(&skip_);
    if (!s_->desk) return;
    const std::string registrar = "127.0.0.1:" + std::to_string(s_->kam.Port());
    // In English, whatever the machine's language, so the notifications'
    // texts are known.
    std::filesystem::create_directories(e2e::DataDir(s_->desk->Dir()));
    std::ofstream(e2e::DataDir(s_->desk->Dir()) / "settings.json") << R"({"ui":{"language":"en-US"}})";
    // Open to others, as an older version or a copy may leave it.
    std::filesystem::permissions(e2e::DataDir(s_->desk->Dir()), std::filesystem::perms(0755));
    std::filesystem::permissions(e2e::DataDir(s_->desk->Dir()) / "settings.json", std::filesystem::perms(0644));
    s_->out = s_->desk->Dir() / "program.log";
    s_->program = Client::Start(*s_->desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, s_->out, &skip_,
                                {"TOVU_TEST_CONTROL_FD=3", "PULSE_SERVER=" + s_->pulse->Server(),
                                 "QIV_SMOKE_LABEL=Lab", "QIV_SMOKE_AOR=sip:alice@" + registrar, "QIV_SMOKE_USER=alice",
                                 "QIV_SMOKE_PASS=alice-pass", "QIV_SMOKE_REGISTRAR=sip:" + registrar});
    if (!s_->program) return;
    if (!s_->program->WaitForType("started", e2e::kStartLimit) || !s_->program->WaitFor([](const Json& j) {
          return j.value("name", "") == "account:registrationChanged" && j["payload"].value("registered", false);
        })) {
      skip_.clear();
      failure_ = "the program did not register: " + ReadAll(s_->out) + s_->kam.Log();
      return;
    }
    skip_.clear();
  }
  static void TearDownTestSuite() {
    if (s_ && s_->program) {
      s_->program->Request(Json{{"cmd", "quit"}});
      const auto code = s_->program->Process().Wait(desktoptest::kDeadline);
      EXPECT_EQ(code, std::optional<int>(0)) << ReadAll(s_->out);
    }
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static Client& Program() { return *s_->program; }
  static std::string Log() { return ReadAll(s_->out) + "\n--- sipp ---\n" + tp::ReadFile(s_->dir.path() / "sipp.log"); }

  static Json Op(const std::string& op, const Json& args) {
    Json r = Program().Request(Json{{"cmd", "op"}, {"op", op}, {"args", args.dump()}});
    EXPECT_TRUE(r.value("ok", false) && r["reply"].value("ok", false)) << op << ": " << r.dump();
    return r["reply"]["data"];
  }
  // The next page event of that name for the call (any call when empty).
  static std::optional<Json> Event(const std::string& name, const std::string& callID = "") {
    return Program().WaitFor([&](const Json& j) {
      return j.value("type", "") == "event" && j.value("name", "") == name &&
             (callID.empty() || j["payload"].value("callId", "") == callID);
    });
  }

  // Until cond holds, asked again every 50 ms: for what a program worker
  // writes without reporting it (the safety deadline is the usual one).
  static bool Until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + desktoptest::kDeadline;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // SIPp with one of the lab scenarios; its media is `peer`.
  static std::unique_ptr<tp::Process> Sipp(const std::string& scenario, std::uint16_t port, const RtpPeer& peer,
                                           std::vector<std::string> extra) {
    std::vector<std::string> argv = {*tp::Find("sipp")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-sf", (std::filesystem::path(TOVU_DESKTOP_SIPP_DIR) / scenario).string(), "-i",
                             "127.0.0.1", "-p", std::to_string(port), "-t", "u1", "-nostdin", "-m", "1", "-timeout",
                             "60", "-timeout_error", "-key", "rtpport", std::to_string(peer.Port())});
    return std::make_unique<tp::Process>(argv, s_->dir.path() / "sipp.log", s_->dir.path());
  }

  struct Shared {
    tp::Kamailio kam;
    tp::TempDir dir;
    std::unique_ptr<audiotest::PrivatePulse> pulse;
    std::unique_ptr<desktoptest::Desktop> desk;
    std::filesystem::path out;
    std::unique_ptr<Client> program;
  };
  static inline Shared* s_ = nullptr;
  static inline std::string skip_, failure_;
};

TEST_F(DesktopCalls, PlacedCallCarriesAudioBothWaysIsHeldResumedEndedAndLogged) {
  RtpPeer peer;
  const std::uint16_t port = tp::FreePort();
  auto sipp = Sipp("callee.xml", port, peer, {});
  ASSERT_TRUE(tp::WaitUdp(port, std::chrono::seconds(5))) << Log();

  const Json placed = Op("PlaceCall", {"", "sip:bob@127.0.0.1:" + std::to_string(port), "dialer-button"});
  const std::string id = placed.value("callId", "");
  ASSERT_FALSE(id.empty()) << placed.dump();
  ASSERT_TRUE(Event("call:answered", id)) << Log();

  // Both ways: the peer hears the program, and the program's own reports
  // count what it heard of the peer.
  EXPECT_TRUE(peer.WaitReceived(50)) << peer.Received() << "\n" << Log();
  EXPECT_TRUE(peer.WaitReportedBack(50)) << Log();
  // ... through the sound server: the call's device plays and records there.
  std::string streams;
  EXPECT_EQ(s_->pulse->Pactl({"list", "short", "sink-inputs"}, &streams), 0);
  EXPECT_FALSE(streams.empty()) << Log();
  streams.clear();
  EXPECT_EQ(s_->pulse->Pactl({"list", "short", "source-outputs"}, &streams), 0);
  EXPECT_FALSE(streams.empty()) << Log();
  // The page's meter reads the live call's levels from the engine: the
  // peer's tone is heard.
  const Json levels = Op("CallLevels", {id});
  EXPECT_GT(levels.value("rx", 0), 0) << levels.dump();
  // A key pressed on the page goes out and is kept in the call's timeline.
  Op("SendDtmf", {id, "5"});

  Op("HoldCall", {id});
  ASSERT_TRUE(Event("call:held", id)) << Log();
  Op("ResumeCall", {id});
  ASSERT_TRUE(Event("call:resumed", id)) << Log();
  // The audio goes on after the resume.
  EXPECT_TRUE(peer.WaitReceived(peer.Received() + 25)) << Log();

  Op("HangupCall", {id});
  ASSERT_TRUE(Event("call:ended", id)) << Log();
  // The peer saw the sendonly hold, the sendrecv resume and the BYE.
  EXPECT_EQ(sipp->Wait(desktoptest::kDeadline), 0) << Log();

  const Json history = Op("HistoryList", Json::array());
  const Json* entry = nullptr;
  for (const Json& e : history["entries"]) {
    if (e.value("callId", "") == id) entry = &e;
  }
  ASSERT_NE(entry, nullptr) << history.dump();
  EXPECT_EQ(entry->value("direction", ""), "outbound");
  EXPECT_EQ(entry->value("result", ""), "answered");
  EXPECT_GT(entry->value("durationMs", 0), 0);

  Json keys;
  EXPECT_TRUE(Until([&] {
    keys = Op("CallDtmf", {id})["entries"];
    return !keys.is_array() || !keys.empty();
  })) << Log();
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_EQ(keys[0].value("digit", ""), "5");
  EXPECT_EQ(keys[0].value("direction", ""), "sent");
}

// The data folder holds messages, history, contacts and the digits typed
// in calls: the folder the suite left open to others is closed at start
// (and the session log says so), and the database's files are the user's
// alone.
TEST_F(DesktopCalls, TheDataFolderIsItsUsersAlone) {
  const std::filesystem::path dir = e2e::DataDir(s_->desk->Dir());
  auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
  };
  EXPECT_EQ(mode(dir), 0700u);
  for (const char* name : {"settings.json", "qiv.db", "qiv.db-wal", "qiv.db-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(mode(dir / name), 0600u) << name;
  }
  std::ifstream log(dir / "logs" / "qiv-gui-sip.log");
  std::set<std::string> tightened;
  for (std::string line; std::getline(log, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "data folder: access tightened") {
      tightened.insert(j.value("path", "") + " " + j.value("was", "") + " " + j.value("now", ""));
    }
  }
  EXPECT_EQ(tightened, (std::set<std::string>{dir.string() + " 0755 0700", (dir / "settings.json").string() + " 0644 0600"}));
}

// An answer whose profile and codec the offer did not carry (RTP/SAVP 9 to
// RTP/AVP 0 8) is not applied: no audio goes out, the program hangs up and
// the call ends as refused media (failed 488), which the page words.
TEST_F(DesktopCalls, AnAnswerOutsideTheOfferEndsTheCallWithoutSendingAudio) {
  RtpPeer peer;
  const std::uint16_t port = tp::FreePort();
  auto sipp = Sipp("callee_refused_media.xml", port, peer, {});
  ASSERT_TRUE(tp::WaitUdp(port, std::chrono::seconds(5))) << Log();

  const Json placed = Op("PlaceCall", {"", "sip:bob@127.0.0.1:" + std::to_string(port), "dialer-button"});
  const std::string id = placed.value("callId", "");
  ASSERT_FALSE(id.empty()) << placed.dump();
  const auto ended = Event("call:ended", id);
  ASSERT_TRUE(ended) << Log();
  EXPECT_EQ((*ended)["payload"].value("cause", ""), "failed") << ended->dump();
  EXPECT_EQ((*ended)["payload"].value("code", 0), 488) << ended->dump();
  EXPECT_EQ(sipp->Wait(desktoptest::kDeadline), 0) << Log();
  EXPECT_EQ(peer.Received(), 0u) << Log();
}

// The contact form's "fetch from address" reaches the picture fetcher: its
// own refusals come back, not the bridge's answer for a missing fetcher.
TEST_F(DesktopCalls, FetchingAPictureReachesTheFetcher) {
  struct Case {
    std::string address, key, why;
  };
  for (const Case& c : {Case{"ftp://example.com/a.png", "error.contact.pictureAddress", "not an http or https address"},
                        // Never this machine or a private network.
                        Case{"http://127.0.0.1:9/a.png", "error.contact.pictureUnreachable", "local or private network"}}) {
    const Json r =
        Program().Request(Json{{"cmd", "op"}, {"op", "ContactFetchPicture"}, {"args", Json::array({c.address}).dump()}});
    const Json reply = r.value("reply", Json::object());
    const Json error = reply.value("error", Json::object());
    EXPECT_FALSE(reply.value("ok", true)) << r.dump();
    EXPECT_EQ(error.value("key", ""), c.key) << r.dump();
    EXPECT_NE(error.value("message", "").find(c.why), std::string::npos) << r.dump();
  }
}

// A notification server on the program's bus, in a child process of the
// desktop, from Start until the first notification it is sent (or the
// deadline); Result says what it got that it should not have.
class NotificationWatch {
 public:
  using Check = std::function<std::string(const std::vector<desktoptest::FakeNotificationServer::Notification>&)>;

  // False when the server did not come up (the reason is then in Result).
  bool Start(const desktoptest::Desktop& desk, Check check) {
    if (::pipe2(ready_, O_CLOEXEC) != 0) return false;
    child_ = std::thread([this, &desk, check = std::move(check)] {
      result_ = desk.InChild([this, &check]() -> std::string {
        std::string why;
        auto server = desktoptest::FakeNotificationServer::Start(false, &why);
        if (!server) return "notification server: " + why;
        (void)!::write(ready_[1], "r", 1);
        return check(server->WaitFor(1));
      });
      // Also wakes Start when the child failed before it was ready.
      (void)!::write(ready_[1], "x", 1);
    });
    pollfd p{ready_[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(desktoptest::kDeadline).count())) == 1 &&
           ::read(ready_[0], &c, 1) == 1 && c == 'r';
  }
  std::string Result() {
    if (child_.joinable()) child_.join();
    return result_;
  }
  ~NotificationWatch() {
    if (child_.joinable()) child_.join();
    for (int fd : ready_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int ready_[2] = {-1, -1};
  std::thread child_;
  std::string result_;
};

TEST_F(DesktopCalls, IncomingCallRaisesTheBannerAndANotificationAndIsAnsweredFromThePage) {
  RtpPeer peer;
  const std::uint16_t callerPort = tp::FreePort();
  // The caller's display name and address, no protocol, no queue; no
  // actions on the notification.
  NotificationWatch watch;
  ASSERT_TRUE(watch.Start(*s_->desk, [callerPort](const auto& got) -> std::string {
    const std::string body = "Name: Dave\nContact: sip:dave@127.0.0.1:" + std::to_string(callerPort);
    if (got.size() != 1 || got[0].AppName != "Tovu Phone" || got[0].Summary != "Tovu Phone: incoming call" ||
        got[0].Body != body || !got[0].Actions.empty()) {
      std::string all;
      for (const auto& n : got) {
        all += n.AppName + " | " + n.Summary + " | " + n.Body + " | " + std::to_string(n.Actions.size()) + " actions\n";
      }
      return "notifications: " + std::to_string(got.size()) + "\n" + all;
    }
    return "";
  })) << watch.Result();
  auto sipp = Sipp("caller.xml", callerPort, peer, {"127.0.0.1:" + std::to_string(s_->kam.Port()), "-s", "alice"});

  // The page draws its banner for an inbound call's creation.
  const auto created = Program().WaitFor([](const Json& j) {
    return j.value("name", "") == "call:created" && j["payload"].value("direction", "") == "inbound";
  });
  ASSERT_TRUE(created) << Log();
  const std::string id = (*created)["payload"].value("callId", "");
  EXPECT_NE((*created)["payload"].value("peer", "").find("dave"), std::string::npos) << created->dump();

  EXPECT_EQ(watch.Result(), "") << Log();

  Op("AnswerCall", {id});
  ASSERT_TRUE(Event("call:answered", id)) << Log();
  EXPECT_TRUE(peer.WaitReceived(25)) << Log();

  Op("HangupCall", {id});
  ASSERT_TRUE(Event("call:ended", id)) << Log();
  EXPECT_EQ(sipp->Wait(desktoptest::kDeadline), 0) << Log();
}

// Codecs saved in the settings apply to the next call, without a restart:
// with G.722 switched on, a caller offering G.722 only is answered, the call
// carries G.722 both ways, and the device runs at 48 kHz for it.
TEST_F(DesktopCalls, ASavedCodecSetAppliesToTheNextCall) {
  const auto save = [](const Json& codecs) {
    Op("SaveMediaConfig", {40000, 40198, codecs, "disabled", "rfc4733", true, true, true});
  };
  save({"pcmu", "pcma", "g722"});

  RtpPeer peer;
  const std::uint16_t callerPort = tp::FreePort();
  auto sipp = Sipp("caller_g722.xml", callerPort, peer, {"127.0.0.1:" + std::to_string(s_->kam.Port()), "-s", "alice"});
  const auto created = Program().WaitFor([](const Json& j) {
    return j.value("name", "") == "call:created" && j["payload"].value("direction", "") == "inbound";
  });
  ASSERT_TRUE(created) << Log();
  const std::string id = (*created)["payload"].value("callId", "");
  Op("AnswerCall", {id});
  ASSERT_TRUE(Event("call:answered", id)) << Log();
  EXPECT_TRUE(peer.WaitReceived(25)) << Log();
  EXPECT_EQ(peer.LastPayloadType(), 9);
  std::string streams;
  EXPECT_EQ(s_->pulse->Pactl({"list", "short", "sink-inputs"}, &streams), 0);
  EXPECT_NE(streams.find("48000Hz"), std::string::npos) << streams;

  Op("HangupCall", {id});
  ASSERT_TRUE(Event("call:ended", id)) << Log();
  EXPECT_EQ(sipp->Wait(desktoptest::kDeadline), 0) << Log();
  save({"pcmu", "pcma"});  // as the suite's program started
}

// SDES keys travel in the signalling: with required SDES over UDP the
// program says so when the setting is saved and refuses a call before any
// INVITE goes out, instead of ringing the far end and dropping the call
// once answered.
TEST_F(DesktopCalls, RequiredSdesOverUdpIsRefusedBeforeAnyInvite) {
  const auto save = [](const char* srtp) {
    return Program().Request(Json{{"cmd", "op"},
                                  {"op", "SaveMediaConfig"},
                                  {"args", Json{40000, 40198, {"pcmu", "pcma"}, srtp, "rfc4733", true, true, true}.dump()}});
  };
  // The far end is a socket of our own: every datagram the program sends it is seen.
  tp::Fd far = tp::BindLoopback(SOCK_DGRAM, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(far.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const Json saved = save("sdes-required");
  ASSERT_TRUE(saved["reply"].value("ok", false)) << saved.dump();
  EXPECT_EQ(saved["reply"].value("data", Json::object()).value("srtpNeedsTls", false), true) << saved.dump();
  const Json refused = Program().Request(
      Json{{"cmd", "op"}, {"op", "PlaceCall"}, {"args", Json{"", target, "dialer-button"}.dump()}});
  EXPECT_FALSE(refused["reply"].value("ok", true)) << refused.dump();
  EXPECT_EQ(refused["reply"].value("error", Json::object()).value("key", ""), "error.media.srtpNeedsTls") << refused.dump();

  // The next call, with SDES no longer required, is the first the far end hears of.
  ASSERT_TRUE(save("disabled")["reply"].value("ok", false));
  const std::string id = Op("PlaceCall", {"", target, "dialer-button"}).value("callId", "");
  ASSERT_FALSE(id.empty());
  pollfd pfd{far.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(desktoptest::kDeadline).count())), 1) << Log();
  char buf[4096];
  const ssize_t n = ::recv(far.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string first(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(first.starts_with("INVITE ")) << first;
  EXPECT_NE(first.find("RTP/AVP 0 8"), std::string::npos) << first;
  EXPECT_EQ(first.find("RTP/SAVP"), std::string::npos) << first;
  Op("HangupCall", {id});
  ASSERT_TRUE(Event("call:ended", id)) << Log();
}

}  // namespace
}  // namespace tovu::main
