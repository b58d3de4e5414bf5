// Request heads and chunked bodies off the wire (RFC 9112), strict where a
// lenient reading could be abused: no folded lines, no white space before a
// colon, no control bytes, one consistent body length.
#include "infrastructure/presentation/mcp/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovu::mcp::wire {
namespace {

// Bounds line_ for size lines, chunk ends and trailer lines alike, so a line that never ends
// cannot grow the buffer without limit.
constexpr std::size_t kMaxChunkLine = 8 * 1024;

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The NUL test has to come before IsTokenChar: strchr also finds the terminating NUL of its
// string, so IsTokenChar alone would accept a zero byte.
bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return c != '\0' && IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only name is lowered, so want must be given in lower case.
bool NameIs(std::string_view name, std::string_view want) {
  return name.size() == want.size() && Lower(name) == want;
}

// Calls fn with each trimmed, non-empty element of a comma-separated list.
template <class F>
void EachElement(std::string_view list, F fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = TrimOWS(list.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

HeadResult Refused(int status) {
  HeadResult r;
  r.Status = status;
  return r;
}

// The line of the section at `at` without its CR LF (or bare LF); false at
// a CR anywhere else.
bool NextLine(std::string_view section, std::size_t& at, std::string_view& line) {
  // Needs a line feed at or after `at`. ParseHead guarantees it by cutting the section just past
  // the blank line and calling only while `at` is inside it.
  const auto nl = section.find('\n', at);
  line = section.substr(at, nl - at);
  at = nl + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// Finds the blank line ending the head, from `scanned` on; the offset just
// past it, or npos while it has not arrived.
std::size_t EndOfHead(std::string_view in, std::size_t start, std::size_t& scanned) {
  // Resumes at the offset the last call left, which counts from the start of `in`; the caller must
  // therefore pass the same bytes again with new ones appended, and start from 0 for another
  // request.
  for (std::size_t i = std::max(start, scanned); i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    // With "...\r\n\r" received so far, the line feed is followed by a CR whose partner is still
    // due. scanned stays on that line feed, so the next call sees all of "\n\r\n" together.
    if (i + 1 >= in.size() || (in[i + 1] == '\r' && i + 2 >= in.size())) {
      scanned = i;  // this line end may start the blank line: look again
      return std::string_view::npos;
    }
    if (in[i + 1] == '\n') return i + 2;
    if (in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  scanned = in.size();
  return std::string_view::npos;
}

}  // namespace

std::optional<HeadResult> ParseHead(std::string_view in, const HeadLimits& limits, std::size_t& scanned) {
  // Empty lines before a request are ignored (RFC 9112 section 2.2).
  std::size_t start = 0;
  // The skipped bytes still count toward MaxBytes and toward Used, because end is measured from
  // the start of `in`.
  for (;;) {
    if (start < in.size() && in[start] == '\n') {
      start += 1;
    } else if (start + 1 < in.size() && in[start] == '\r' && in[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  // A lone CR may be the first half of another empty line, so it is not yet taken for the start of
  // a request line.
  if (start == in.size() || (in.size() - start == 1 && in[start] == '\r')) {
    if (in.size() > limits.MaxBytes) return Refused(431);
    return std::nullopt;
  }
  const std::size_t end = EndOfHead(in, start, scanned);
  if (end == std::string_view::npos) {
    if (in.size() > limits.MaxBytes) return Refused(431);
    return std::nullopt;
  }
  // A complete head is measured too, since one read can deliver an oversized head together with
  // its blank line.
  if (end > limits.MaxBytes) return Refused(431);
  const std::string_view section = in.substr(start, end - start);

  HeadResult out;
  out.Used = end;
  RequestHead& h = out.Head;
  std::size_t at = 0;
  std::string_view line;
  if (!NextLine(section, at, line)) return Refused(400);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces; a third one anywhere, even at the end, is
  // refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Refused(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Refused(400);
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return Refused(400);
  }
  if (target.front() != '/' && target != "*") return Refused(400);
  const bool v11 = version == "HTTP/1.1";
  if (!v11 && version != "HTTP/1.0") {
    const auto digit = [&](std::size_t i) { return version[i] >= '0' && version[i] <= '9'; };
    // The size test comes first so that digit never reads past the end. "HTTP/2.0" is well formed
    // and gives 505, while "HTTP/2" is too short and gives 400.
    const bool wellFormed =
        version.size() == 8 && version.starts_with("HTTP/") && digit(5) && version[6] == '.' && digit(7);
    return Refused(wellFormed ? 505 : 400);
  }
  h.Method = std::string(method);
  h.Target = std::string(target);

  // Kept outside the loop so that repeated fields are checked against each other. The optional
  // tells an absent length from a length of 0.
  std::optional<std::uint64_t> length;
  std::string coding;
  bool close = !v11;
  int hosts = 0;
  while (at < section.size()) {
    if (!NextLine(section, at, line)) return Refused(400);
    if (line.empty()) break;  // the blank line
    if (h.Headers.size() >= limits.MaxFields) return Refused(431);
    if (line.front() == ' ' || line.front() == '\t') return Refused(400);  // an obsolete folded line
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Refused(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOWS(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Refused(400);
    }
    if (NameIs(name, "content-length")) {
      bool bad = false;
      // Equal repeats are accepted and differing ones refused, within one field or across several:
      // "5, 5" gives 5, "5, 6" gives 400. Each element must be digits to its end and fit 64 bits.
      EachElement(value, [&](std::string_view v) {
        std::uint64_t n = 0;
        const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size() || v.front() == '+' || (length && *length != n)) bad = true;
        length = n;
      });
      // A value without elements, such as ",", leaves length unset when no earlier field set it,
      // and is refused.
      if (bad || !length) return Refused(400);
    } else if (NameIs(name, "transfer-encoding")) {
      // Codings from all such fields are joined in order, so "gzip" in one field and "chunked" in
      // the next become "gzip,chunked", which is refused below with 501.
      EachElement(Lower(value), [&](std::string_view v) {
        if (!coding.empty()) coding += ",";
        coding += v;
      });
      if (coding.empty()) return Refused(400);
    } else if (NameIs(name, "connection")) {
      EachElement(Lower(value), [&](std::string_view v) { close = close || v == "close"; });
    } else if (NameIs(name, "expect")) {
      if (Lower(value) != "100-continue") return Refused(417);
      // An HTTP/1.0 client gets no interim answer, so its expectation is accepted but not
      // recorded.
      h.ExpectContinue = v11;
    } else if (NameIs(name, "host")) {
      ++hosts;
    }
    // Names keep the case they were sent in, and repeated fields stay separate entries in order,
    // so a lookup must ignore case.
    h.Headers.emplace_back(std::string(name), std::string(value));
  }
  // Two Host fields are refused even when their values are equal.
  if (hosts > 1) return Refused(400);
  if (!coding.empty()) {
    // Both framings at once are how requests are smuggled; refuse them.
    if (length || !v11) return Refused(400);
    if (coding != "chunked") return Refused(501);
    h.Body = BodyKind::Chunked;
  } else if (length && *length > 0) {
    // A Content-Length of 0 leaves Body at None, so a sized body has at least one byte to read.
    h.Body = BodyKind::Sized;
    h.Length = *length;
  }
  // Without a body the client has nothing to hold back, so there is nothing to ask it to continue
  // with.
  if (h.Body == BodyKind::None) h.ExpectContinue = false;
  h.KeepAlive = !close;
  return out;
}

// ---- chunked bodies

ChunkedBody::ChunkedBody(std::size_t maxBody) : maxBody_(maxBody), maxWire_(2 * maxBody + 64 * 1024) {}

// Appends to what earlier calls left in line, so a line may arrive in any number of pieces. The CR
// is dropped only once the line feed is there, which also covers a CR and LF split between two
// calls. The length is checked on unfinished lines too. Clearing the line is left to Feed.
ChunkedBody::State ChunkedBody::Line(std::string_view in, std::size_t& at, std::string& line, bool& complete) {
  const auto nl = in.find('\n', at);
  const std::size_t stop = nl == std::string_view::npos ? in.size() : nl;
  line.append(in.substr(at, stop - at));
  at = nl == std::string_view::npos ? in.size() : nl + 1;
  complete = nl != std::string_view::npos;
  if (complete && line.ends_with('\r')) line.pop_back();
  if (line.size() > kMaxChunkLine) return State::TooLarge;
  return State::More;
}

// Runs a state machine whose step, remaining chunk size and partial line survive between calls.
// For "4\r\nWiki\r\n0\r\n\r\n" it goes Size, Data, DataEnd, Size, Trailer, Done. The caller must
// continue from the first unused byte and pass the same body each time, as the size limit is
// computed from its length. Bytes after the final blank line are left unconsumed.
ChunkedBody::State ChunkedBody::Feed(std::string_view in, std::size_t& used, std::string& body) {
  std::size_t at = 0;
  State st = State::More;
  while (at < in.size() && step_ != Step::Done && st == State::More) {
    bool complete = false;
    switch (step_) {
      case Step::Size: {
        // An unfinished line stays in line_ for the next call; leaving the switch here ends the
        // loop as the input is used up.
        if ((st = Line(in, at, line_, complete)) != State::More || !complete) break;
        std::uint64_t size = 0;
        const char* first = line_.data();
        const char* last = line_.data() + line_.size();
        // The size is hexadecimal and may be followed by an extension, which is ignored: "1A;x=y"
        // gives 26. On overflow p still points past the digits, so the syntax check comes first
        // and a huge but well-formed size is reported as TooLarge, not Bad.
        const auto [p, ec] = std::from_chars(first, last, size, 16);
        const std::string_view rest = TrimOWS(std::string_view(p, static_cast<std::size_t>(last - p)));
        if (p == first || *first == '+' || *first == '-' || (!rest.empty() && rest.front() != ';')) {
          // Subtracting from the limit avoids the overflow that adding size to the body length
          // could cause. The difference cannot wrap as long as body starts within the limit,
          // because each accepted chunk fits in what is left.
          st = State::Bad;
        } else if (ec == std::errc::result_out_of_range || size > maxBody_ - body.size()) {
          st = State::TooLarge;
        } else if (ec != std::errc()) {
          st = State::Bad;
        } else {
          left_ = size;
          step_ = size == 0 ? Step::Trailer : Step::Data;
        }
        line_.clear();
        break;
      }
      case Step::Data: {
        // The minimum is taken in 64 bits and is at most the input left, so the cast to size_t
        // loses nothing.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - at));
        body.append(in.substr(at, take));
        at += take;
        left_ -= take;
        if (left_ == 0) step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd:
        if ((st = Line(in, at, line_, complete)) != State::More || !complete) break;
        // Only a line end may follow the data. An empty line also leaves line_ empty, as the Size
        // step needs it.
        if (!line_.empty()) st = State::Bad;
        step_ = Step::Size;
        break;
      case Step::Trailer:
        // Trailer fields are read past and dropped; the blank line ends the body.
        if ((st = Line(in, at, line_, complete)) != State::More || !complete) break;
        // Trailer lines are not checked for syntax, only for length and through the total in
        // wire_.
        if (line_.empty()) step_ = Step::Done;
        line_.clear();
        break;
      case Step::Done:
        break;
    }
  }
  used = at;
  wire_ += at;
  // Limits the framing overhead that the data limit does not see. One-byte chunks cost six bytes
  // each, as in "1\r\nx\r\n"; with maxBody at 1 MiB the wire limit is 2162688 bytes, reached after
  // about 360000 bytes of data. The check comes before Done is reported, so a body that ends
  // beyond the limit is still refused.
  if (st == State::More && wire_ > maxWire_) st = State::TooLarge;
  if (st == State::More && step_ == Step::Done) st = State::Done;
  return st;
}

}  // namespace tovu::mcp::wire
