/*
 * Turns strings, runes, durations and clock times into text, and parses two of the time layouts
 * back. Quoting decodes UTF-8 rune by rune and passes valid runes to one shared escaper. Time
 * formatters first split the clock value into a Civil, in UTC or local time, then join the date
 * prefix with a fraction or offset as needed. Durations are built backwards, smallest unit first,
 * and reversed at the end. The parsers check the fields before converting and quote the rejected
 * input in their error.
 */
#include "base/format.hpp"

#include <cstdint>
#include <ctime>
#include <utility>

#include "base/utf8.hpp"

namespace tovu::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test because a bare quote would end the quoted text early. The
  // quote is a parameter, since Quote and QuoteRune surround their text with different ones.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  // These values fit in two hex digits: 0x1B becomes \x1b.
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  }
}

// Writes the fraction v / 10^prec backwards into `rev`, trailing zeros and a
// bare point omitted; returns the integer part.
std::uint64_t FracReversed(std::string& rev, std::uint64_t v, int prec) {
  // Stays false through the zeros at the low end and true from the first other digit on. With v =
  // 1500 and prec = 3, two zeros are skipped, '5' and '.' are written and 1 is returned, which
  // reads 1.5 once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void IntReversed(std::string& rev, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Civil ToCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds down where a cast would round towards zero, so the remainder is not negative
  // before 1970. Half a second before the epoch gives second -1 and 500,000,000 ns, that is
  // 23:59:59.5 on the last day of 1969.
  const auto secs = floor<seconds>(ns);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss<seconds> hms{secs - days};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()), (ns - secs).count()};
}

// The local civil time and the zone's offset from UTC in seconds.
std::pair<Civil, long> ToLocalCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ns);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  return {Civil{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                static_cast<unsigned>(tm.tm_sec), (ns - secs).count()},
          tm.tm_gmtoff};
}

std::string Rfc3339Prefix(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// ".5" for half a second, "" for none.
std::string NanoFraction(std::int64_t nanos) {
  // Also guards the loop below, which would strip nine zeros and then look at an empty string.
  if (nanos == 0) return "";
  // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes "005000000" and then ".005".
  std::string frac = fmt::format("{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

std::string OffsetText(long offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: -12600 gives
  // "-03:30".
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset % 3600 / 60);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    // A width of 1 marks a byte that is not valid UTF-8, since a real U+FFFD takes three bytes.
    // The raw byte is kept, so 0xFF prints as \xff.
    if (d.rune == kReplacementChar && d.width == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    // The loop depends on DecodeRune giving a width of at least 1 for non-empty input.
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t rune) {
  // Surrogates and values above 0x10FFFF are not valid code points, so the replacement character
  // stands in for them.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  std::string out = "'";
  AppendEscapedRune(out, rune, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negating in unsigned arithmetic also handles the most negative count, whose magnitude does not
  // fit in a signed 64-bit value.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(d.count())
                        : static_cast<std::uint64_t>(d.count());
  std::string rev;  // built backwards, like the digits it holds
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is used, and prec is the number of decimal digits between it
  // and a nanosecond: 1,500,000 ns takes prec 6 and gives "1.5ms".
  if (u < kSecond) {
    rev.push_back('s');
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FracReversed(rev, u, prec);
    IntReversed(rev, u);
  } else {
    rev.push_back('s');
    // For 90.5 s this writes ".5" and leaves 90, which splits into 30 seconds and 1 minute:
    // "1m30.5s".
    u = FracReversed(rev, u, 9);
    IntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      IntReversed(rev, u % 60);
      u /= 60;
      // Nested inside the minutes branch, so a whole hour still shows its zero minutes and
      // seconds.
      if (u > 0) {
        rev.push_back('h');
        IntReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  return Rfc3339Prefix(ToCivil(t)) + "Z";
}

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) {
  const Civil c = ToCivil(t);
  return Rfc3339Prefix(c) + NanoFraction(c.nanos) + "Z";
}

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) {
  const Civil c = ToCivil(t);
  // Integer division cuts off the rest, so 999,999,999 ns prints as .999 and does not carry into
  // the seconds.
  return fmt::format("{}.{:03d}Z", Rfc3339Prefix(c), c.nanos / 1'000'000);
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  const auto [c, offset] = ToLocalCivil(t);
  return Rfc3339Prefix(c) + OffsetText(offset);
}

std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  const auto [c, offset] = ToLocalCivil(t);
  return Rfc3339Prefix(c) + NanoFraction(c.nanos) + OffsetText(offset);
}

// Local time without a zone mark, for example "20240305-140709"; ParseFileStamp reads it back by
// the local zone's rules.
std::string FormatFileStamp(std::chrono::system_clock::time_point t) {
  const Civil c = ToLocalCivil(t).first;
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<std::chrono::system_clock::time_point> ParseFileStamp(std::string_view text) {
  using namespace std::chrono;
  int v[6] = {};
  constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t pos = 0;
  // The length is tested first, which keeps this index and those in the loop inside the text.
  bool ok = text.size() == 15 && text[8] == '-';
  for (int i = 0; ok && i < 6; ++i) {
    if (i == 3) ++pos;  // the dash
    for (int k = 0; k < kWidths[i]; ++k, ++pos) {
      ok = ok && text[pos] >= '0' && text[pos] <= '9';
      if (ok) v[i] = v[i] * 10 + (text[pos] - '0');
    }
  }
  // Impossible dates such as 30 February are refused here because mktime would quietly shift them
  // into March.
  ok = ok && year_month_day{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}}.ok() &&
       v[3] < 24 && v[4] < 60 && v[5] < 60;
  if (!ok) return Fail(Errorf("invalid file time {}", Quote(text)));
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  tm.tm_isdst = -1;  // the zone's rules for that date decide
  return system_clock::from_time_t(std::mktime(&tm));
}

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(Errorf("{}: {}", ErrBadTime, Quote(text))); };
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    // Checks the length itself, so callers may ask for digits beyond the end and get false.
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test precedes the direct indexing that follows. Twenty is the shortest form: 19
  // characters of date and time plus "Z".
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted for leap seconds; the sum further down turns 23:59:60 into midnight of
  // the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit weighs 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
      // nine digits the scale is 0, and further digits are accepted without effect.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point with no digit after it is refused.
    if (pos == start) return bad();
  }
  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The order matters: the position of the colon is checked against the length before it is
    // read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) return bad();
  // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00.
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261): a year
  // outside that would overflow the conversion, so it is refused.
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  // Compared in whole seconds, before the narrowing cast. The one-second margin in kLimit leaves
  // room for the fraction added afterwards.
  if (tp.time_since_epoch() > kLimit || tp.time_since_epoch() < -kLimit) return bad();
  return time_point_cast<system_clock::duration>(tp) +
         duration_cast<system_clock::duration>(nanoseconds{nanos});
}

}  // namespace tovu::base
