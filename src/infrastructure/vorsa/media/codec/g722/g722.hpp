// G.722 wideband codec, 64 kbit/s SB-ADPCM, in integer arithmetic. PCM runs
// at 16000 Hz (320 samples per 20 ms) while the RTP clock stays at 8000 Hz;
// every pair of samples becomes one byte.
#pragma once

#include "infrastructure/vorsa/media/codec/codec.hpp"

namespace tovu::g722 {

// The codec value: "G722", payload type 9. Each NewEncoder/NewDecoder call
// gives a fresh state; a state is never reset, so a new stream needs a new one.
const std::shared_ptr<const codec::AudioCodec>& G722();

}  // namespace tovu::g722
