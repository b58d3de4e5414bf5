// Internal: coder construction with the libopus parameters open, so tests can
// make libopus refuse a state.
#pragma once

#include <memory>

#include "base/log.hpp"
#include "infrastructure/vorsa/media/codec/codec.hpp"

namespace tovu::opus {

std::unique_ptr<codec::AudioEncoder> MakeEncoder(int sample_rate, int channels, const base::Logger& log);
std::unique_ptr<codec::AudioDecoder> MakeDecoder(int sample_rate, int channels, const base::Logger& log);

}  // namespace tovu::opus
