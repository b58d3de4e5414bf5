/*
 * Turns the bytes of a contact file into cards and cards into file text. Decode checks the size,
 * then the format name, converts the bytes to UTF-8 and hands the text to the CSV or vCard reader;
 * Encode picks the matching writer. Sniff stands apart from that path and looks only at the start
 * of the raw bytes. The helpers in detail are shared with the code for the single formats.
 */
#include "infrastructure/vorsa/contactfile/contactfile.hpp"

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "infrastructure/vorsa/contactfile/internal.hpp"

namespace tovu::contactfile {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Windows-1252 bytes 80-9F; zero marks the five the code page leaves undefined.
constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string_view DropBOM(std::string_view s) { return s.starts_with(kBOM) ? s.substr(kBOM.size()) : s; }

}  // namespace

std::string FromWindows1252(std::string_view data) {
  std::string out;
  // An eighth is spare room, as bytes from 80 up grow to two or three in UTF-8.
  out.reserve(data.size() + data.size() / 8);
  for (char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      const char32_t r = kHigh[b - 0x80];
      base::AppendUtf8(out, r == 0 ? base::kReplacementChar : r);
    } else {
      // From A0 up the byte is the code point itself: E9 is U+00E9.
      base::AppendUtf8(out, b);
    }
  }
  return out;
}

std::string DecodeText(std::string_view data) {
  data = DropBOM(data);
  if (base::ValidUtf8(data)) return std::string(data);
  return FromWindows1252(data);
}

contacts::Format Sniff(std::string_view data) {
  // Trimmed before it is cut, so leading blanks do not use up the 64 bytes.
  const std::string head = detail::UpperAscii(base::TrimSpace(DropBOM(data)).substr(0, 64));
  return std::string(head.starts_with("BEGIN:VCARD") ? contacts::kFormatVCard : contacts::kFormatCSV);
}

base::Result<std::vector<contacts::Card>> Codec::Decode(std::string_view data, std::string_view format) const {
  if (data.size() > contacts::kMaxFileBytes) {
    return base::Fail(
        base::Errorf("{}: {} bytes (at most {})", contacts::ErrFileTooLarge, data.size(), contacts::kMaxFileBytes));
  }
  if (format != contacts::kFormatCSV && format != contacts::kFormatVCard) {
    return base::Fail(base::Errorf("{}: format {}", contacts::ErrNotContactFile, base::Quote(format)));
  }
  const std::string text = DecodeText(data);
  return format == contacts::kFormatCSV ? detail::DecodeCSV(text) : detail::DecodeVCard(text);
}

base::Result<std::string> Codec::Encode(const std::vector<contacts::Card>& cards, std::string_view format) const {
  if (format == contacts::kFormatCSV) return detail::EncodeCSV(cards);
  if (format == contacts::kFormatVCard) return detail::EncodeVCard(cards);
  // Unlike in Decode, no contacts sentinel is used: the fault lies in the call, not in a file.
  return base::Fail(base::Error(fmt::format("contactfile: format {}", base::Quote(format))));
}

namespace detail {

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale, so UTF-8 sequences stay whole.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    if (base::IsSpaceRune(d.rune)) {
      // A space is owed only once text has been written, and paid only when more follows. So "  a
      // \t b " becomes "a b", with nothing at either end.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace detail
}  // namespace tovu::contactfile
