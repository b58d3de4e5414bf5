/*
 * Turns a profile into JSON text and back. Encode builds an ordered tree and nests in it the block
 * that the settings module produces. Decode works in stages: the size ceiling, parsing, a lenient
 * look at format and version, a strict read of the whole object, and last the time and the
 * settings block. Both reads go through Fields, a table that ties member names to setters writing
 * straight into the caller's variables. The stage that fails decides which sentinel the caller
 * sees: not a profile, newer, or malformed.
 */
#include "infrastructure/vorsa/profilefile/profilefile.hpp"

#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::profilefile {
namespace {

using Json = nlohmann::ordered_json;

// Key comparison as the file's readers have always done it: letter case is
// ignored, and the long s and the Kelvin sign count as s and k.
std::string FoldKey(std::string_view k) {
  // Works on UTF-8 bytes: the long s takes two and the Kelvin sign three, so the index skips the
  // extra ones. Other bytes outside A to Z pass unchanged. "EXPIRESSEC" and "expiresSec" both give
  // "expiressec".
  std::string out;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      const char c = k[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

std::string_view TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The message names the type found, not the value: a text under expiresSec gives: field
// "expiresSec": string where a whole number belongs.
base::Error WrongType(std::string_view key, std::string_view want, const Json& v) {
  return base::Error(fmt::format("field {}: {} where a {} belongs", base::Quote(key), TypeName(v), want));
}

// Reads the members of an object into fields by name; a null member is
// absent. Unknown members and wrong types fail.
class Fields {
 public:
  // The setter holds a reference to out and a mere view of key, so both must outlive the table;
  // the callers here pass literals as keys. Nothing is read yet: out changes when Read meets the
  // member and keeps its value when the member is absent or null.
  Fields& Text(std::string_view key, std::string& out) {
    fields_.push_back({std::string(key), [key, &out](const Json& v) -> base::Status {
                         if (!v.is_string()) return base::Fail(WrongType(key, "string", v));
                         out = v.get<std::string>();
                         return {};
                       }});
    return *this;
  }
  Fields& Int(std::string_view key, int& out) {
    fields_.push_back({std::string(key), [key, &out](const Json& v) -> base::Status {
                         if (v.is_number_integer()) {
                           // The parser keeps non-negative integers as unsigned, so those are
                           // compared unsigned, before a signed read could wrap a huge one.
                           // 2147483647 fits; 2147483648 does not and ends in the same error as
                           // 60.5.
                           const bool fits = v.is_number_unsigned()
                                                 ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                                 : v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                                       v.get<std::int64_t>() <= std::numeric_limits<int>::max();
                           if (fits) {
                             out = static_cast<int>(v.get<std::int64_t>());
                             return {};
                           }
                         }
                         return base::Fail(WrongType(key, "whole number", v));
                       }});
    return *this;
  }
  Fields& Bool(std::string_view key, bool& out) {
    fields_.push_back({std::string(key), [key, &out](const Json& v) -> base::Status {
                         if (!v.is_boolean()) return base::Fail(WrongType(key, "boolean", v));
                         out = v.get<bool>();
                         return {};
                       }});
    return *this;
  }
  Fields& Any(std::string_view key, std::function<base::Status(const Json&)> fn) {
    fields_.push_back({std::string(key), std::move(fn)});
    return *this;
  }

  // strict: an unknown member fails.
  base::Status Read(const Json& obj, bool strict) const {
    if (!obj.is_object()) return base::Fail(base::Error(fmt::format("{} where an object belongs", TypeName(obj))));
    // Members are visited in file order and the first failure stops the walk, with the fields
    // before it already set. Keys that differ only in case are separate members to the JSON
    // parser, so both are applied and the later one wins.
    for (const auto& [key, value] : obj.items()) {
      const Field* f = Find(key);
      if (f == nullptr) {
        if (strict) return base::Fail(base::Error(fmt::format("unknown field {}", base::Quote(key))));
        continue;
      }
      // Comes after the lookup, so a strict read refuses an unknown member even when its value is
      // null.
      if (value.is_null()) continue;
      if (auto st = f->read(value); !st) return st;
    }
    return {};
  }

 private:
  struct Field {
    std::string key;
    std::function<base::Status(const Json&)> read;
  };
  // An exact match is preferred; the folded pass runs only when there is none. The pointer leads
  // into fields_ and holds until another field is added.
  const Field* Find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    const std::string folded = FoldKey(key);
    for (const auto& f : fields_) {
      if (FoldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }
  std::vector<Field> fields_;
};

// The setters refer to a, so the table has to be read before a is moved or destroyed.
Fields AccountFields(profile::Account& a) {
  Fields f;
  f.Text("id", a.ID)
      .Text("label", a.Label)
      .Text("user", a.User)
      .Text("server", a.Server)
      .Text("authUser", a.AuthUser)
      .Text("outboundProxy", a.OutboundProxy)
      .Text("stunServer", a.StunServer)
      .Text("transport", a.Transport)
      .Int("expiresSec", a.ExpiresSeconds)
      .Int("keepAliveSec", a.KeepAliveSeconds)
      .Text("voicemailNumber", a.VoicemailNumber)
      .Bool("enabled", a.Enabled)
      .Bool("default", a.Default);
  return f;
}

// Insertion order is file order here, so moving a line changes the layout. An optional member left
// out reads back as the account's initial value, which keeps a round trip equal.
Json AccountJSON(const profile::Account& a) {
  Json j;
  j["id"] = a.ID;
  j["label"] = a.Label;
  j["user"] = a.User;
  j["server"] = a.Server;
  if (!a.AuthUser.empty()) j["authUser"] = a.AuthUser;
  if (!a.OutboundProxy.empty()) j["outboundProxy"] = a.OutboundProxy;
  if (!a.StunServer.empty()) j["stunServer"] = a.StunServer;
  j["transport"] = a.Transport;
  j["expiresSec"] = a.ExpiresSeconds;
  j["keepAliveSec"] = a.KeepAliveSeconds;
  if (!a.VoicemailNumber.empty()) j["voicemailNumber"] = a.VoicemailNumber;
  j["enabled"] = a.Enabled;
  if (a.Default) j["default"] = true;
  return j;
}

bool OnlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == s.npos; }

}  // namespace

base::Result<std::string> Codec::Encode(const profile::Profile& p) const {
  auto block = settings::EncodeBlock(p.Settings);
  if (!block) return base::Fail(block.error());
  try {
    Json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["exportedAt"] = base::FormatRfc3339(p.ExportedAt);
    if (!p.AppVersion.empty()) j["appVersion"] = p.AppVersion;
    // The block arrives as finished JSON text; parsing it nests it as an object with the file's
    // indentation instead of as one quoted string.
    j["settings"] = Json::parse(*block);
    // Set before the loop so that a profile without accounts still writes an empty list.
    j["accounts"] = Json::array();
    for (const auto& a : p.Accounts) j["accounts"].push_back(AccountJSON(a));
    // With replace, invalid UTF-8 in a text becomes U+FFFD instead of making dump throw.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("profilefile: marshal: {}", base::Error(e.what())));
  }
}

base::Result<profile::Profile> Codec::Decode(std::string_view data) const {
  using profile::ErrMalformed;
  // Measured before anything is copied or parsed, so a byte order mark and trailing space count
  // too.
  if (data.size() > kMaxBytes) {
    return base::Fail(base::Errorf("{}: {} bytes, the ceiling is {}", profile::ErrNotProfile, data.size(), kMaxBytes));
  }
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);

  // The first JSON value; whatever follows it is looked at later.
  Json doc;
  std::string rest;
  bool parsed = false;
  {
    // The stream read stops after one complete value, where Json::parse would refuse trailing
    // text. A parse error is swallowed on purpose: parsed stays false and the format check below
    // reports it.
    std::istringstream in{std::string(data)};
    try {
      in >> doc;
      parsed = true;
      rest.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const nlohmann::json::exception&) {
    }
  }

  std::string format;
  int version = 0;
  {
    // Reading leniently first lets a version 4 file with unknown members be reported as newer
    // rather than malformed. A version of the wrong type fails here and so counts as no profile at
    // all.
    Fields header;
    header.Text("format", format).Int("version", version);
    if (!parsed || !header.Read(doc, false) || format != kFormat) {
      return base::Fail(base::Errorf("{}: no {} format name", profile::ErrNotProfile, base::Quote(kFormat)));
    }
  }
  if (version > kVersion) {
    return base::Fail(
        base::Errorf("{}: version {}, this build reads up to {}", profile::ErrNewerProfile, version, kVersion));
  }
  // A missing version also lands here, since the variable still holds 0.
  if (version <= 0) return base::Fail(base::Errorf("{}: version {}", ErrMalformed, version));

  profile::Profile p;
  std::string exported_at;
  std::optional<std::string> settings_block;
  Fields file;
  // Format and version are listed again because the strict read would otherwise refuse them as
  // unknown.
  file.Text("format", format)
      .Int("version", version)
      .Text("exportedAt", exported_at)
      .Text("appVersion", p.AppVersion)
      .Any("settings", [&](const Json& v) -> base::Status {
        // Kept as text because DecodeBlock takes text. The optional stays empty for an absent or
        // null block, which is refused below.
        settings_block = v.dump();
        return {};
      })
      .Any("accounts", [&](const Json& v) -> base::Status {
        if (!v.is_array()) return base::Fail(WrongType("accounts", "array", v));
        // Drops the list of an earlier member spelled in another case, so two lists do not merge.
        p.Accounts.clear();
        for (const auto& item : v) {
          // The entry is added before it is read, so a null item leaves a default account and
          // size() - 1 is the item's index in the error. Its setters are done before the next
          // emplace_back can move the elements.
          profile::Account& a = p.Accounts.emplace_back();
          if (item.is_null()) continue;
          if (auto st = AccountFields(a).Read(item, true); !st) {
            return base::Fail(base::Errorf("accounts[{}]: {}", p.Accounts.size() - 1, st.error()));
          }
        }
        return {};
      });
  if (auto st = file.Read(doc, true); !st) return base::Fail(base::Errorf("{}: {}", ErrMalformed, st.error()));
  if (!OnlySpace(rest)) return base::Fail(base::Errorf("{}: data after the profile", ErrMalformed));

  auto at = base::ParseRfc3339(exported_at);
  if (!at) return base::Fail(base::Errorf("{}: exportedAt: {}", ErrMalformed, at.error()));
  p.ExportedAt = *at;
  if (!settings_block) return base::Fail(base::Errorf("{}: no settings block", ErrMalformed));
  auto s = settings::DecodeBlock(*settings_block);
  if (!s) {
    // A newer settings block makes the whole file count as newer, even when the profile version
    // itself is readable.
    const auto& sentinel = base::Is(s.error(), settings::ErrNewerBlock) ? profile::ErrNewerProfile : ErrMalformed;
    return base::Fail(base::Errorf("{}: {}", sentinel, s.error()));
  }
  p.Settings = std::move(*s);
  return p;
}

}  // namespace tovu::profilefile
