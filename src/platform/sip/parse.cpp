#include "platform/sip/parse.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "platform/sip/scan.hpp"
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

bool HasControl(std::string_view line) {
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

Result<AnyMessage> ParseStartLine(std::string_view line) {
  if (line.size() >= 4 && EqualFold(line.substr(0, 4), "SIP/")) {
    std::size_t sp = line.find_first_of(" \t");
    std::string_view version = line.substr(0, sp);
    if (!EqualFold(version, "SIP/2.0")) {
      return Fail(Malformed(fmt::format("unsupported version {}", Quote(version))));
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
    Response resp;
    resp.status = status;
    resp.reason.assign(TrimWs(rest.substr(3)));
    return AnyMessage{std::move(resp)};
  }
  // Method SP Request-URI SP SIP-Version, blanks tolerated.
  std::string_view fields[3];
  std::string_view rest = line;
  for (auto& f : fields) {
    while (!rest.empty() && IsWs(rest.front())) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of(" \t");
    f = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (fields[2].empty() || !TrimWs(rest).empty()) {
    return Fail(Malformed(fmt::format("bad request line {}", Quote(line))));
  }
  if (!IsToken(fields[0])) {
    return Fail(Malformed(fmt::format("bad method {}", Quote(fields[0]))));
  }
  if (!EqualFold(fields[2], "SIP/2.0")) {
    return Fail(Malformed(fmt::format("unsupported version {}", Quote(fields[2]))));
  }
  auto uri = ParseUri(fields[1]);
  if (!uri) {
    return Fail(Errorf("{}: request-uri {}: {}", ErrMalformed, Quote(fields[1]), uri.error()));
  }
  Request req;
  req.method.assign(fields[0]);
  req.uri = std::move(*uri);
  return AnyMessage{std::move(req)};
}

// Parses the start line and header lines (no empty line, no body).
Result<AnyMessage> ParseHead(std::string_view head, const Limits& limits) {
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
    if (HasControl(line)) {
      return Fail(Malformed(fmt::format("line {}: control character", line_no)));
    }
    if (!msg) {
      auto start = ParseStartLine(line);
      if (!start) return Fail(start.error());
      msg = std::move(*start);
      continue;
    }
    if (!line.empty() && IsWs(line.front())) {
      // A folded continuation joins its header with one blank.
      if (fields.empty()) {
        return Fail(Malformed(fmt::format("line {}: continuation without a header", line_no)));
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
    if (colon == std::string_view::npos) {
      return Fail(Malformed(fmt::format("line {}: header line without ':'", line_no)));
    }
    std::string_view name = TrimWs(line.substr(0, colon));
    if (!IsToken(name)) {
      return Fail(Malformed(fmt::format("line {}: bad header name {}", line_no, Quote(name))));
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

// The Content-Length of a parsed head: nullopt when absent; an error when
// unreadable or when several disagree.
Result<std::optional<std::size_t>> ContentLength(const Message& m) {
  std::optional<std::size_t> length;
  for (std::string_view v : m.headers.All("Content-Length")) {
    auto n = ParseDecimal(TrimWs(v), 0xFFFFFFFFULL);
    if (!n) return Fail(Malformed(fmt::format("bad Content-Length {}", Quote(v))));
    if (length && *length != *n) return Fail(Malformed("conflicting Content-Length headers"));
    length = static_cast<std::size_t>(*n);
  }
  return length;
}

Error TooLarge(std::size_t size, const Limits& limits) {
  return Errorf("{}: {} bytes, the limit is {}", ErrTooLarge, size, limits.max_message);
}

}  // namespace

Status Validate(const AnyMessage& msg) {
  const Message& m = MessageOf(msg);
  if (auto via = GetTopVia(m); !via) return Fail(via.error());
  if (auto from = GetFrom(m); !from) return Fail(from.error());
  if (auto to = GetTo(m); !to) return Fail(to.error());
  if (auto id = GetCallId(m); !id) return Fail(id.error());
  auto cseq = GetCSeq(m);
  if (!cseq) return Fail(cseq.error());
  if (const auto* req = std::get_if<Request>(&msg)) {
    if (cseq->method != req->method) {
      return Fail(Errorf("{}: CSeq method {} does not match request method {}", ErrBadHeader,
                         Quote(cseq->method), Quote(req->method)));
    }
    if (m.headers.Has("Max-Forwards")) {
      if (auto mf = GetMaxForwards(m); !mf) return Fail(mf.error());
    }
  }
  return {};
}

Result<AnyMessage> ParseMessage(std::string_view data, const Limits& limits) {
  if (data.size() > limits.max_message) return Fail(TooLarge(data.size(), limits));
  data.remove_prefix(SkipEmptyLines(data, 0));
  if (data.empty()) return Fail(Malformed("empty message"));
  std::size_t resume = 0;
  auto end = FindHeadEnd(data, 0, resume);
  std::string_view head = end ? data.substr(0, end->head_len) : data;
  std::string_view rest = end ? data.substr(end->body_start) : std::string_view{};
  auto msg = ParseHead(head, limits);
  if (!msg) return Fail(msg.error());
  Message& m = MessageOf(*msg);
  auto length = ContentLength(m);
  if (!length) return Fail(length.error());
  if (*length) {
    if (**length > rest.size()) {
      return Fail(Malformed(fmt::format("Content-Length {} but {} body bytes", **length, rest.size())));
    }
    rest = rest.substr(0, **length);
  }
  m.body.assign(rest);
  if (auto st = Validate(*msg); !st) return Fail(st.error());
  return std::move(*msg);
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
      if (view.size() > limits_.max_message) return fail(TooLarge(view.size(), limits_));
      return std::optional<AnyMessage>{};
    }
    if (end->body_start > limits_.max_message) return fail(TooLarge(end->body_start, limits_));
    auto msg = ParseHead(view.substr(0, end->head_len), limits_);
    if (!msg) return fail(msg.error());
    auto length = ContentLength(MessageOf(*msg));
    if (!length) return fail(length.error());
    if (!*length) return fail(Malformed("missing Content-Length on a stream"));
    std::size_t total = end->body_start + **length;
    if (total > limits_.max_message) return fail(TooLarge(total, limits_));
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
  if (auto st = Validate(msg); !st) return Fail(st.error());
  return std::optional<AnyMessage>{std::move(msg)};
}

}  // namespace tovu::platform::sip
