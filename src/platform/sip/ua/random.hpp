// Unpredictable identifiers: tags, branches, Call-IDs and digest cnonces
// come from the operating system's cryptographic source, so that no peer can
// guess them and forge a CANCEL, a BYE or a response.
#pragma once

#include <cstddef>
#include <string>

namespace tovu::platform::sip {

// `n` characters of 0-9a-zA-Z.
std::string RandomToken(std::size_t n);
// A From/To tag (16 characters).
std::string NewTag();
// A Via branch with the RFC 3261 magic cookie ("z9hG4bK" + 24 characters).
std::string NewBranch();
// A Call-ID (32 characters).
std::string NewCallId();

}  // namespace tovu::platform::sip
