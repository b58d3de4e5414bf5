/*
 * Turns the command line of tovu-phone into Options, a mode and the help text. Parse walks the
 * arguments once, looks flags up in kSpecs and hands their values to Set, which converts them by
 * kind and stores them; Usage prints from the same table. Choose then picks the mode from the
 * finished Options. Nothing here reads the environment or ends the process: a refusal comes back
 * in the ParseResult.
 */
#include "main/cli.hpp"

#include <charconv>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::main {

namespace {

enum class Kind { Flag, Duration, Text, Int };

struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Adding a row is not enough, because Set stores by name: a new Flag or Text name without a line
// there is accepted and then dropped, while a new Duration lands in HangupAfter and a new Int in
// ListenPort. Usage lists the rows in this order.
constexpr Spec kSpecs[] = {
    {"answer", Kind::Flag, "alpha: register and auto-answer inbound calls with echo media"},
    {"ca", Kind::Text, "PEM CA bundle for -transport tls (empty = system roots)"},
    {"call", Kind::Text, "alpha: register, place a call to this extension and echo media"},
    {"for", Kind::Duration, "with -register: hold registration for this duration, then unregister and exit"},
    {"hangup-after", Kind::Duration, "with -call: hang up automatically after this duration (0 = wait for Ctrl+C)"},
    {"listen-port", Kind::Int,
     "local SIP listening port (0 = OS-assigned; pin only when a firewall/ACL demands it)"},
    {"once", Kind::Flag, "with -register/-register-multi: exit after the first result (0=registered)"},
    {"probe-tls", Kind::Flag,
     "reproduce the GUI register-test probe: one TLS REGISTER of the lab account with the -ca bundle, "
     "through a throwaway user agent"},
    {"register", Kind::Flag, "alpha: register the lab extension and stream state changes"},
    {"register-multi", Kind::Flag,
     "alpha: register the lab extension plus every QIV_SMOKE_EXTRA account (user:password, comma separated) "
     "on one adapter"},
    {"transport", Kind::Text, "override the account transport for smokes: udp | tcp | tls"},
};

const Spec* Find(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Only these exact spellings count; yes, on or an empty value, as in -once=, is an error.
base::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return base::Fail(base::Error("parse error"));
}

// Leaves o unchanged when the value is refused. has_value tells -once from -once=, as the value is
// empty in both.
base::Status Set(Options& o, const Spec& s, std::string_view value, bool has_value) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error(
        fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), s.name, why)));
  };
  switch (s.kind) {
    case Kind::Flag: {
      // A bare -answer means on; -answer=false turns it off again.
      bool on = true;
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) return bad("parse error");
        on = *b;
      }
      if (s.name == "answer") o.Answer = on;
      if (s.name == "once") o.Once = on;
      if (s.name == "probe-tls") o.ProbeTLS = on;
      if (s.name == "register") o.Register = on;
      if (s.name == "register-multi") o.RegisterMulti = on;
      return {};
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) return bad(d.error().Message());
      (s.name == "for" ? o.For : o.HangupAfter) = *d;
      return {};
    }
    case Kind::Int: {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character it can't use, so p must reach the end: 5060x is
      // refused.
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return bad("parse error");
      o.ListenPort = v;
      return {};
    }
    case Kind::Text:
      if (s.name == "ca") o.CA = std::string(value);
      if (s.name == "call") {
        // An empty target would otherwise pass for no -call at all and open
        // the window.
        if (base::TrimSpace(value).empty()) return bad("no extension or address to call");
        o.Call = std::string(value);
      }
      if (s.name == "transport") o.Transport = base::ToLowerAscii(value);
      return {};
  }
  return {};
}

}  // namespace

// Reads an optional sign and then number-unit pairs, adding them up in nanoseconds: 1h30m is
// 3600e9 + 30 * 60e9 = 5.4e12. Units may repeat and come in any order, and the sum is rounded to
// whole nanoseconds.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return base::Fail(base::Error(fmt::format("invalid duration {}", base::Quote(text)))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double v = 0;
    // Set by digits on either side of the point, so 1.s and .5s pass and a lone point does not.
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') v += (s[i++] - '0') * scale, scale /= 10, digits = true;
    }
    if (!digits) return invalid();
    // The unit runs to the next digit or point: in 1h30m it is h, and the next round starts at
    // 30m.
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return base::Fail(base::Error(fmt::format(
        "{} in duration {}", unit.empty() ? "missing unit" : "unknown unit " + base::Quote(unit), base::Quote(text))));
    total += v * mult;
    s.remove_prefix(u);
  }
  // Checked before the conversion to 64 bits, which could not hold more; the limit is about 292
  // years. The sign is applied afterwards, so the negation cannot overflow.
  if (total > 9.2233720368547758e18L) return invalid();
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

