/*
 * Feeds records to the JSON and text handlers, directly or through a Logger, and inspects the
 * lines they hand to a capturing sink or string stream. Fixed times and zones make exact
 * comparison possible where the whole line is checked. A small wrapping handler shows that
 * handlers can be chained and that added attributes pass through the chain.
 */
#include "base/log.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/testsupport.hpp"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

TEST(JsonHandlerTest, ExactLineShape) {
  std::vector<std::string> lines;
  auto h = std::make_shared<JsonHandler>([&](std::string_view l) { lines.emplace_back(l); }, Level::Debug);
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 6h + 39min + 19s + 250ms;
  h->Handle(Record{t, Level::Warn, "eventbus: subscriber overflow, oldest dropped",
                   {{"event", "call:ended"}, {"n", 3}, {"ok", true}, {"wait", 1500ms}, {"quote", "a\"b\n"}}});
  ASSERT_EQ(lines.size(), 1u);
  // Compared as raw text because the order of the keys is part of the form. The 1500ms attribute
  // appears as 1500000000 nanoseconds, without quotes.
  EXPECT_EQ(lines[0],
            R"({"time":"2026-12-16T06:39:19.250Z","level":"WARN","msg":"eventbus: subscriber overflow, oldest dropped",)"
            R"("event":"call:ended","n":3,"ok":true,"wait":1500000000,"quote":"a\"b\n"})");
}

TEST(JsonHandlerTest, LocalNanoTimesCarryTheZoneOffset) {
  testsupport::ScopedTimeZone tz("<-03>3");
  std::vector<std::string> lines;
  JsonHandler h([&](std::string_view l) { lines.emplace_back(l); }, Level::Info, JsonTime::LocalNano);
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 6h + 39min + 19s;
  // 120ns is 000000120 in nine digits; dropping the trailing zero leaves .00000012. The "at"
  // attribute has no fraction, so none is printed.
  h.Handle(Record{t + 120ns, Level::Info, "crash log: an earlier session ended in a crash", {{"at", t}}});
  h.Handle(Record{t, Level::Info, "x", {}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"time":"2026-12-16T03:39:19.00000012-03:00","level":"INFO",)"
            R"("msg":"crash log: an earlier session ended in a crash","at":"2026-12-16T03:39:19-03:00"})");
  EXPECT_EQ(lines[1], R"({"time":"2026-12-16T03:39:19-03:00","level":"INFO","msg":"x"})");
}

TEST(JsonHandlerTest, WithAttrsComeFirstAndLevelFilters) {
  std::ostringstream out;
  Logger log(JsonHandler::ToStream(out, Level::Info));
  Logger sub = log.With({{"account", "01J0"}});
  sub.Debug("hidden");
  sub.Error("sip: listener stopped", {{"err", Error("boom")}});
  const auto line = out.str();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // A single newline shows that the Debug record wrote nothing: Debug is -4, below the Info
  // threshold of 0.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "sip: listener stopped");
  EXPECT_EQ(j["account"], "01J0");
  EXPECT_EQ(j["err"], "boom");
  // The order is checked on the raw line, since the parsed object sorts its keys and would hide
  // it.
  EXPECT_LT(line.find("account"), line.find("err"));
}

TEST(JsonHandlerTest, InvalidUtf8StaysValidJson) {
  std::string line;
  JsonHandler h([&](std::string_view l) { line = l; });
  // Byte 0xFF never occurs in valid UTF-8. The empty braces give the time as the epoch, which does
  // not matter here.
  h.Handle(Record{{}, Level::Info, "bad \xff byte", {}});
  EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// A handler that wraps another, as a trace capture does: it sees every record
// and passes each one on.
class Tap final : public Handler {
 public:
  Tap(std::shared_ptr<Handler> next, std::shared_ptr<std::vector<std::string>> seen)
      : next_(std::move(next)), seen_(std::move(seen)) {}
  // Lets every level through, because Logger::Log would otherwise drop a record before Handle
  // could see it. The wrapped handler's own threshold is applied in Handle.
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override {
    seen_->push_back(r.message);
    if (next_->Enabled(r.level)) next_->Handle(r);
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // The new Tap shares the same list, so records logged through a derived logger are still seen
    // here.
    return std::make_shared<Tap>(next_->WithAttrs(std::move(attrs)), seen_);
  }

 private:
  std::shared_ptr<Handler> next_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

TEST(HandlerTest, WrappingHandlerSeesEveryRecord) {
  testsupport::RecordingHandler inner;
  auto seen = std::make_shared<std::vector<std::string>>();
  Logger log(std::make_shared<Tap>(inner.Logger().GetHandler(), seen));
  log.Debug("sip trace: INVITE >>>", {{"wire", "\nINVITE sip:x SIP/2.0"}});
  log.With({{"call", "c1"}}).Info("call placed");
  // The second message came through the logger made by With, so both wrappers wrote to one list.
  EXPECT_EQ(*seen, (std::vector<std::string>{"sip trace: INVITE >>>", "call placed"}));
  const auto recs = inner.Records();
  ASSERT_EQ(recs.size(), 2u);
  // The attribute was never in the record the Tap received; it reaches the inner records through
  // next_->WithAttrs.
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[1], "call"), "c1");
}

TEST(TextHandlerTest, QuotesWhereNeeded) {
  std::string line;
  TextHandler h([&](std::string_view l) { line = l; });
  h.Handle(Record{{}, Level::Info, "call placed", {{"target", "sip:bob@x"}, {"after", 1500ms}}});
  // Searches for a part because the line begins with the time. The space puts quotes around "call
  // placed", while the colon and @ in sip:bob@x need none. The duration reads 1.5s here, unlike
  // the number in JSON.
  EXPECT_NE(line.find(R"(level=INFO msg="call placed" target=sip:bob@x after=1.5s)"), std::string::npos) << line;
}

}  // namespace
}  // namespace tovu::base
