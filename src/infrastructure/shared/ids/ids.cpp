/*
 * Makes identifiers whose text order follows time: a call reads the wall clock, draws 80 bits of
 * entropy for that millisecond and packs both into 128 bits of base32 text. One source and one
 * mutex, both static in NewID, serve the whole process, since the source does no locking itself.
 */
#include "infrastructure/shared/ids/ids.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "infrastructure/shared/ids/entropy.hpp"

namespace tovu::ids {
namespace detail {

bool Increment(Entropy& e, std::uint64_t step) {
  const std::uint64_t lo = e.lo + step;
  std::uint32_t hi = e.hi;
  // Unsigned addition wraps, so a sum below the old value means overflow: lo = 2^64-1 plus 1 gives
  // 0 and adds 1 to hi.
  if (lo < e.lo) ++hi;  // carry
  if (hi > 0xFFFF) return false;
  e.lo = lo;
  e.hi = static_cast<std::uint16_t>(hi);
  return true;
}

std::string Encode(std::uint64_t ms, const Entropy& e) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(e.hi >> 8);
  b[7] = static_cast<std::uint8_t>(e.hi);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(e.lo >> (8 * (7 - i)));

  // 26 characters carry 130 bits: the 128 bits behind two leading zero bits.
  auto bit = [&](int pos) -> unsigned {
    if (pos < 0) return 0;
    return (b[pos / 8] >> (7 - pos % 8)) & 1u;
  };
  // Character k takes bits 5k-2 to 5k+2: k = 0 reads -2..2, so its value is at most 7, and k = 25
  // reads 123..127.
  std::string out(kLen, '0');
  for (int k = 0; k < static_cast<int>(kLen); ++k) {
    unsigned v = 0;
    for (int j = 0; j < 5; ++j) v = (v << 1) | bit(k * 5 - 2 + j);
    out[k] = kAlphabet[v];
  }
  return out;
}

std::optional<Entropy> Monotonic::Next(std::uint64_t ms) {
  if (started_ && ms == last_ms_) {
    std::uniform_int_distribution<std::uint64_t> step(1, 0xFFFFFFFFu);
    Entropy e = last_;
    if (!Increment(e, step(rng_))) return std::nullopt;
    last_ = e;
    return e;
  }
  started_ = true;
  last_ms_ = ms;
  last_.hi = static_cast<std::uint16_t>(rng_());
  last_.lo = rng_();
  return last_;
}

}  // namespace detail

namespace {

std::uint64_t NowMillis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) &
         ((std::uint64_t{1} << 48) - 1);
}

}  // namespace

std::string Generator::NewID() const {
  static std::mutex mu;
  // Seeded once, at first use, from the clock's nanoseconds.
  static detail::Monotonic source(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Read under the lock, so draws follow the order of the clock readings; a late, older
      // reading would count as a new millisecond in Next and draw afresh.
      const std::uint64_t ms = NowMillis();
      if (auto e = source.Next(ms)) return detail::Encode(ms, *e);
    }
    // This millisecond's entropy is spent (practically unreachable): the next
    // millisecond starts afresh.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace tovu::ids
