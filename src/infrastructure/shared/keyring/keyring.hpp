// The secret store: SIP passwords and tokens kept out of the settings file
// and the database. Secrets live in the desktop's credential vault (the
// freedesktop Secret Service); when that does not work, in an AES-256-GCM
// sealed file in the data folder. NewAuto picks one of the two at start.
//
// The file fallback is obfuscation, not protection: its key derives from the
// world-readable machine id and a salt stored beside the file, so anyone who
// can read the data folder can open it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::keyring {

// The vault service every entry of the program lives under, and the one an
// older version used.
inline constexpr std::string_view kService = "Tovu Phone";
inline constexpr std::string_view kLegacyService = "Qiv Tovu Phone";
// Written and removed again by NewAuto to see whether the vault works.
inline constexpr std::string_view kProbeEntry = "qiv/vault-probe";
// The largest secret the vault takes, in bytes.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// Reported by a Vault for an entry it does not hold.
inline const base::Sentinel ErrSecretNotFound{"secret not found in keyring"};
// Reported by a Vault for a secret longer than kMaxSecretBytes.
inline const base::Sentinel ErrSecretTooBig{"data passed to Set was too big"};

// How long the start looks at the vault before it settles for the file
// store: the window waits for that look.
inline constexpr std::chrono::seconds kProbeLimit{2};

// What a look at the vault found.
enum class VaultState {
  kReady,      // it stores and reads without asking anyone
  kLocked,     // its default keyring is locked: the first use asks to unlock it
  kNoKeyring,  // it has no default keyring: storing would ask to create one
};

// The operating system's credential vault: entries addressed by a service
// name and an entry name. Implementations report a missing entry with
// ErrSecretNotFound.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual base::Status Set(std::string_view service, std::string_view entry, std::string_view secret) = 0;
  virtual base::Result<std::string> Get(std::string_view service, std::string_view entry) = 0;
  virtual base::Status Delete(std::string_view service, std::string_view entry) = 0;
  // Whether the vault works, found out without prompting anyone and within
  // `limit`; an error when it does not answer in time or at all. This one
  // writes and removes kProbeEntry (and does not bound the time).
  virtual base::Result<VaultState> Look(std::chrono::milliseconds limit);
};

// The freedesktop Secret Service on the session bus (gnome-keyring, KWallet,
// KeePassXC). Entries go to the default collection, labelled
// "<service>:<entry>". A call that gets no answer within `timeout` (a vault
// waiting on an unlock prompt nobody can see) fails instead of hanging. Its
// Look reads whether the default collection exists and is locked, and
// writes its probe only into an unlocked one.
std::shared_ptr<Vault> SecretServiceVault(std::chrono::milliseconds timeout = std::chrono::seconds(25));

// The port over the vault, under kService.
class Store final : public shared::port::SecretStore {
 public:
  explicit Store(std::shared_ptr<Vault> vault) : vault_(std::move(vault)) {}

  base::Status Delete(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  base::Status Put(std::string_view key, std::string_view value) override;

 private:
  std::shared_ptr<Vault> vault_;
};

// The fallback: secrets.bin in the data folder, sealed with a key derived by
// scrypt from the machine id and secrets.salt. Reads and rewrites of the file
// are serialised inside the process by a mutex and between processes by an
// advisory lock on secrets.bin.lock.
class FileStore final : public shared::port::SecretStore {
 public:
  // Opens (creating the salt on first use) the fallback in `dir`, keyed for
  // `machine_id`. Does not read secrets.bin.
  static base::Result<std::unique_ptr<FileStore>> Open(const std::filesystem::path& dir, std::string_view machine_id);
  ~FileStore() override;

  base::Status Delete(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  base::Status Put(std::string_view key, std::string_view value) override;

  // The sealed file, secrets.bin.
  const std::filesystem::path& Path() const { return path_; }

 private:
  using Key = std::array<unsigned char, 32>;
  FileStore(std::filesystem::path dir, const Key& key);

  std::mutex mu_;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  Key key_{};
};

// The fallback in `dir` for this machine.
base::Result<std::unique_ptr<FileStore>> NewFile(const std::filesystem::path& dir);

// This machine's id (/etc/machine-id), or the empty text when it cannot be read.
std::string MachineID();

// Which store NewAuto chose.
enum class Where {
  kVault,        // the vault, ready
  kLockedVault,  // the vault, locked: the first use asks to unlock it
  kFile,         // the file fallback, which protects less
  kNone,         // neither works: every operation fails
};

struct AutoStore {
  std::shared_ptr<shared::port::SecretStore> store;
  bool fallback = false;  // the file store is in use
  Where where = Where::kNone;
};

// Looks at the Secret Service once, for at most kProbeLimit and without
// prompting anyone, and returns the vault store when it works or is only
// locked, else the file fallback in `data_dir` (when given and usable), else
// the vault store whose every operation then fails. Never fails itself.
// The choice holds for the life of the process: nothing asks the vault
// again once the file store took over.
AutoStore NewAuto(const std::filesystem::path& data_dir, base::Logger log = {});
// The same over a given vault.
AutoStore NewAuto(std::shared_ptr<Vault> vault, const std::filesystem::path& data_dir, base::Logger log = {});

// Moves each named entry from kLegacyService to kService unless the current
// service already holds it; returns how many were moved. Works on the vault
// whichever store NewAuto chose.
int MigrateLegacy(Vault& vault, const std::vector<std::string>& names);

}  // namespace tovu::keyring
