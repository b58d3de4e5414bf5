#include "platform/sip/parse.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "platform/sip/scan.hpp"
#include "platform/sip/store.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;
using base::Status;
using namespace detail;

namespace {

// The status and reason phrase a fault is answered with.
struct Fault {
  int status = 400;
  std::string reason;
};

std::size_t SkipEmptyLines(std::string_view data, std::size_t pos) {
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
  return pos;
}

struct HeadEnd {
  std::size_t head_len;    // start line and headers, without the empty line
  std::size_t body_start;  // just after the empty line
};

// Looks for the empty line that ends the header section, starting at the line
// that begins at `from`. `resume` receives where to look next time.
std::optional<HeadEnd> FindHeadEnd(std::string_view data, std::size_t from, std::size_t& resume) {
  std::size_t pos = from;
  while (true) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      resume = pos;
      return std::nullopt;
    }
    std::size_t len = nl - pos;
    if (pos > 0 && (len == 0 || (len == 1 && data[pos] == '\r'))) {
      return HeadEnd{pos, nl + 1};
    }
    pos = nl + 1;
  }
}

Error Malformed(std::string_view detail) { return Errorf("{}: {}", ErrMalformed, detail); }

// A control character outside a quoted-pair (RFC 3261 §25.1: inside a
// quoted string "\" may escape any character but CR and LF).
bool HasControl(std::string_view line) {
  // Most lines hold no control character at all: a quick look first, eight
  // bytes at a time (a tab makes it look closer, below).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  bool any = false;
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, line.data() + i, 8);
    std::uint64_t del = x ^ (0x7F * kOnes);
    any |= (((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHighs;  // a byte < 0x20 or == 0x7F
  }
  for (; i < line.size(); ++i) {
    auto u = static_cast<unsigned char>(line[i]);
    any |= u < 0x20 || u == 0x7F;
  }
  if (!any) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    auto u = static_cast<unsigned char>(c);
    if (quoted && c == '\\' && i + 1 < line.size()) {
      ++i;  // the line holds no CR or LF, so any escaped byte is legal
      continue;
    }
    if (c == '"') quoted = !quoted;
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

// What a user agent answers to the fault, attached where it is found.
Error Answer(Error e, int status, std::string reason) {
  return e.WithPayload(Fault{status, std::move(reason)});
}

// The first blank or tab of s; npos when none.
std::size_t FindWs(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsWs(s[i])) return i;
  }
  return std::string_view::npos;
}

