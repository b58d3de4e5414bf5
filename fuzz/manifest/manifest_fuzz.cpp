// Release manifests come from the network: the envelope reader, the body
// reader, the canonical form and the verification must take any bytes
// without crashing, and a canonical form must be its own canonical form.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/release/verify/verify.hpp"
#include "platform/release/wire/wire.hpp"

namespace {

using namespace tovu;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto canon = wire::Canonical(in)) {
    Check(base::ValidUtf8(*canon));
    auto again = wire::Canonical(*canon);
    Check(again.has_value() && *again == *canon);
  }
  if (auto env = wire::UnmarshalEnvelope(in)) {
    Check(!env->Signed.empty());
    (void)wire::ReadSigned(env->Signed);
  }
  (void)wire::ReadSigned(in);
  if (auto raw = verify::DecodeBase64(in)) {
    const std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    Check(raw->size() == size / 4 * 3 - pad);
  }

  static const verify::Ring ring({{"qeta-rel-2026b", std::string(32, '\x01')}});
  (void)verify::Verify(in, ring, std::chrono::system_clock::time_point{}, 0);
  return 0;
}
