/*
 * Turns JSON into a canonical text for signing and into the Envelope and Signed records. Canonical
 * parses strictly and lets WriteCanonical walk the tree, writing sorted members without spaces.
 * UnmarshalEnvelope and ReadSigned parse leniently, set up a table of Fields bound to a local
 * record, and let Decode hand each member to its field. The envelope keeps the signed body as raw
 * bytes, which can then go to Canonical for the signature and to ReadSigned for the contents.
 * Errors from here carry a sentinel in front, which callers can test for.
 */
#include "platform/release/wire/wire.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <span>

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/release/wire/json.hpp"

namespace tovu::wire {
namespace {

using detail::Value;

// Succeeds only when the whole literal is used up. "1.0" and "1e3" stop early and give nullopt,
// and 9223372036854775808 is one past the int64 range and is reported through ec.
std::optional<std::int64_t> ParseInt64(std::string_view literal) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v, 10);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return v;
}

// ---- canonical form ----

constexpr char kLowerHex[] = "0123456789abcdef";

// Copies unescaped stretches in one piece: run marks where the pending stretch begins. For a"b the
// quote at index 1 flushes "a", writes the escape and sets run to 2; the last append adds "b".
// Slashes and non-ASCII bytes are not escaped.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kLowerHex[c >> 4]);
        out.push_back(kLowerHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Appends to out as it goes, so after a failure out holds half a document and must be dropped, as
// Canonical does. The recursion is no deeper than the parser allowed.
base::Status WriteCanonical(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return {};
    case Value::Kind::True: out += "true"; return {};
    case Value::Kind::False: out += "false"; return {};
    case Value::Kind::Number:
      // The parse is only a test for an integer within int64; what gets written is the literal
      // itself.
      if (!ParseInt64(v.text)) {
        return base::Fail(base::Errorf("{}: {} is not an integer", ErrNotCanonical, base::Quote(v.text)));
      }
      out += v.text;
      return {};
    case Value::Kind::String: WriteString(out, v.text); return {};
    case Value::Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto st = WriteCanonical(out, v.items[i]); !st) return st;
      }
      out.push_back(']');
      return {};
    case Value::Kind::Object: break;
  }
  // Sorted by name, equal names in input order; the last of each run counts.
  std::vector<const detail::Member*> sorted;
  sorted.reserve(v.members.size());
  // Pointers avoid copying whole subtrees for the sort. They stay valid because v is const and its
  // members do not move.
  for (const auto& m : v.members) sorted.push_back(&m);
  // The sort must be stable, or the last of several equal names would no longer be the last one in
  // the input. Comparison is by byte, so "B" comes before "a".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<const detail::Member*> kept;
  kept.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Skips a member while the next one has the same name: {"b":2,"a":1,"a":3} is written as
    // {"a":3,"b":2}.
    if (i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name) continue;
    kept.push_back(sorted[i]);
  }
  // Readers match names without regard to case, so two names that differ
  // only in case would be read as one member: refuse them.
  if (kept.size() > 1) {
    std::vector<std::pair<std::string, std::string_view>> folded;
    folded.reserve(kept.size());
    for (const auto* m : kept) folded.emplace_back(base::ToLowerAscii(m->name), m->name);
    // Brings names with the same lower-case form side by side, so comparing neighbours is enough.
    // Exact repeats are already gone, so a match here means a difference in case, as with
    // "Version" and "version". The original name as second key keeps the order in the message
    // fixed.
    std::sort(folded.begin(), folded.end());
    for (std::size_t i = 1; i < folded.size(); ++i) {
      if (folded[i].first == folded[i - 1].first) {
        return base::Fail(base::Errorf("{}: member names {} and {} differ only in letter case", ErrNotCanonical,
                                       base::Quote(folded[i - 1].second), base::Quote(folded[i].second)));
      }
    }
  }
  // Nothing of the object is written until its names have passed the check above.
  out.push_back('{');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteString(out, kept[i]->name);
    out.push_back(':');
    if (auto st = WriteCanonical(out, kept[i]->value); !st) return st;
  }
  out.push_back('}');
  return {};
}