// Reads the start line into `out`, which becomes a Request or a Response.
Status ParseStartLine(std::string_view line, AnyMessage& out) {
  if (line.size() >= 4 && EqualFold(line.substr(0, 4), "SIP/")) {
    std::size_t sp = FindWs(line);
    std::string_view version = line.substr(0, sp);
    if (!EqualFold(version, "SIP/2.0")) {
      return Fail(Malformed(fmt::format("unsupported version {}", Quote(version))));  // never answered
    }
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp);
    while (!rest.empty() && IsWs(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    if (n != 3 || (n < rest.size() && !IsWs(rest[n]))) {
      return Fail(Malformed(fmt::format("bad status line {}", Quote(line))));
    }
    int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    if (status < 100 || status > 699) {
      return Fail(Malformed(fmt::format("status code {} out of range", status)));
    }
    Response& resp = out.emplace<Response>();
    resp.status = status;
    resp.reason.assign(TrimWs(rest.substr(3)));
    return {};
  }
  // Method SP Request-URI SP SIP-Version, blanks tolerated.
  std::string_view fields[3];
  std::string_view rest = line;
  for (auto& f : fields) {
    while (!rest.empty() && IsWs(rest.front())) rest.remove_prefix(1);
    std::size_t end = FindWs(rest);
    f = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (fields[2].empty() || !TrimWs(rest).empty()) {
    return Fail(Answer(Malformed(fmt::format("bad request line {}", Quote(line))), 400, "Bad Request Line"));
  }
  if (!IsToken(fields[0])) {
    return Fail(Answer(Malformed(fmt::format("bad method {}", Quote(fields[0]))), 400, "Bad Method"));
  }
  if (!EqualFold(fields[2], "SIP/2.0")) {
    Error e = Malformed(fmt::format("unsupported version {}", Quote(fields[2])));
    if (fields[2].size() >= 4 && EqualFold(fields[2].substr(0, 4), "SIP/")) {
      return Fail(Answer(e, 505, "Version Not Supported"));
    }
    return Fail(Answer(e, 400, "Bad Request Line"));
  }
  auto uri = ParseAbsoluteUri(fields[1]);
  if (!uri) {
    return Fail(Answer(Errorf("{}: request-uri {}: {}", ErrMalformed, Quote(fields[1]), uri.error()), 400,
                       "Bad Request-URI"));
  }
  Request& req = std::holds_alternative<Request>(out) ? std::get<Request>(out) : out.emplace<Request>();
  req.method.assign(fields[0]);
  req.uri = std::move(*uri);
  return {};
}

// The start line of a request or response read loosely: enough to decide
// whether and how to answer a message that was refused.
AnyMessage LooseStartLine(std::string_view line) {
  std::string_view t = TrimWs(line);
  if (t.size() >= 4 && EqualFold(t.substr(0, 4), "SIP/")) return Response{};
  Request req;
  req.method.assign(t.substr(0, FindWs(t)));
  return req;
}

// Parses the start line and header lines (no empty line, no body). Loose:
// a bad start line, a line with a control character or a line that is no
// header are passed over instead of failing.
Result<AnyMessage> ParseHead(std::string_view head, const Limits& limits, bool loose = false) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::optional<AnyMessage> msg;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limits.max_line) {
      return Fail(Errorf("{}: line {} is {} bytes long, the limit is {}", ErrTooLarge, line_no,
                         line.size(), limits.max_line));
    }
    if (!msg) {
      if (loose) {
        msg = LooseStartLine(line);
        continue;
      }
      if (HasControl(line)) {
        return Fail(Answer(Malformed(fmt::format("line {}: control character", line_no)), 400,
                           "Control Character In Start Line"));
      }
      AnyMessage start;
      if (auto st = ParseStartLine(line, start); !st) return Fail(st.error());
      msg = std::move(start);
      continue;
    }
    if (HasControl(line)) {
      if (loose) continue;
      return Fail(Answer(Malformed(fmt::format("line {}: control character", line_no)), 400,
                         "Control Character In Header"));
    }
    if (!line.empty() && IsWs(line.front())) {
      // A folded continuation joins its header with one blank.
      if (fields.empty()) {
        if (loose) continue;
        return Fail(Answer(Malformed(fmt::format("line {}: continuation without a header", line_no)), 400,
                           "Bad Header Line"));
      }
      std::string_view more = TrimWs(line);
      std::string& value = fields.back().second;
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    std::string_view name =
        colon == std::string_view::npos ? std::string_view{} : TrimWs(line.substr(0, colon));
    if (!IsToken(name)) {
      if (loose) continue;
      if (colon == std::string_view::npos) {
        return Fail(Answer(Malformed(fmt::format("line {}: header line without ':'", line_no)), 400,
                           "Bad Header Line"));
      }
      return Fail(Answer(Malformed(fmt::format("line {}: bad header name {}", line_no, Quote(name))), 400,
                         "Bad Header Line"));
    }
    if (fields.size() >= limits.max_headers) {
      return Fail(Errorf("{}: more than {} headers", ErrTooLarge, limits.max_headers));
    }
    fields.emplace_back(name, std::string(TrimWs(line.substr(colon + 1))));
  }
  if (!msg) return Fail(Malformed("empty message"));
  Headers& headers = MessageOf(*msg).headers;
  headers.Reserve(fields.size());
  for (auto& [name, value] : fields) headers.Append(name, std::move(value));
  return std::move(*msg);
}

