// vCards: reads 2.1, 3.0 and 4.0 alike (quoted-printable and charsets,
// group prefixes, bare and PREF parameters), writes 3.0 folded at 75 octets.
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactfile/internal.hpp"

namespace tovu::contactfile::detail {
namespace {

// Reads vCard text into contact cards and writes cards back as vCards. Unfold rebuilds logical
// lines, ParseLine splits each into a VLine, and DecodeVCard tracks BEGIN and END and hands the
// lines between them to ApplyLine, which fills the open card. The value stays raw until then:
// Decoded must undo quoted-printable before Unescape or Components handles backslashes. Names,
// parameter keys and types are stored in upper case because later comparisons are exact. Writing
// runs the other way, through Escape and then WriteLine.
struct VLine {
  std::string name;
  // TYPE holds one comma-separated list in upper case; other values keep their case, and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> params;
  std::string value;

  // The pointer leads into params, so it lasts no longer than this VLine; null means the parameter
  // is absent.
  const std::string* Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  }
};

// Looks only before the first colon, so a value that mentions the encoding does not count.
bool IsQuotedPrintable(std::string_view line) {
  const auto colon = line.find(':');
  return colon != line.npos && UpperAscii(line.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
}

std::vector<std::string> Unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  bool more = true;
  while (more) {
    auto nl = text.find('\n', start);
    more = nl != text.npos;
    std::string_view piece = text.substr(start, more ? nl - start : text.npos);
    start = nl + 1;
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    // This test precedes the folding test because a quoted-printable continuation may begin with a
    // blank that belongs to the text: "a=" followed by " b" must give "a b". Requiring the
    // encoding in the line's head keeps Base64 data that ends in '=' from swallowing the next
    // line.
    if (!lines.empty() && lines.back().ends_with('=') && IsQuotedPrintable(lines.back())) {
      lines.back().pop_back();
      lines.back() += piece;
    } else if (!lines.empty() && (piece.starts_with(' ') || piece.starts_with('\t'))) {
      // Just one blank or tab marks the fold; further white space is content.
      lines.back() += piece.substr(1);
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

std::string_view Unquote(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// item1.TEL;type=cell;type=pref:+1 555 gives the name TEL, the TYPE list CELL,PREF and the value
// +1 555. Lines with no colon outside quotes, or with no name, give nothing.
std::optional<VLine> ParseLine(std::string_view line) {
  bool quoted = false;
  std::size_t colon = line.npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A colon inside a quoted parameter value must not end the head of the line.
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == line.npos) return std::nullopt;
  std::vector<std::string_view> pieces;
  quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) {
      pieces.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(line.substr(start, colon - start));

  VLine v;
  v.name = UpperAscii(base::TrimSpace(pieces[0]));
  if (auto dot = v.name.rfind('.'); dot != std::string::npos) v.name.erase(0, dot + 1);
  if (v.name.empty()) return std::nullopt;
  std::vector<std::string> types;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto eq = pieces[i].find('=');
    if (eq == std::string_view::npos) {
      // A parameter without '=' is filed as a type, as in TEL;HOME;PREF. A bare QUOTED-PRINTABLE
      // lands here too, which is why Decoded also searches TYPE.
      types.push_back(UpperAscii(base::TrimSpace(pieces[i])));
      continue;
    }
    const std::string key = UpperAscii(base::TrimSpace(pieces[i].substr(0, eq)));
    const std::string_view val = Unquote(base::TrimSpace(pieces[i].substr(eq + 1)));
    if (key == "TYPE") {
      // The quotes are already gone, so TYPE="voice,pref" splits into two types as well.
      const std::string up = UpperAscii(val);
      std::size_t s = 0;
      for (;;) {
        auto comma = up.find(',', s);
        types.push_back(up.substr(s, comma == std::string::npos ? std::string::npos : comma - s));
        if (comma == std::string::npos) break;
        s = comma + 1;
      }
    } else {
      v.params[key] = std::string(val);
    }
  }
  if (!types.empty()) v.params["TYPE"] = fmt::format("{}", fmt::join(types, ","));
  // A PREF parameter counts whatever its number. Without a TYPE, the list becomes ",PREF", whose
  // empty first item Preferred passes over.
  if (v.params.contains("PREF")) v.params["TYPE"] += ",PREF";
  v.value = line.substr(colon + 1);
  return v;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2045 quoted-printable; nothing when a sequence is invalid.
std::optional<std::string> ReadQP(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 == s.size()) break;  // a soft break at the very end
    // A missing second digit counts as invalid, so "=4" at the end fails the whole value, while
    // "=41" gives the letter A.
    const int hi = Hex(s[i + 1]), lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Falls back to the raw value when the line is not quoted-printable or its sequences are broken.
// CHARSET is consulted for quoted-printable values alone.
std::string Decoded(const VLine& v) {
  const std::string* enc = v.Param("ENCODING");
  const std::string* type = v.Param("TYPE");
  const bool qp = (enc && UpperAscii(*enc) == "QUOTED-PRINTABLE") ||
                  (type && type->find("QUOTED-PRINTABLE") != std::string::npos);
  if (!qp) return v.value;
  auto bytes = ReadQP(v.value);
  if (!bytes) return v.value;
  const std::string* cs = v.Param("CHARSET");
  const std::string charset = cs ? UpperAscii(*cs) : "";
  // Bytes that are not valid UTF-8 take this path whatever charset was declared: "=E9" becomes é.
  // A declared ISO-8859-1 or Windows-1252 takes it even when the bytes happen to be valid UTF-8.
  if (!base::ValidUtf8(*bytes) || charset == "ISO-8859-1" || charset == "WINDOWS-1252") {
    return FromWindows1252(*bytes);
  }
  return *bytes;
}

// One pass from left to right, so an escaped backslash followed by n stays a backslash and an n,
// not a line break. A lone backslash at the end is kept.
std::string Unescape(std::string_view s) {
  if (s.find('\\') == s.npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Needs text that is still escaped. Escape pairs are copied whole while splitting and resolved per
// component, so Silva\;Co;Sales gives "Silva;Co" and "Sales". There is at least one component,
// even for empty input.
std::vector<std::string> Components(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur.push_back(s[i]);
      cur.push_back(s[++i]);
    } else if (s[i] == ';') {
      out.push_back(Unescape(cur));
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  out.push_back(Unescape(cur));
  return out;
}

// Compares whole list items, so a type that merely contains PREF does not match.
bool Preferred(const VLine& v) {
  const std::string* type = v.Param("TYPE");
  if (!type) return false;
  std::size_t s = 0;
  for (;;) {
    auto comma = type->find(',', s);
    if (base::TrimSpace(std::string_view(*type).substr(s, comma == std::string::npos ? std::string::npos : comma - s)) ==
        "PREF") {
      return true;
    }
    if (comma == std::string::npos) return false;
    s = comma + 1;
  }
}

std::string NameFromN(const std::vector<std::string>& c) {
  auto part = [&](std::size_t i) { return i < c.size() ? std::string(base::TrimSpace(c[i])) : std::string(); };
  std::string out;
  // N holds family, given, additional, prefix and suffix in that order; this puts them in reading
  // order. "Silva;Ana;;Dr.;" gives "Dr. Ana Silva".
  for (std::size_t i : {3u, 1u, 2u, 0u, 4u}) {
    const std::string p = part(i);
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

// Returns the first category that is not blank, splitting only at unescaped commas: ",Work\,
// home,Other" gives "Work, home".
std::string FirstCategory(std::string_view s) {
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur.push_back(s[i]);
      cur.push_back(s[++i]);
    } else if (s[i] == ',') {
      std::string piece(base::TrimSpace(Unescape(cur)));
      if (!piece.empty()) return piece;
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  return std::string(base::TrimSpace(Unescape(cur)));
}

bool HasSipScheme(std::string_view s) {
  // Five characters are enough to hold "SIPS:", the longer of the two schemes.
  const std::string up = UpperAscii(s.substr(0, 5));
  return up.starts_with("SIP:") || up.starts_with("SIPS:");
}

void ApplyLine(contacts::Card& card, const VLine& v) {
  const auto text = [&] { return Unescape(Decoded(v)); };
  // Copies into a string because TrimSpace's view would point into the temporary that text()
  // returns.
  const auto trimmed = [&] { return std::string(base::TrimSpace(text())); };
  if (v.name == "FN") {
    card.Name = text();
  } else if (v.name == "N") {
    // N only fills a gap, while FN overwrites, so a non-empty FN wins in either order. Components
    // gets the Decoded value and not text(), since unescaping first would turn escaped semicolons
    // into separators.
    if (card.Name.empty()) card.Name = NameFromN(Components(Decoded(v)));
  } else if (v.name == "ORG") {
    std::string org;
    for (const auto& c : Components(Decoded(v))) {
      const auto t = base::TrimSpace(c);
      if (t.empty()) continue;
      if (!org.empty()) org += " / ";
      org += t;
    }
    card.Org = org;
  } else if (v.name == "TEL") {
    std::string t = trimmed();
    // The kind has to be settled before t is moved into the card.
    const char* kind = HasSipScheme(t) ? "sip" : "tel";
    card.Methods.push_back({kind, std::move(t), Preferred(v)});
  } else if (v.name == "IMPP") {
    std::string t = trimmed();
    if (HasSipScheme(t)) card.Methods.push_back({"sip", std::move(t), Preferred(v)});
  } else if (v.name == "EMAIL") {
    card.Methods.push_back({"email", trimmed(), Preferred(v)});
  } else if (v.name == "X-SIP") {
    card.Methods.push_back({"sip", trimmed(), Preferred(v)});
  } else if (v.name == "NOTE") {
    card.Note = text();
  } else if (v.name == "CATEGORIES") {
    if (card.Group.empty()) card.Group = FirstCategory(Decoded(v));
  } else if (v.name == "X-TOVU-FAVORITE") {
    card.Favorite = UpperAscii(trimmed()) == "TRUE";
  }
}

// CR LF, CR and LF each become one \n escape, so the result has no raw line break that could end
// the property early.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out.push_back(s[i]);
    }
  }
  return out;
}

void WriteLine(std::string& out, std::string_view line) {
  std::size_t limit = 75;
  bool first = true;
  while (!line.empty()) {
    // If the byte after the cut continues a UTF-8 character, the cut moves back to that
    // character's start, so no character is split across lines.
    std::size_t cut = std::min(limit, line.size());
    while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min(limit, line.size());  // not UTF-8: never loop forever
    if (!first) out.push_back(' ');
    out.append(line.substr(0, cut));
    out += "\r\n";
    line.remove_prefix(cut);
    // The leading blank takes up one octet, so continuation lines carry 74: a 200-byte ASCII line
    // is written as 75, 74 and 51 bytes of content.
    limit = 74;
    first = false;
  }
  if (first) out += "\r\n";
}

}  // namespace

// Fails when no BEGIN:VCARD is found or there are too many cards. A card still open at the end of
// the text is dropped, and a finished card is kept even if empty, unlike in DecodeCSV.
base::Result<std::vector<contacts::Card>> DecodeVCard(std::string_view text) {
  std::vector<contacts::Card> cards;
  std::optional<contacts::Card> open;
  int depth = 0;
  bool began = false;
  for (const auto& raw : Unfold(text)) {
    auto v = ParseLine(raw);
    if (!v) continue;
    const bool vcard = UpperAscii(base::TrimSpace(v->value)) == "VCARD";
    if (v->name == "BEGIN" && vcard) {
      // Only an outermost BEGIN opens a card. A nested one just raises depth, so its lines are
      // skipped and its END does not close the outer card.
      if (depth == 0) open.emplace();
      ++depth;
      began = true;
    } else if (v->name == "END" && vcard) {
      if (depth == 1 && open) {
        if (cards.size() == static_cast<std::size_t>(contacts::kMaxCards)) {
          return base::Fail(base::Errorf("{}: more than {} contacts", contacts::ErrFileTooLarge, contacts::kMaxCards));
        }
        cards.push_back(std::move(*open));
        open.reset();
      }
      // A stray END leaves depth at zero, so the next BEGIN still opens a card.
      if (depth > 0) --depth;
    } else if (depth == 1 && open) {
      ApplyLine(*open, *v);
    }
  }
  if (!began) return base::Fail(base::Errorf("{}: no BEGIN:VCARD", contacts::ErrNotContactFile));
  return cards;
}

std::string EncodeVCard(const std::vector<contacts::Card>& cards) {
  std::string out;
  for (const auto& c : cards) {
    WriteLine(out, "BEGIN:VCARD");
    WriteLine(out, "VERSION:3.0");
    WriteLine(out, "FN:" + Escape(c.Name));
    // Card has a single name field, so the whole name goes into the given-name component and the
    // other four stay empty. Escaping keeps a semicolon in the name from adding components.
    WriteLine(out, "N:;" + Escape(c.Name) + ";;;");
    if (!c.Org.empty()) WriteLine(out, "ORG:" + Escape(c.Org));
    for (const auto& m : c.Methods) {
      if (m.Kind == "sip") {
        // X-SIP has no other type, so it needs its own TYPE parameter, while the lines below
        // extend an existing list. Preferred recognizes both forms. Methods of other kinds are not
        // written.
        WriteLine(out, fmt::format("X-SIP{}:{}", m.Primary ? ";TYPE=PREF" : "", Escape(m.Value)));
      } else if (m.Kind == "tel") {
        WriteLine(out, fmt::format("TEL;TYPE=VOICE{}:{}", m.Primary ? ",PREF" : "", Escape(m.Value)));
      } else if (m.Kind == "email") {
        WriteLine(out, fmt::format("EMAIL;TYPE=INTERNET{}:{}", m.Primary ? ",PREF" : "", Escape(m.Value)));
      }
    }
    if (!c.Group.empty()) WriteLine(out, "CATEGORIES:" + Escape(c.Group));
    if (!c.Note.empty()) WriteLine(out, "NOTE:" + Escape(c.Note));
    if (c.Favorite) WriteLine(out, "X-TOVU-FAVORITE:TRUE");
    WriteLine(out, "END:VCARD");
  }
  return out;
}

}  // namespace tovu::contactfile::detail
