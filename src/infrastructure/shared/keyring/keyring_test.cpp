/*
 * Checks how a secret store is chosen at start and how it reports errors, using an in-memory vault
 * whose failures and look result the tests set by hand. NewAuto calls the fake's Look, which
 * either returns the preset state or runs the base class probe through the fake's own Set and
 * Delete, so one injected write error is enough to push the choice to the file store. The tests
 * then compare the returned store, the logged warnings, the files in a temporary folder and the
 * raw vault entries. The migration tests run on the fake directly, without NewAuto.
 */
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/keyring/testutil_test.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::keyring {
namespace {

namespace fs = std::filesystem;
using shared::port::ErrNotFound;
using testing::HasSubstr;
using testsupport::RecordingHandler;

// An in-memory vault; a set `fail` error is returned by every operation on
// the service it names (any service when `fail_service` is empty).
class FakeVault final : public Vault {
 public:
  // The attempt is counted before any check, so a refused write counts too. An injected error
  // comes before the size check and hides ErrSecretTooBig.
  base::Status Set(std::string_view service, std::string_view entry, std::string_view secret) override {
    ++writes;
    if (auto e = Failing(service, fail_set)) return base::Fail(*e);
    if (secret.size() > kMaxSecretBytes) return base::Fail(ErrSecretTooBig);
    entries[{std::string(service), std::string(entry)}] = std::string(secret);
    return {};
  }
  base::Result<std::string> Get(std::string_view service, std::string_view entry) override {
    if (auto e = Failing(service, fail_get)) return base::Fail(*e);
    auto it = entries.find({std::string(service), std::string(entry)});
    if (it == entries.end()) return base::Fail(ErrSecretNotFound);
    return it->second;
  }
  // Delete obeys fail_get, not fail_set: with only fail_set in place, reads and removals still
  // work while writes fail.
  base::Status Delete(std::string_view service, std::string_view entry) override {
    if (auto e = Failing(service, fail_get)) return base::Fail(*e);
    if (entries.erase({std::string(service), std::string(entry)}) == 0) return base::Fail(ErrSecretNotFound);
    return {};
  }

  // With `look` set, what a look finds (and no probe is written).
  base::Result<VaultState> Look(std::chrono::milliseconds limit) override {
    looked_for = limit;
    // Without a preset state the base Look does a real Set and Delete of the probe on this fake,
    // so fail_set makes the look itself fail with that same error.
    return look ? base::Result<VaultState>(*look) : Vault::Look(limit);
  }

  // Reads the map directly, past the injected failures, so a test can inspect the entries while
  // the vault is failing. An absent entry gives nullopt, which stays distinct from a stored empty
  // text.
  std::optional<std::string> At(std::string_view service, std::string_view entry) const {
    auto it = entries.find({std::string(service), std::string(entry)});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<base::Error> fail_set;
  std::optional<base::Error> fail_get;  // Get and Delete
  std::string fail_service;
  std::optional<VaultState> look;
  std::chrono::milliseconds looked_for{0};
  int writes = 0;

 private:
  std::optional<base::Error> Failing(std::string_view service, const std::optional<base::Error>& e) const {
    if (e && (fail_service.empty() || fail_service == service)) return e;
    return std::nullopt;
  }
};

TEST(VaultStore, MapsTheVaultsNotFoundAndPassesOtherErrorsOn) {
  auto vault = std::make_shared<FakeVault>();
  Store store(vault);
  ASSERT_TRUE(store.Put("qiv/sip/account/1", "pw"));
  EXPECT_EQ(vault->At(kService, "qiv/sip/account/1"), "pw");
  EXPECT_EQ(store.Get("qiv/sip/account/1").value_or("?"), "pw");
  ASSERT_TRUE(store.Delete("qiv/sip/account/1"));

  auto get = store.Get("qiv/sip/account/1");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound));
  auto del = store.Delete("qiv/sip/account/1");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrNotFound));

  // Both are needed: Put meets fail_set, Get meets fail_get.
  vault->fail_set = base::Error("vault locked");
  vault->fail_get = base::Error("vault locked");
  auto put = store.Put("k", "v");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().Message(), "vault locked");
  get = store.Get("k");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Message(), "vault locked");
  // A failing vault must not look like a missing secret, or a caller could take a stored password
  // for one that was never saved.
  EXPECT_FALSE(base::Is(get.error(), ErrNotFound));
}