// The index of the first control character (below 0x20, or DEL) at or after
// `from`; s.size() when there is none. Eight bytes at a time: the lowest
// flagged byte of a word is always a true one.
std::size_t NextControl(std::string_view s, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    std::uint64_t del = x ^ (0x7F * kOnes);
    std::uint64_t hit = (((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHighs;
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
  }
  for (; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F) return i;
  }
  return s.size();
}

// Where the head of a message read by ReadFastHead ends.
struct HeadEnds {
  std::size_t head_len = 0;
  std::size_t body_start = std::string_view::npos;  // npos: the data ends before an empty line
};

// Reads the head of a message in its common form in one pass: no folded
// lines, no control characters but tabs, no line or header count over the
// limits, a start line and header names that read. The header text is copied
// once and the headers stored as views into it. nullopt for anything else:
// ParseHead then reads it and names the fault.
std::optional<HeadEnds> ReadFastHead(std::string_view data, const Limits& limits, AnyMessage& out) {
  struct Field {
    std::uint32_t name_off, value_off, value_len;
    std::uint16_t name_len;
  };
  constexpr std::size_t kMaxFast = 64;
  Field fields[kMaxFast];
  std::size_t count = 0;
  bool started = false;
  HeadEnds ends{data.size(), std::string_view::npos};
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t line_end = NextControl(data, pos);
    std::size_t next = data.size();
    while (line_end < data.size()) {
      char c = data[line_end];
      if (c == '\t') {
        line_end = NextControl(data, line_end + 1);
      } else if (c == '\n') {
        next = line_end + 1;
        break;
      } else if (c == '\r' && line_end + 1 < data.size() && data[line_end + 1] == '\n') {
        next = line_end + 2;
        break;
      } else {
        return std::nullopt;
      }
    }
    std::string_view line = data.substr(pos, line_end - pos);
    if (line.size() > limits.max_line) return std::nullopt;
    if (!started) {
      if (!ParseStartLine(line, out)) return std::nullopt;
      started = true;
      pos = next;
      continue;
    }
    if (line.empty()) {
      ends = HeadEnds{pos, next};
      break;
    }
    if (IsWs(line.front()) || count == kMaxFast || count >= limits.max_headers) return std::nullopt;
    std::size_t n = 0;
    while (n < line.size() && IsTokenChar(line[n])) ++n;
    std::size_t c = n;
    while (c < line.size() && IsWs(line[c])) ++c;
    if (n == 0 || c == line.size() || line[c] != ':' || n > 0xFFFF) return std::nullopt;
    std::string_view value = TrimWs(line.substr(c + 1));
    fields[count++] = Field{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(value.data() - data.data()),
                            static_cast<std::uint32_t>(value.size()), static_cast<std::uint16_t>(n)};
    pos = next;
  }
  if (!started) return std::nullopt;
  Headers& headers = MessageOf(out).headers;
  HeaderStore::Adopt(headers, std::string(data.substr(0, ends.head_len)), count);
  std::string_view text = HeaderStore::Text(headers);
  for (std::size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    HeaderStore::AddParsed(headers, text.substr(f.name_off, f.name_len), f.value_off, f.value_len);
  }
  HeaderStore::Refresh(headers, kAllKept);
  return ends;
}

// The Content-Length of a parsed head: nullopt when absent; an error when
// unreadable or when several disagree.
Result<std::optional<std::size_t>> ContentLength(const Message& m) {
  std::optional<std::size_t> length;
  for (const HeaderStore::Slot& s : HeaderStore::Slots(m.headers)) {
    if (s.id != kContentLength) continue;
    std::string_view v = HeaderStore::Value(m.headers, s);
    auto n = ParseDecimal(TrimWs(v), 0xFFFFFFFFULL);
    if (!n) return Fail(Answer(Malformed(fmt::format("bad Content-Length {}", Quote(v))), 400, "Bad Content-Length"));
    if (length && *length != *n) {
      return Fail(Answer(Malformed("conflicting Content-Length headers"), 400, "Duplicate Content-Length"));
    }
    length = static_cast<std::size_t>(*n);
  }
  return length;
}

Error TooLarge(std::size_t size, const Limits& limits) {
  return Answer(Errorf("{}: {} bytes, the limit is {}", ErrTooLarge, size, limits.max_message), 513,
                "Message Too Large");
}

// A stream that passed the size limit without completing its head: the text
// names the limit only, so that it does not depend on how the bytes arrived.
Error HeadTooLarge(const Limits& limits) {
  return Answer(Errorf("{}: header section not ended, the limit is {}", ErrTooLarge, limits.max_message),
                513, "Message Too Large");
}

// What of an unended head can answer it: its complete lines within the
// limits (an overlong line is left out), so that a request still gets its 513.
std::string AnswerableHead(std::string_view data, const Limits& limits) {
  std::string head;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    if (line.size() > limits.max_line) continue;
    if (head.size() + line.size() > limits.max_message) break;
    head.append(line);
  }
  return head;
}

// A typed read of a mandatory header failed: 400 naming the header.
template <class T>
Error BadHeader(const Result<T>& r, std::string_view name) {
  return Answer(r.error(), 400, base::Is(r.error(), ErrNoHeader) ? fmt::format("Missing {}", name)
                                                                  : fmt::format("Bad {}", name));
}

// The lone header fields a message may carry only once (RFC 3261 §7.3.1,
// RFC 4475 §3.3.8).
constexpr std::string_view kSingle[] = {"Call-ID", "From", "To", "CSeq", "Max-Forwards"};
constexpr std::uint8_t kSingleIds[] = {kCallId, kFrom, kTo, kCSeq, kMaxForwards};

