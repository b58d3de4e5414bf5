// The picture handler: a file server for one folder of immutable files,
// with the usual treatment of ranges, conditional requests and HEAD.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <ctime>

#include "base/text.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/avatarfile/internal.hpp"

namespace tovu::avatarfile {
namespace {

// Handler tests a path for this prefix before Serve cuts it off by length, so Serve may only get
// paths that start with it.
constexpr std::string_view kPrefix = "/avatar/";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

// The first header with the name wins, whatever its ASCII case; repeated headers are not joined.
std::optional<std::string> Find(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return std::nullopt;
}

// Day and month names come from the process locale, and the English ones HTTP wants are those of
// the "C" locale. The result takes 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The three date forms HTTP allows.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  const std::string s(base::TrimSpace(text));
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each layout, so fields set by a failed attempt do not leak into the next one.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    // A layout counts only if it uses up the whole text. timegm reads the fields as UTC, where
    // mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

struct Range {
  std::int64_t start = 0, length = 0;
};

// The byte ranges of a Range header; nothing when the header is invalid or
// no range overlaps the content.
std::optional<std::vector<Range>> ParseRange(std::string_view header, std::int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<Range> out;
  bool no_overlap = false;
  // The whole text must be a number that fits. from_chars accepts a minus sign, so the last test
  // is what refuses "bytes=--5", whose part after the first dash is "-5".
  auto number = [](std::string_view s, std::int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0;
  };
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view part = base::TrimSpace(header.substr(0, comma));
    // Without a comma, npos + 1 would wrap to 0 and give the same header again, so the loop would
    // not end.
    header = comma == header.npos ? std::string_view() : header.substr(comma + 1);
    // Empty list items are skipped. "bytes=," therefore gives an empty list, not an invalid
    // header, and ServeFile sends the whole file.
    if (part.empty()) continue;
    const auto dash = part.find('-');
    if (dash == part.npos) return std::nullopt;
    const auto first = base::TrimSpace(part.substr(0, dash)), last = base::TrimSpace(part.substr(dash + 1));
    Range r;
    // A suffix range counts from the end: of 1000 bytes, "-300" gives start 700 and length 300,
    // and "-5000" is cut to the whole file.
    if (first.empty()) {
      std::int64_t n = 0;
      if (!number(last, n)) return std::nullopt;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      std::int64_t start = 0, end = 0;
      if (!number(first, start)) return std::nullopt;
      // A start past the end only drops this range. With 1000 bytes, "bytes=5000-,0-9" still
      // serves the first ten.
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      if (last.empty()) {
        end = size - 1;
      } else {
        if (!number(last, end)) return std::nullopt;
        // The end is inclusive and cut to the last byte: "0-4999" of 1000 bytes becomes 0-999,
        // length 1000. As start is below size here, cutting cannot put the end before it; only a
        // reversed range such as "500-400" fails the next test.
        if (end >= size) end = size - 1;
        if (start > end) return std::nullopt;
      }
      r.start = start;
      r.length = end - start + 1;
    }
    out.push_back(r);
  }
  if (out.empty() && no_overlap) return std::nullopt;
  return out;
}

// Appends to what is already in out, which lets Multipart read straight behind a part's headers.
// pread takes its own offset, so the descriptor's position plays no part. After a failure out
// keeps its enlarged size, and callers must drop it.
bool ReadAt(int fd, std::int64_t start, std::int64_t length, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(length)) {
    const ssize_t n = ::pread(fd, out.data() + base + done, static_cast<std::size_t>(length) - done,
                              static_cast<off_t>(start + static_cast<std::int64_t>(done)));
    // Zero means the file ended early, having shrunk since its size was taken. That is a failure,
    // because the promised length can no longer be met; an interrupted call is simply repeated.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Several ranges: one multipart/byteranges body with a part per range.
Response Multipart(const Request& req, int fd, Response r, const std::vector<Range>& ranges, std::int64_t size) {
  // Shared by all requests, hence atomic. It keeps boundaries made within the same second apart.
  static std::atomic<std::uint64_t> counter{0};
  const std::string boundary = fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(::getpid()),
                                           counter.fetch_add(1) ^ static_cast<std::uint64_t>(::time(nullptr)));
  std::string type;
  // The file's own type moves into the part headers, and the response header names the multipart
  // type in its place.
  for (auto it = r.Headers.begin(); it != r.Headers.end(); ++it) {
    if (it->Name == "Content-Type") {
      type = it->Value;
      it->Value = "multipart/byteranges; boundary=" + boundary;
      break;
    }
  }
  std::string body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& rg = ranges[i];
    // The line break before a later boundary ends the previous part's data; the first part has
    // nothing to end.
    body += fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                        boundary, rg.start, rg.start + rg.length - 1, size, type);
    if (req.Method != "HEAD" && !ReadAt(fd, rg.start, rg.length, body)) return NotFound();
    // HEAD fills in zeros of the same length, so that Content-Length comes out as for GET. The
    // boundary has a fixed width, and the body is not put into the response.
    if (req.Method == "HEAD") body.append(static_cast<std::size_t>(rg.length), '\0');
  }
  body += fmt::format("\r\n--{}--\r\n", boundary);
  r.Status = 206;
  r.Headers.push_back({"Content-Length", std::to_string(body.size())});
  if (req.Method != "HEAD") r.Body = std::move(body);
  return r;
}

