/*
 * Converts a Settings record to and from JSON, and merges imported settings into local ones,
 * guided by one table whose rows pair a place in the JSON with an accessor into the record. Text
 * goes through Parse into a document; FromJson then walks the table row by row and ends with
 * Normalise, which replaces refused values. ToJson walks the same table in the other direction.
 * Portable clears the rows marked kLocal, and Merge chooses row by row between the local and the
 * imported value. The table is the only shared state: it is built on first use and then only read.
 */
#include "infrastructure/shared/settings/schema.hpp"

#include <algorithm>
#include <climits>
#include <span>
#include <variant>
#include <vector>

#include "base/format.hpp"

namespace tovu::settings::schema {
namespace {

using namespace shared::port;  // the record's section types

// Decides when ToJson writes a member: in any case, only when it is not empty, zero or false, or
// not at all. A kIfSet boolean or integer has to keep its absent value at 0, because a dropped
// false or 0 comes back through that value; with 1 there, a stored false would return as true.
enum class Written { kAlways, kIfSet, kNever };

// What importing a profile does with a member: takes the file's value,
// keeps this machine's (the member can divert, record or expose calls and
// messages, weaken their encryption or privacy, or change who can reach the
// program or its agent endpoint), or neither exports nor imports it (this
// machine's legacy account, consent, platform and set-up state).
enum class Travel { kCarried, kKept, kLocal };

using TextRef = std::string& (*)(Settings&);
using BoolRef = bool& (*)(Settings&);
using IntRef = int& (*)(Settings&);
using ListRef = std::vector<std::string>& (*)(Settings&);
using Ref = std::variant<TextRef, BoolRef, IntRef, ListRef>;

// Follows two member pointers, first to the section and then to the member inside it:
// &Settings::UI with &UIPrefs::Theme gives s.UI.Theme. The result is a reference, so one accessor
// serves both reading and writing.
template <auto Group, auto Member>
auto& At(Settings& s) {
  return (s.*Group).*Member;
}
// The address of one At instance, as the table stores it in a Ref. Its return type has to match
// one of the four accessor types, so a row for a member of another type, such as a double, does
// not compile until Ref and the visitors cover that type.
template <auto Group, auto Member>
constexpr auto R = &At<Group, Member>;

// One member of the file. `sub` names the object inside the section that
// holds it ("" when the section holds it directly). A boolean or integer
// whose key is absent takes `absent`; when the object holding it is absent
// too, `parent_absent`.
struct Field {
  std::string_view section;
  std::string_view sub;
  std::string_view key;
  Written written;
  Travel travel;
  Ref ref;
  // Used when the holding object is there but lacks the key: {"media":{"dsp":{"agc":true}}} reads
  // echoCancel as 0, so false.
  int absent = 0;
  // Used when the holding object itself is missing or null: {"media":{}} has no dsp, so echoCancel
  // reads as true, and the three volumes read as 100. Texts and lists use neither number.
  int parent_absent = 0;
};

// The first three fill the written column of the table and the last three its travel column.
constexpr auto A = Written::kAlways;
constexpr auto S = Written::kIfSet;
constexpr auto N = Written::kNever;
constexpr auto C = Travel::kCarried;
constexpr auto K = Travel::kKept;
constexpr auto L = Travel::kLocal;

// Sections and their members in the order the file holds them.
const std::vector<Field>& Fields() {
  // Row order has effects: ToJson writes members in it, FromJson stops at the first bad row in it,
  // and Merge lists names in it. A row in a new section also needs that section in kSections. A
  // kLocal row has to be kIfSet, as all of them are here, because Portable only clears the value
  // and a kAlways key would still be written.
  static const std::vector<Field> fields = {
      {"devices", "", "captureId", A, C, R<&Settings::Devices, &DeviceSelection::CaptureID>},
      {"devices", "", "playbackId", A, C, R<&Settings::Devices, &DeviceSelection::PlaybackID>},
      {"devices", "", "ringId", A, C, R<&Settings::Devices, &DeviceSelection::RingID>},
      {"devices", "", "ringtonePath", S, K, R<&Settings::Devices, &DeviceSelection::RingtonePath>},
      {"devices", "", "ringOnBoth", S, C, R<&Settings::Devices, &DeviceSelection::RingOnBoth>},

      {"ui", "", "theme", A, C, R<&Settings::UI, &UIPrefs::Theme>},
      {"ui", "", "closeToTray", A, C, R<&Settings::UI, &UIPrefs::CloseToTray>},
      {"ui", "", "availability", A, C, R<&Settings::UI, &UIPrefs::Availability>},
      {"ui", "", "language", A, C, R<&Settings::UI, &UIPrefs::Language>},
      {"ui", "", "setupDone", S, L, R<&Settings::UI, &UIPrefs::SetupDone>},
      {"ui", "", "globalShortcuts", S, C, R<&Settings::UI, &UIPrefs::GlobalShortcuts>},

      {"vorsa", "", "dndMode", A, C, R<&Settings::Vorsa, &VorsaPrefs::DndMode>},
      {"vorsa", "", "maxLines", S, C, R<&Settings::Vorsa, &VorsaPrefs::MaxLines>},
      {"vorsa", "", "maxInbound", S, C, R<&Settings::Vorsa, &VorsaPrefs::MaxInbound>},
      {"vorsa", "", "autoAnswer", A, K, R<&Settings::Vorsa, &VorsaPrefs::AutoAnswer>},
      {"vorsa", "", "autoAnswerAfterSec", A, K, R<&Settings::Vorsa, &VorsaPrefs::AutoAnswerAfterSec>},
      {"vorsa", "", "blocked", S, K, R<&Settings::Vorsa, &VorsaPrefs::Blocked>},
      {"vorsa", "forward", "always", A, K, R<&Settings::Vorsa, &VorsaPrefs::FwdAlways>},
      {"vorsa", "forward", "busy", A, K, R<&Settings::Vorsa, &VorsaPrefs::FwdBusy>},
      {"vorsa", "forward", "noAnswer", A, K, R<&Settings::Vorsa, &VorsaPrefs::FwdNoAnswer>},
      {"vorsa", "forward", "noAnswerTimeoutSec", A, K, R<&Settings::Vorsa, &VorsaPrefs::FwdNoAnswerSec>},
      {"vorsa", "intercom", "enabled", A, K, R<&Settings::Vorsa, &VorsaPrefs::Intercom>},
      {"vorsa", "intercom", "trustedDomains", S, K, R<&Settings::Vorsa, &VorsaPrefs::IntercomDomains>},
      {"vorsa", "intercom", "muteMic", A, K, R<&Settings::Vorsa, &VorsaPrefs::IntercomMuteMic>},
      {"vorsa", "notifications", "incoming", A, C, R<&Settings::Vorsa, &VorsaPrefs::NotifyIncoming>, 1, 1},
      {"vorsa", "notifications", "missed", A, C, R<&Settings::Vorsa, &VorsaPrefs::NotifyMissed>, 1, 1},
      {"vorsa", "recording", "mode", A, K, R<&Settings::Vorsa, &VorsaPrefs::RecordMode>},
      {"vorsa", "recording", "beep", A, K, R<&Settings::Vorsa, &VorsaPrefs::RecordBeep>, 1, 1},
      {"vorsa", "recording", "beepIntervalSec", A, K, R<&Settings::Vorsa, &VorsaPrefs::RecordBeepIntervalSec>},
      {"vorsa", "recording", "retentionDays", A, K, R<&Settings::Vorsa, &VorsaPrefs::RecordRetentionDays>},
      {"vorsa", "recording", "consentAck", S, L, R<&Settings::Vorsa, &VorsaPrefs::RecordConsentAck>},
      {"vorsa", "", "historyRetentionDays", S, K, R<&Settings::Vorsa, &VorsaPrefs::HistoryRetentionDays>},
      {"vorsa", "", "echoTestNumber", S, K, R<&Settings::Vorsa, &VorsaPrefs::EchoTestNumber>},

      {"tessiv", "", "defaultScope", S, C, R<&Settings::Tessiv, &TessivPrefs::DefaultScope>},
      {"tessiv", "", "sort", S, C, R<&Settings::Tessiv, &TessivPrefs::Sort>},
      {"tessiv", "", "markReadOnOpen", A, C, R<&Settings::Tessiv, &TessivPrefs::MarkReadOnOpen>, 1, 1},
      {"tessiv", "", "enterSends", A, C, R<&Settings::Tessiv, &TessivPrefs::EnterSends>, 1, 1},
      {"tessiv", "", "pageSize", S, C, R<&Settings::Tessiv, &TessivPrefs::PageSize>},
      {"tessiv", "", "emojiRecents", S, C, R<&Settings::Tessiv, &TessivPrefs::EmojiRecents>},

      {"sip", "", "user", S, L, R<&Settings::Sip, &SipConfig::User>},
      {"sip", "", "registrar", S, L, R<&Settings::Sip, &SipConfig::Registrar>},
      {"sip", "", "authUser", S, L, R<&Settings::Sip, &SipConfig::AuthUser>},
      {"sip", "", "outboundProxy", S, L, R<&Settings::Sip, &SipConfig::OutboundProxy>},
      {"sip", "", "stunServer", S, L, R<&Settings::Sip, &SipConfig::StunServer>},
      {"sip", "", "transport", S, L, R<&Settings::Sip, &SipConfig::Transport>},
      {"sip", "", "tlsCaFile", S, K, R<&Settings::Sip, &SipConfig::TlsCaFile>},
      {"sip", "", "tlsClientCert", S, K, R<&Settings::Sip, &SipConfig::TlsClientCert>},
      {"sip", "", "tlsClientKey", S, K, R<&Settings::Sip, &SipConfig::TlsClientKey>},
      {"sip", "", "expiresSec", S, L, R<&Settings::Sip, &SipConfig::ExpiresSec>},
      {"sip", "", "keepAliveSec", S, L, R<&Settings::Sip, &SipConfig::KeepAliveSec>},
      {"sip", "", "voicemailNumber", S, L, R<&Settings::Sip, &SipConfig::VoicemailNumber>},
      {"sip", "", "listenPort", S, K, R<&Settings::Sip, &SipConfig::ListenPort>},

      {"media", "", "rtpPortMin", S, C, R<&Settings::Media, &MediaConfig::RtpPortMin>},
      {"media", "", "rtpPortMax", S, C, R<&Settings::Media, &MediaConfig::RtpPortMax>},
      {"media", "", "codecs", S, C, R<&Settings::Media, &MediaConfig::Codecs>},
      // Read only as input of the codec rule.
      {"media", "", "codec", N, C, R<&Settings::Media, &MediaConfig::Codec>},
      {"media", "", "srtp", S, K, R<&Settings::Media, &MediaConfig::Srtp>},
      {"media", "", "wideband", N, C, R<&Settings::Media, &MediaConfig::Wideband>},
      {"media", "", "dtmfMode", S, C, R<&Settings::Media, &MediaConfig::DtmfMode>},
      {"media", "dsp", "echoCancel", A, C, R<&Settings::Media, &MediaConfig::EchoCancel>, 0, 1},
      {"media", "dsp", "denoise", A, C, R<&Settings::Media, &MediaConfig::Denoise>, 0, 1},
      {"media", "dsp", "agc", A, C, R<&Settings::Media, &MediaConfig::AGC>, 0, 1},
      {"media", "volumes", "mic", A, C, R<&Settings::Media, &MediaConfig::MicVolume>, 0, 100},
      {"media", "volumes", "voice", A, C, R<&Settings::Media, &MediaConfig::VoiceVolume>, 0, 100},
      {"media", "volumes", "ring", A, C, R<&Settings::Media, &MediaConfig::RingVolume>, 0, 100},

      {"diagnostics", "", "sipTraceEnabled", S, K, R<&Settings::Diagnostics, &DiagnosticsConfig::SipTraceEnabled>},
      {"diagnostics", "", "sipTraceRedact", A, K, R<&Settings::Diagnostics, &DiagnosticsConfig::SipTraceRedact>, 1, 1},
      {"diagnostics", "", "mediaDebug", S, K, R<&Settings::Diagnostics, &DiagnosticsConfig::MediaDebug>},

      {"mcp", "", "enabled", S, K, R<&Settings::MCP, &MCPConfig::Enabled>},
      {"mcp", "", "port", S, K, R<&Settings::MCP, &MCPConfig::Port>},
      {"mcp", "", "requireToken", A, K, R<&Settings::MCP, &MCPConfig::RequireToken>, 1, 1},
      {"mcp", "", "tls", S, K, R<&Settings::MCP, &MCPConfig::TLS>},
      {"mcp", "", "tlsCert", S, K, R<&Settings::MCP, &MCPConfig::TLSCert>},
      {"mcp", "", "tlsKey", S, K, R<&Settings::MCP, &MCPConfig::TLSKey>},
      {"mcp", "", "tlsHost", S, K, R<&Settings::MCP, &MCPConfig::TLSHost>},
      {"mcp", "", "confirmOutbound", A, K, R<&Settings::MCP, &MCPConfig::ConfirmOutbound>, 1, 1},
      {"mcp", "", "allowedTargets", S, K, R<&Settings::MCP, &MCPConfig::AllowedTargets>},
      {"mcp", "", "rateLimitPerMin", S, K, R<&Settings::MCP, &MCPConfig::RateLimitPerMin>},
      {"mcp", "", "restApi", S, K, R<&Settings::MCP, &MCPConfig::RestAPI>},

      {"platform", "", "domain", S, L, R<&Settings::Platform, &PlatformConfig::Domain>},

      {"lgpd", "", "redactTracePII", A, K, R<&Settings::Lgpd, &LgpdConfig::RedactTracePII>, 1, 1},
  };
  return fields;
}

// Must name every section the table uses. ToJson creates the sections from this list, which fixes
// their order in the file, and CheckAllKnown accepts only these names and "version" at the top
// level, so strict mode would refuse a section left out here.
constexpr std::string_view kSections[] = {"devices", "ui",          "vorsa", "tessiv",   "sip",
                                          "media",   "diagnostics", "mcp",   "platform", "lgpd"};

// ---------------------------------------------------------------- parsing

// Builds the document like nlohmann's own DOM parser, and also notes where
// the first value ends (so text after it is told from a broken value) and
// refuses nesting deeper than any settings file can hold.
class Sax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  static constexpr int kMaxDepth = 10000;