// The answer a refused message gets, with the head read loosely; attached
// to the error so that a user agent can send it (see AnswerFor).
Error WithRefusal(Error err, std::string_view head, const Limits& limits) {
  const Fault* fault = base::As<Fault>(err);
  Refusal refusal{fault ? fault->status : 400, fault ? fault->reason : "Bad Request", std::nullopt};
  if (!head.empty()) {
    auto loose = ParseHead(head, limits, true);
    if (loose) refusal.message = std::move(*loose);
  }
  return err.WithPayload(std::move(refusal));
}

Error WithRefusal(Error err, AnyMessage head) {
  const Fault* fault = base::As<Fault>(err);
  MessageOf(head).body.clear();
  return err.WithPayload(Refusal{fault ? fault->status : 400, fault ? fault->reason : "Bad Request", std::move(head)});
}

// True when a Via names where an answer goes: a transport and a readable
// sent-by. The version may differ (the 505 case) and faults in the
// parameters do not matter.
bool UsableVia(std::string_view elem) {
  elem = TrimWs(elem.substr(0, elem.find(';')));
  std::size_t slash = elem.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view rest = TrimWs(elem.substr(slash + 1));
  std::size_t n = 0;
  while (n < rest.size() && IsTokenChar(rest[n])) ++n;
  if (n == 0) return false;
  return ParseVia(fmt::format("SIP/2.0/{} {}", rest.substr(0, n), TrimWs(rest.substr(n)))).has_value();
}

}  // namespace

Status Validate(const AnyMessage& msg) {
  const Message& m = MessageOf(msg);
  int seen[std::size(kSingle)] = {};
  for (const HeaderStore::Slot& s : HeaderStore::Slots(m.headers)) {
    for (std::size_t i = 0; i < std::size(kSingle); ++i) {
      if (s.id != kSingleIds[i]) continue;
      if (++seen[i] > 1) {
        return Fail(Answer(Errorf("{}: more than one {} header", ErrBadHeader, kSingle[i]), 400,
                           fmt::format("Duplicate {}", kSingle[i])));
      }
    }
  }
  // The kept values hold each header's verdict; the typed reader runs again
  // only to say what is wrong.
  using State = HeaderStore::State;
  const HeaderStore::Kept& k = HeaderStore::KeptOf(m.headers);
  if (k.via != State::kGood) return Fail(BadHeader(GetTopVia(m), "Via"));
  if (k.from != State::kGood) return Fail(BadHeader(GetFrom(m), "From"));
  if (k.to != State::kGood) return Fail(BadHeader(GetTo(m), "To"));
  if (k.call_id != State::kGood) return Fail(BadHeader(GetCallId(m), "Call-ID"));
  if (k.cseq != State::kGood) return Fail(BadHeader(GetCSeq(m), "CSeq"));
  if (const auto* req = std::get_if<Request>(&msg)) {
    std::string_view method = HeaderStore::View(m.headers, k.cseq_method);
    if (method != req->method) {
      return Fail(Answer(Errorf("{}: CSeq method {} does not match request method {}", ErrBadHeader,
                                Quote(method), Quote(req->method)),
                         400, "CSeq Method Mismatch"));
    }
    if (k.max_forwards == State::kBad) return Fail(BadHeader(GetMaxForwards(m), "Max-Forwards"));
  }
  return {};
}

std::optional<Response> AnswerFor(const base::Error& err) {
  const Refusal* refusal = base::As<Refusal>(err);
  if (refusal == nullptr || !refusal->message) return std::nullopt;
  const auto* req = std::get_if<Request>(&*refusal->message);
  if (req == nullptr || req->method == "ACK") return std::nullopt;
  auto top = req->headers.Get("Via");
  if (!top) return std::nullopt;
  auto elems = SplitList(*top);
  if (elems.empty() || !UsableVia(elems.front())) return std::nullopt;
  Response resp;
  resp.status = refusal->status;
  resp.reason = refusal->reason;
  resp.transport = req->transport;
  resp.destination = req->source;
  for (const Header& h : req->headers) {
    if (h.name == "Via" || ((h.name == "From" || h.name == "To" || h.name == "Call-ID" || h.name == "CSeq") &&
                            !resp.headers.Has(h.name))) {
      resp.headers.Append(h.name, h.value);
    }
  }
  return resp;
}

