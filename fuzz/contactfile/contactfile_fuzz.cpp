// Contact files come from other programs: any bytes must be refused or read
// without crashing, in both formats, and the cards read must write out in
// both formats and read back as the same number of cards.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/vorsa/contactfile/contactfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const contactfile::Codec codec;
  (void)contactfile::Sniff(in);
  for (std::string_view format : {contacts::kFormatCSV, contacts::kFormatVCard}) {
    auto cards = codec.Decode(in, format);
    if (!cards || cards->empty()) continue;
    auto vcard = codec.Encode(*cards, contacts::kFormatVCard);
    if (!vcard) std::abort();
    auto back = codec.Decode(*vcard, contacts::kFormatVCard);
    if (!back || back->size() != cards->size()) std::abort();
    if (!codec.Encode(*cards, contacts::kFormatCSV)) std::abort();
  }
  return 0;
}
