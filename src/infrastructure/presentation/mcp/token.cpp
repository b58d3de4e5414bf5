// The endpoint's bearer token in the secret store.
#include <openssl/rand.h>

#include "infrastructure/presentation/mcp/mcp.hpp"

namespace tovu::mcp {
namespace {

constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes three bytes at a time as a 24-bit number and cuts it into six-bit digits from the top. A
// short last group gives one character more than its bytes. For 32 bytes, ten full groups give 40
// characters and the last two bytes give 3, so a token has 43.
std::string Base64URL(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < n ? std::uint32_t{data[i + 2]} : 0);
    const std::size_t chars = n - i >= 3 ? 4 : n - i + 1;  // no padding
    for (std::size_t k = 0; k < chars; ++k) out += kBase64URL[(chunk >> (18 - 6 * k)) & 0x3f];
  }
  return out;
}

}  // namespace

base::Result<std::string> NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail(base::Error("mcp token: no random bytes"));
  return Base64URL(raw, sizeof raw);
}

base::Result<std::string> BearerToken(shared::port::SecretStore& store) {
  auto stored = store.Get(kTokenEntry);
  if (stored && !stored->empty()) return *stored;
  // Only a missing or empty entry leads to a new token. Any other read error goes back to the
  // caller, since regenerating then could overwrite a token that clients already use.
  if (!stored && !base::Is(stored.error(), shared::port::ErrNotFound)) return base::Fail(stored.error());
  return RegenerateToken(store);
}

base::Result<std::string> RegenerateToken(shared::port::SecretStore& store) {
  auto token = NewToken();
  if (!token) return token;
  // The token is handed out only after it has been stored, so a caller never gets one that the
  // store failed to take.
  if (auto st = store.Put(kTokenEntry, *token); !st) return base::Fail(st.error());
  return token;
}

}  // namespace tovu::mcp
