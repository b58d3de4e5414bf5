// The window on a headless desktop (one X server and session bus for the
// whole binary): the test host runs the real bridge behind it and the test
// drives the page through the host's control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/shell/shell.hpp"
#include "platform/desktop/shell/testhost/client.hpp"

namespace tovu::shell {
namespace {

namespace fs = std::filesystem;
using testhost::Client;
using testhost::Json;

// A short mono 8 kHz 16-bit WAV whose samples differ byte by byte, so a
// wrong range shows.
std::string WavBytes() {
  const std::uint32_t samples = 4000;  // half a second
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto s = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    data += static_cast<char>(s & 0xff);
    data += static_cast<char>((s >> 8) & 0xff);
  }
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  std::string out = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16) + "data" +
                    le32(static_cast<std::uint32_t>(data.size()));
  return out + data;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (desktoptest::kGlibUnderTsan) {
      whyNot_ = "GLib's threads are not instrumented";
      return;
    }
    desktop_ = desktoptest::Desktop::Start(&whyNot_).release();
    if (desktop_ == nullptr) return;
    fs::create_directories(Artifacts());
    rec_ = desktop_->Dir() / "rec.wav";
    std::ofstream(rec_, std::ios::binary) << WavBytes();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (desktop_ == nullptr) GTEST_SKIP() << whyNot_;
  }

  static fs::path Artifacts() { return TOVU_SHELL_ARTIFACTS; }

  // The host with the lab's test page (or the page given by --start),
  // its output in the artifacts folder under the test's name.
  static std::unique_ptr<Client> Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--lab", TOVU_SHELL_LAB, "--rec", rec_.string()});
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string why;
    auto c = Client::Start(*desktop_, TOVU_SHELL_TESTHOST, TOVU_SHELL_LAB, args,
                           Artifacts() / (std::string(info->name()) + ".log"), &why);
    EXPECT_NE(c, nullptr) << why;
    return c;
  }

  // Runs a script body (an async function's) in the page; its value.
  static Json Js(Client& c, const std::string& body) {
    Json r = c.Request(Json{{"cmd", "js"}, {"body", body}});
    EXPECT_TRUE(r.value("ok", false)) << body << "\n" << r.dump();
    return r.value("value", Json());
  }

  // The test page has booted: its first Snapshot call has its answer.
  static void Booted(Client& c) {
    ASSERT_TRUE(c.WaitFor([](const Json& j) { return j.value("type", "") == "op" && j["op"] == "Snapshot"; }));
    ASSERT_TRUE(c.WaitForType("started"));
    EXPECT_EQ(Js(c, "while (window.__test.boot === null) await new Promise(r => setTimeout(r, 0)); "
                    "return window.__test.boot;"),
              Json(true));
  }

  static std::string Bytes(std::size_t from, std::size_t to) { return WavBytes().substr(from, to - from); }

  static inline desktoptest::Desktop* desktop_ = nullptr;
  static inline std::string whyNot_;
  static inline fs::path rec_;
};

TEST_F(WindowTest, TheRealPageOpensFromTheAppScheme) {
  auto host = Start({"--start", "/index.html"});
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->WaitForType("started"));

  // The window as asked for.
  Json w = host->Request(Json{{"cmd", "window"}});
  EXPECT_EQ(w["title"], "Tovu Phone");
  EXPECT_EQ(w["default"], Json({420, 760}));
  EXPECT_EQ(w["minimum"], Json({380, 640}));
  EXPECT_EQ(w["visible"], true);

  // The page is the embedded one, at the app origin, with the bound object
  // in place before its scripts; its calls reach the bridge.
  EXPECT_EQ(Js(*host, "return [document.title, location.origin, window.isSecureContext];"),
            Json({"Tovu Phone", "app://tovu", true}));
  Json ops = Js(*host, "return Object.keys(window.uibridge.App).sort();");
  std::vector<std::string> want;
  for (std::string_view op : uibridge::Operations()) want.emplace_back(op);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ops, Json(want));
  EXPECT_EQ(Js(*host, "const r = await window.uibridge.App.Snapshot(); return r.ok;"), Json(true));
  EXPECT_TRUE(host->WaitFor([](const Json& j) { return j.value("type", "") == "op" && j["op"] == "Snapshot"; }));
  // The document carries the origin's policy.
  EXPECT_EQ(Js(*host, "const r = await fetch('/'); return r.headers.get('Content-Security-Policy');"),
            Json(std::string(kContentSecurityPolicy)));

  // A screenshot for the build's artifacts.
  const fs::path png = Artifacts() / "window.png";
  fs::remove(png);
  Json shot = host->Request(Json{{"cmd", "screenshot"}, {"path", png.string()}});
  ASSERT_TRUE(shot.value("ok", false)) << shot.dump();
  auto image = desktoptest::ReadPng(png);
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_GT(image->Width, 0);
  EXPECT_GT(image->Height, 0);
}

