// Notifications through libnotify to a fake notification server on a
// private session bus.
#include "platform/desktop/notifyd/notifyd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::notifyd {
namespace {

TEST(NotifydEscape, KeepsTextAsWritten) {
  EXPECT_EQ(EscapeMarkup("Ana <b>&</b> \"Bia\" 'C'"), "Ana &lt;b&gt;&amp;&lt;/b&gt; &quot;Bia&quot; &apos;C&apos;");
  EXPECT_EQ(EscapeMarkup("São Paulo: 6003"), "São Paulo: 6003");
}

TEST(NotifydOnTheBus, ShowsUnderTheProgramsNameAndEscapesWhatTheServerReadsAsMarkup) {
  std::string why;
  auto desktop = desktoptest::Desktop::Start({.X = false, .Bus = true}, &why);
  if (!desktop) GTEST_SKIP() << why;
  const std::string failure = desktop->InLoop([](desktoptest::MainLoop&) -> std::string {
    std::string why;
    auto notifier = New();
    // No server on the bus yet.
    auto none = notifier->Show("Incoming call", "Name: Ana");
    if (none) return "shown without a server";
    if (!base::Is(none.error(), desktop::ErrNoNotificationServer)) return "no-server error: " + none.error().Message();

    {
      auto server = desktoptest::FakeNotificationServer::Start(true, &why);
      if (!server) return why;
      if (auto st = notifier->Show("Call <1>", "Name: <b>Ana</b> & Bia"); !st) return st.error().Message();
      const auto got = server->WaitFor(1);
      if (got.size() != 1) return "the server got " + std::to_string(got.size());
      if (got[0].AppName != "Tovu Phone") return "app name " + got[0].AppName;
      if (got[0].Summary != "Call <1>") return "summary " + got[0].Summary;  // plain text by the protocol
      if (got[0].Body != "Name: &lt;b&gt;Ana&lt;/b&gt; &amp; Bia") return "body " + got[0].Body;
    }
    // A server that shows bodies as plain text gets them unchanged.
    auto server = desktoptest::FakeNotificationServer::Start(false, &why);
    if (!server) return why;
    auto plain = New();
    if (auto st = plain->Show("Call", "Name: <b>Ana</b>"); !st) return st.error().Message();
    // Text that is not UTF-8 (a name stored before it was checked) arrives
    // with U+FFFD in place of each bad byte, not as a GLib assertion.
    if (auto st = plain->Show("Jos\xe9", "Name: Jo\xe3o"); !st) return st.error().Message();
    const auto got = server->WaitFor(2);
    if (got.size() != 2 || got[0].Body != "Name: <b>Ana</b>") return "plain body wrong";
    if (got[1].Summary != "Jos\xef\xbf\xbd" || got[1].Body != "Name: Jo\xef\xbf\xbdo") {
      return "not UTF-8: " + got[1].Summary + " / " + got[1].Body;
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tovu::notifyd
