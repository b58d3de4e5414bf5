/*
 * Pins down the wording of desktop notifications and the way they are delivered. The builder tests
 * turn an invite, a call log entry or a registration change into a title and fields through a
 * translator, then join the fields with Body to compare whole texts. The throttle is driven with
 * explicit times, so no test waits for its window. The sender test runs a real worker against a
 * scripted notifier and checks both what was shown and what was logged, which holds only because
 * sending and logging keep one order.
 */
#include "infrastructure/presentation/notify/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/notify/catalog_test.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::notify {
namespace {

using namespace std::chrono_literals;

// A field is dropped when its value is empty, whatever its label; an empty label with a value
// still gives a line, ": 6003". Lines are joined without a trailing newline, so no fields and only
// empty fields both give an empty body.
TEST(NotifyBody, OneLinePerFieldWithAValue) {
  EXPECT_EQ(Body({{"Protocol", ""}, {"Name", "Front desk"}, {"Contact", "6003"}}), "Name: Front desk\nContact: 6003");
  EXPECT_EQ(Body({{"", "6003"}}), ": 6003");
  EXPECT_EQ(Body({{"Name", ""}}), "");
  EXPECT_EQ(Body({}), "");
}

class NotifyBuilders : public testing::Test {
 protected:
  i18n::Translator tr_{testcatalog::Load(), "en-US", "auto"};
  // Declared after tr_ because it is made from it. It follows later language changes, as the
  // registration test shows by switching to pt-BR and using the same function.
  i18n::TextFunc t_ = tr_.Func();
};

TEST_F(NotifyBuilders, IncomingCallNamesTheCallerByTheBestSourceAtHand) {
  struct Case {
    std::string contactName, ctxName, fromDisplay, ctxPhone, queue;
    std::string wantTitle, wantBody;
  };
  // The name is taken from the contact, then the invite's context, then the display name; with
  // none of them the Name line is left out. The context's phone replaces the From address as the
  // contact, so row two shows +5511999 instead of sip:6003@pbx. A queue changes the title and adds
  // a line.
  const Case cases[] = {
      {"Ana Contact", "Platform Ana", "Ana Display", "", "", "Incoming call",
       "Protocol: P-77\nName: Ana Contact\nContact: sip:6003@pbx"},
      {"", "Platform Ana", "Ana Display", "+5511999", "", "Incoming call",
       "Protocol: P-77\nName: Platform Ana\nContact: +5511999"},
      {"", "", "Ana Display", "", "Sales", "Call from queue Sales",
       "Protocol: P-77\nName: Ana Display\nContact: sip:6003@pbx\nQueue: Sales"},
      {"", "", "", "", "", "Incoming call", "Protocol: P-77\nContact: sip:6003@pbx"},
  };
  for (const auto& c : cases) {
    vorsa::port::IncomingInvite inv;
    inv.From = "sip:6003@pbx";
    inv.FromDisplay = c.fromDisplay;
    inv.Context.ProtocolID = "P-77";
    inv.Context.Name = c.ctxName;
    inv.Context.Phone = c.ctxPhone;
    inv.Context.QueueName = c.queue;
    const Notification n = IncomingCall(t_, inv, c.contactName);
    EXPECT_EQ(n.Title, c.wantTitle);
    EXPECT_EQ(Body(n.Fields), c.wantBody);
  }
}

// Builds a valid log entry in which only direction, result and display name vary. The value() call
// takes the entry for granted, so input that NewCallLogEntry refuses ends the test there.
history::CallLogEntry Entry(call::Direction dir, history::Result result, std::string display) {
  history::CallLogInput in;
  in.ID = "01HZXKQ4Y7R2VJ3M8N5P6T9W0A";
  in.Direction = dir;
  in.Peer = "sip:6003@pbx";
  in.PeerDisplay = std::move(display);
  in.Result = result;
  in.StartTime = testsupport::FakeClock::DefaultStart();
  // Only an answered call gets an answer time; a missed one leaves it unset.
  if (result == history::Result::Answered) in.AnsweredAt = in.StartTime;
  in.Context.ProtocolID = "P-9";
  in.Context.QueueName = "Support";
  return history::NewCallLogEntry(in).value();
}

TEST_F(NotifyBuilders, MissedCallOnlyForInboundMissedCalls) {
  using call::Direction;
  using history::Result;
  EXPECT_TRUE(IsMissedInbound(Entry(Direction::Inbound, Result::Missed, "")));
  EXPECT_FALSE(IsMissedInbound(Entry(Direction::Outbound, Result::Missed, "")));
  EXPECT_FALSE(IsMissedInbound(Entry(Direction::Inbound, Result::Answered, "")));

  const auto e = Entry(Direction::Inbound, Result::Missed, "Front desk");
  EXPECT_EQ(Body(MissedCall(t_, e, "Ana Contact").Fields),
            "Protocol: P-9\nName: Ana Contact\nContact: sip:6003@pbx\nQueue: Support");
  EXPECT_EQ(Body(MissedCall(t_, e, "").Fields), "Protocol: P-9\nName: Front desk\nContact: sip:6003@pbx\nQueue: Support");
  // With neither a contact nor a display name the peer address stands in as the name, so it
  // appears twice. An incoming call in the same position leaves its Name line out instead.
  const auto bare = Entry(Direction::Inbound, Result::Missed, "");
  EXPECT_EQ(MissedCall(t_, bare, "").Title, "Missed call");
  EXPECT_EQ(Body(MissedCall(t_, bare, "").Fields),
            "Protocol: P-9\nName: sip:6003@pbx\nContact: sip:6003@pbx\nQueue: Support");
}

TEST_F(NotifyBuilders, RegistrationFailureTellsTheReasonOrTheCode) {
  struct Case {
    std::string reason;
    int code;
    bool noResponse;
    std::string wantReasonLine;
  };
  // A missing answer and the codes 401 and 403 get words of their own even when a reason text came
  // along. Otherwise the reason text is used, then the bare code, and with code 0 and no text
  // there is no reason line at all.
  const Case cases[] = {
      {"", 503, false, "\nReason: code 503"},
      {"Not Found", 404, false, "\nReason: Not Found"},
      {"", 0, false, ""},
      // Said in words, not as the SIP layer's own text.
      {"Unauthorized", 401, false, "\nReason: user name or password refused (401)"},
      {"Forbidden", 403, false, "\nReason: user name or password refused (403)"},
      {"register send: sip transport failure: peer unreachable", 0, true, "\nReason: the server does not answer"},
  };
  for (const auto& c : cases) {
    vorsa::port::RegStateChange ch;
    ch.AccountID = "acc-1";
    ch.Code = c.code;
    ch.Reason = c.reason;
    ch.NoResponse = c.noResponse;
    const Notification n = RegistrationFailure(t_, ch, "Office line");
    EXPECT_EQ(n.Title, "Registration failed");
    // The expected reason line carries its own leading newline, so an empty one leaves exactly the
    // two fixed lines.
    EXPECT_EQ(Body(n.Fields), "Account: Office line\nState: not registered" + c.wantReasonLine);
  }
  // The texts follow the active language.
  tr_.SetPreference("pt-BR");
  // NoResponse is not set here, so 408 is told as a plain code and not as a server that does not
  // answer.
  vorsa::port::RegStateChange ch;
  ch.Code = 408;
  EXPECT_EQ(Body(RegistrationFailure(t_, ch, "acc-1").Fields),
            "Conta: acc-1\nEstado: não registrada\nMotivo: código 408");
}

// The window runs from the last allowed notification and its end is inclusive: allowed at minute
// 0, refused at 1 and 4, allowed again at exactly 5.
TEST(NotifyThrottle, OnePerAccountPerWindow) {
  RegFailThrottle th(5min);
  const auto t0 = testsupport::FakeClock::DefaultStart();
  EXPECT_TRUE(th.Allow("a", t0));
  EXPECT_FALSE(th.Allow("a", t0 + 1min));
  EXPECT_TRUE(th.Allow("b", t0 + 1min));   // accounts are counted apart
  EXPECT_FALSE(th.Allow("a", t0 + 4min));  // refused ones do not push the window
  EXPECT_TRUE(th.Allow("a", t0 + 5min));
  // The window restarted at minute 5, so this is one second too early.
  EXPECT_FALSE(th.Allow("a", t0 + 9min + 59s));
  EXPECT_TRUE(th.Allow("a", t0 + 10min));
}

// Answers each notification with the next scripted outcome.
class ScriptedNotifier final : public desktop::Notifier {
 public:
  explicit ScriptedNotifier(std::vector<base::Status> answers) : answers_(std::move(answers)) {}
  // Recording and choosing the answer happen under one lock, so the position in shown_ is also the
  // position in the script.
  base::Status Show(std::string_view summary, std::string_view body) override {
    std::lock_guard lock(mu_);
    shown_.push_back(std::string(summary) + "|" + std::string(body));
    cv_.notify_all();
    // The n-th call gets answer n - 1; a call beyond the script throws from at().
    return answers_.at(shown_.size() - 1);
  }
  // Returns a copy of what was shown once n calls have come in, or after 10 seconds with fewer, so
  // callers must check the size.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return shown_.size() >= n; });
    return shown_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Status> answers_;
  std::vector<std::string> shown_;
};

TEST(NotifySender, PostsOnItsWorkerAndLogsAMissingServerOnce) {
  const auto noServer = [](const char* why) {
    return base::Status(base::Fail(base::Errorf("{}: {}", desktop::ErrNoNotificationServer, why)));
  };
  // By position: 0 succeeds, 1 is logged as a missing server, 2 is silent, 3 is logged as another
  // failure, 4 is still silent because that failure did not end the absence, 5 succeeds and ends
  // it, 6 is logged again, 7 is silent and 8 succeeds.
  auto notifier = std::make_shared<ScriptedNotifier>(std::vector<base::Status>{
      {}, noServer("nobody there"), noServer("nobody there"), base::Fail(base::Error("notify: the server said no")),
      noServer("nobody there"), {}, noServer("gone"), noServer("gone"), {}});
  testsupport::RecordingHandler log;
  Sender s(notifier, log.Logger());
  ASSERT_TRUE(s.Send("Incoming call", {{"Name", "Ana"}, {"Queue", ""}}));
  for (int i = 0; i < 4; ++i) s.Post({"Missed call", {}}, "notify: missed popup failed");
  s.Post({"Missed call", {{"Name", "Caio"}}}, "notify: missed popup failed", "notify: missed popup posted");
  for (int i = 0; i < 3; ++i) s.Post({"Missed call", {}}, "notify: missed popup failed");
  // The ninth answer may not be handled yet, but it is a success posted without a success message,
  // so it cannot change the counts below.
  const auto shown = notifier->WaitFor(9);
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[0], "Incoming call|Name: Ana");
  EXPECT_EQ(shown[5], "Missed call|Name: Caio");

  // The worker logs each answer before it sends the next notification, so
  // every record is there once the last one was sent.
  const auto failed = log.WithMessage("notify: missed popup failed");
  ASSERT_EQ(failed.size(), 3u);  // a missing server once per absence, other failures each time
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(failed[0], "err"), "no notification server: nobody there");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(failed[1], "err"), "notify: the server said no");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(failed[2], "err"), "no notification server: gone");
  // Only the sixth notification was given a success message, so the other successes leave no such
  // record.
  const auto posted = log.WithMessage("notify: missed popup posted");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].level, base::Level::Debug);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(posted[0], "title"), "Missed call");
}

}  // namespace
}  // namespace tovu::notify
