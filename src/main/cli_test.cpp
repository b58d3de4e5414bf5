/*
 * Checks the command line from raw arguments to the handler that runs, without opening a window or
 * registering anywhere. Durations go straight to ParseDuration; the other tests go through
 * RunMain, which calls Main with recording lambdas as handlers and string streams for both
 * outputs. What comes back is one Outcome: the exit code, a line naming the handler and what it
 * was given, the captured text and the session interval. Each run builds its own Runner and
 * streams, so no state passes from one case to the next.
 */
#include "main/cli.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/smoke.hpp"

namespace tovu::main {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Cli, DurationsInTheShortForm) {
  struct Case {
    std::string in;
    // Absent when the text must be refused. A bare "0" needs no unit but "5" does, and parts add
    // up: "1h0m0.5s" is 3600 s + 0.5 s = 3600500 ms.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"0", 0ns},          {"31m", 31min},       {"1h30m", 90min},        {"1.5s", 1500ms},
      {"300ms", 300ms},    {"2us", 2us},         {"-2m", -2min},          {"1h0m0.5s", 3600500ms},
      {"", std::nullopt},  {"5", std::nullopt},  {"5x", std::nullopt},    {"s", std::nullopt},
      {"1..5s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    if (c.want) {
      // Ends the test on a refused text, because the next line reads a value that a failed result
      // does not have.
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(*d, *c.want) << c.in;
    } else {
      EXPECT_FALSE(d) << c.in;
    }
  }
}

// What the entry point dispatched to, as one line.
struct Outcome {
  int code = -1;
  // Stays empty when no handler was called, which is how the error and version tests show that
  // nothing ran.
  std::string ran;
  std::string err;
  std::string out;
  // The setter takes a plain int, so absent here means Main never called it.
  std::optional<int> se;
};

Outcome RunMain(std::vector<std::string> args, std::string se = "") {
  Outcome out;
  std::ostringstream err, os;
  // Flattens the options so that one string comparison covers mode and values: flags become 0 or
  // 1, durations nanoseconds. Rest is left out, so leftover arguments show only in the desktop
  // line.
  auto describe = [&](std::string mode, const Options& o) {
    out.ran = mode + " once=" + std::to_string(o.Once) + " for=" + std::to_string(o.For.count()) +
              " call=" + o.Call + " answer=" + std::to_string(o.Answer) +
              " hangup=" + std::to_string(o.HangupAfter.count()) + " transport=" + o.Transport + " ca=" + o.CA +
              " port=" + std::to_string(o.ListenPort);
    // Differs from the desktop handler's 3 and from the 0 and 2 of help and errors, so the exit
    // code also proves that Main returns its handler's result.
    return 7;
  };
  Runner r;
  r.probe = [&](const Options& o) { return describe("probe", o); };
  r.call = [&](const Options& o) { return describe("call", o); };
  r.multi = [&](const Options& o) { return describe("multi", o); };
  r.reg = [&](const Options& o) { return describe("register", o); };
  r.desktop = [&](const std::vector<std::string>& rest) {
    out.ran = "desktop";
    for (const auto& a : rest) out.ran += " " + a;
    return 3;
  };
  r.set_session_expires = [&](int s) { out.se = s; };
  r.build = {"1.2.3", "abc1234", "2026-01-02"};
  // The lookup answers for one variable and gives an empty string for others, instead of reading
  // the process environment.
  out.code =
      Main(args, [&](std::string_view k) { return k == "QIV_SE_SECONDS" ? se : std::string(); }, r, os, err);
  out.err = err.str();
  out.out = os.str();
  return out;
}

// Parsing stops at the first non-option, so in "-register x -once" the last word is no flag and
// once stays 0. With several mode flags the cases fix the precedence: -probe-tls, -answer and
// -register-multi each win over -register. A port alone chooses no mode and leaves the desktop.
TEST(Cli, ArgumentsChooseTheMode) {
  const std::string plain = " once=0 for=0 call= answer=0 hangup=0 transport= ca= port=0";
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  } cases[] = {
      {{}, "desktop"},
      {{"6002"}, "desktop 6002"},
      {{"sip:6002@pbx"}, "desktop sip:6002@pbx"},
      {{"--", "-register"}, "desktop -register"},
      {{"-register", "x", "-once"}, "register" + plain + "" },
      {{"-register", "-once"}, "register once=1 for=0 call= answer=0 hangup=0 transport= ca= port=0"},
      {{"--register", "-for=31m"},
       "register once=0 for=1860000000000 call= answer=0 hangup=0 transport= ca= port=0"},
      {{"-register", "-for", "1.5s"}, "register once=0 for=1500000000 call= answer=0 hangup=0 transport= ca= port=0"},
      {{"-probe-tls", "-register", "-ca", "ca.pem"}, "probe once=0 for=0 call= answer=0 hangup=0 transport= ca=ca.pem port=0"},
      {{"-answer", "-register"}, "call once=0 for=0 call= answer=1 hangup=0 transport= ca= port=0"},
      {{"-call", "6002", "-hangup-after", "5s", "-transport", "TLS"},
       "call once=0 for=0 call=6002 answer=0 hangup=5000000000 transport=tls ca= port=0"},
      {{"-register-multi", "-register", "-once=true"},
       "multi once=1 for=0 call= answer=0 hangup=0 transport= ca= port=0"},
      {{"-register=false", "-listen-port=5070"}, "desktop"},
      {{"-register", "-listen-port", "5070"}, "register once=0 for=0 call= answer=0 hangup=0 transport= ca= port=5070"},
  };
  for (const auto& c : cases) {
    auto o = RunMain(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    if (c.ran.starts_with("desktop")) {
      EXPECT_EQ(o.code, 3) << joined;
    } else {
      EXPECT_EQ(o.code, 7) << joined;
    }
    EXPECT_EQ(o.ran, c.ran) << joined;
    EXPECT_EQ(o.err, "") << joined;
  }
}

