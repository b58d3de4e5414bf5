#include "platform/sip/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/sip/scan.hpp"

namespace tovu::platform::sip {

using namespace detail;

namespace {

struct NameInfo {
  std::string_view canonical;
  char compact;  // 0 when it has none
  bool list;
};

constexpr NameInfo kNames[] = {
    {"Accept", 0, true},
    {"Accept-Contact", 0, true},
    {"Accept-Encoding", 0, true},
    {"Accept-Language", 0, true},
    {"Alert-Info", 0, true},
    {"Allow", 0, true},
    {"Allow-Events", 'u', true},
    {"Authentication-Info", 0, false},
    {"Authorization", 0, false},
    {"Call-ID", 'i', false},
    {"Call-Info", 0, true},
    {"Contact", 'm', true},
    {"Content-Disposition", 0, false},
    {"Content-Encoding", 'e', true},
    {"Content-Language", 0, true},
    {"Content-Length", 'l', false},
    {"Content-Type", 'c', false},
    {"CSeq", 0, false},
    {"Date", 0, false},
    {"Diversion", 0, true},
    {"Error-Info", 0, true},
    {"Event", 'o', false},
    {"Expires", 0, false},
    {"From", 'f', false},
    {"History-Info", 0, true},
    {"Identity", 'y', false},
    {"In-Reply-To", 0, true},
    {"Max-Forwards", 0, false},
    {"MIME-Version", 0, false},
    {"Min-Expires", 0, false},
    {"Min-SE", 0, false},
    {"Organization", 0, false},
    {"P-Asserted-Identity", 0, true},
    {"P-Preferred-Identity", 0, true},
    {"Path", 0, true},
    {"Priority", 0, false},
    {"Privacy", 0, false},
    {"Proxy-Authenticate", 0, false},
    {"Proxy-Authorization", 0, false},
    {"Proxy-Require", 0, true},
    {"RAck", 0, false},
    {"Reason", 0, true},
    {"Record-Route", 0, true},
    {"Refer-Sub", 0, false},
    {"Refer-To", 'r', false},
    {"Referred-By", 'b', false},
    {"Reject-Contact", 0, true},
    {"Remote-Party-ID", 0, true},
    {"Replaces", 0, false},
    {"Reply-To", 0, false},
    {"Request-Disposition", 0, true},
    {"Require", 0, true},
    {"Retry-After", 0, false},
    {"Route", 0, true},
    {"RSeq", 0, false},
    {"Security-Client", 0, true},
    {"Security-Server", 0, true},
    {"Security-Verify", 0, true},
    {"Server", 0, false},
    {"Service-Route", 0, true},
    {"Session-Expires", 'x', false},
    {"SIP-ETag", 0, false},
    {"SIP-If-Match", 0, false},
    {"Subject", 's', false},
    {"Subscription-State", 0, false},
    {"Supported", 'k', true},
    {"Timestamp", 0, false},
    {"To", 't', false},
    {"Unsupported", 0, true},
    {"User-Agent", 0, false},
    {"Via", 'v', true},
    {"Warning", 0, true},
    {"WWW-Authenticate", 0, false},
};

constexpr std::size_t kMaxKnownName = 32;

// Known names bucketed by first letter (folded) and length: a lookup
// compares a handful of candidates, with no copy and no hashing.
struct NameTable {
  std::array<std::vector<const NameInfo*>, 27 * (kMaxKnownName + 1)> buckets;
  static std::size_t Bucket(char first, std::size_t len) {
    char c = Lower(first);
    std::size_t letter = (c >= 'a' && c <= 'z') ? static_cast<std::size_t>(c - 'a') : 26;
    return letter * (kMaxKnownName + 1) + len;
  }
  NameTable() {
    for (const NameInfo& n : kNames) {
      buckets[Bucket(n.canonical.front(), n.canonical.size())].push_back(&n);
      if (n.compact != 0) buckets[Bucket(n.compact, 1)].push_back(&n);
    }
  }
};

const NameInfo* Lookup(std::string_view name) {
  if (name.empty() || name.size() > kMaxKnownName) return nullptr;
  static const NameTable* table = new NameTable();
  for (const NameInfo* n : table->buckets[NameTable::Bucket(name.front(), name.size())]) {
    if (name.size() == 1 ? Lower(name.front()) == n->compact : EqualFold(name, n->canonical)) return n;
  }
  return nullptr;
}

// The canonical spelling, viewing the table or the argument.
std::string_view CanonicalView(std::string_view name) {
  const NameInfo* info = Lookup(name);
  return info != nullptr ? info->canonical : name;
}

}  // namespace

std::string CanonicalName(std::string_view name) { return std::string(CanonicalView(name)); }

bool IsListHeader(std::string_view name) {
  const NameInfo* info = Lookup(name);
  return info != nullptr && info->list;
}

std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = FindTopLevel(value, ',');
    std::string_view item = TrimWs(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

void Headers::Append(std::string_view name, std::string value) {
  items_.push_back(Header{CanonicalName(name), std::move(value)});
}

void Headers::Prepend(std::string_view name, std::string value) {
  items_.insert(items_.begin(), Header{CanonicalName(name), std::move(value)});
}

namespace {

// Which stored names a lookup by `name` finds. Known names are stored in
// their canonical spelling, so they compare exactly; others fold case.
struct NameMatch {
  explicit NameMatch(std::string_view name) : info(Lookup(name)), want(info ? info->canonical : name) {}
  bool operator()(const Header& h) const { return info ? h.name == want : EqualFold(h.name, want); }
  const NameInfo* info;
  std::string_view want;
};

}  // namespace

const Header* Headers::First(std::string_view name) const {
  NameMatch match(name);
  for (const Header& h : items_) {
    if (match(h)) return &h;
  }
  return nullptr;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  const Header* h = First(name);
  if (h == nullptr) return std::nullopt;
  return std::string_view{h->value};
}

std::vector<std::string_view> Headers::All(std::string_view name) const {
  NameMatch match(name);
  std::vector<std::string_view> out;
  for (const Header& h : items_) {
    if (match(h)) out.emplace_back(h.value);
  }
  return out;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  NameMatch match(name);
  const bool list = match.info != nullptr && match.info->list;
  std::vector<std::string_view> out;
  for (const Header& h : items_) {
    if (!match(h)) continue;
    if (list) {
      for (std::string_view v : SplitList(h.value)) out.push_back(v);
    } else {
      out.emplace_back(h.value);
    }
  }
  return out;
}

// Set, Remove and CopyFrom change the list `name` may view into: they keep
// their own copy of it.
void Headers::Set(std::string_view name, std::string value) {
  const std::string keep(name);
  NameMatch match(keep);
  auto it = std::find_if(items_.begin(), items_.end(), match);
  if (it == items_.end()) {
    Append(keep, std::move(value));
    return;
  }
  it->value = std::move(value);
  auto first = it - items_.begin();
  std::size_t i = 0;
  std::erase_if(items_, [&](const Header& h) { return static_cast<std::ptrdiff_t>(i++) > first && match(h); });
}

std::size_t Headers::Remove(std::string_view name) {
  const std::string keep(name);
  return std::erase_if(items_, NameMatch(keep));
}

void Headers::CopyFrom(const Headers& from, std::string_view name) {
  const std::string keep(name);
  NameMatch match(keep);
  for (const Header& h : from.items_) {
    if (match(h)) items_.push_back(h);
  }
}

namespace {

// Text that reaches the wire as it is, but for CR, LF and NUL, which would end
// or corrupt the line. A NUL escaped by a backslash is a quoted-pair
// (RFC 3261 §25.1) and stays.
void AppendLine(std::string_view s, std::string& out) {
  // A quick look first (memchr is vectorised): most text holds none of them.
  auto has = [&](char c) { return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr; };
  if (!has('\r') && !has('\n') && !has('\0')) {
    out.append(s);
    return;
  }
  char prev = 0;
  for (char c : s) {
    bool bad = c == '\r' || c == '\n' || (c == '\0' && prev != '\\');
    out.push_back(bad ? ' ' : c);
    prev = (prev == '\\') ? 0 : c;  // "\\" escapes itself
  }
}

void AppendHeadersAndBody(const Message& m, std::string& out) {
  bool length_written = false;
  auto write_length = [&] {
    out.append("Content-Length: ");
    out.append(std::to_string(m.body.size()));
    out.append("\r\n");
    length_written = true;
  };
  for (const Header& h : m.headers) {
    if (h.name == "Content-Length") {
      if (!length_written) write_length();
      continue;
    }
    AppendLine(h.name, out);
    out.append(": ");
    AppendLine(h.value, out);
    out.append("\r\n");
  }
  if (!length_written) write_length();
  out.append("\r\n");
  out.append(m.body);
}

std::size_t SizeHint(const Message& m) {
  std::size_t n = 64 + m.body.size();
  for (const Header& h : m.headers) n += h.name.size() + h.value.size() + 4;
  return n;
}

}  // namespace

std::string Print(const Request& req) {
  std::string out;
  out.reserve(SizeHint(req) + 64);
  AppendLine(req.method, out);
  out.push_back(' ');
  AppendLine(req.uri.String(), out);
  out.append(" SIP/2.0\r\n");
  AppendHeadersAndBody(req, out);
  return out;
}

std::string Print(const Response& resp) {
  std::string out;
  out.reserve(SizeHint(resp));
  out.append("SIP/2.0 ");
  out.append(std::to_string(resp.status));
  out.push_back(' ');
  AppendLine(resp.reason, out);
  out.append("\r\n");
  AppendHeadersAndBody(resp, out);
  return out;
}

std::string Print(const AnyMessage& msg) {
  return std::visit([](const auto& m) { return Print(m); }, msg);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 199: return "Early Dialog Terminated";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Notification";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Conditional Request Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 422: return "Session Interval Too Small";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 580: return "Precondition Failure";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return {};
  }
}

Response MakeResponse(const Request& req, int status, std::string_view reason) {
  Response resp;
  resp.status = status;
  resp.reason = reason.empty() ? std::string(ReasonPhrase(status)) : std::string(reason);
  resp.transport = req.transport;
  resp.destination = req.source;
  for (const Header& h : req.headers) {
    if (h.name == "Via" || h.name == "From" || h.name == "To" || h.name == "Call-ID" ||
        h.name == "CSeq") {
      resp.headers.Append(h.name, h.value);
    }
  }
  return resp;
}

}  // namespace tovu::platform::sip
