// What the crash tests and their child program (lab/crash_child.cpp) share.
#pragma once

#include <string_view>

namespace tovu::crash::testutil {

// Written by the child through every logging path of the program; none may
// reach a log file or a report.
inline constexpr std::string_view kPassword = "Pw6001-correct-horse";
inline constexpr std::string_view kDigestResponse = "d1e5f0a9b8c7d6e5f4a3b2c1d0e9f8a7";
inline constexpr std::string_view kBearerToken = "qivTok3n-7Hf2kLmN0pQrStUvWxYz01234";
inline constexpr std::string_view kSdesKey = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
// A dialled number: the log keeps it, so it shows the log's tail made it
// into the report.
inline constexpr std::string_view kDialled = "sip:+5511987654321@pbx.example";

inline constexpr std::string_view kIdleThread = "tovu-idle";
inline constexpr std::string_view kCrashThread = "tovu-crasher";

}  // namespace tovu::crash::testutil
