// Opus through libopus: SDP says "opus/48000/2" while coding is mono 16-bit
// at 48000 Hz (960 samples per 20 ms), VoIP application, in-band FEC, 24 kbit/s.
#pragma once

#include "base/log.hpp"
#include "infrastructure/vorsa/media/codec/codec.hpp"

namespace tovu::opus {

// The codec value. A coder libopus cannot create is replaced by a silent one
// (empty blocks both ways) and the failure is logged once as a warning.
const std::shared_ptr<const codec::AudioCodec>& Opus();

// The same codec logging to `log` instead of the process default.
std::shared_ptr<const codec::AudioCodec> NewCodec(base::Logger log);

}  // namespace tovu::opus