class NewAutoTest : public testing::Test {
 protected:
  std::shared_ptr<FakeVault> vault_ = std::make_shared<FakeVault>();
  RecordingHandler log_;
  testutil::TempDir dir_;
};

TEST_F(NewAutoTest, WorkingVaultIsChosenAndTheProbeRemoved) {
  auto got = NewAuto(vault_, dir_.path(), log_.Logger());
  EXPECT_FALSE(got.fallback);
  EXPECT_EQ(got.where, Where::kVault);
  ASSERT_TRUE(got.store);
  EXPECT_TRUE(vault_->entries.empty()) << "probe left behind";
  // A ready vault returns before any logging and before NewFile, hence no records here and no salt
  // file below.
  EXPECT_TRUE(log_.Records().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "secrets.salt"));
  ASSERT_TRUE(got.store->Put("k", "v"));
  EXPECT_EQ(vault_->At(kService, "k"), "v");
}

// The start looks at the vault for at most two seconds and asks no one: a
// vault without a default keyring gives way to the file store with no write
// to it (which would ask the person to create a keyring, at every start),
// and a locked one is kept, to be unlocked at its first use.
TEST_F(NewAutoTest, WhatTheLookFindsDecidesWithoutWritingToTheVault) {
  struct Case {
    VaultState found;
    Where want;
  };
  // kNoKeyring has to stay last: the log is cleared at the start of each round, so the warning
  // checked after the loop is the one from the final case.
  for (const Case c : {Case{VaultState::kReady, Where::kVault}, Case{VaultState::kLocked, Where::kLockedVault},
                       Case{VaultState::kNoKeyring, Where::kFile}}) {
    SCOPED_TRACE(static_cast<int>(c.found));
    vault_->look = c.found;
    log_.Clear();
    auto got = NewAuto(vault_, dir_.path(), log_.Logger());
    EXPECT_EQ(got.where, c.want);
    EXPECT_EQ(got.fallback, c.want == Where::kFile);
    EXPECT_EQ(vault_->looked_for, kProbeLimit);
    // The count is not reset between rounds, so zero here covers the earlier cases as well.
    EXPECT_EQ(vault_->writes, 0);
  }
  auto recs = log_.WithMessage(
      "keyring: OS vault unavailable -- using the AES-256-GCM file fallback (ADR-005, reduced protection §20.2)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "err"), "the Secret Service has no default keyring");
}

TEST_F(NewAutoTest, FailingVaultFallsBackToTheFile) {
  vault_->fail_set = base::Error("no secret service");
  auto got = NewAuto(vault_, dir_.path(), log_.Logger());
  ASSERT_TRUE(got.fallback);
  EXPECT_EQ(got.where, Where::kFile);
  // Opening the file store creates the salt at once, while secrets.bin appears only with the first
  // Put further down.
  EXPECT_EQ(fs::file_size(dir_.path() / "secrets.salt"), 32u);
  EXPECT_FALSE(fs::exists(dir_.path() / "secrets.bin"));

  auto recs = log_.WithMessage(
      "keyring: OS vault unavailable -- using the AES-256-GCM file fallback (ADR-005, reduced protection §20.2)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::Level::Warn);
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "err"), "no secret service");
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "file"), (dir_.path() / "secrets.bin").string());

  auto get = got.store->Get("k");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound));
  ASSERT_TRUE(got.store->Put("k", "v"));
  EXPECT_TRUE(fs::exists(dir_.path() / "secrets.bin"));
  EXPECT_EQ(got.store->Get("k").value_or("?"), "v");
  // The probe write was refused and the later Put went to the file, so nothing reached the vault.
  EXPECT_TRUE(vault_->entries.empty());
}

