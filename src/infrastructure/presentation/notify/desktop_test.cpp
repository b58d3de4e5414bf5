// The program's three notifications, sent through libnotify to a fake
// notification server on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "infrastructure/presentation/notify/catalog_test.hpp"
#include "infrastructure/presentation/notify/notify.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/notifyd/notifyd.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::notify {
namespace {

// Posts one notification of each kind and compares what arrives on the bus, so texts, field order,
// escaping and the worker are tested together.
TEST(NotifyOnTheDesktop, TheServerShowsTheThreeNotifications) {
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  std::string why;
  // Only a session bus is needed, no X server. Where one cannot be started the test is skipped
  // with the reason, not failed.
  auto desktop = desktoptest::Desktop::Start({.X = false, .Bus = true}, &why);
  if (!desktop) GTEST_SKIP() << why;
  // The body returns its failure as text, empty for success, and the one expectation after it
  // reports that text.
  const std::string failure = desktop->InLoop([](desktoptest::MainLoop&) -> std::string {
    std::string why;
    auto server = desktoptest::FakeNotificationServer::Start(true, &why);
    if (!server) return why;
    i18n::Translator tr(testcatalog::Load(), "en-GB", "auto");
    const i18n::TextFunc t = tr.Func();
    testsupport::RecordingHandler log;
    // Declared after the server and the log, so it is destroyed first and its worker has ended
    // before either of them goes away.
    Sender sender(notifyd::New(), log.Logger());

    vorsa::port::IncomingInvite inv;
    inv.From = "sip:6003@pbx";
    // Markup characters in a name chosen by the caller must arrive escaped. Body does not escape,
    // so the expected "&lt;desk&gt;" shows that this happens further on, on the way to the server.
    inv.FromDisplay = "Front <desk> & co";  // from the caller's INVITE
    inv.Context.QueueName = "Sales";
    // With an empty contact name and no name in the context, the display name is used. No protocol
    // is set either, so the expected body has no Protocol line.
    sender.Post(IncomingCall(t, inv, ""), "notify: incoming popup failed");

    history::CallLogInput in;
    in.ID = "01HZXKQ4Y7R2VJ3M8N5P6T9W0A";
    in.Direction = call::Direction::Inbound;
    in.Peer = "sip:6004@pbx";
    in.Result = history::Result::Missed;
    in.StartTime = testsupport::FakeClock::DefaultStart();
    in.Context.ProtocolID = "P-1";
    sender.Post(MissedCall(t, history::NewCallLogEntry(in).value(), "Bia"), "notify: missed popup failed");

    vorsa::port::RegStateChange ch;
    // A code without a reason text should end up as "code 503"; 503 is not among the codes that
    // have words of their own.
    ch.Code = 503;
    sender.Post(RegistrationFailure(t, ch, "Office line"), "notify: reg-failure popup failed");

    // Post returns before anything is shown, so the test has to wait for the three arrivals. One
    // worker takes them from one queue, which is why they can be compared by position.
    const auto got = server->WaitFor(3);
    if (got.size() != 3) return fmt::format("the server got {} notifications; log {}", got.size(), log.Records().size());
    const std::vector<std::vector<std::string>> want = {
        {"Call from queue Sales", "Name: Front &lt;desk&gt; &amp; co\nContact: sip:6003@pbx\nQueue: Sales"},
        {"Missed call", "Protocol: P-1\nName: Bia\nContact: sip:6004@pbx"},
        {"Registration failed", "Account: Office line\nState: not registered\nReason: code 503"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
      if (got[i].AppName != "Tovu Phone" || got[i].Summary != want[i][0] || got[i].Body != want[i][1]) {
        return fmt::format("notification {}: {} / {} / {}", i, got[i].AppName, got[i].Summary, got[i].Body);
      }
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tovu::notify
