// The desktop program end to end: on a headless desktop (Xvfb and a private
// bus) against a Kamailio registrar on loopback, with the lab account from
// the environment. The program is driven through its test control socket.
// Skipped where Xvfb, dbus-daemon or kamailio is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

  // Until the media engine is wired, a call from the page fails cleanly and
  // the program goes on.
  Json placed = program->Request(Json{{"cmd", "op"}, {"op", "PlaceCall"}, {"args", R"(["", "6002", "dialer-button"])"}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump() << ReadAll(out);
  EXPECT_FALSE(placed["reply"].value("ok", true)) << placed.dump();

  if (GetParam() == "quit") {
    ASSERT_TRUE(program->Request(Json{{"cmd", "quit"}}).value("ok", false));
  } else {
    ASSERT_EQ(::kill(program->Process().Pid(), SIGTERM), 0);
  }
  EXPECT_EQ(program->Process().Wait(desktoptest::kDeadline), std::optional<int>(0)) << ReadAll(out);
}

INSTANTIATE_TEST_SUITE_P(Endings, DesktopProgram, ::testing::Values("quit", "sigterm"));

}  // namespace
}  // namespace tovu::main
