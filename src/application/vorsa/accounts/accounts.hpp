// The account service: the one place where SIP accounts are created, edited,
// enabled, made default and deleted. It turns the account form into a
// validated record, refuses a second account with the same address, keeps the
// password in the secret store under a reference made from the account id,
// keeps exactly one enabled account flagged as the default outbound one,
// publishes the account events and starts or stops each account's line. It
// also records the registration outcomes the SIP layer reports and runs the
// start-up steps (legacy migration, starting every enabled line).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/account/account.hpp"

namespace tovu::accounts {

using base::Context;

inline const base::Sentinel ErrPasswordRequired{"accounts: password required"};
inline const base::Sentinel ErrLineNotStarted{"accounts: saved, but the line did not start"};
inline const base::Sentinel ErrDuplicateAccount{"accounts: an account with this address exists"};

// Rides on the error that wraps ErrDuplicateAccount ("<sentinel>: <label>
// (<id>)"): the existing account with the same address.
struct DuplicateError {
  std::string ID;
  std::string Label;
};

// The service's view of SIP registration.
class Lines {
 public:
  virtual ~Lines() = default;
  // Starts the account's registration loop and returns at once; refuses only
  // an account the SIP layer cannot serve.
  virtual base::Status Register(const Context& ctx, const vorsa::port::AccountSnapshot& account) = 0;
  virtual base::Status SubscribeMWI(const Context& ctx, const vorsa::port::AccountSnapshot& account) = 0;
  virtual base::Status Unregister(const Context& ctx, std::string_view accountID) = 0;
};

// The account form, every text as typed.
struct Input {
  std::string Label{};
  std::string User{};
  std::string Server{};
  std::string AuthUser{};
  std::string OutboundProxy{};
  std::string StunServer{};
  std::string Transport{};
  int ExpiresSeconds = 0;
  int KeepAliveSeconds = 0;
  std::string VoicemailNumber{};
  std::string Password{};
};

// The single account older versions kept in the settings file.
struct Legacy {
  std::string User{};
  std::string Server{};
  std::string AuthUser{};
  std::string OutboundProxy{};
  std::string StunServer{};
  std::string Transport{};
  int ExpiresSeconds = 0;
  int KeepAliveSeconds = 0;
  std::string VoicemailNumber{};
};

struct Deps {
  std::shared_ptr<vorsa::port::AccountRepo> Repo;
  std::shared_ptr<shared::port::SecretStore> Secrets;
  std::shared_ptr<accounts::Lines> Lines;
  std::shared_ptr<shared::port::UnitOfWork> UoW;  // may be null: no transactions
  std::shared_ptr<shared::port::Clock> Clock;
  std::shared_ptr<shared::port::IDGenerator> IDs;
  std::shared_ptr<shared::port::EventBus> Bus;  // may be null: nothing is published
  base::Logger Log;                             // default: the process logger
  // Told about every line the SIP layer refused to start; may be empty.
  std::function<void(const std::string& accountID, const base::Error& err)> Refused;
};

// The id is set whenever the account was saved, also when Err wraps
// ErrLineNotStarted (saved, but not registered).
struct Created {
  std::string ID;
  base::Status Err;
};

struct Migrated {
  bool Created = false;
  std::string ID;
};

// The secret-store entry of an account's password.
std::string SecretRefFor(std::string_view accountID);

// Splits a scheme off a typed server: "sips:" (any case) forces "tls",
// "sip:" (any case) keeps the transport; nothing else is changed.
std::pair<std::string, std::string> ServerScheme(std::string_view server, std::string_view transport);

class Service {
 public:
  explicit Service(Deps deps);

  // ---- reading (no lock)
  base::Result<std::vector<account::SipAccount>> List(const Context& ctx) const;
  // A malformed id wraps shared::port::ErrNotFound.
  base::Result<account::SipAccount> ByID(const Context& ctx, std::string_view id) const;
  // The oldest enabled account flagged default outbound, if any.
  base::Result<std::optional<account::SipAccount>> Default(const Context& ctx) const;
  // The cached default id ("" when none); safe from any thread.
  std::string DefaultID() const;
  void Refresh(const Context& ctx);
  // Validates a form without any store (no password, no duplicate check).
  base::Status Check(const Input& in) const;

  // ---- changing (each under the mutation lock)
  Created Create(const Context& ctx, const Input& in);
  Created CreateWithSecretRef(const Context& ctx, std::string_view ref, const Input& in);
  base::Status Update(const Context& ctx, std::string_view id, const Input& in);
  base::Status Delete(const Context& ctx, std::string_view id);
  base::Status SetEnabled(const Context& ctx, std::string_view id, bool enabled);
  // An id that does not parse or names no stored account wraps
  // shared::port::ErrNotFound; a disabled one account::ErrValidation.
  base::Status SetDefault(const Context& ctx, std::string_view id);
  // Composes the operations above; not one atomic step.
  base::Status Restore(const Context& ctx, std::string_view id, const Input& in, bool enabled);

  // ---- start-up
  // Turns the legacy account into the first stored one, once, on an empty store.
  base::Result<Migrated> MigrateLegacy(const Context& ctx, std::string_view legacyRef, const Legacy& legacy);
  // Starts every enabled account's line; the failures joined, one per line.
  base::Status StartAll(const Context& ctx);

  // ---- registration outcomes, from the SIP layer's registration tasks
  void OnRegistrationStateChanged(const Context& ctx, const vorsa::port::RegStateChange& change);

 private:
  account::Time Now() const { return deps_.Clock->Now(); }
  base::Result<account::Params> Normalise(const account::ID& id, const account::SecretRef& ref,
                                          const Input& in) const;
  base::Status Repeats(const Context& ctx, const account::SipAccount& candidate) const;
  base::Status Tx(const Context& ctx, const shared::port::UnitOfWork::TxFunc& fn);
  base::Status SaveWithDefault(const Context& ctx, account::SipAccount& changed);
  void Publish(account::SipAccount& a);
  Created CreateLocked(const Context& ctx, const account::ID& id, const account::SecretRef& ref, bool storePassword,
                       bool enabled, const Input& in);
  base::Status Start(const Context& ctx, const account::SipAccount& a);
  void Stop(const Context& ctx, const account::ID& id);
  void SetDefaultID(std::string id);

  Deps deps_;
  std::mutex mu_;  // serialises every changing operation
  std::atomic<std::shared_ptr<const std::string>> defaultID_;
  std::mutex regMu_;  // guards reg_
  std::map<account::ID, account::SipAccount> reg_;
};

}  // namespace tovu::accounts