namespace {

// Every variable the modes read, with what it means.
constexpr std::pair<std::string_view, std::string_view> kEnvironment[] = {
    {"QIV_SMOKE_AOR", "the lab account's address, sip:user@host (required)"},
    {"QIV_SMOKE_REGISTRAR", "the registrar, sip:host[:port] (required)"},
    {"QIV_SMOKE_USER", "the user name to authenticate with (required)"},
    {"QIV_SMOKE_PASS",
     "the lab account's password; kept in the secret store, so needed once (required until stored)"},
    {"QIV_SMOKE_LABEL", "a name for the lab account (informational)"},
    {"QIV_SMOKE_DATADIR", "folder of the secret store's encrypted file, used when no vault answers"},
    {"QIV_SMOKE_EXTRA", "with -register-multi: more accounts on the registrar, user:password, comma separated"},
    {"QIV_SMOKE_ASSERT_RX", "1: with -call, fail when no RTP came back"},
    {"QIV_SIP_TRACE", "1: with -register, print the redacted SIP trace at exit"},
    {"QIV_SIP_DEBUG", "1: log the SIP adapter's debug lines on standard error"},
    {"QIV_SE_SECONDS", "session interval to offer, in seconds (at least 90)"},
};

}  // namespace

std::string Usage() {
  std::string out =
      "Usage of tovu-phone:\n"
      "  tovu-phone [sip:ADDRESS | tel:NUMBER]\n"
      "    \topen the desktop window (a sip: or tel: argument is put in the dialer)\n"
      "  tovu-phone -register | -register-multi | -call EXTENSION | -answer | -probe-tls [flags]\n"
      "    \trun a console mode against the lab account of the environment instead\n"
      "  tovu-phone -version\n"
      "    \tprint the version, commit and build date\n"
      "Flags:\n";
  for (const Spec& s : kSpecs) {
    std::string_view type = s.kind == Kind::Duration ? " duration" : s.kind == Kind::Text ? " string"
                            : s.kind == Kind::Int    ? " int"
                                                     : "";
    out += fmt::format("  -{}{}\n    \t{}\n", s.name, type, s.help);
  }
  out += "Environment:\n";
  for (const auto& [name, meaning] : kEnvironment) out += fmt::format("  {}\n    \t{}\n", name, meaning);
  return out;
}

// Stops at the first error, with the message and the usage on err and the code 2. Help goes to out
// with code 0. A repeated flag overwrites the earlier one: -for 1s -for 2s keeps 2s.
ParseResult Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  std::size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n" << Usage();
    return ParseResult{std::nullopt, 2};
  };
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first word without a dash, or a lone dash, ends the flags. The remainder goes to Rest
    // unread, so in tel:100 -once the -once has no effect on the options.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same, so --once is -once; a third is refused below.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string_view value;
    bool has_value = false;
    // Split at the first =, so a value may contain more of them.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out << Usage();
      return ParseResult{std::nullopt, 0};
    }
    // With a value it goes on to the table, which has no version row, and is refused.
    if (name == "version" && !has_value) return ParseResult{std::nullopt, 0, true};
    const Spec* s = Find(name);
    if (!s) return fail(fmt::format("flag provided but not defined: -{}", name));
    // The next argument is taken whatever it looks like: -for -once tries to read -once as a
    // duration and fails. A Flag does not take it, so in -answer false the word false ends the
    // flags.
    if (s->kind != Kind::Flag && !has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
      has_value = true;
    }
    if (auto st = Set(o, *s, value, has_value); !st) return fail(st.error().Message());
  }
  o.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{std::move(o), 0};
}

std::string VersionLine(const BuildIdentity& b) {
  return fmt::format("tovu-phone {} (commit {}, built {})", b.Version, b.Commit, b.Date);
}

// The order settles combinations: -probe-tls wins over -call and -answer, those over
// -register-multi, and that over -register. Modifiers such as -once or -for select nothing, so
// alone they lead to the desktop window.
Mode Choose(const Options& o) {
  if (o.ProbeTLS) return Mode::Probe;
  if (!o.Call.empty() || o.Answer) return Mode::Call;
  if (o.RegisterMulti) return Mode::Multi;
  if (o.Register) return Mode::Register;
  return Mode::Desktop;
}

// Gives 1800 for the text 1800, and nothing for an empty text, 90s or 89. The bound is the
// smallest session interval that SIP session timers allow.
std::optional<int> SessionExpiresFrom(std::string_view value) {
  int v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size() || v < 90) return std::nullopt;
  return v;
}

}  // namespace tovu::main
