/*
 * Converts time points to and from integer milliseconds and fixed-width UTC text. Both encoders
 * floor, so instants before 1970 stay in order. Milliseconds drop finer digits, while the text
 * keeps nanoseconds. The functions share no state.
 */
#include <time.h>


#include "base/format.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::sqlitedb {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division, so that times before 1970 keep a fraction in [0, 1 s).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::int64_t UnixMillis(TimePoint t) {
  // A plain duration_cast would truncate towards zero: -1 ns must give -1 here, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMillis(std::int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

std::string FormatTextTime(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // With ns = -1, secs is -1 and frac 999999999, which prints as 1969-12-31T23:59:59.999999999Z; a
  // negative frac would break the nine-digit field.
  const std::int64_t secs = FloorDiv(ns, kNanosPerSecond);
  const std::int64_t frac = ns - secs * kNanosPerSecond;
  const auto tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

base::Result<TimePoint> ParseTextTime(std::string_view text) {
  // 2026-03-01T09:05:07.000000000Z
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  bool ok = text.size() == kShape.size();
  // Testing ok first keeps text[i] in bounds when the lengths differ. The shape rejects offsets
  // and shorter fractions, which RFC 3339 itself allows.
  for (std::size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  }
  if (!ok) return base::Fail(base::Errorf("{}: want YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ, got {}", base::ErrBadTime,
                                          base::Quote(text)));
  // Calendar checks (month lengths, leap years) are left to the parser.
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Fail(t.error());
  return *t;
}

}  // namespace tovu::sqlitedb
