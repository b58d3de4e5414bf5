// A profile carries a user's settings and SIP accounts (never a secret) from
// one machine to another. This package holds what a profile file contains and
// the codec interface; which settings travel and how accounts are restored is
// the profile service's business.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/error.hpp"

namespace tovu::profile {

// Too large, not JSON, or without the format name.
inline const base::Sentinel ErrNotProfile{"profile: not a profile file"};
// The file, or its settings block, was written by a newer version.
inline const base::Sentinel ErrNewerProfile{"profile: written by a newer version"};
// A profile file whose content is wrong.
inline const base::Sentinel ErrMalformed{"profile: malformed"};

struct Account {
  std::string ID;
  std::string Label;
  std::string User;
  std::string Server;  // the registrar without its "sip:" scheme
  std::string AuthUser;
  std::string OutboundProxy;
  std::string StunServer;
  std::string Transport;
  int ExpiresSeconds = 0;
  int KeepAliveSeconds = 0;
  std::string VoicemailNumber;
  bool Enabled = false;
  bool Default = false;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Profile {
  std::chrono::system_clock::time_point ExportedAt{};
  std::string AppVersion;
  shared::port::Settings Settings;
  std::vector<Account> Accounts;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Keeps no state.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual base::Result<std::string> Encode(const Profile& p) const = 0;
  virtual base::Result<Profile> Decode(std::string_view data) const = 0;
};

}  // namespace tovu::profile
