// Feeds outside input to the contact parsers: pictures (first byte 0), method
// values of each kind and caller-ID peers (first byte 1..).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "domain/vorsa/contact/contact.hpp"

namespace {

// Sends each input down one of two paths by its first byte: 0 gives the remaining bytes to the
// picture reader, any other value gives them as text to the other parsers in turn. Results are
// dropped, so a failure shows only as a crash or sanitizer report. The lookup index is built once
// and reused.
const tovu::contact::Index& TestIndex() {
  static const tovu::contact::Index idx = [] {
    const tovu::contact::ID id{"01HZY000000000000000000C01"};
    const tovu::contact::Entry entries[] = {
        {id, "Ana", tovu::contact::KindSip, "sip:1001@pbx"},
        {id, "Ana", tovu::contact::KindTel, "+5511987654321"},
        {id, "Ana", tovu::contact::KindSip, "0301234567"},
    };
    return tovu::contact::NewIndex(entries);
  }();
  return idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu::contact;
  // data[0] is read below, so an empty input stops here; a single byte passes and leaves rest
  // empty.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    (void)NewAvatar(ID("01HZY000000000000000000C01"), rest);
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  for (const Kind* kind : {&KindSip, &KindTel, &KindEmail}) {
    // KeyOf runs only on a value that CanonicalValue accepted for the same kind.
    if (auto v = CanonicalValue(*kind, text)) (void)KeyOf(*kind, *v);
  }
  (void)TestIndex().Resolve(text);
  (void)Fold(text);
  (void)SearchTerms(text);
  (void)NumberQuery(text);
  (void)ParseAvatar(text);
  return 0;
}
