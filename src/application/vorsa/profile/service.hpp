// The profile service: exports the settings and SIP accounts into a profile
// file and imports one, account by account, with the passwords the user
// gives (a file never carries one). Which settings travel is the settings
// rule's: those that could divert, record or expose calls, weaken their
// protection or open the phone to others keep their local values on import,
// and the preview and the report name the ones the file wanted to change.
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
  std::shared_ptr<const shared::port::ProfileSettings> Rules;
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

// What importing a profile would do to this machine's settings, by their
// settings-file names: those it changes, and those it wants to change but
// that keep their local values.
struct SettingsPreview {
  std::vector<std::string> Changed;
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
  // Against the stored settings; changes nothing.
  base::Result<SettingsPreview> Preview(const Context& ctx, const Profile& p);
  base::Result<std::map<std::string, bool>> Existing(const Context& ctx, const Profile& p);
  // On a failure after the settings were written, the report so far rides
  // along in the error's result.
  base::Result<Report> Import(const Context& ctx, const Profile& p, const std::vector<Pick>& picks);

 private:
  Deps d_;
};

}  // namespace tovu::profile