namespace {

// The body and the checks that follow a head that read.
Status Complete(AnyMessage& msg, std::string_view rest) {
  Message& m = MessageOf(msg);
  auto length = ContentLength(m);
  if (!length) return Fail(WithRefusal(length.error(), std::move(msg)));
  if (*length) {
    if (**length > rest.size()) {
      Error e = Answer(Malformed(fmt::format("Content-Length {} but {} body bytes", **length, rest.size())), 400,
                       "Content-Length Exceeds Datagram");
      return Fail(WithRefusal(e, std::move(msg)));
    }
    rest = rest.substr(0, **length);
  }
  m.body.assign(rest);
  if (auto st = Validate(msg); !st) return Fail(WithRefusal(st.error(), std::move(msg)));
  return {};
}

}  // namespace

Result<AnyMessage> ParseMessage(std::string_view data, const Limits& limits) {
  // One result object, returned from one place, so that it is built where
  // the caller receives it.
  Result<AnyMessage> out{std::in_place};
  data.remove_prefix(SkipEmptyLines(data, 0));
  if (data.empty()) {
    out = Fail(Malformed("empty message"));
  } else if (auto ends = data.size() <= limits.max_message ? ReadFastHead(data, limits, *out) : std::nullopt) {
    std::string_view rest =
        ends->body_start == std::string_view::npos ? std::string_view{} : data.substr(ends->body_start);
    if (auto st = Complete(*out, rest); !st) out = Fail(st.error());
  } else {
    std::size_t resume = 0;
    auto end = FindHeadEnd(data, 0, resume);
    std::string_view head = end ? data.substr(0, end->head_len) : data;
    std::string_view rest = end ? data.substr(end->body_start) : std::string_view{};
    if (data.size() > limits.max_message) {
      out = Fail(WithRefusal(TooLarge(data.size(), limits), head.substr(0, limits.max_message), limits));
    } else if (out = ParseHead(head, limits); !out) {
      out = Fail(WithRefusal(out.error(), head, limits));
    } else if (auto st = Complete(*out, rest); !st) {
      out = Fail(st.error());
    }
  }
  return out;
}

void StreamParser::Feed(std::string_view bytes) {
  if (failed_) return;
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= std::min(scan_, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<AnyMessage>> StreamParser::Next() {
  if (failed_) return Fail(*failed_);
  auto fail = [&](Error e) -> Result<std::optional<AnyMessage>> {
    failed_ = e;
    buffer_.clear();
    start_ = scan_ = 0;
    pending_.reset();
    return Fail(std::move(e));
  };
  std::string_view data(buffer_);
  if (!pending_) {
    // Blank lines between messages are keep-alives.
    start_ = SkipEmptyLines(data, start_);
    scan_ = std::max(scan_, start_);
    std::string_view view = data.substr(start_);
    std::size_t resume = 0;
    auto end = FindHeadEnd(view, scan_ - start_, resume);
    if (!end) {
      scan_ = start_ + resume;
      if (view.size() > limits_.max_message) {
        return fail(WithRefusal(HeadTooLarge(limits_), AnswerableHead(view, limits_), limits_));
      }
      return std::optional<AnyMessage>{};
    }
    if (end->body_start > limits_.max_message) {
      return fail(WithRefusal(HeadTooLarge(limits_), AnswerableHead(view.substr(0, end->head_len), limits_), limits_));
    }
    std::string_view head = view.substr(0, end->head_len);
    auto msg = [&]() -> Result<AnyMessage> {
      Result<AnyMessage> out{std::in_place};
      if (ReadFastHead(head, limits_, *out)) return out;
      return ParseHead(head, limits_);
    }();
    if (!msg) return fail(WithRefusal(msg.error(), head, limits_));
    auto length = ContentLength(MessageOf(*msg));
    if (!length) return fail(WithRefusal(length.error(), std::move(*msg)));
    if (!*length) {
      return fail(WithRefusal(Answer(Malformed("missing Content-Length on a stream"), 400, "Missing Content-Length"),
                              std::move(*msg)));
    }
    std::size_t total = end->body_start + **length;
    if (total > limits_.max_message) return fail(WithRefusal(TooLarge(total, limits_), std::move(*msg)));
    pending_ = std::move(*msg);
    body_start_ = end->body_start;
    need_ = total;
  }
  if (buffer_.size() - start_ < need_) return std::optional<AnyMessage>{};
  AnyMessage msg = std::move(*pending_);
  pending_.reset();
  MessageOf(msg).body.assign(data.substr(start_ + body_start_, need_ - body_start_));
  start_ += need_;
  scan_ = start_;
  if (auto st = Validate(msg); !st) return Fail(WithRefusal(st.error(), std::move(msg)));
  return std::optional<AnyMessage>{std::move(msg)};
}

}  // namespace tovu::platform::sip
