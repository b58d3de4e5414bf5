// The profile service: exports the settings and SIP accounts into a profile
// file and imports one, account by account, with the passwords the user
// gives (a file never carries one). Settings that can open the phone to
// others keep their local values on import; the report names the ones the
// file wanted to change.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/profile/profile.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/account/account.hpp"

namespace tovu::profile {

using base::Context;

inline const base::Sentinel ErrNoProfile{"profile: no profile to import"};

// The account service as the profile service uses it.
class AccountSet {
 public:
  virtual ~AccountSet() = default;
  virtual base::Result<std::vector<account::SipAccount>> List(const Context& ctx) = 0;
  // Every account rule, no store touched.
  virtual base::Status Check(const accounts::Input& in) const = 0;
  virtual base::Status Restore(const Context& ctx, std::string_view id, const accounts::Input& in, bool enabled) = 0;
  virtual base::Status SetDefault(const Context& ctx, std::string_view id) = 0;
};

// AccountSet over the account service.
class ServiceAccounts final : public AccountSet {
 public:
  explicit ServiceAccounts(std::shared_ptr<accounts::Service> svc) : svc_(std::move(svc)) {}
  base::Result<std::vector<account::SipAccount>> List(const Context& ctx) override { return svc_->List(ctx); }
  base::Status Check(const accounts::Input& in) const override { return svc_->Check(in); }
  base::Status Restore(const Context& ctx, std::string_view id, const accounts::Input& in, bool enabled) override {
    return svc_->Restore(ctx, id, in, enabled);
  }
  base::Status SetDefault(const Context& ctx, std::string_view id) override { return svc_->SetDefault(ctx, id); }

 private:
  std::shared_ptr<accounts::Service> svc_;
};

struct Deps {
  std::shared_ptr<shared::port::SettingsStore> Settings;
  std::shared_ptr<AccountSet> Accounts;
  std::shared_ptr<const profile::Codec> Codec;
  std::shared_ptr<shared::port::Clock> Clock;
  std::string AppVersion;
  base::Logger Log;
};

// The user's answer for one account of a profile.
struct Pick {
  std::string ID;
  bool Include = false;
  std::string Password;
};

struct Failure {
  std::string ID;
  base::Error Err;
};

struct Report {
  std::vector<std::string> Imported;  // in file order
  std::vector<Failure> Failed;
  std::vector<std::string> NotRegistered;
  shared::port::Settings Settings;  // as stored after the import
  // Settings that an import never takes from a file, by their settings-file
  // names, which this file wanted to change; they kept their local values.
  std::vector<std::string> Kept;
};

// Rides on the error of a refused account: its 1-based place and label.
struct InvalidAccount {
  int Position = 0;
  std::string Label;
};

// Checks a decoded profile; the first refused account gives an error
// "profile: account N (label): cause" carrying InvalidAccount.
base::Status Check(const Profile& p, const AccountSet& accounts);

// The form of a profile account with the given password.
accounts::Input InputOf(const Account& a, std::string password);

// The settings a profile carries: no legacy account, consent, platform
// domain or setup flag.
shared::port::Settings Portable(shared::port::Settings s);

class Service {
 public:
  explicit Service(Deps deps) : d_(std::move(deps)) {}

  base::Result<Profile> Snapshot(const Context& ctx);
  struct Exported {
    std::string Bytes;
    Profile Snapshot;
  };
  base::Result<Exported> Export(const Context& ctx);
  base::Result<Profile> Read(std::string_view data);
  base::Result<std::map<std::string, bool>> Existing(const Context& ctx, const Profile& p);
  // On a failure after the settings were written, the report so far rides
  // along in the error's result.
  base::Result<Report> Import(const Context& ctx, const Profile& p, const std::vector<Pick>& picks);

 private:
  Deps d_;
};

}  // namespace tovu::profile