// ---- records ----

// One member of a record: its JSON name and how a value is stored.
struct Field {
  std::string_view name;
  // The store functions made below hold a reference to their destination, so a Field must not
  // outlive the record it fills.
  std::function<base::Status(const Value&)> store;
};

base::Error TypeError(std::string_view record, std::string_view field, std::string_view want, const Value& got) {
  // Numbers are shown with their literal, because the kind alone would not explain a refusal: 1.5
  // for an int64 reads "number 1.5".
  const std::string what =
      got.kind == Value::Kind::Number ? fmt::format("number {}", got.text) : std::string(detail::KindName(got.kind));
  return base::Errorf("cannot unmarshal {} into field {}.{} of type {}", what, record, field, want);
}

Field TextField(std::string_view record, std::string_view name, std::string& dst) {
  return {name, [=, &dst](const Value& v) -> base::Status {
            if (v.kind == Value::Kind::String) {
              // Only a string changes dst. null is accepted and leaves it as it was.
              dst = v.text;
            } else if (v.kind != Value::Kind::Null) {
              return base::Fail(TypeError(record, name, "string", v));
            }
            return {};
          }};
}

Field Int64(std::string_view record, std::string_view name, std::int64_t& dst) {
  return {name, [=, &dst](const Value& v) -> base::Status {
            if (v.kind == Value::Kind::Number) {
              // A fraction, an exponent or a value outside int64 falls through to the type error
              // instead of being rounded or cut.
              if (auto n = ParseInt64(v.text)) {
                dst = *n;
                return {};
              }
            } else if (v.kind == Value::Kind::Null) {
              return {};
            }
            return base::Fail(TypeError(record, name, "int64", v));
          }};
}

// The envelope and its signature refuse unknown members. The signed body and its artifact ignore
// them, so a manifest may carry members this reader has no field for.
enum class Unknown { Ignore, Refuse };

// Stores the members of object `v` through `fields`, matching names without
// regard to case, in input order (so the last of two equal names counts).
// null leaves the record as it is.
base::Status Decode(const Value& v, std::string_view record, std::span<const Field> fields, Unknown unknown) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) {
    return base::Fail(base::Errorf("cannot unmarshal {} into {}", detail::KindName(v.kind), record));
  }
  for (const auto& [name, member] : v.members) {
    const auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return detail::SameFold(f.name, name); });
    if (f == fields.end()) {
      if (unknown == Unknown::Refuse) return base::Fail(base::Errorf("unknown field {}", base::Quote(name)));
      continue;
    }
    // Stops at the first failure, with earlier members already stored; the callers return the
    // error and drop the partly filled record.
    if (auto st = f->store(member); !st) return st;
  }
  return {};
}

Field Object(std::string_view record, std::string_view name, std::vector<Field> inner, Unknown unknown) {
  // The inner fields move into the closure and live as long as it does, while their destinations
  // are still held by reference.
  return {name, [=, inner = std::move(inner)](const Value& v) -> base::Status {
            // Checked here although Decode also checks the kind, so that the error names the
            // field.
            if (v.kind != Value::Kind::Object && v.kind != Value::Kind::Null) {
              return base::Fail(TypeError(record, name, "object", v));
            }
            return Decode(v, fmt::format("{}.{}", record, name), inner, unknown);
          }};
}

}  // namespace

base::Result<std::string> Canonical(std::string_view body) {
  // Strict text is needed because replacing bad bytes with U+FFFD would give different inputs the
  // same canonical form.
  auto parsed = detail::Parse(body, detail::Text::Strict);
  if (!parsed) return base::Fail(base::Errorf("{}: {}", ErrNotCanonical, parsed.error()));
  // The parser stops after one value, so anything but white space behind it has to be refused
  // here.
  if (!detail::OnlySpace(body.substr(parsed->end))) {
    return base::Fail(base::Errorf("{}: trailing content after the JSON value", ErrNotCanonical));
  }
  std::string out;
  out.reserve(body.size());
  if (auto st = WriteCanonical(out, parsed->value); !st) return base::Fail(st.error());
  return out;
}

