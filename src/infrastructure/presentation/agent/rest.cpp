// The REST command API: our own router on the raw request target (so a
// percent-encoded "/" inside a peer stays in its one segment, and a known
// path asked with another method gets 405 with Allow), body decoding, and
// the status of each failure.
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "infrastructure/presentation/agent/internal.hpp"

namespace tovu::agent {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Builds the JSON answers, successes and command failures alike, each ended by a newline. The
// router's own errors are plain text instead.
mcp::HttpResponse Reply(int status, const Json& body) {
  return mcp::Respond(status, std::string(kJsonType), mcp::JsonText(body) + "\n");
}

// Codes not named here give 409. That covers the failures of single commands, such as
// CALL_HANGUP_FAILED, and also ACCOUNT_DISABLED.
int StatusOf(std::string_view c) {
  if (c == code::kRateLimited) return 429;
  if (c == code::kInvalidInput) return 400;
  if (c == code::kCallNotFound || c == code::kAccountNotFound || c == code::kConversationNotFound) return 404;
  if (c == code::kModuleDisabled || c == code::kConfirmRequired || c == code::kPermissionDenied) return 403;
  return 409;
}

mcp::HttpResponse Failed(const CmdError& e) { return Reply(StatusOf(e.Code), ToJson(e)); }

// A filled Outcome is the failure, so the test reads the other way round from the one on a Result.
mcp::HttpResponse Done(int status, const Outcome& o) { return o ? Failed(*o) : Reply(status, Json{{"ok", true}}); }

// The key names the identifier for the client, for example {"callId": "..."}; the status applies
// only to success.
mcp::HttpResponse WithID(int status, const char* key, const Result<std::string>& r) {
  return r ? Reply(status, Json{{key, *r}}) : Failed(r.error());
}

// Gives 0 to 15, or -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a space only in a query.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign. "%4" has size 2, so at index 0 the test 2 >=
      // 2 rejects it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The decoded byte is not looked at again, so
      // "%2541" becomes "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- bodies

enum class Kind { Text, Flag, Whole };

// Describes one field a command accepts. The key is only a view, so it has to outlive the
// decoding; the routes use string literals.
struct BodyKey {
  std::string_view Key;
  Kind Type;
};

// Names the JSON type for error messages.
std::string_view KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads one JSON object into the listed keys (exact key first, else the
// same key in other letter case; unknown keys ignored; null and absent mean
// the zero value). The result holds every listed key under its own name.
std::expected<Json, std::string> DecodeBody(std::string_view body, std::initializer_list<BodyKey> keys) {
  // Each listed key gets its zero value first, so handlers can read their fields without checking
  // that they exist.
  Json out = Json::object();
  for (const BodyKey& k : keys) {
    switch (k.Type) {
      case Kind::Text:
        out[std::string(k.Key)] = "";
        break;
      case Kind::Flag:
        out[std::string(k.Key)] = false;
        break;
      case Kind::Whole:
        out[std::string(k.Key)] = 0;
        break;
    }
  }
  // A body of nothing but white space counts as an empty object, which lets a client post without
  // one.
  if (base::TrimSpace(body).empty()) return out;
  Json in;
  try {
    in = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (in.is_null()) return out;
  if (!in.is_object()) return std::unexpected(fmt::format("cannot decode {} into an object", KindName(in)));
  for (const auto& [name, value] : in.items()) {
    // The two passes make an exact name win over one that differs in case. The second pass does
    // nothing once a key is set, so it settles on the first match.
    const BodyKey* key = nullptr;
    for (const BodyKey& k : keys) {
      if (k.Key == name) key = &k;
    }
    for (const BodyKey& k : keys) {
      if (key == nullptr && base::ToLowerAscii(k.Key) == base::ToLowerAscii(name)) key = &k;
    }
    // A null leaves the field as it was and skips the type check. If a body holds both "target"
    // and "Target", both reach the same field and the one visited later wins.
    if (key == nullptr || value.is_null()) continue;
    const std::string field(key->Key);
    // Types are not converted: the string "5" and the number 5.0 are both refused where a whole
    // number is wanted.
    const bool ok = (key->Type == Kind::Text && value.is_string()) || (key->Type == Kind::Flag && value.is_boolean()) ||
                    (key->Type == Kind::Whole && value.is_number_integer());
    if (!ok) {
      const std::string_view want = key->Type == Kind::Text ? "string" : key->Type == Kind::Flag ? "boolean" : "integer";
      return std::unexpected(fmt::format("{} must be {}, got {}", Json(name).dump(), want, KindName(value)));
    }
    // The parser stores non-negative numbers as unsigned and negative ones as signed, so each form
    // needs its own comparison. For example, 3000000000 is above 2147483647 and refused, while -1
    // fits. Handlers later read the value as int, and without this check it could change silently.
    if (key->Type == Kind::Whole) {
      const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT32_MAX
                                                   : std::in_range<int>(value.get<std::int64_t>());
      if (!fits) return std::unexpected(fmt::format("{}: {} does not fit an integer", Json(name).dump(), value.dump()));
    }
    // Stored under the listed name, whatever letter case the client used.
    out[field] = value;
  }
  return out;
}

// ---- routing

struct Request {
  // The context and the body are references to the caller's objects, so a Request must not be kept
  // after its handler returns.
  const base::Context& ctx;
  std::vector<std::string> params;  // the decoded "{...}" segments, in order
  std::map<std::string, std::string> query;  // the first value of each key
  const std::string& body;

  // A missing key and an empty value look the same to the handler.
  std::string Query(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
  }
};

using RouteFunc = std::function<mcp::HttpResponse(const Request&)>;

struct Route {
  std::string method;
  std::vector<std::string> pattern;  // literal segments, or "{}" for one value
  RouteFunc run;
};

// Requires a leading "/", which Serve checks first; on an empty path the substr below would throw.
// "/api/calls" gives "api" and "calls", while "/api/calls/" adds an empty third segment and so
// does not match the same route.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading "/"
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

class Router {
 public:
  void Add(std::string method, std::string_view pattern, RouteFunc run) {
    std::vector<std::string> segs;
    // The name inside the braces is dropped. Handlers find their values by position, so the first
    // placeholder is params[0].
    for (std::string& s : SplitPath(pattern)) segs.push_back(s.starts_with('{') ? "{}" : std::move(s));
    routes_.push_back(Route{std::move(method), std::move(segs), std::move(run)});
  }

  // Finds the route for a request: cut off the query, split the path, decode the segments, then
  // compare them with the routes in the order they were added.
  mcp::HttpResponse Serve(const base::Context& ctx, const mcp::HttpRequest& req) const {
    std::string_view target = req.Target;
    std::string_view rawQuery;
    // Cut before decoding, so an encoded "?" stays part of the path.
    if (const auto q = target.find('?'); q != std::string_view::npos) {
      rawQuery = target.substr(q + 1);
      target = target.substr(0, q);
    }
    if (!target.starts_with('/')) return mcp::Respond(400, "text/plain; charset=utf-8", "bad request\n");
    std::vector<std::string> segs;
    // Splitting comes before decoding: "/api/conversations/a%2Fb" has three segments, the last
    // being "a/b". Decoding first would make four and match nothing.
    for (const std::string& raw : SplitPath(target)) {
      auto s = Unescape(raw, false);
      if (!s) return mcp::Respond(400, "text/plain; charset=utf-8", "bad request: malformed path\n");
      segs.push_back(std::move(*s));
    }
    // Collects the methods of routes whose path fits. A set removes repeats and gives the header a
    // fixed, sorted order.
    std::set<std::string> allowed;
    for (const Route& r : routes_) {
      // Fresh for each route, because Match may add values before it finds that a later segment
      // differs.
      std::vector<std::string> params;
      if (!Match(r.pattern, segs, params)) continue;
      if (r.method != req.Method) {
        allowed.insert(r.method);
        continue;
      }
      return r.run(Request{ctx, std::move(params), ParseQuery(rawQuery), req.Body});
    }
    // An empty set means that no route has this path under any method.
    if (allowed.empty()) return mcp::Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
    std::string allow;
    // DELETE on /api/calls, for example, is answered with "Allow: GET, POST".
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    mcp::HttpResponse res = mcp::Respond(405, "text/plain; charset=utf-8", "method not allowed\n");
    res.Headers.emplace_back("Allow", allow);
    return res;
  }

 private:
  static bool Match(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
                    std::vector<std::string>& params) {
    if (pattern.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (pattern[i] == "{}") {
        // A placeholder needs a value, so "/api/calls/" is not taken as a call with an empty id.
        if (segs[i].empty()) return false;
        params.push_back(segs[i]);
      } else if (pattern[i] != segs[i]) {
        return false;
      }
    }
    return true;
  }

  static std::map<std::string, std::string> ParseQuery(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      // Without another "&" the position is npos, and the view covers the rest of the query.
      const std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      auto key = Unescape(pair.substr(0, eq), true);
      // A key without "=" gets an empty value.
      auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      // A pair that cannot be decoded is skipped without failing the request. try_emplace keeps
      // the first value, so "since=5&since=9" gives 5.
      if (key && value) out.try_emplace(std::move(*key), std::move(*value));
    }
    return out;
  }

  std::vector<Route> routes_;
};

// Runs `then` with the decoded body, or answers 400.
mcp::HttpResponse WithBody(const Request& r, std::initializer_list<BodyKey> keys,
                           const std::function<mcp::HttpResponse(const Json&)>& then) {
  // A decoding failure is answered here, so the command is not called with a partly read body.
  auto body = DecodeBody(r.body, keys);
  if (!body) return Failed(CmdError{std::string(code::kInvalidInput), "invalid JSON body: " + body.error()});
  return then(*body);
}

std::optional<std::uint64_t> ParseCursor(std::string_view s) {
  // A missing cursor starts from the beginning, the same as 0.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number. "12x" stops before the end, a value above the 64-bit range
  // sets the error, and signs are refused.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return v;
}

}  // namespace

// Builds the route table once and returns a handler that serves from it. The routes hold a
// reference to this object, so it must outlive the handler.
mcp::HttpHandler Commands::RESTHandler() {
  auto router = std::make_shared<Router>();
  Commands& c = *this;
  using K = Kind;

  // Fields left out arrive as empty strings or false, so a body with only a target uses the
  // default account and no video.
  router->Add("POST", "/api/calls", [&c](const Request& r) {
    return WithBody(r, {{"accountId", K::Text}, {"target", K::Text}, {"withVideo", K::Flag}}, [&](const Json& b) {
      return WithID(201, "callId", c.PlaceCall(r.ctx, b["accountId"].get<std::string>(),
                                               b["target"].get<std::string>(), b["withVideo"].get<bool>()));
    });
  });
  router->Add("GET", "/api/calls", [&c](const Request&) { return Reply(200, CallsJson(c.ListCalls())); });
  // The name in the pattern serves the reader only; the id is the first decoded segment.
  router->Add("GET", "/api/calls/{id}", [&c](const Request& r) {
    auto v = c.GetCall(r.params[0]);
    return v ? Reply(200, ToJson(*v)) : Failed(v.error());
  });
  using Action = Outcome (Commands::*)(const base::Context&, std::string_view);
  // These commands share one signature and take no body, so one loop registers them all. The path
  // word and the method can differ, as with leave-conference and Leave.
  const std::pair<std::string_view, Action> actions[] = {
      {"answer", &Commands::Answer}, {"hangup", &Commands::Hangup}, {"hold", &Commands::Hold},
      {"resume", &Commands::Resume}, {"mute", &Commands::Mute},     {"unmute", &Commands::Unmute},
      {"leave-conference", &Commands::Leave},
  };
  for (const auto& [name, action] : actions) {
    // Doubled braces are the format library's way to write one, so "answer" gives
    // "/api/calls/{id}/answer". The member pointer is captured by value because the table is gone
    // when requests arrive.
    router->Add("POST", fmt::format("/api/calls/{{id}}/{}", name),
                [&c, action](const Request& r) { return Done(200, (c.*action)(r.ctx, r.params[0])); });
  }
  // Without a body the code is 0, which leaves the choice of the response to the command.
  router->Add("POST", "/api/calls/{id}/reject", [&c](const Request& r) {
    return WithBody(r, {{"code", K::Whole}},
                    [&](const Json& b) { return Done(200, c.Reject(r.ctx, r.params[0], b["code"].get<int>())); });
  });
  // Digits must be sent as a string: a bare number is refused, and leading zeros, "*" and "#"
  // could not be written as one.
  router->Add("POST", "/api/calls/{id}/dtmf", [&c](const Request& r) {
    return WithBody(r, {{"digits", K::Text}}, [&](const Json& b) {
      return Done(200, c.SendDtmf(r.ctx, r.params[0], b["digits"].get<std::string>()));
    });
  });
  router->Add("POST", "/api/calls/{id}/transfer", [&c](const Request& r) {
    return WithBody(r, {{"target", K::Text}}, [&](const Json& b) {
      return Done(200, c.BlindTransfer(r.ctx, r.params[0], b["target"].get<std::string>()));
    });
  });
  // The account comes from the query here, and a body is ignored.
  router->Add("POST", "/api/voicemail/dial",
              [&c](const Request& r) { return WithID(201, "callId", c.DialVoicemail(r.ctx, r.Query("accountId"))); });
  // Both calls are named in the body because neither is the subject of the path.
  router->Add("POST", "/api/transfer/attended", [&c](const Request& r) {
    return WithBody(r, {{"primaryCallId", K::Text}, {"consultCallId", K::Text}}, [&](const Json& b) {
      return Done(200, c.AttendedTransfer(r.ctx, b["primaryCallId"].get<std::string>(),
                                          b["consultCallId"].get<std::string>()));
    });
  });
  router->Add("POST", "/api/conference/join", [&c](const Request& r) {
    return WithBody(r, {{"callAId", K::Text}, {"callBId", K::Text}}, [&](const Json& b) {
      return Done(200, c.Join(r.ctx, b["callAId"].get<std::string>(), b["callBId"].get<std::string>()));
    });
  });
  router->Add("POST", "/api/conference/split", [&c](const Request& r) {
    return WithBody(r, {{"keepCallId", K::Text}},
                    [&](const Json& b) { return Done(200, c.Split(r.ctx, b["keepCallId"].get<std::string>())); });
  });
  router->Add("POST", "/api/policy/dnd", [&c](const Request& r) {
    return WithBody(r, {{"mode", K::Text}},
                    [&](const Json& b) { return Done(200, c.SetDnd(r.ctx, b["mode"].get<std::string>())); });
  });
  router->Add("POST", "/api/policy/auto-answer", [&c](const Request& r) {
    return WithBody(r, {{"enabled", K::Flag}, {"afterSeconds", K::Whole}}, [&](const Json& b) {
      return Done(200, c.SetAutoAnswer(r.ctx, b["enabled"].get<bool>(), b["afterSeconds"].get<int>()));
    });
  });
  router->Add("POST", "/api/policy/block", [&c](const Request& r) {
    return WithBody(r, {{"pattern", K::Text}},
                    [&](const Json& b) { return Done(200, c.BlockNumber(r.ctx, b["pattern"].get<std::string>())); });
  });
  router->Add("POST", "/api/policy/unblock", [&c](const Request& r) {
    return WithBody(r, {{"pattern", K::Text}},
                    [&](const Json& b) { return Done(200, c.UnblockNumber(r.ctx, b["pattern"].get<std::string>())); });
  });
  // The four values are passed on together. A field left out arrives as "" or 0, and the command
  // cannot tell it from one sent that way.
  router->Add("POST", "/api/policy/forwarding", [&c](const Request& r) {
    return WithBody(r, {{"always", K::Text}, {"busy", K::Text}, {"noAnswer", K::Text}, {"timeoutSeconds", K::Whole}},
                    [&](const Json& b) {
                      return Done(200, c.SetForwarding(r.ctx, b["always"].get<std::string>(),
                                                       b["busy"].get<std::string>(), b["noAnswer"].get<std::string>(),
                                                       b["timeoutSeconds"].get<int>()));
                    });
  });
  router->Add("GET", "/api/events", [&c](const Request& r) {
    // A cursor that is not a number is refused instead of being read as 0, which would replay the
    // events still held.
    const auto since = ParseCursor(r.Query("since"));
    if (!since) return Failed(CmdError{std::string(code::kInvalidInput), "since must be a non-negative integer"});
    return Reply(200, ToJson(c.PollEvents(*since)));
  });
  // Decided once, when the table is built. Without chat these paths do not exist, and requests for
  // them get 404.
  if (HasChat()) {
    router->Add("POST", "/api/messages", [&c](const Request& r) {
      return WithBody(r, {{"accountId", K::Text}, {"peer", K::Text}, {"body", K::Text}}, [&](const Json& b) {
        return WithID(201, "messageId", c.SendMessage(r.ctx, b["accountId"].get<std::string>(),
                                                      b["peer"].get<std::string>(), b["body"].get<std::string>()));
      });
    });
    router->Add("GET", "/api/conversations",
                [&c](const Request&) { return Reply(200, ConversationsJson(c.ListConversations())); });
    // The peer may be a full SIP URI with its reserved characters percent-encoded, since the
    // segment is decoded before it gets here.
    router->Add("GET", "/api/conversations/{peer}", [&c](const Request& r) {
      auto conv = c.GetConversation(r.Query("accountId"), r.params[0]);
      return conv ? Reply(200, ToJson(*conv)) : Failed(conv.error());
    });
    // Takes the account from the query, like the read above, and needs no body.
    router->Add("POST", "/api/conversations/{peer}/read", [&c](const Request& r) {
      return Done(200, c.MarkRead(r.ctx, r.Query("accountId"), r.params[0]));
    });
  }
  // The handler shares ownership of the router, which keeps the routes alive after this method
  // returns and across copies of the handler.
  return [router](const base::Context& ctx, const mcp::HttpRequest& req) { return router->Serve(ctx, req); };
}

}  // namespace tovu::agent
