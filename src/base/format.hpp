// Text forms shared by every package: quoting, time spans and RFC 3339 times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovu::base {

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for other
// non-printable code points. Printable non-ASCII text is kept as it is.
std::string Quote(std::string_view s);

// One code point in single quotes: 'a', '\'', '\n', '\u00a0'.
std::string QuoteRune(char32_t rune);

// A time span the short way: "0s", "150ms", "1.5s", "20s", "1m0s", "2h0m0s",
// "1.5µs", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC: "2026-12-16T06:39:19Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with the fraction of a second, trailing zeros dropped:
// "2026-12-16T06:39:19.5Z", "2026-12-16T06:39:19Z".
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with exactly three fraction digits: "2026-12-16T06:39:19.500Z".
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);
// RFC 3339 in the local time zone with its offset, to the second:
// "2026-12-16T03:39:19-03:00" ("Z" where the offset is zero).
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);
// The same with the fraction of a second, trailing zeros dropped:
// "2026-12-16T03:39:19.25-03:00".
std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t);

// The local time as file names carry it: "20261216-033919".
std::string FormatFileStamp(std::chrono::system_clock::time_point t);
// A FormatFileStamp text read back as local time.
Result<std::chrono::system_clock::time_point> ParseFileStamp(std::string_view text);

inline const Sentinel ErrBadTime{"invalid rfc 3339 time"};
// Accepts "Z" or a numeric offset and any number of fraction digits.
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace tovu::base
