// Serving the page's origin without the toolkit: requests from addresses,
// whole resources with byte ranges and conditional requests, the page's
// embedded files and the handler chain.
#include "platform/desktop/shell/assets.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "base/text.hpp"
#include "infrastructure/presentation/page/page.hpp"

namespace tovu::shell {

namespace {

// Touches A to Z only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to case. The sizes are compared first because std::equal
// reads as many characters from b as a has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The first header of that name wins, and later ones of the same name are not looked at.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (SameName(h.Name, name)) return h.Value;
  }
  return std::nullopt;
}

// Gives -1 for anything that is not a hex digit, which PercentDecode takes as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, from left to right: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "%2541" becomes
// "%41" and stays so. A plus sign is left alone. A cut-off or malformed escape fails the whole
// text.
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes with 0 + 2 < 3, while "a%4" fails
    // with 1 + 2 >= 3.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexDigit(in[i + 1]);
    const int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// ---------------------------------------------------------------- dates

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order matters: MonthOf turns the position into a month number, and HttpDate goes the other
// way.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Nine characters at most, so the value fits an int. The whole text has to be a number: "12x"
// gives nothing, as does an empty string.
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Counts from 1, as std::chrono::month does, and wants the exact spelling: "nov" is no month.
std::optional<int> MonthOf(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Empty fields are dropped, so "Nov  6" with two spaces still gives two fields and "//a/" split at
// the slash gives just "a". The views point into s, which has to outlive them.
std::vector<std::string_view> Fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto at = s.find(sep);
    const std::string_view f = s.substr(0, at);
    if (!f.empty()) out.push_back(f);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Puts a UTC time together from its parts. Second 60 is let through for leap seconds and rolls
// over: 23:59:60 becomes midnight of the next day.
std::optional<Time> MakeTime(int year, int month, int day, std::string_view clock) {
  const auto hms = Fields(clock, ':');
  if (hms.size() != 3) return std::nullopt;
  auto h = Number(hms[0]), m = Number(hms[1]), s = Number(hms[2]);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates the calendar does not have, such as 30 February, before they are turned into
  // days.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*s);
}

// Rounds down, also for times before 1970, where plain truncation would round up.
Time WholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// ---------------------------------------------------------------- ranges

struct Range {
  // Length counts bytes from Start, so the last byte sent is Start + Length - 1.
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;
};

// PlanFor answers these with 200, 206 and 416 in turn.
enum class RangeKind { Whole, Part, Unsatisfiable };

// Takes digits only, with no sign. A number too large for 64 bits gives nothing, and ParseRange
// then treats the header as malformed.
std::optional<std::uint64_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A Range header against a resource of `size` bytes. Anything but one
// well-formed byte range is ignored (the whole resource is sent), as a
// server may do.
RangeKind ParseRange(std::string_view header, std::uint64_t size, Range& out) {
  header = base::TrimSpace(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !SameName(base::TrimSpace(header.substr(0, eq)), "bytes")) {
    return RangeKind::Whole;
  }
  const std::string_view spec = base::TrimSpace(header.substr(eq + 1));
  // An empty resource leaves here too, so size - 1 further down cannot wrap around.
  if (spec.find(',') != std::string_view::npos || size == 0) return RangeKind::Whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  const std::string_view first = base::TrimSpace(spec.substr(0, dash));
  const std::string_view last = base::TrimSpace(spec.substr(dash + 1));
  // "bytes=-500" of 1000 bytes gives start 500 and length 500; of 200 bytes it is cut to all 200.
  if (first.empty()) {  // the last n bytes
    auto n = Digits(last);
    if (!n) return RangeKind::Whole;
    if (*n == 0) return RangeKind::Unsatisfiable;
    const std::uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeKind::Part;
  }
  auto start = Digits(first);
  if (!start) return RangeKind::Whole;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = Digits(last);
    // A range that runs backwards, such as "5-2", is malformed and gets the whole resource, even
    // when its start lies past the end.
    if (!e || *e < *start) return RangeKind::Whole;
    // An end past the resource is cut back: "bytes=900-2000" of 1000 bytes ends at 999, which
    // makes 100 bytes.
    end = std::min(*e, size - 1);
  }
  // The last byte is size - 1, so "bytes=1000-" of 1000 bytes has nothing to send. out is filled
  // only when the result is Part.
  if (*start >= size) return RangeKind::Unsatisfiable;
  out = {*start, end - *start + 1};
  return RangeKind::Part;
}

// The resource's answer before its body: status, headers and the bytes to
// send, from the request's conditions and range.
struct Plan {
  int Status = 200;
  std::vector<Header> Headers;
  Range Span;
  // When false, the body stays out while status and headers still go, as for HEAD, 304, 405, 412
  // and 416.
  bool WithBody = true;
};

