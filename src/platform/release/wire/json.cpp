/*
 * Reads one JSON value by recursive descent. Parse builds a Reader, whose Run skips leading space
 * and calls ReadValue; that picks a reader by the first byte, and objects and arrays call it again
 * for what they hold. The methods share one position, pos_, which moves forward over accepted
 * input and gives the offset in error messages. Failures travel up as a Status, and the first one
 * ends the reading. The raw views in the result point into the input, so the input must outlive
 * them.
 */
#include "platform/release/wire/json.hpp"

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace tovu::wire::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view in, Text text) : in_(in), strict_(text == Text::Strict) {}

  // The end offset lets the caller judge what follows: for "  12 x" it is 4, and the " x" is not
  // looked at here.
  base::Result<Parsed> Run() {
    SkipSpace();
    Parsed out;
    if (auto st = ReadValue(out.value, 0); !st) return base::Fail(st.error());
    out.end = pos_;
    return out;
  }

 private:
  base::Error Bad(std::string_view what) const {
    return base::Error(fmt::format("{} at offset {}", what, pos_));
  }
  // Names the character at pos_, so callers must leave pos_ on the offending byte before they call
  // it. A whole rune is decoded, which lets a multi-byte character be quoted as one.
  base::Error Unexpected(std::string_view context) const {
    if (pos_ >= in_.size()) return Bad(fmt::format("unexpected end of input {}", context));
    const auto r = base::DecodeRune(in_.substr(pos_));
    return Bad(fmt::format("invalid character {} {}", base::QuoteRune(r.rune), context));
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Near the end of input substr returns a shorter piece, so a cut-off "tru" simply compares
  // unequal. pos_ moves only on a match.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Status ReadValue(Value& v, int depth) {
    // The outermost value has depth 0, so depth 1000 is still read and 1001 is refused. This
    // bounds the recursion here and in code that later walks the tree.
    if (depth > kMaxDepth) return base::Fail(Bad("nesting too deep"));
    const std::size_t start = pos_;
    if (pos_ >= in_.size()) return base::Fail(Unexpected("looking for beginning of value"));
    base::Status st;
    switch (in_[pos_]) {
      case '{': st = ReadObject(v, depth); break;
      case '[': st = ReadArray(v, depth); break;
      case '"':
        v.kind = Value::Kind::String;
        st = ReadString(v.text);
        break;
      case 't':
        v.kind = Value::Kind::True;
        if (!Literal("true")) st = base::Fail(Unexpected("in literal true"));
        break;
      case 'f':
        v.kind = Value::Kind::False;
        if (!Literal("false")) st = base::Fail(Unexpected("in literal false"));
        break;
      case 'n':
        v.kind = Value::Kind::Null;
        if (!Literal("null")) st = base::Fail(Unexpected("in literal null"));
        break;
      default:
        if (in_[pos_] == '-' || IsDigit(in_[pos_])) {
          st = ReadNumber(v);
        } else {
          st = base::Fail(Unexpected("looking for beginning of value"));
        }
    }
    if (!st) return st;
    // Runs from the first byte of the value to its last, without the space around it. It is set
    // only once the value has been read completely.
    v.raw = in_.substr(start, pos_ - start);
    return {};
  }

  base::Status ReadObject(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    SkipSpace();
    // The empty object is settled before the loop. Inside the loop a name is required, which is
    // why a comma before the closing brace is refused.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return base::Fail(Unexpected("looking for beginning of object key string"));
      std::string name;
      if (auto st = ReadString(name); !st) return st;
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return base::Fail(Unexpected("after object key"));
      ++pos_;
      SkipSpace();
      Value member;
      if (auto st = ReadValue(member, depth + 1); !st) return st;
      v.members.push_back(Member{std::move(name), std::move(member)});
      SkipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return base::Fail(Unexpected("after object key:value pair"));
    }
  }

  base::Status ReadArray(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      Value item;
      // After a comma a value must follow, so for "[1,]" ReadValue meets the "]" and fails.
      if (auto st = ReadValue(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return base::Fail(Unexpected("after array element"));
    }
  }

  base::Status ReadNumber(Value& v) {
    v.kind = Value::Kind::Number;
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return base::Fail(Unexpected("in numeric literal"));
    // A leading zero stands alone. "012" is read as 0 and the position stays on the "1", where an
    // enclosing array or object, or a caller that checks for trailing content, refuses it.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return base::Fail(Unexpected("after decimal point in numeric literal"));
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return base::Fail(Unexpected("in exponent of numeric literal"));
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    // The literal is copied without conversion, so no digits or range are lost here; whoever uses
    // the number decides what fits.
    v.text.assign(in_.substr(start, pos_ - start));
    return {};
  }

  // Four hexadecimal digits after "\u" at pos_; -1 when they are not.
  int Hex4() const {
    // Checks that four bytes remain before any is indexed. The method does not move pos_, so the
    // caller steps over the digits itself after a success.
    if (pos_ + 4 > in_.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = HexValue(in_[pos_ + i]);
      if (h < 0) return -1;
      value = value * 16 + h;
    }
    return value;
  }

  // A surrogate half on its own is not a character and has no valid UTF-8 form, so it is either
  // refused or replaced. pos_ is already past the escape, and the offset in the error points
  // there.
  base::Status LoneSurrogate(std::string& out, int unit) {
    if (strict_) return base::Fail(Bad(fmt::format("lone surrogate escape \\u{:04x}", unit)));
    base::AppendUtf8(out, base::kReplacementChar);
    return {};
  }

  base::Status ReadEscape(std::string& out) {
    // pos_ is just after the backslash
    if (pos_ >= in_.size()) return base::Fail(Unexpected("in string escape code"));
    const char c = in_[pos_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default:
        // Steps back so that the error names the character after the backslash and not the one
        // behind it.
        --pos_;
        return base::Fail(Unexpected("in string escape code"));
    }
    const int unit = Hex4();
    if (unit < 0) return base::Fail(Unexpected("in \\u hexadecimal character escape"));
    pos_ += 4;
    // A low half met first can have no partner, because a proper pair is consumed together further
    // down.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return LoneSurrogate(out, unit);
    if (unit < 0xD800 || unit > 0xDBFF) {
      base::AppendUtf8(out, static_cast<char32_t>(unit));
      return {};
    }
    // A high surrogate counts only with a low one right after it.
    if (in_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      const int low = Hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 4;
        base::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
        return {};
      }
      pos_ -= 2;  // the next escape is read on its own
    }
    return LoneSurrogate(out, unit);
  }

  // Expects pos_ on the opening quote and leaves it just after the closing one. The decoded text
  // is appended to out as UTF-8.
  base::Status ReadString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the plain run at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[run]);
        // Bytes that need a decision end the run: the closing quote, an escape, a control
        // character, or the start of non-ASCII text that has to be checked.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(in_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= in_.size()) return base::Fail(Unexpected("in string literal"));
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return {};
      }
      if (b == '\\') {
        ++pos_;
        if (auto st = ReadEscape(out); !st) return st;
        continue;
      }
      // Raw control characters are refused in both text modes; they may appear only as escapes.
      if (b < 0x20) return base::Fail(Unexpected("in string literal"));
      const auto r = base::DecodeRune(in_.substr(pos_));
      // The width tells a decoding failure from a real U+FFFD in the input, which takes three
      // bytes and is copied like other text.
      if (r.rune == base::kReplacementChar && r.width == 1) {
        if (strict_) return base::Fail(Bad("invalid UTF-8 in string"));
        base::AppendUtf8(out, base::kReplacementChar);
        ++pos_;
        continue;
      }
      out.append(in_.substr(pos_, r.width));
      pos_ += r.width;
    }
  }

  // Not owned. Methods keep pos_ at or below in_.size(), which substr needs in order not to throw.
  std::string_view in_;
  bool strict_;
  std::size_t pos_ = 0;
};

// Touches only A to Z, so bytes of multi-byte UTF-8 characters pass through unchanged and no
// locale plays a part.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<Parsed> Parse(std::string_view in, Text text) { return Reader(in, text).Run(); }

bool OnlySpace(std::string_view rest) {
  for (char c : rest) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

bool SameFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so names of different length cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::False:
    case Value::Kind::True: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace tovu::wire::detail