TEST(Cli, ParseErrorsExitTwoWithUsageAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string msg;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-for", "soon", "-register"}, 2, "invalid value \"soon\" for flag -for"},
      {{"-hangup-after"}, 2, "flag needs an argument: -hangup-after"},
      {{"-listen-port=abc"}, 2, "invalid value \"abc\" for flag -listen-port"},
      {{"-once=maybe"}, 2, "invalid value \"maybe\" for flag -once"},
      {{"---register"}, 2, "bad flag syntax: ---register"},
      // An empty target is refused, not taken for "no call" (which opens the window).
      {{"-call", ""}, 2, "invalid value \"\" for flag -call: no extension or address to call"},
      {{"-call=", "-register"}, 2, "invalid value \"\" for flag -call: no extension or address to call"},
      {{"-call", " "}, 2, "invalid value \" \" for flag -call: no extension or address to call"},
  };
  for (const auto& c : cases) {
    auto o = RunMain(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.ran, "") << c.args[0];
    EXPECT_THAT(o.err, HasSubstr(c.msg)) << c.args[0];
    // A fragment of the option list, showing that the usage follows the message on the error
    // stream.
    EXPECT_THAT(o.err, HasSubstr("-hangup-after duration")) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
  }
}

// Help goes to standard output, says what a start without a console mode
// does and names every variable the modes read.
TEST(Cli, HelpPrintsTheOptionsAndTheEnvironmentToStandardOutput) {
  // The unknown flag after --help would be an error by itself; here parsing has already ended.
  for (const auto& args : {std::vector<std::string>{"-h"}, {"--help", "-nope"}}) {
    auto o = RunMain(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, ::testing::StartsWith("Usage of tovu-phone:\n"
                                             "  tovu-phone [sip:ADDRESS | tel:NUMBER]\n"
                                             "    \topen the desktop window"));
    EXPECT_THAT(o.out, HasSubstr("\n  tovu-phone -version\n"));
    EXPECT_THAT(o.out, HasSubstr("-hangup-after duration"));
    for (const char* var : {"QIV_SMOKE_AOR", "QIV_SMOKE_REGISTRAR", "QIV_SMOKE_USER", "QIV_SMOKE_PASS",
                            "QIV_SMOKE_LABEL", "QIV_SMOKE_DATADIR", "QIV_SMOKE_EXTRA", "QIV_SMOKE_ASSERT_RX",
                            "QIV_SIP_TRACE", "QIV_SIP_DEBUG", "QIV_SE_SECONDS"}) {
      // The line breaks and indents demand an entry of its own for the variable; a mention within
      // another description would not match.
      EXPECT_THAT(o.out, HasSubstr(std::string("\n  ") + var + "\n    \t")) << var;
    }
  }
}

// -version prints the build identity and runs nothing, in both spellings;
// the first of -h and -version wins.
TEST(Cli, VersionPrintsTheBuildIdentity) {
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-version", "-register"}, {"--version", "-nope"}}) {
    auto o = RunMain(args);
    EXPECT_EQ(o.code, 0) << args[0];
    EXPECT_EQ(o.ran, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "tovu-phone 1.2.3 (commit abc1234, built 2026-01-02)\n");
  }
  // Order decides: the same --version that printed the identity above is ignored once -h comes
  // first.
  auto help = RunMain({"-h", "--version"});
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage of tovu-phone:"));
  EXPECT_THAT(help.out, ::testing::Not(HasSubstr("commit abc1234")));
}

// Runs through -register so that Main reaches a console mode. 90 is the lowest value accepted, 89
// is dropped, and "120s" fails because the whole text must be a number.
TEST(Cli, SessionExpiresFromTheEnvironment) {
  struct Case {
    std::string value;
    std::optional<int> want;
  } cases[] = {{"120", 120}, {"90", 90}, {"89", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
               {"120s", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunMain({"-register"}, c.value).se, c.want) << c.value;
  }
}

}  // namespace
}  // namespace tovu::main
