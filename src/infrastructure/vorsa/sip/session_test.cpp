// The offer/answer rules of in-dialog answers: the direction an answer may
// take, and the origin version of each description sent after the first.
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/calls.hpp"

namespace tovu::vorsa::sip {
namespace {

TEST(AnswerDirection, FollowsTheOfferWithinWhatThisSideWants) {
  struct Case {
    const char* offered;
    const char* wanted;
    const char* answer;
  };
  const Case cases[] = {
      {"sendrecv", "sendrecv", "sendrecv"},  {"sendonly", "sendrecv", "recvonly"},
      {"inactive", "sendrecv", "inactive"},  {"recvonly", "sendrecv", "sendonly"},
      // This side holds: it keeps not receiving whatever the peer offers.
      {"sendrecv", "sendonly", "sendonly"},  {"sendonly", "sendonly", "inactive"},
      {"recvonly", "sendonly", "sendonly"},  {"sendrecv", "inactive", "inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " / " + c.wanted);
    EXPECT_EQ(AnswerDirection(c.offered, c.wanted), c.answer);
  }
}

constexpr std::string_view kLast =
    "v=0\r\no=- 7 41 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=sendrecv\r\n";

TEST(NextDescription, RaisesTheVersionOnlyForAChange) {
  struct Case {
    const char* name;
    std::string next;
    std::string want;
  };
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const std::string last(kLast);
  const Case cases[] = {
      {"same text", last, last},
      {"same but for the version", replace(last, " 41 ", " 3 "), last},
      {"another direction", replace(last, "a=sendrecv", "a=recvonly"),
       replace(replace(last, "a=sendrecv", "a=recvonly"), " 41 ", " 42 ")},
      // The engine's own origin (another session id, an older version) is
      // replaced by the dialog's, one version on.
      {"another port under another origin",
       replace(replace(last, "4000", "5000"), "o=- 7 41", "o=engine 99 2"),
       replace(replace(last, "4000", "5000"), " 41 ", " 42 ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextDescription(last, c.next), c.want);
  }
  // Without a readable origin on either side the text goes as it is.
  EXPECT_EQ(NextDescription("", last), last);
  EXPECT_EQ(NextDescription("v=0\r\no=- 7 x IN IP4 h\r\n", last), last);
  EXPECT_EQ(NextDescription(last, "v=0\r\n"), "v=0\r\n");
}

}  // namespace
}  // namespace tovu::vorsa::sip
