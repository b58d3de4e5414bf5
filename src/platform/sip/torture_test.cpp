// The torture messages of RFC 4475, read from testdata/torture with the
// outcome expected.tsv gives for each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

// One row of expected.tsv. The parser column decides which test below takes the row, and element
// is read only for rows that are not "accept".
struct Expectation {
  std::string file;
  std::string parser;   // accept, reject, liberal-ok
  std::string element;  // what a user agent answers
};

// Binary mode keeps every CRLF and odd byte as it is on disk. A file that cannot be opened yields
// an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Expectation> Expectations() {
  std::vector<Expectation> out;
  std::istringstream in(ReadFile(std::filesystem::path(TOVU_SIP_TORTURE_DIR) / "expected.tsv"));
  std::string line;
  // The first row is dropped unread, so the table must keep its heading line or a message is lost.
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    Expectation e;
    std::getline(row, e.file, '\t');
    std::getline(row, e.parser, '\t');
    // With no tab as delimiter, the last column takes the whole rest of the line. A row with too
    // few columns just leaves the later fields empty.
    std::getline(row, e.element);
    if (!e.file.empty()) out.push_back(e);
  }
  return out;
}

std::string WireText(const Expectation& e) {
  return ReadFile(std::filesystem::path(TOVU_SIP_TORTURE_DIR) / e.file);
}

// Everything a user agent reads of a message it accepts.
void ReadTypedValues(const AnyMessage& msg) {
  const sip::Message& m = MessageOf(msg);
  EXPECT_TRUE(GetVias(m).has_value());
  EXPECT_TRUE(GetFrom(m).has_value());
  EXPECT_TRUE(GetTo(m).has_value());
  EXPECT_TRUE(GetCallId(m).has_value());
  EXPECT_TRUE(GetCSeq(m).has_value());
  // These three headers are optional here: absence passes, but a header that is present must
  // parse. The error text is only evaluated when the expectation fails.
  if (m.headers.Has("Contact")) {
    auto c = GetContacts(m);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
  }
  if (m.headers.Has("Content-Type")) {
    auto ct = GetContentType(m);
    EXPECT_TRUE(ct.has_value()) << ct.error().Message();
  }
  if (m.headers.Has("Max-Forwards")) {
    EXPECT_TRUE(GetMaxForwards(m).has_value());
  }
}

// Guards the loops below: with an empty or shortened table they would pass while checking little
// or nothing.
TEST(Torture, TheSetIsComplete) { EXPECT_EQ(Expectations().size(), 49u); }

TEST(Torture, WellFormedMessagesParseReadAndRoundTrip) {
  for (const Expectation& e : Expectations()) {
    if (e.parser != "accept") continue;
    SCOPED_TRACE(e.file);
    auto msg = ParseMessage(WireText(e));
    // ASSERT leaves the whole test, so the files after a failing one are not tried in that run.
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    ReadTypedValues(*msg);
    std::string printed = Print(*msg);
    auto again = ParseMessage(printed);
    ASSERT_TRUE(again.has_value()) << again.error().Message() << "\n" << printed;
    EXPECT_EQ(Print(*again), printed);  // printing is a fixed point
    // The printer adds the Content-Length a datagram may leave out.
    AnyMessage want = *msg;
    // Removed from both sides, so a message that came without the header still equals its reparsed
    // print.
    MessageOf(want).headers.Remove("Content-Length");
    MessageOf(*again).headers.Remove("Content-Length");
    EXPECT_EQ(*again, want) << printed;
  }
}

TEST(Torture, OtherSchemesStayOpaqueAndPrintUnchanged) {
  for (const char* file : {"valid-3.3.2-unkscm.txt", "valid-3.3.3-novelsc.txt", "valid-3.3.4-unksm2.txt"}) {
    SCOPED_TRACE(file);
    auto msg = ParseMessage(WireText({file, "", ""}));
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    const auto& req = std::get<Request>(*msg);
    // A request whose URI is SIP after all is only checked to parse.
    if (!req.uri.IsSip()) {
      EXPECT_NE(Print(*msg).find(req.uri.scheme + ":" + req.uri.opaque), std::string::npos);
    }
  }
}

// The status a user agent answers a refused message with, from the
// element column: "400 ...", "501 (400 acceptable)", "discard (response)".
TEST(Torture, RefusedMessagesAreAnsweredAsExpected) {
  for (const Expectation& e : Expectations()) {
    if (e.parser == "accept") continue;
    SCOPED_TRACE(e.file + ": " + e.element);
    auto msg = ParseMessage(WireText(e));
    // A "liberal-ok" message may be accepted. If it is refused instead, the answer is checked like
    // that of a "reject" row.
    if (e.parser == "liberal-ok" && msg) continue;
    ASSERT_FALSE(msg.has_value()) << "accepted a message that must be refused";
    auto answer = AnswerFor(msg.error());
    if (e.element.starts_with("discard")) {
      EXPECT_FALSE(answer.has_value());
    } else if (std::isdigit(static_cast<unsigned char>(e.element[0]))) {
      ASSERT_TRUE(answer.has_value()) << msg.error().Message();
      // stoi stops at the first non-digit: "501 (400 acceptable)" gives 501, and the search below
      // then lets 400 pass as well.
      int want = std::stoi(e.element);
      bool also_400 = e.element.find("(400 acceptable)") != std::string::npos;
      EXPECT_TRUE(answer->status == want || (also_400 && answer->status == 400)) << answer->status;
      EXPECT_FALSE(answer->reason.empty());
      // What its sender matches it by.
      EXPECT_TRUE(answer->headers.Has("Via"));
      // The refusal carries the message as far as it was read, so the CSeq of the answer can be
      // compared with the one received.
      EXPECT_EQ(answer->headers.Get("CSeq"), MessageOf(*base::As<Refusal>(msg.error())->message).headers.Get("CSeq"));
    }
  }
}

}  // namespace
}  // namespace tovu::platform::sip