// Settles the answer in a fixed order: method, date conditions, then range. Each refusal returns
// early, so a range is not looked at once a condition has decided. ServeBytes and ServeFile share
// this and differ only in how they attach the body.
Plan PlanFor(const AssetRequest& req, std::string_view contentType, std::uint64_t size, std::optional<Time> modified) {
  Plan p;
  if (req.Method != "GET" && req.Method != "HEAD") {
    p.Status = 405;
    p.Headers = {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}};
    p.WithBody = false;
    return p;
  }
  // Whole seconds, as the date headers carry them.
  const Time mod = modified ? WholeSeconds(*modified) : Time{};
  const bool known = modified.has_value();
  if (known) {
    p.Headers.push_back({"Last-Modified", HttpDate(mod)});
    if (auto h = req.HeaderValue("If-Unmodified-Since")) {
      // A date that does not parse counts as no condition at all, here and below.
      if (auto t = ParseHttpDate(*h); t && mod > *t) {
        p.Status = 412;
        p.WithBody = false;
        return p;
      }
    }
    if (auto h = req.HeaderValue("If-Modified-Since")) {
      // A file changed at 08:49:37.6 is announced as 08:49:37. When the client sends that date
      // back the two are equal, so the answer is 304; with the fraction kept, the file would look
      // newer each time.
      if (auto t = ParseHttpDate(*h); t && mod <= *t) {
        p.Status = 304;
        p.WithBody = false;
        return p;
      }
    }
  }
  p.Headers.push_back({"Content-Type", std::string(contentType)});
  p.Headers.push_back({"Accept-Ranges", "bytes"});
  p.Span = {0, size};
  auto range = req.HeaderValue("Range");
  if (range) {
    // A range of another version is no range of this one: only a date
    // equal to the modification time keeps it (no entity tags are sent).
    if (auto cond = req.HeaderValue("If-Range")) {
      auto t = ParseHttpDate(*cond);
      // Dropping the range leads to a full 200 answer, so a client does not join parts of two
      // versions.
      if (!known || !t || *t != mod) range.reset();
    }
  }
  if (range) {
    Range r;
    switch (ParseRange(*range, size, r)) {
      case RangeKind::Whole:
        break;
      case RangeKind::Unsatisfiable:
        p.Status = 416;
        // The star stands for the missing range; the size tells the client what it could ask for.
        p.Headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
        p.Span = {0, 0};
        p.WithBody = false;
        return p;
      case RangeKind::Part:
        p.Status = 206;
        // The end in this header is inclusive: start 900 and length 100 of 1000 bytes read "bytes
        // 900-999/1000". A Part has at least one byte, so the subtraction cannot wrap.
        p.Headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", r.Start, r.Start + r.Length - 1, size)});
        p.Span = r;
        break;
    }
  }
  // Set after the range is settled, so a part announces its own length and not the resource's.
  p.Headers.push_back({"Content-Length", std::to_string(p.Span.Length)});
  // Comes last so that HEAD gets the same status and headers as GET.
  if (req.Method == "HEAD") p.WithBody = false;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<std::string> AssetRequest::HeaderValue(std::string_view name) const { return FindHeader(Headers, name); }
std::optional<std::string> AssetResponse::HeaderValue(std::string_view name) const {
  return FindHeader(Headers, name);
}

