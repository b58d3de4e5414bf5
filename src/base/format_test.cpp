/*
 * Runs tables of inputs through the shared text forms and compares each result with the exact text
 * expected. The parsers are tested both ways: texts that must give a known time, and malformed or
 * out-of-range ones that must fail. The local-time rows set their own zone, so they do not depend
 * on the machine's.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::base {
namespace {

// The NUL row passes its length, 5, because a plain literal would end at the NUL and test only
// "nul". Invalid UTF-8 is escaped byte by byte, so the three surrogate bytes give three \x
// escapes.
TEST(QuoteTest, MatchesTheQuotedForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"sip:alice@example.com", R"("sip:alice@example.com")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnew", R"("tab\there\nnew")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"José Müller", "\"José Müller\""},
      {"日本", "\"日本\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate bytes are invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << c.want;
  }
}

// Only the quote that would end the literal is escaped: ' gets a backslash, " stays bare.
TEST(QuoteTest, SingleCharacter) {
  struct Case {
    char32_t in;
    std::string want;
  } cases[] = {
      {U'a', "'a'"}, {U'\'', R"('\'')"}, {U'"', "'\"'"},   {U'\n', R"('\n')"},
      {U'\\', R"('\\')"}, {0x7F, R"('\x7f')"}, {U'é', "'é'"}, {0xFFFD, "'\xef\xbf\xbd'"},
      {0xD800, "'\xef\xbf\xbd'"},  // not a code point: shown as the replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteRune(c.in), c.want);
  }
}

// From one minute up, smaller units stay even at zero, so 2h gives "2h0m0s". Below a second the
// unit changes instead: 1ms + 100us gives "1.1ms".
TEST(FormatDurationTest, ShortForms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {150ms, "150ms"},
      {1ms + 100us, "1.1ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-3s, "-3s"},
      {-150ms, "-150ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Rfc3339Test, FormatsAndParsesUtc) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 16} + hours{6} + minutes{39} + seconds{19};
  EXPECT_EQ(FormatRfc3339(t), "2026-12-16T06:39:19Z");
  EXPECT_EQ(FormatRfc3339Nano(t), "2026-12-16T06:39:19Z");
  EXPECT_EQ(FormatRfc3339Nano(t + 500ms), "2026-12-16T06:39:19.5Z");
  EXPECT_EQ(FormatRfc3339Nano(t + 1us), "2026-12-16T06:39:19.000001Z");
  EXPECT_EQ(FormatRfc3339Millis(t + 5ms), "2026-12-16T06:39:19.005Z");
  // This is 3600 seconds before the epoch. The day has to be rounded down: rounding towards zero
  // would give day 0, which is 1970-01-01.
  EXPECT_EQ(FormatRfc3339(sys_days{year{1969} / December / 31} + hours{23}), "1969-12-31T23:00:00Z");

  EXPECT_EQ(ParseRfc3339("2026-12-16T06:39:19Z").value(), t);
  EXPECT_EQ(ParseRfc3339("2026-12-16T06:39:19.5Z").value(), t + 500ms);
  // 08:39:19 less the two-hour offset is 06:39:19 UTC.
  EXPECT_EQ(ParseRfc3339("2026-12-16T08:39:19+02:00").value(), t);
  // 270 years before 1970, inside the roughly 292 years that signed 64-bit nanoseconds reach on
  // either side.
  EXPECT_EQ(ParseRfc3339("1700-01-01T00:00:00Z").value(), sys_days{year{1700} / January / 1});
  for (const char* bad : {"", "2026-12-16", "2026-13-01T00:00:00Z", "2026-12-16T06:39:19",
                          "2026-12-16T06:39:19Zjunk", "2026-02-30T00:00:00Z", "2026-12-16T06:39:19.Z",
                          // beyond what the clock's nanoseconds can hold
                          "1013-03-01T09:05:07Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

// POSIX zone strings count hours west of UTC, so "<-03>3" has the offset -03:00 and "<+0530>-5:30"
// has +05:30.
TEST(LocalTimeTest, FormatsWithTheZoneOffsetAndReadsStampsBack) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 16} + hours{6} + minutes{39} + seconds{19} + 250ms;
  const struct {
    const char* tz;
    const char* rfc;
    const char* nano;
    const char* stamp;
  } zones[] = {
      {"<-03>3", "2026-12-16T03:39:19-03:00", "2026-12-16T03:39:19.25-03:00", "20261216-033919"},
      {"<+0530>-5:30", "2026-12-16T12:09:19+05:30", "2026-12-16T12:09:19.25+05:30", "20261216-120919"},
      {"UTC0", "2026-12-16T06:39:19Z", "2026-12-16T06:39:19.25Z", "20261216-063919"},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    testsupport::ScopedTimeZone tz(z.tz);
    EXPECT_EQ(FormatRfc3339Local(t), z.rfc);
    EXPECT_EQ(FormatRfc3339NanoLocal(t), z.nano);
    // Without the 250ms no fraction is left to print, so the text equals the whole-second form.
    EXPECT_EQ(FormatRfc3339NanoLocal(t - 250ms), z.rfc);
    EXPECT_EQ(FormatFileStamp(t), z.stamp);
    // A stamp holds whole seconds, so the time read back is 250ms earlier than t.
    EXPECT_EQ(ParseFileStamp(z.stamp).value(), t - 250ms);
  }
  for (const char* bad : {"", "20261216033919", "20261216-03391", "20261316-000000", "20260230-000000",
                          "20261216-240000", "20261216-036000", "2026121x-033919", "20261216+033919"}) {
    EXPECT_FALSE(ParseFileStamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovu::base