base::Result<Envelope> UnmarshalEnvelope(std::string_view raw) {
  auto parsed = detail::Parse(raw, detail::Text::Lenient);
  if (!parsed) return base::Fail(base::Errorf("{}: {}", ErrMalformedEnvelope, parsed.error()));
  Envelope env;
  const Field fields[] = {
      {"signed",
       [&](const Value& v) -> base::Status {
         // Copies the bytes as they stand, with spacing and member order kept, and without a check
         // of the kind. Even null arrives as its four letters.
         env.Signed.assign(v.raw);
         return {};
       }},
      Object("Envelope", "signature",
             {TextField("Signature", "alg", env.Signature.Alg), TextField("Signature", "key_id", env.Signature.KeyID),
              TextField("Signature", "value", env.Signature.Value)},
             Unknown::Refuse),
  };
  if (auto st = Decode(parsed->value, "Envelope", fields, Unknown::Refuse); !st) {
    return base::Fail(base::Errorf("{}: {}", ErrMalformedEnvelope, st.error()));
  }
  // A value that was read has at least one byte, so empty means that the member was absent.
  if (env.Signed.empty()) return base::Fail(base::Errorf("{}: no signed body", ErrMalformedEnvelope));
  // Counts as missing only when the three parts are all empty. A partly filled signature is passed
  // on for the caller to judge.
  if (env.Signature.Alg.empty() && env.Signature.KeyID.empty() && env.Signature.Value.empty()) {
    return base::Fail(base::Errorf("{}: no signature", ErrMalformedEnvelope));
  }
  return env;
}

base::Result<Signed> ReadSigned(std::string_view body) {
  auto parsed = detail::Parse(body, detail::Text::Lenient);
  if (!parsed) return base::Fail(base::Errorf("{}: {}", ErrMalformedEnvelope, parsed.error()));
  Signed s;
  constexpr std::string_view kRec = "Signed";
  constexpr std::string_view kArt = "Artifact";
  // The times are stored as plain text, so an expires_at of "next tuesday" gets through here and
  // is left to the caller.
  const Field fields[] = {
      TextField(kRec, "schema", s.Schema),
      TextField(kRec, "release_id", s.ReleaseID),
      TextField(kRec, "version", s.Version),
      TextField(kRec, "channel", s.Channel),
      TextField(kRec, "platform", s.Platform),
      TextField(kRec, "arch", s.Arch),
      Int64(kRec, "sequence", s.Sequence),
      TextField(kRec, "issued_at", s.IssuedAt),
      TextField(kRec, "expires_at", s.ExpiresAt),
      Object(kRec, "artifact",
             {TextField(kArt, "kind", s.Artifact.Kind), TextField(kArt, "url", s.Artifact.URL),
              Int64(kArt, "size_bytes", s.Artifact.SizeBytes), TextField(kArt, "sha256", s.Artifact.SHA256)},
             Unknown::Ignore),
      TextField(kRec, "notes_url", s.NotesURL),
      TextField(kRec, "min_supported", s.MinSupported),
      TextField(kRec, "enforcement", s.Enforcement),
  };
  if (auto st = Decode(parsed->value, kRec, fields, Unknown::Ignore); !st) {
    return base::Fail(base::Errorf("{}: {}", ErrMalformedEnvelope, st.error()));
  }
  // Comes after decoding, so a member of the wrong type is reported as a malformed envelope even
  // when the schema is wrong as well. The comparison is exact: a manifest with "/2" at the end is
  // refused where "/1" is expected.
  if (s.Schema != kSchema) return base::Fail(base::Errorf("{}: {}", ErrUnexpectedSchema, base::Quote(s.Schema)));
  return s;
}

// Compares exactly, letter case included, and treats any other text as optional. It returns one of
// the constants and not its argument, so the result does not depend on how long the argument
// lives.
std::string_view EnforcementOf(std::string_view enforcement) {
  if (enforcement == kEnforcementForced) return kEnforcementForced;
  if (enforcement == kEnforcementNotify) return kEnforcementNotify;
  return kEnforcementOptional;
}

}  // namespace tovu::wire
