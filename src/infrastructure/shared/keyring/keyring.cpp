#include "infrastructure/shared/keyring/keyring.hpp"

#include "base/format.hpp"

namespace tovu::keyring {
namespace {

using shared::port::ErrNotFound;

// The vault's own "not found" becomes the port's, so callers need to know
// one sentinel only; every other error is passed on unchanged.
base::Error MapNotFound(std::string_view key, const base::Error& err) {
  if (base::Is(err, ErrSecretNotFound)) return base::Errorf("keyring: {}: {}", base::Quote(key), ErrNotFound);
  return err;
}

}  // namespace

base::Status Store::Put(std::string_view key, std::string_view value) { return vault_->Set(kService, key, value); }

base::Result<std::string> Store::Get(std::string_view key) {
  auto got = vault_->Get(kService, key);
  if (!got) return base::Fail(MapNotFound(key, got.error()));
  if (got->empty()) return base::Fail(base::Errorf("keyring: {}: {}", base::Quote(key), ErrNotFound));
  return got;
}

base::Status Store::Delete(std::string_view key) {
  auto st = vault_->Delete(kService, key);
  if (!st) return base::Fail(MapNotFound(key, st.error()));
  return {};
}

AutoStore NewAuto(const std::filesystem::path& data_dir, base::Logger log) {
  return NewAuto(SecretServiceVault(), data_dir, std::move(log));
}

base::Result<VaultState> Vault::Look(std::chrono::milliseconds) {
  if (auto st = Set(kService, kProbeEntry, "ok"); !st) return base::Fail(st.error());
  (void)Delete(kService, kProbeEntry);
  return VaultState::kReady;
}

AutoStore NewAuto(std::shared_ptr<Vault> vault, const std::filesystem::path& data_dir, base::Logger log) {
  auto vault_store = std::make_shared<Store>(vault);
  auto looked = vault->Look(kProbeLimit);
  if (looked && *looked == VaultState::kReady) return {vault_store, false, Where::kVault};
  if (looked && *looked == VaultState::kLocked) {
    log.Info("keyring: the default keyring is locked -- it asks to be unlocked when a secret is first needed");
    return {vault_store, false, Where::kLockedVault};
  }
  // Creating a keyring would ask the person for a new password at every
  // start: the file store is used instead, without asking.
  const base::Error why = looked ? base::Error(base::Errorf("the Secret Service has no default keyring")) : looked.error();
  if (data_dir.empty()) {
    log.Warn("keyring: OS vault unavailable and no data dir -- secrets will fail per-operation", {{"err", why}});
    return {vault_store, false, Where::kNone};
  }
  auto file = NewFile(data_dir);
  if (!file) {
    log.Warn("keyring: OS vault unavailable and the file fallback failed -- secrets will fail per-operation",
             {{"vaultErr", why}, {"fallbackErr", file.error()}});
    return {vault_store, false, Where::kNone};
  }
  log.Warn("keyring: OS vault unavailable -- using the AES-256-GCM file fallback (ADR-005, reduced protection §20.2)",
           {{"err", why}, {"file", (*file)->Path().string()}});
  return {std::shared_ptr<FileStore>(std::move(*file)), true, Where::kFile};
}

int MigrateLegacy(Vault& vault, const std::vector<std::string>& names) {
  int moved = 0;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (vault.Get(kService, name)) continue;  // a value under the current service wins
    auto legacy = vault.Get(kLegacyService, name);
    if (!legacy || legacy->empty()) continue;
    // On a failed write the legacy entry stays, so the next start tries again.
    if (!vault.Set(kService, name, *legacy)) continue;
    (void)vault.Delete(kLegacyService, name);
    ++moved;
  }
  return moved;
}

}  // namespace tovu::keyring