TEST_F(WindowTest, CallsRunSideBySideAndEventsArriveInOrder) {
  auto host = Start();
  ASSERT_NE(host, nullptr);
  Booted(*host);

  // Two calls that each wait until both run: they answer only when the
  // window hands them to the bridge at once.
  host->Request(Json{{"cmd", "gate"}, {"n", 2}});
  EXPECT_EQ(Js(*host,
               "const [a, b] = await Promise.all([window.uibridge.App.Snapshot(), window.uibridge.App.Snapshot()]);"
               "return [a.ok, b.ok];"),
            Json({true, true}));
  EXPECT_EQ(host->Request(Json{{"cmd", "gateState"}})["opened"], true);

  // A call the bridge cannot make fails the page's promise with its reason.
  EXPECT_EQ(Js(*host,
               "try { await window.__uibridgeCall('NoSuchOperation', '[]'); return 'answered'; }"
               "catch (e) { return typeof e.message === 'string' && e.message.length > 0; }"),
            Json(true));

  // A thousand events leave the bridge and reach the page in order.
  host->Request(Json{{"cmd", "publish"}, {"count", 1000}});
  Json ids = Js(*host,
                "const got = await window.__test.waitFor('message:received', 1000);"
                "return got.map(e => Number(e.payload.messageId));");
  ASSERT_TRUE(ids.is_array());
  ASSERT_EQ(ids.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ids[i], i) << "at " << i;
}

TEST_F(WindowTest, TheSchemeServesTheHandlersWithRanges) {
  auto host = Start();
  ASSERT_NE(host, nullptr);
  Booted(*host);

  struct Case {
    std::string Path;
    std::string Range;
    int Status;
    std::string Body;
    std::string ContentRange;
  };
  const std::size_t size = WavBytes().size();
  const std::string whole = "bytes */" + std::to_string(size);
  const std::vector<Case> cases = {
      {"/rec/REC1", "bytes=10-19", 206, Bytes(10, 20), "bytes 10-19/" + std::to_string(size)},
      {"/rec/REC1.wav", "bytes=-4", 206, Bytes(size - 4, size),
       "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"/rec/REC1", "bytes=" + std::to_string(size) + "-", 416, "", whole},
      {"/rec/OTHER", "", 404, "404 page not found\n", ""},
      {"/avatar/ana.png", "", 200, "avatar:ana.png", ""},
      {"/i18n/pt-BR.json", "", 200, R"({"hello":"olá"})", ""},
      {"/nothing/here", "", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Range);
    Json r = Js(*host, "const r = await fetch(" + Json(c.Path).dump() + ", {headers: " +
                           (c.Range.empty() ? "{}" : "{Range: " + Json(c.Range).dump() + "}") +
                           "}); const b = new Uint8Array(await r.arrayBuffer());"
                           "return {status: r.status, range: r.headers.get('Content-Range') || '',"
                           " body: Array.from(b)};");
    EXPECT_EQ(r["status"], c.Status);
    EXPECT_EQ(r["range"], c.ContentRange);
    std::string body;
    for (const Json& b : r["body"]) body += static_cast<char>(b.get<int>());
    if (c.Status != 416) {
      EXPECT_EQ(body, c.Body);
    }
  }
}

// The web view's media player fails on addresses of the app scheme (a
// format error, Range or not), so the page plays a recording from a blob of
// its bytes, which the origin's policy allows.
TEST_F(WindowTest, RecordingsPlayFromABlobOfTheirBytes) {
  auto host = Start();
  ASSERT_NE(host, nullptr);
  Booted(*host);
  Json played = Js(*host,
                   "const r = await fetch('/rec/REC1');"
                   "const a = new Audio(URL.createObjectURL(await r.blob())); a.muted = true;"
                   "const ended = new Promise((ok, fail) => { a.onended = () => ok(a.duration);"
                   " a.onerror = () => fail(new Error('media error ' + (a.error && a.error.code))); });"
                   "await a.play(); return await ended;");
  ASSERT_TRUE(played.is_number()) << played.dump();
  EXPECT_NEAR(played.get<double>(), 0.5, 0.05);
}

TEST_F(WindowTest, ASecondStartHandsOverAndCloseHidesUntilQuit) {
  auto host = Start({"--close-to-tray"});
  ASSERT_NE(host, nullptr);
  Booted(*host);

  // A second start on the same session hands its arguments to the first
  // and ends at once.
  {
    std::string why;
    auto second = Client::Start(*desktop_, TOVU_SHELL_TESTHOST, TOVU_SHELL_LAB, {"sip:6001@example.com"},
                                Artifacts() / "second.log", &why);
    ASSERT_NE(second, nullptr) << why;
    auto exited = second->WaitForType("exit");
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["code"], 0);
    EXPECT_EQ(second->Process().Wait(desktoptest::kDeadline), 0);
  }
  auto handed = host->WaitForType("secondInstance");
  ASSERT_TRUE(handed);
  EXPECT_EQ((*handed)["args"], Json({"sip:6001@example.com"}));
  EXPECT_FALSE((*handed)["cwd"].get<std::string>().empty());
  EXPECT_EQ(Js(*host, "const e = await window.__test.waitFor('dial:prefill', 1); return e[0].payload.target;"),
            Json("sip:6001@example.com"));

  // The close button only hides the window; the page keeps running.
  host->Request(Json{{"cmd", "close"}});
  auto kept = host->WaitForType("beforeClose");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["keep"], true);
  EXPECT_EQ(host->Request(Json{{"cmd", "window"}})["visible"], false);
  EXPECT_EQ(Js(*host, "return 1 + 1;"), Json(2));

  // Quit closes it for good: the shutdown hook runs and the loop ends.
  host->Request(Json{{"cmd", "quit"}});
  auto last = host->WaitForType("beforeClose");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["keep"], false);
  EXPECT_TRUE(host->WaitForType("shutdown"));
  auto exited = host->WaitForType("exit");
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["code"], 0);
  EXPECT_EQ(host->Process().Wait(desktoptest::kDeadline), 0);
}

