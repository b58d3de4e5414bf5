// The profile file: one JSON object naming its format and version, the time
// and program that wrote it, the settings block and the accounts. Reading is
// strict (unknown keys and wrong types are refused) but matches keys without
// regard to letter case.
#pragma once

#include "application/vorsa/profile/profile.hpp"

namespace tovu::profilefile {

inline constexpr std::string_view kFormat = "tovu-phone-profile";
inline constexpr int kVersion = 3;
inline constexpr std::size_t kMaxBytes = 1048576;

class Codec final : public profile::Codec {
 public:
  // Two-space indentation and a final line feed.
  base::Result<std::string> Encode(const profile::Profile& p) const override;
  // At most 1 MiB; versions 1 to 3.
  base::Result<profile::Profile> Decode(std::string_view data) const override;
};

}  // namespace tovu::profilefile
