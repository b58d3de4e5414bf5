// G.711 µ-law (PCMU) and A-law (PCMA) at 8000 Hz, one byte per sample.
// Compression follows the ITU-T G.191 reference (ones'-complement magnitude
// for negative samples); expansion is the G.711 table.
#pragma once

#include <cstdint>

#include "infrastructure/vorsa/media/codec/codec.hpp"

namespace tovu::g711 {

// The two codec values; their coders are stateless and may be shared freely.
const std::shared_ptr<const codec::AudioCodec>& PCMU();
const std::shared_ptr<const codec::AudioCodec>& PCMA();

std::uint8_t LinearToUlaw(std::int16_t x);
std::uint8_t LinearToAlaw(std::int16_t x);
std::int16_t UlawToLinear(std::uint8_t code);
std::int16_t AlawToLinear(std::uint8_t code);

}  // namespace tovu::g711
