// The media engine's transport pieces: SRTP contexts and DSCP marking,
// DTLS-SRTP, symmetric latching, RTCP reports, receive statistics and the
// per-session network transport that combines them.
#pragma once

#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"
#include "infrastructure/vorsa/media/deviceaudio/latch.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rtcp.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"
#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"