TEST_F(WindowTest, DialogsShowOnTheWindowAndAnswerTheAskingThread) {
  auto host = Start();
  ASSERT_NE(host, nullptr);
  Booted(*host);
  auto answer = [&] {
    auto a = host->WaitForType("dialogAnswer");
    return a ? *a : Json{{"error", "no answer"}};
  };

  // Save: the proposed name and the filters as given; the chosen path.
  host->Request(Json{{"cmd", "dialog"},
                     {"kind", "save"},
                     {"title", "Export contacts"},
                     {"defaultName", "contacts.vcf"},
                     {"filters", Json::array({Json{{"name", "vCard"}, {"patterns", "*.vcf;*.vcard"}}})}});
  auto shown = host->WaitForType("dialogShown");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["kind"], "save");
  EXPECT_EQ((*shown)["title"], "Export contacts");
  EXPECT_EQ((*shown)["name"], "contacts.vcf");
  EXPECT_EQ((*shown)["modal"], true);
  ASSERT_EQ((*shown)["filters"].size(), 1u);
  EXPECT_EQ((*shown)["filters"][0]["name"], "vCard");
  EXPECT_THAT((*shown)["filters"][0]["variant"].get<std::string>(),
              ::testing::AllOf(::testing::HasSubstr("*.vcf"), ::testing::HasSubstr("*.vcard")));
  const fs::path target = desktop_->Dir() / "out.vcf";
  host->Request(Json{{"cmd", "respond"}, {"path", target.string()}});
  EXPECT_EQ(answer(), Json({{"type", "dialogAnswer"}, {"value", target.string()}}));

  // Open, cancelled: an empty path.
  host->Request(Json{{"cmd", "dialog"}, {"kind", "open"}, {"title", "Import"}});
  ASSERT_TRUE(host->WaitForType("dialogShown"));
  host->Request(Json{{"cmd", "respond"}});
  EXPECT_EQ(answer()["value"], "");

  // A message: the label of the chosen button.
  host->Request(Json{{"cmd", "dialog"},
                     {"kind", "message"},
                     {"title", "Recording"},
                     {"message", "Keep the recording?"},
                     {"buttons", {"Keep", "Discard"}}});
  shown = host->WaitForType("dialogShown");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["kind"], "message");
  EXPECT_EQ((*shown)["text"], "Keep the recording?");
  host->Request(Json{{"cmd", "respond"}, {"button", 1}});
  EXPECT_EQ(answer()["value"], "Discard");

  // A dialog still open when the window closes for good fails its asker
  // instead of leaving it waiting.
  host->Request(Json{{"cmd", "dialog"}, {"kind", "open"}, {"title", "Import"}});
  ASSERT_TRUE(host->WaitForType("dialogShown"));
  host->Request(Json{{"cmd", "quit"}});
  EXPECT_THAT(answer().value("error", ""), ::testing::HasSubstr("dialog unavailable"));
  EXPECT_EQ(host->Process().Wait(desktoptest::kDeadline), 0);
}

}  // namespace
}  // namespace tovu::shell
