// Internal: the monotonic entropy source and the base32 encoding behind NewID.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace tovu::ids::detail {

// 80 bits: 16 high, 64 low.
struct Entropy {
  std::uint16_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const Entropy&) const = default;
};

// Adds step; false (and e unchanged) when the sum would not fit in 80 bits.
bool Increment(Entropy& e, std::uint64_t step);

// 48 bits of milliseconds and the entropy as 26 Crockford base32 characters.
std::string Encode(std::uint64_t ms, const Entropy& e);

// Fresh random entropy for each new millisecond; within one millisecond the
// previous value plus a random step, so identifiers sort in creation order.
// Not thread-safe: the caller serialises.
class Monotonic {
 public:
  explicit Monotonic(std::uint64_t seed) : rng_(seed) {}

  // nullopt when this millisecond's entropy is used up.
  std::optional<Entropy> Next(std::uint64_t ms);

  // Sets the last value handed out (tests reach the end of a millisecond).
  void Restore(std::uint64_t ms, Entropy last) {
    started_ = true;
    last_ms_ = ms;
    last_ = last;
  }

 private:
  std::mt19937_64 rng_;
  bool started_ = false;
  std::uint64_t last_ms_ = 0;
  Entropy last_;
};

}  // namespace tovu::ids::detail
