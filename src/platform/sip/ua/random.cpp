#include "platform/sip/ua/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tovu::platform::sip {

std::string RandomToken(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf{};
  while (out.size() < n) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      // Without a working random source no identifier is safe to send.
      std::abort();
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string NewTag() { return RandomToken(16); }
std::string NewBranch() { return "z9hG4bK" + RandomToken(24); }
std::string NewCallId() { return RandomToken(32); }

}  // namespace tovu::platform::sip
