// What the adapter's tests share: a background context, the folder of the
// real-peer configurations and a plain audio offer.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.hpp"

namespace tovu::vorsa::sip {

inline const base::Context kBg = base::Context::Background();
inline const std::filesystem::path kLab = TOVU_VORSA_SIP_LAB_DIR;
inline constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

}  // namespace tovu::vorsa::sip
