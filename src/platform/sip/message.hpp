// The SIP message model: requests and responses with an ordered header list
// and a body, the header name table (long and compact forms) and the printer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sip/uri.hpp"

namespace tovu::platform::sip {

// The name as it is printed: the long form in its usual spelling for known
// headers ("v" and "VIA" give "Via", "call-id" gives "Call-ID"); any other
// name as it was written.
std::string CanonicalName(std::string_view name);
// True for headers whose value is a comma-separated list (Via, Contact,
// Route, Allow, ...); Values() splits them.
bool IsListHeader(std::string_view name);
// Splits a list header value at its top-level commas (outside quoted strings
// and <...>); elements are trimmed, empty ones dropped.
std::vector<std::string_view> SplitList(std::string_view value);

struct Header {
  std::string name;   // canonical (see CanonicalName)
  std::string value;  // as received, folding joined and outer blanks trimmed

  bool operator==(const Header&) const = default;
};

// The values nearly every message is read for, read once when their header
// is stored (by the parser or by Append, Set, ...) and kept with the headers.
// Views into the headers: valid while they live unchanged. nullopt when the
// header is absent or unreadable; the matching Get* function says why.
struct CoreValues {
  std::optional<std::string_view> branch;    // the top Via's branch parameter
  std::optional<std::string_view> from_tag;  // nullopt also for a From without tag
  std::optional<std::string_view> to_tag;    // nullopt also for a To without tag
  // The From and To are there and readable: tells a missing tag (true) from a
  // missing or unreadable header (false).
  bool from_readable = false;
  bool to_readable = false;
  std::optional<std::string_view> call_id;
  std::optional<std::uint32_t> cseq;
  std::string_view cseq_method;              // empty when cseq is nullopt
  // The first Contact's URI as written (an opaque scheme included); nullopt
  // for "*" or when there is no Contact.
  std::optional<std::string_view> contact;
  std::optional<std::size_t> content_length;  // the first Content-Length
  std::optional<std::uint32_t> max_forwards;
};

namespace detail {
struct HeaderStore;
}

// The ordered header list. Lookups compare names without regard to case and
// understand the compact forms. Names and values live in one buffer that a
// parsed message fills at once; iterating materialises Header objects once,
// on first use.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&& other) noexcept;
  ~Headers();

  void Append(std::string_view name, std::string value);
  // Before every other header (a Route a proxy must see first).
  void Prepend(std::string_view name, std::string value);
  // The first header of that name, or nullptr.
  const Header* First(std::string_view name) const;
  // The value of the first header of that name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every header line of that name, in order.
  std::vector<std::string_view> All(std::string_view name) const;
  // Every value of that name: list headers split at their commas, others one
  // value per header line.
  std::vector<std::string_view> Values(std::string_view name) const;
  // How many header lines carry that name.
  std::size_t Count(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Gives the first header of that name the new value, keeping its place, and
  // removes the others; appends when there is none.
  void Set(std::string_view name, std::string value);
  // Removes every header of that name; the number removed.
  std::size_t Remove(std::string_view name);
  // Appends copies of every header of that name found in `from`.
  void CopyFrom(const Headers& from, std::string_view name);

  // See CoreValues; costs no parsing.
  CoreValues Core() const;

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }
  std::vector<Header>::const_iterator begin() const { return List().begin(); }
  std::vector<Header>::const_iterator end() const { return List().end(); }
  void Reserve(std::size_t n) { slots_.reserve(n); }

  bool operator==(const Headers& other) const;

 private:
  friend struct detail::HeaderStore;

  // One header line: its name (known names by id only) and value in text_.
  struct Slot {
    std::uint32_t name_off = 0;
    std::uint32_t value_off = 0;
    std::uint32_t value_len = 0;
    std::uint32_t name_len = 0;
    std::uint8_t id = 0;      // 0: a name the table does not know
    bool clean = false;       // holds no CR, LF or bare NUL: printed as it is
  };
  // A text kept in text_; len == kNone: absent.
  struct Span {
    std::uint32_t off = 0;
    std::uint32_t len = kNone;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  enum class State : std::uint8_t { kAbsent, kGood, kBad };
  struct Kept {
    State via = State::kAbsent, from = State::kAbsent, to = State::kAbsent, call_id = State::kAbsent,
          cseq = State::kAbsent, length = State::kAbsent, max_forwards = State::kAbsent;
    Span branch, from_tag, to_tag, call_id_text, cseq_method, contact;
    std::uint32_t cseq_number = 0;
    std::uint32_t max_forwards_number = 0;
    std::size_t length_number = 0;
  };

  const std::vector<Header>& List() const;
  void Forget();  // drops the materialised list after a change

  std::string text_;
  std::vector<Slot> slots_;
  Kept kept_;
  std::size_t garbage_ = 0;  // bytes of text_ no slot or kept value uses any more
  mutable std::atomic<const std::vector<Header>*> list_{nullptr};
};

// What requests and responses share. Copying a message clones it.
struct Message {
  Headers headers;
  std::string body;
  // "UDP", "TCP" or "TLS": the transport it arrived on or is to leave by.
  std::string transport;
  // "host:port" to send to instead of resolving the Request-URI; empty: none.
  std::string destination;
  // "host:port" it came from; empty when unknown.
  std::string source;

  bool operator==(const Message&) const = default;
};

struct Request : Message {
  std::string method;
  Uri uri;

  bool operator==(const Request&) const = default;
};

struct Response : Message {
  int status = 0;
  std::string reason;

  bool operator==(const Response&) const = default;
};

using AnyMessage = std::variant<Request, Response>;

// The part every message has, whichever kind it is.
inline Message& MessageOf(AnyMessage& m) {
  return std::visit([](auto& x) -> Message& { return x; }, m);
}
inline const Message& MessageOf(const AnyMessage& m) {
  return std::visit([](const auto& x) -> const Message& { return x; }, m);
}

// The canonical wire form: start line, headers under their long names, CRLF
// line ends, and a Content-Length that matches the body (in the place of the
// first Content-Length header, else after the last header). CR, LF and NUL
// inside the start line, a name or a value are printed as blanks so that no
// value set by code can forge a header line.
std::string Print(const Request& req);
std::string Print(const Response& resp);
std::string Print(const AnyMessage& msg);

// The usual reason phrase of a status code ("OK", "Busy Here"); "" if unknown.
std::string_view ReasonPhrase(int status);

// A response to `req` (RFC 3261 §8.2.6): every Via, From, To, Call-ID and
// CSeq copied; the request's transport, and its source as the destination,
// so that the response goes back the way the request came. An empty reason takes ReasonPhrase(status).
Response MakeResponse(const Request& req, int status, std::string_view reason = {});

}  // namespace tovu::platform::sip