  // The document is built directly in root, which must outlive this object. The false turns off
  // exceptions in the DOM builder; errors arrive through parse_error instead.
  explicit Sax(Json& root) : dom_(root, false) {}

  bool null() { return Value(dom_.null()); }
  bool boolean(bool v) { return Value(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return Value(dom_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(dom_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return Value(dom_.number_float(v, s)); }
  bool string(Json::string_t& v) { return Value(dom_.string(v)); }
  bool binary(Json::binary_t& v) { return Value(dom_.binary(v)); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // Open runs first, so a container past the depth limit does not reach the DOM builder.
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool end_object() { return Close(dom_.end_object()); }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() { return Close(dom_.end_array()); }
  // The library calls this for a syntax error and also, once the first value has ended, for
  // leftover input. In {"ui":{}} x the depth is back to 0 before the x, so the text is trailing;
  // {"ui":{} ends at depth 1, so it is an error. The call is not passed on to the DOM builder, so
  // with trailing text the first value stays usable in root.
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    if (complete_) {
      trailing_ = true;
    } else {
      error_ = ex.what();
      // "[json.exception.parse_error.101] parse error at ...": keep the part
      // after the library's tag.
      if (auto cut = error_.find("] "); error_.starts_with("[json.exception.") && cut != std::string::npos) {
        error_.erase(0, cut + 2);
      }
    }
    (void)pos;
    (void)token;
    return false;
  }

  bool complete() const { return complete_; }
  bool trailing() const { return trailing_; }
  const std::string& error() const { return error_; }

 private:
  bool Value(bool ok) {
    // A scalar at depth 0, such as a lone true, is the whole first value. Inside a container this
    // changes nothing, and Close marks the end instead.
    if (depth_ == 0) complete_ = true;
    return ok;
  }
  bool Open() {
    // The 10000th nested container is still accepted and the next one refused. The parser simply
    // stops when a handler returns false and does not call parse_error for it, so the reason has
    // to be stored here.
    if (++depth_ > kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    return true;
  }
  bool Close(bool ok) {
    // Undoes the count made by Open. Reaching 0 means the outermost object or array has just
    // ended.
    if (--depth_ == 0) complete_ = true;
    return ok;
  }

  Dom dom_;
  int depth_ = 0;
  bool complete_ = false;
  bool trailing_ = false;
  std::string error_;
};

// ---------------------------------------------------------------- reading

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folds only A to Z and does not depend on the locale. Other bytes must match exactly, and texts
  // of different lengths are unequal.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The member of `obj` whose key matches `key` regardless of letter case; of
// several, the last, as a later key overrides an earlier one.
const Json* Member(const Json& obj, std::string_view key) {
  // The scan goes on after a match so that the last one wins: {"theme":"light","Theme":"dark"}
  // gives "dark". The returned pointer leads into obj, so it is valid only while that document
  // lives unchanged.
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFoldAscii(k, key)) found = &v;
  }
  return found;
}

std::string TypeName(const Json& v) {
  // Fractions come first because is_number holds for them too; in the other order 1.5 would be
  // reported as just "a number".
  if (v.is_number_float()) return "a fraction";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  // Null would end here as well, but the callers deal with null before they ask for a type name.
  return "an object";
}

base::Error WrongType(std::string_view path, std::string_view want, const Json& got) {
  return base::Errorf("{}: want {}, got {}", base::Quote(path), want, TypeName(got));
}

// A member holding an object; null counts as absent.
base::Result<const Json*> Object(const Json* parent, std::string_view key, std::string_view path) {
  // A missing parent is passed on as missing, so looking up a section and then an object inside it
  // needs no check in between. Callers have three outcomes to tell apart: an error, a null pointer
  // for absent, and a pointer to an object.
  if (parent == nullptr) return nullptr;
  const Json* v = Member(*parent, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return base::Fail(WrongType(path, "an object", *v));
  return v;
}

base::Result<int> Int(const Json& v, std::string_view path) {
  // is_number_integer holds for unsigned numbers too, and the parser stores whole numbers without
  // a minus sign as unsigned, so each kind is range-checked in its own type. -5 takes this branch
  // and 5 the next one. 3000000000 fits neither and is reported as out of range, while 5.0 counts
  // as a fraction and gets the wrong-type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) {
    return static_cast<int>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return base::Fail(base::Errorf("{}: number out of range", base::Quote(path)));
  return base::Fail(WrongType(path, "a whole number", v));
}

base::Status Assign(const Field& f, Settings& s, const Json& v, const std::string& path) {
  // The accessor's return type selects the check at compile time. Nothing is converted between
  // types: 1 or "true" for a boolean is refused. The value must not be null here, as FromJson
  // sends null to AssignAbsent.
  return std::visit(
      [&](auto ref) -> base::Status {
        using T = std::remove_reference_t<decltype(ref(s))>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return base::Fail(WrongType(path, "a text", v));
          ref(s) = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return base::Fail(WrongType(path, "a boolean", v));
          ref(s) = v.get<bool>();
        } else if constexpr (std::is_same_v<T, int>) {
          auto n = Int(v, path);
          if (!n) return base::Fail(n.error());
          ref(s) = *n;
        } else {
          if (!v.is_array()) return base::Fail(WrongType(path, "a list of texts", v));
          // Entries are collected aside and moved in after the loop, so a bad entry leaves the
          // record's list as it was.
          std::vector<std::string> out;
          for (const Json& e : v) {
            if (e.is_null()) {
              out.emplace_back();  // a null entry reads as the empty text
            } else if (e.is_string()) {
              out.push_back(e.get<std::string>());
            } else {
              return base::Fail(WrongType(path, "a list of texts", v));
            }
          }
          ref(s) = std::move(out);
        }
        return {};
      },
      f.ref);
}

void AssignAbsent(const Field& f, Settings& s, bool parent_absent) {
  // Only booleans and integers take the row's number. An absent text or list is not touched and
  // keeps the value that a fresh Settings starts with.
  const int value = parent_absent ? f.parent_absent : f.absent;
  std::visit(
      [&](auto ref) {
        using T = std::remove_reference_t<decltype(ref(s))>;
        if constexpr (std::is_same_v<T, bool>) {
          ref(s) = value != 0;
        } else if constexpr (std::is_same_v<T, int>) {
          ref(s) = value;
        }
      },
      f.ref);
}

// Refuses a key that the record does not know at this level.
base::Status CheckKnown(const Json& obj, std::string_view path, const std::vector<std::string_view>& known) {
  // Uses the same case folding as Member, so a key accepted here is one that reading can find.
  // Below the top level the key is reported with its path, such as vorsa.forward.foo.
  for (const auto& [k, v] : obj.items()) {
    (void)v;
    const bool ok = std::ranges::any_of(known, [&](std::string_view name) { return EqualFoldAscii(k, name); });
    if (!ok) {
      const std::string full = path.empty() ? k : fmt::format("{}.{}", path, k);
      return base::Fail(base::Errorf("unknown key {}", base::Quote(full)));
    }
  }
  return {};
}

base::Status CheckAllKnown(const Json& doc) {
  // Three levels are checked: the top, each section, and each object inside a section. "version"
  // is added by hand because it has no row in the table.
  std::vector<std::string_view> top = {"version"};
  top.insert(top.end(), std::begin(kSections), std::end(kSections));
  if (auto st = CheckKnown(doc, "", top); !st) return st;
  for (std::string_view section : kSections) {
    auto sec = Object(&doc, section, section);
    if (!sec) return base::Fail(sec.error());
    if (*sec == nullptr) continue;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> subs;
    for (const Field& f : Fields()) {
      if (f.section != section) continue;
      // At section level a nested member counts under the name of its object: the four forward
      // rows add "forward" once to the keys of vorsa. Their own keys, such as busy, are checked
      // one level down.
      std::string_view k = f.sub.empty() ? f.key : f.sub;
      if (std::ranges::find(keys, k) == keys.end()) keys.push_back(k);
      if (!f.sub.empty() && std::ranges::find(subs, f.sub) == subs.end()) subs.push_back(f.sub);
    }
    if (auto st = CheckKnown(**sec, section, keys); !st) return st;
    for (std::string_view sub : subs) {
      const std::string path = fmt::format("{}.{}", section, sub);
      auto obj = Object(*sec, sub, path);
      if (!obj) return base::Fail(obj.error());
      if (*obj == nullptr) continue;
      std::vector<std::string_view> members;
      for (const Field& f : Fields()) {
        if (f.section == section && f.sub == sub) members.push_back(f.key);
      }
      if (auto st = CheckKnown(**obj, path, members); !st) return st;
    }
  }
  return {};
}

// ---------------------------------------------------------------- rules

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// `v` when it is one of `allowed`, else `fallback`.
void OneOf(std::string& v, std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  // The match is exact, unlike the matching of keys: a theme of "Light" is not in its list and
  // becomes "dark".
  if (std::ranges::find(allowed, v) == allowed.end()) v = std::string(fallback);
}

// The in-memory codec list: the file's "codecs" when not empty, else one
// built from the old "codec" and "wideband" keys; unknown names and repeats
// dropped; "pcmu" when nothing is left.
std::vector<std::string> ResolveCodecs(const std::vector<std::string>& listed, const std::string& codec,
                                       bool wideband) {
  std::vector<std::string> candidates = listed;
  // Without a list the old keys decide: the old codec first, then the two fixed ones, then opus if
  // wideband is on. "pcma" with wideband true gives pcma, pcmu, opus; an empty codec with wideband
  // false gives pcmu, pcma.
  if (candidates.empty()) {
    const std::string first = codec.empty() ? "pcmu" : codec;
    candidates.push_back(first);
    for (const char* c : {"pcmu", "pcma"}) {
      if (first != c) candidates.emplace_back(c);
    }
    if (wideband && first != "opus") candidates.emplace_back("opus");
  }
  static constexpr std::string_view kKnown[] = {"pcmu", "pcma", "g722", "opus", "g729"};
  std::vector<std::string> kept;
  for (const std::string& c : candidates) {
    // Order is kept and the first of a repeat stays: g722, foo, g722, pcma becomes g722, pcma.
    // Names must match exactly. A list of unknown names only ends as pcmu and does not go back to
    // the old keys.
    if (std::ranges::find(kKnown, c) != std::end(kKnown) && !Contains(kept, c)) kept.push_back(c);
  }
  if (kept.empty()) kept.emplace_back("pcmu");
  return kept;
}

// Brings a freshly read record into its allowed values, replacing refused ones without an error.
// As it runs after the rows are read, it also settles the zeros given to absent keys: an absent
// pageSize goes from 0 to 30.
void Normalise(Settings& s) {
  OneOf(s.UI.Theme, {"dark", "light"}, "dark");
  OneOf(s.UI.Availability, {"ok", "away", "busy"}, "ok");
  OneOf(s.UI.Language, {"auto", "en-US", "es-ES", "pt-BR"}, "auto");

  OneOf(s.Vorsa.DndMode, {"off", "reject486", "decline603"}, "off");
  // This test has to come before the cap. 0 and -2 become 4, 12 becomes 8, and 1 to 8 stay; a
  // plain clamp would turn the 0 of an absent key into 1.
  if (s.Vorsa.MaxLines < 1) s.Vorsa.MaxLines = 4;
  s.Vorsa.MaxLines = std::min(s.Vorsa.MaxLines, 8);
  // Here 0 is an allowed value, so an absent key stays at 0.
  s.Vorsa.MaxInbound = std::clamp(s.Vorsa.MaxInbound, 0, 8);
  OneOf(s.Vorsa.RecordMode, {"never", "always", "manual"}, "manual");

  OneOf(s.Tessiv.DefaultScope, {"queue", "public", "private"}, "public");
  // "recent" is not in the list, yet it comes out unchanged because it is also the fallback.
  OneOf(s.Tessiv.Sort, {"unread"}, "recent");
  if (s.Tessiv.PageSize != 30 && s.Tessiv.PageSize != 50 && s.Tessiv.PageSize != 100) s.Tessiv.PageSize = 30;

  OneOf(s.Sip.Transport, {"", "udp", "tcp", "tls"}, "udp");

  // Has to run before the next two lines, as it reads the old fields that they overwrite.
  // Afterwards Codec and Wideband only mirror the list: g722, opus gives Codec g722 and Wideband
  // true. front() needs a list that is not empty, which ResolveCodecs ensures.
  s.Media.Codecs = ResolveCodecs(s.Media.Codecs, s.Media.Codec, s.Media.Wideband);
  s.Media.Codec = s.Media.Codecs.front();
  s.Media.Wideband = Contains(s.Media.Codecs, "opus");
  OneOf(s.Media.Srtp, {"", "disabled", "dtls-required", "sdes-optional", "sdes-required"}, "");
  OneOf(s.Media.DtmfMode, {"", "info", "rfc4733"}, "");
}

// ---------------------------------------------------------------- writing

bool IsSet(const Field& f, Settings& s) {
  // Only 0 counts as unset for an integer, so a negative one is written.
  return std::visit(
      [&](auto ref) -> bool {
        using T = std::remove_reference_t<decltype(ref(s))>;
        if constexpr (std::is_same_v<T, bool>) {
          return ref(s);
        } else if constexpr (std::is_same_v<T, int>) {
          return ref(s) != 0;
        } else {
          return !ref(s).empty();
        }
      },
      f.ref);
}

Json Value(const Field& f, Settings& s) {
  // The parentheses matter: with braces the library can take the value as an initializer list and
  // wrap it in an array.
  return std::visit([&](auto ref) { return Json(ref(s)); }, f.ref);
}

}  // namespace

base::Result<Parsed> Parse(std::string_view text) {
  Parsed out;
  Sax sax(out.doc);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  // The parse also returns false for leftover text, so the trailing flag decides whether this is a
  // failure. The fixed message serves when the parse stopped without leaving a reason.
  if (!ok && !sax.trailing()) return base::Fail(base::Error(sax.error().empty() ? "invalid JSON" : sax.error()));
  out.trailing = sax.trailing();
  return out;
}

base::Result<Decoded> FromJson(const Json& doc, Mode mode) {
  Decoded out;
  // A top-level null reads like {}, so each row takes its absent value and the version stays
  // unset.
  if (doc.is_null()) return FromJson(Json::object(), mode);
  if (!doc.is_object()) return base::Fail(base::Errorf("want an object, got {}", TypeName(doc)));
  // Runs over the whole document before a row is read, so an unknown key is reported ahead of a
  // member value of the wrong type.
  if (mode == Mode::kStrict) {
    if (auto st = CheckAllKnown(doc); !st) return base::Fail(st.error());
  }
  if (const Json* v = Member(doc, "version"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return base::Fail(WrongType("version", "a whole number", *v));
    // A number above INT64_MAX would turn negative in the conversion and look like an old version,
    // so it is capped. The version is only handed back; no value of it is refused here.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      out.version = INT64_MAX;
    } else {
      out.version = v->get<std::int64_t>();
    }
  }
  Settings& s = out.settings;
  for (const Field& f : Fields()) {
    auto section = Object(&doc, f.section, f.section);
    if (!section) return base::Fail(section.error());
    const Json* parent = *section;
    std::string path(f.section);
    if (!f.sub.empty()) {
      path = fmt::format("{}.{}", f.section, f.sub);
      auto sub = Object(parent, f.sub, path);
      if (!sub) return base::Fail(sub.error());
      parent = *sub;
    }
    path = fmt::format("{}.{}", path, f.key);
    const Json* v = parent != nullptr ? Member(*parent, f.key) : nullptr;
    if (v == nullptr || v->is_null()) {
      // parent is null when either the section or the object inside it is missing, and both cases
      // select the row's parent_absent value.
      AssignAbsent(f, s, parent == nullptr);
      continue;
    }
    if (auto st = Assign(f, s, *v, path); !st) return base::Fail(st.error());
  }
  // Comes last because the codec rule needs codecs, codec and wideband together, and these are
  // read in separate rows.
  Normalise(s);
  return out;
}

Json ToJson(const Settings& record) {
  Settings s = record;  // the accessors take a mutable record
  Json root = Json::object();
  root["version"] = 1;
  // Created up front, so each section appears in this order even when it has no members to write.
  for (std::string_view section : kSections) root[std::string(section)] = Json::object();
  for (const Field& f : Fields()) {
    Json* parent = &root[std::string(f.section)];
    if (!f.sub.empty()) {
      Json& sub = (*parent)[std::string(f.sub)];
      if (sub.is_null()) sub = Json::object();  // written even when it ends up empty
      parent = &sub;
    }
    // These tests follow the creation of the inner object, so that object is written even if its
    // members are skipped. Leaving out codec and wideband loses nothing while codecs is not empty,
    // as reading derives them from it again.
    if (f.written == Written::kNever) continue;
    if (f.written == Written::kIfSet && !IsSet(f, s)) continue;
    (*parent)[std::string(f.key)] = Value(f, s);
  }
  return root;
}

// ---------------------------------------------------------------- profiles

namespace {

// Joins section, inner object if there is one, and key with dots, as in ui.theme or media.dsp.agc.
// FromJson uses the same form in its errors.
std::string NameOf(const Field& f) {
  std::string name(f.section);
  if (!f.sub.empty()) name.append(".").append(f.sub);
  return name.append(".").append(f.key);
}

}  // namespace

Settings Portable(const Settings& record) {
  Settings s = record;
  for (const Field& f : Fields()) {
    // Only kLocal rows are cleared, to an empty text or list, 0 or false, and ToJson then leaves
    // their keys out. kKept members stay in the copy, which lets Merge name those that differ on
    // the importing side.
    if (f.travel != Travel::kLocal) continue;
    std::visit([&](auto ref) { ref(s) = {}; }, f.ref);
  }
  return s;
}

shared::port::SettingsMerge Merge(const Settings& local, const Settings& file) {
  shared::port::SettingsMerge m{local, {}, {}};
  Settings in = file;  // the accessors take a mutable record
  for (const Field& f : Fields()) {
    std::visit(
        [&](auto ref) {
          // mine starts as the local value. If vorsa.autoAnswer differs, the local value stays and
          // the name goes into Kept; if ui.theme differs, the file's value is taken and the name
          // goes into Changed. Equal values and kLocal rows are passed over without being listed.
          // The result does not go through Normalise again.
          auto& mine = ref(m.Result);
          auto& theirs = ref(in);
          if (mine == theirs || f.travel == Travel::kLocal) return;
          if (f.travel == Travel::kKept) {
            m.Kept.push_back(NameOf(f));
            return;
          }
          mine = theirs;
          // The derived codec fields follow "codecs" without a name of their own.
          if (f.written != Written::kNever) m.Changed.push_back(NameOf(f));
        },
        f.ref);
  }
  return m;
}

}  // namespace tovu::settings::schema