// Owns the descriptor; a negative one means there is nothing to close. A FileBody shares this
// object, so the file stays open while a response still needs it.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the date from its own English names, since the format must not follow the locale. Sunday
// is 0 in c_encoding, which is why kDays starts with it; months count from 1, hence the minus one.
std::string HttpDate(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(secs - days);
  const std::chrono::weekday wd(days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Reads the three date forms of HTTP, told apart by the comma and the number of fields. The
// weekday is not compared with the date.
std::optional<Time> ParseHttpDate(std::string_view text) {
  text = base::TrimSpace(text);
  const auto comma = text.find(',');
  if (comma != std::string_view::npos) {
    const auto f = Fields(text.substr(comma + 1), ' ');
    if (f.size() == 5 && f[4] == "GMT") {  // Sun, 06 Nov 1994 08:49:37 GMT
      auto day = Number(f[0]), year = Number(f[2]);
      auto month = MonthOf(f[1]);
      // Four digits are required, so a year written "94" is refused here and not read as the year
      // 94.
      if (day && month && year && f[2].size() == 4) return MakeTime(*year, *month, *day, f[3]);
      return std::nullopt;
    }
    if (f.size() == 3 && f[2] == "GMT") {  // Sunday, 06-Nov-94 08:49:37 GMT
      const auto dmy = Fields(f[0], '-');
      if (dmy.size() != 3 || dmy[2].size() != 2) return std::nullopt;
      auto day = Number(dmy[0]), yy = Number(dmy[2]);
      auto month = MonthOf(dmy[1]);
      if (!day || !month || !yy) return std::nullopt;
      // Two-digit years: the nearest century that is not more than 50 years ahead.
      return MakeTime(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, f[1]);
    }
    return std::nullopt;
  }
  // The day is padded with a space here; Fields drops the empty field between the two spaces, so
  // the count is still five.
  const auto f = Fields(text, ' ');  // Sun Nov  6 08:49:37 1994
  if (f.size() != 5) return std::nullopt;
  auto month = MonthOf(f[1]);
  auto day = Number(f[2]), year = Number(f[4]);
  if (!month || !day || !year || f[4].size() != 4) return std::nullopt;
  return MakeTime(*year, *month, *day, f[3]);
}

// For short messages: ends the text with a newline, and nosniff keeps the browser from guessing
// another type.
AssetResponse TextResponse(int status, std::string_view text) {
  AssetResponse r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = std::string(text) + "\n";
  return r;
}

AssetResponse ServeBytes(const AssetRequest& req, std::string_view contentType, std::string_view bytes,
                         std::optional<Time> modified) {
  Plan p = PlanFor(req, contentType, bytes.size(), modified);
  AssetResponse r;
  r.Status = p.Status;
  r.Headers = std::move(p.Headers);
  // Copies the span, so the response does not depend on the caller's bytes.
  if (p.WithBody) r.Body = std::string(bytes.substr(p.Span.Start, p.Span.Length));
  return r;
}

// Reads nothing itself: the body is a share of the open file plus the span to send. size and
// modified come from the caller and have to describe that same file.
AssetResponse ServeFile(const AssetRequest& req, std::string_view contentType, std::shared_ptr<const OpenFile> file,
                        std::uint64_t size, std::optional<Time> modified) {
  Plan p = PlanFor(req, contentType, size, modified);
  AssetResponse r;
  r.Status = p.Status;
  r.Headers = std::move(p.Headers);
  if (p.WithBody) r.File = FileBody{std::move(file), p.Span.Start, p.Span.Length};
  return r;
}

AssetHandler PageFiles() {
  return [](const AssetRequest& req) {
    const page::Asset* a = page::Find(req.Path);
    if (a == nullptr) return TextResponse(404, "404 page not found");
    const std::string_view bytes(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
    // No modification time is passed, so these answers carry no Last-Modified, date conditions are
    // ignored, and a range sent with If-Range gets the whole file.
    return ServeBytes(req, a->content_type, bytes);
  };
}

// ---------------------------------------------------------------- internal

base::Result<AssetRequest> RequestFor(std::string_view uri, std::string_view method, std::vector<Header> headers) {
  if (!uri.starts_with(kOrigin)) {
    return base::Fail(base::Errorf("{}: not of the page's origin", ErrBadAssetAddress));
  }
  std::string_view rest = uri.substr(kOrigin.size());
  // The origin has to end where the prefix ends. Without this, a longer host name that merely
  // starts with the same letters would pass.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') {
    return base::Fail(base::Errorf("{}: not of the page's origin", ErrBadAssetAddress));
  }
  // The fragment goes first, so a question mark inside it is not taken for the start of the query.
  rest = rest.substr(0, rest.find('#'));
  AssetRequest req;
  const auto q = rest.find('?');
  // The query is kept as sent; only the path is decoded.
  if (q != std::string_view::npos) req.Query = std::string(rest.substr(q + 1));
  auto path = PercentDecode(rest.substr(0, q));
  if (!path) return base::Fail(base::Errorf("{}: bad escape in the path", ErrBadAssetAddress));
  req.Path = path->empty() ? "/" : std::move(*path);
  // Looked for after decoding, since "%00" becomes a NUL only then.
  if (req.Path.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("{}: NUL in the path", ErrBadAssetAddress));
  }
  // Works on the decoded path, so "%2e%2e" is caught as well. Only a whole segment counts: "a..b"
  // is an ordinary name.
  for (std::string_view seg : Fields(req.Path, '/')) {
    if (seg == "..") return base::Fail(base::Errorf("{}: \"..\" in the path", ErrBadAssetAddress));
  }
  // Upper case here, because PlanFor compares with "GET" and "HEAD" exactly.
  req.Method = method.empty() ? "GET" : base::ToUpperAscii(method);
  req.Headers = std::move(headers);
  return req;
}

// Wraps from the back, so the first in the list is the outermost: {A, B} gives A around B around
// last, and A sees a request first.
AssetHandler Chain(const std::vector<AssetMiddleware>& middleware, AssetHandler last) {
  AssetHandler h = std::move(last);
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    if (!*it) continue;
    // A middleware that returns an empty handler is left out, and the chain built so far stays in
    // place.
    if (AssetHandler wrapped = (*it)(h)) h = std::move(wrapped);
  }
  return h;
}

// Runs the chain and turns a standard exception into a plain 500 whose text does not show the
// cause.
AssetResponse Answer(const AssetHandler& chain, const AssetRequest& req) {
  AssetResponse r;
  try {
    r = chain(req);
  } catch (const std::exception&) {
    r = TextResponse(500, "500 internal server error");
  }
  const auto type = r.HeaderValue("Content-Type");
  // Checked on the finished response, so HTML from any handler in the chain gets the policy unless
  // it already brought its own. The type is lowered first, so "Text/HTML; charset=utf-8" counts
  // too.
  if (type && base::ToLowerAscii(*type).starts_with("text/html") && !r.HeaderValue("Content-Security-Policy")) {
    r.Headers.push_back({"Content-Security-Policy", std::string(kContentSecurityPolicy)});
  }
  return r;
}

}  // namespace tovu::shell
