// STUN answers come from the network unauthenticated: the parser must take
// any bytes without fault, and an address it returns must be a real one.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "infrastructure/vorsa/stun/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  stun::TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Let the input choose the transaction id too, so the matching path runs.
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  auto r = stun::ParseResponse(std::span(data, size), id);
  if (r) {
    unsigned char buf[16];
    int family = r->v4 ? AF_INET : AF_INET6;
    if (::inet_pton(family, r->ip.c_str(), buf) != 1) std::abort();
  }
  return 0;
}
