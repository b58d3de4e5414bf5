// Reading and writing contact files: comma-separated tables as address books,
// mail programs and spreadsheets export them, and vCards 2.1, 3.0 and 4.0.
// Reading is forgiving and never judges a card's content; writing is fixed
// (an eight-column table with formula cells guarded, or vCard 3.0).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/contacts/contacts.hpp"

namespace tovu::contactfile {

class Codec final : public contacts::Codec {
 public:
  // At most 16 MiB; the format is "csv" or "vcard", exactly.
  base::Result<std::vector<contacts::Card>> Decode(std::string_view data, std::string_view format) const override;
  base::Result<std::string> Encode(const std::vector<contacts::Card>& cards, std::string_view format) const override;
};

// The format to assume when the file name does not tell: "vcard" when the
// text begins with BEGIN:VCARD, else "csv".
contacts::Format Sniff(std::string_view data);

// Bytes to text: without one leading byte-order mark; valid UTF-8 as it is,
// otherwise the whole of it read as Windows-1252.
std::string DecodeText(std::string_view data);
// Every byte as its Windows-1252 character, in UTF-8; the five undefined
// bytes become U+FFFD.
std::string FromWindows1252(std::string_view data);

}  // namespace tovu::contactfile