TEST_F(NewAutoTest, WithoutAUsableFallbackTheVaultStoreFailsPerOperation) {
  vault_->fail_set = base::Error("no secret service");

  auto no_dir = NewAuto(vault_, fs::path(), log_.Logger());
  EXPECT_FALSE(no_dir.fallback);
  EXPECT_EQ(no_dir.where, Where::kNone);
  auto recs = log_.WithMessage("keyring: OS vault unavailable and no data dir -- secrets will fail per-operation");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "err"), "no secret service");
  auto put = no_dir.store->Put("k", "v");
  ASSERT_FALSE(put.has_value());
  // The store handed back still wraps the vault, so the caller sees the vault's own error at each
  // use.
  EXPECT_EQ(put.error().Message(), "no secret service");

  log_.Clear();
  // Five bytes, where a newly created salt has 32: opening the file store fails on it.
  testutil::Spit(dir_.path() / "secrets.salt", "short");
  auto bad_salt = NewAuto(vault_, dir_.path(), log_.Logger());
  EXPECT_FALSE(bad_salt.fallback);
  recs = log_.WithMessage(
      "keyring: OS vault unavailable and the file fallback failed -- secrets will fail per-operation");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(RecordingHandler::AttrText(recs[0], "vaultErr"), "no secret service");
  EXPECT_THAT(RecordingHandler::AttrText(recs[0], "fallbackErr"), HasSubstr("keyring fallback: salt: "));
  EXPECT_FALSE(bad_salt.store->Put("k", "v").has_value());
  // The bad salt must survive untouched. The file key derives from it, so writing a new one would
  // make an existing secrets.bin unreadable.
  EXPECT_EQ(testutil::Slurp(dir_.path() / "secrets.salt"), "short");
}

TEST(MigrateLegacy, MovesOnlyWhatTheCurrentServiceLacks) {
  FakeVault vault;
  vault.entries = {
      {{std::string(kService), "both"}, "current"},
      {{std::string(kLegacyService), "both"}, "old"},
      {{std::string(kLegacyService), "legacy-only"}, "moved"},
      {{std::string(kLegacyService), "empty"}, ""},
  };
  // Only "legacy-only" counts. The empty name is skipped before the vault is asked, "both" already
  // has a current value, "empty" holds no text under the legacy service, and "nowhere" exists
  // under neither.
  const int n = MigrateLegacy(vault, {"", "both", "legacy-only", "empty", "nowhere"});
  EXPECT_EQ(n, 1);
  EXPECT_EQ(vault.At(kService, "both"), "current");
  EXPECT_EQ(vault.At(kLegacyService, "both"), "old");
  EXPECT_EQ(vault.At(kService, "legacy-only"), "moved");
  EXPECT_EQ(vault.At(kLegacyService, "legacy-only"), std::nullopt);
  EXPECT_EQ(vault.At(kService, "empty"), std::nullopt);
  EXPECT_EQ(vault.At(kLegacyService, "empty"), "");
  EXPECT_EQ(vault.At(kService, "nowhere"), std::nullopt);
}

TEST(MigrateLegacy, FailedWriteKeepsTheLegacyEntryForTheNextStart) {
  FakeVault vault;
  vault.entries = {{{std::string(kLegacyService), "alpha/dev"}, "pw"}};
  // Reads still work, so the legacy value is found and the migration stops at the write, before
  // the legacy entry would be deleted.
  vault.fail_set = base::Error("vault locked");
  EXPECT_EQ(MigrateLegacy(vault, {"alpha/dev"}), 0);
  EXPECT_EQ(vault.At(kLegacyService, "alpha/dev"), "pw");

  vault.fail_set.reset();
  EXPECT_EQ(MigrateLegacy(vault, {"alpha/dev"}), 1);
  EXPECT_EQ(vault.At(kService, "alpha/dev"), "pw");
}

}  // namespace
}  // namespace tovu::keyring