bool IsGetOrHead(const Request& req) { return req.Method == "GET" || req.Method == "HEAD"; }

// 0: no decision; 304 or 412 otherwise.
int Preconditions(const Request& req, std::time_t modified) {
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at.
  // If-None-Match hides If-Modified-Since in the same way. A date that does not parse counts as no
  // condition.
  if (auto im = req.Get("If-Match")) {
    if (base::TrimSpace(*im) != "*") return 412;
  } else if (auto ius = req.Get("If-Unmodified-Since")) {
    if (auto t = ParseHttpDate(*ius); t && modified > *t) return 412;
  }
  // The files carry no entity tags, so only "*" can match.
  if (auto inm = req.Get("If-None-Match")) {
    if (base::TrimSpace(*inm) == "*") return IsGetOrHead(req) ? 304 : 412;
  } else if (auto ims = req.Get("If-Modified-Since"); ims && IsGetOrHead(req)) {
    // Equal times mean unchanged. Both sides are whole seconds, since ServeFile drops the fraction
    // of the file's time.
    if (auto t = ParseHttpDate(*ims); t && modified <= *t) return 304;
  }
  return 0;
}

Response Serve(const std::filesystem::path& dir_path, const Request& req) {
  const std::string_view name = std::string_view(req.Path).substr(kPrefix.size());
  // The name must pass ParseAvatar before it is used as a file name below.
  if (!contact::ParseAvatar(name)) return NotFound();
  auto dir = detail::OpenDir(dir_path);
  if (!dir) return NotFound();
  // O_NOFOLLOW refuses a symbolic link as the file, and O_NONBLOCK keeps the open from waiting on
  // a FIFO, which ServeFile then turns away as not regular. The descriptor stays open until
  // ServeFile has returned.
  detail::Fd file(::openat(dir->get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return NotFound();
  return ServeFile(req, file.get(),
                   {{"Content-Type", name.ends_with(".gif") ? "image/gif" : "image/png"},
                    {"Cache-Control", "private, max-age=31536000, immutable"}});
}

}  // namespace

Response NotFound() {
  Response r;
  r.Status = 404;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = "404 page not found\n";
  return r;
}

// The caller keeps ownership of fd. Conditions are settled before ranges, so a 304 or 412 leaves
// without the file being read.
Response ServeFile(const Request& req, int fd, std::vector<Header> headers) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();

  Response r;
  r.Headers = std::move(headers);
  const std::time_t modified = st.st_mtim.tv_sec;
  r.Headers.push_back({"Last-Modified", HttpDate(modified)});
  if (const int pre = Preconditions(req, modified); pre != 0) {
    r.Status = pre;
    if (pre == 304) {
      // A 304 has no content to describe; Last-Modified and the caller's other headers stay.
      std::erase_if(r.Headers, [](const Header& h) { return h.Name == "Content-Type"; });
    }
    return r;
  }

  const std::int64_t size = st.st_size;
  Range send{0, size};
  auto range_header = req.Get("Range");
  if (range_header) {
    // A range asked under a condition the file no longer meets gets the whole file.
    if (auto ir = req.Get("If-Range")) {
      auto t = ParseHttpDate(*ir);
      // The date must match exactly, not just be later. An entity tag does not parse as a date and
      // so also leads to the whole file.
      if (!t || *t != modified) range_header.reset();
    }
  }
  r.Headers.push_back({"Accept-Ranges", "bytes"});
  if (range_header) {
    auto ranges = ParseRange(*range_header, size);
    if (!ranges) {
      // Built afresh, so the caller's headers, such as a long Cache-Control, do not stick to the
      // error.
      Response bad;
      bad.Status = 416;
      bad.Headers = {{"Content-Range", fmt::format("bytes */{}", size)},
                     {"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
      bad.Body = "invalid range\n";
      return bad;
    }
    std::int64_t sum = 0;
    // Overlapping ranges could ask for more than the file holds: "0-599,400-999" of 1000 bytes
    // adds up to 1200, so the whole file is sent. This also bounds the memory Multipart needs.
    for (const auto& rg : *ranges) sum += rg.length;
    if (ranges->size() == 1) {
      send = (*ranges)[0];
      r.Status = 206;
      r.Headers.push_back(
          {"Content-Range", fmt::format("bytes {}-{}/{}", send.start, send.start + send.length - 1, size)});
    } else if (!ranges->empty() && sum <= size) {
      return Multipart(req, fd, std::move(r), *ranges, size);
    }
    // Ranges that add up to more than the file get the whole file.
  }
  r.Headers.push_back({"Content-Length", std::to_string(send.length)});
  if (req.Method == "HEAD") return r;
  // A failed read drops the prepared headers and the partly filled body together.
  if (!ReadAt(fd, send.start, send.length, r.Body)) return NotFound();
  return r;
}

std::optional<std::string> Request::Get(std::string_view name) const { return Find(Headers, name); }
std::optional<std::string> Response::Get(std::string_view name) const { return Find(Headers, name); }

// A path under the prefix is answered here even when no picture exists; next sees only the other
// paths.
HandlerFunc Handler(std::filesystem::path dir, HandlerFunc next) {
  return [dir = std::move(dir), next = std::move(next)](const Request& req) -> Response {
    if (!req.Path.starts_with(kPrefix)) return next(req);
    return Serve(dir, req);
  };
}

}  // namespace tovu::avatarfile
