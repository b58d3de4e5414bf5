// The Secret Service vault over libsecret's synchronous calls. Each call runs
// with a cancellable that a watchdog cancels after the timeout, so a vault
// that waits for an unlock prompt cannot hang the caller.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"

namespace tovu::keyring {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.tovu.Phone.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Owns a GError and turns it into our error.
struct GErrorBox {
  GError* err = nullptr;
  ~GErrorBox() {
    if (err != nullptr) g_error_free(err);
  }
  base::Error ToError(std::string_view op) const {
    return base::Errorf("secret service: {}: {}", op, err != nullptr ? err->message : "failed");
  }
};

// The attributes that address one entry.
struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  Attributes(std::string_view service, std::string_view entry) {
    g_hash_table_insert(table, g_strndup("service", 7), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strndup("user", 4), g_strndup(entry.data(), entry.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A cancellable that a watchdog thread cancels once the time is up, unless the
// call returned first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

class SecretServiceVaultImpl final : public Vault {
 public:
  explicit SecretServiceVaultImpl(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~SecretServiceVaultImpl() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  SecretServiceVaultImpl(const SecretServiceVaultImpl&) = delete;
  SecretServiceVaultImpl& operator=(const SecretServiceVaultImpl&) = delete;

  base::Status Set(std::string_view service, std::string_view entry, std::string_view secret) override {
    if (secret.size() > kMaxSecretBytes) return base::Fail(ErrSecretTooBig);
    std::lock_guard lock(mu_);
    if (auto st = Connect(); !st) return st;
    Attributes attrs(service, entry);
    const std::string label = fmt::format("{}:{}", service, entry);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Deadline deadline(timeout_);
    GErrorBox e;
    const gboolean ok = secret_password_storev_binary_sync(Schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, deadline.get(), &e.err);
    secret_value_unref(value);
    if (!ok) return base::Fail(e.ToError("store"));
    return {};
  }

  base::Result<std::string> Get(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (auto st = Connect(); !st) return base::Fail(st.error());
    Attributes attrs(service, entry);
    Deadline deadline(timeout_);
    GErrorBox e;
    SecretValue* value = secret_password_lookupv_binary_sync(Schema(), attrs.table, deadline.get(), &e.err);
    if (e.err != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return base::Fail(e.ToError("lookup"));
    }
    if (value == nullptr) return base::Fail(ErrSecretNotFound);
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string out(data, len);
    secret_value_unref(value);
    return out;
  }

  base::Result<VaultState> Look(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    Deadline deadline(limit);
    if (auto st = Connect(deadline.get()); !st) return base::Fail(st.error());
    GErrorBox e;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &e.err);
    if (service == nullptr) return base::Fail(e.ToError("connect"));
    // Reading the alias and the lock state asks no one.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &e.err);
    g_object_unref(service);
    if (e.err != nullptr) return base::Fail(e.ToError("default keyring"));
    if (collection == nullptr) return VaultState::kNoKeyring;
    const bool locked = secret_collection_get_locked(collection) != FALSE;
    g_object_unref(collection);
    if (locked) return VaultState::kLocked;
    // Unlocked: the probe's own write tells whether storing works.
    Attributes attrs(kService, kProbeEntry);
    const std::string label = fmt::format("{}:{}", kService, kProbeEntry);
    SecretValue* value = secret_value_new("ok", 2, "text/plain");
    const gboolean ok = secret_password_storev_binary_sync(Schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, deadline.get(), &e.err);
    secret_value_unref(value);
    if (!ok) return base::Fail(e.ToError("store"));
    GErrorBox cleared;
    (void)secret_password_clearv_sync(Schema(), attrs.table, deadline.get(), &cleared.err);
    return VaultState::kReady;
  }

  base::Status Delete(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (auto st = Connect(); !st) return st;
    Attributes attrs(service, entry);
    Deadline deadline(timeout_);
    GErrorBox e;
    const gboolean removed = secret_password_clearv_sync(Schema(), attrs.table, deadline.get(), &e.err);
    if (e.err != nullptr) return base::Fail(e.ToError("clear"));
    if (!removed) return base::Fail(ErrSecretNotFound);
    return {};
  }

 private:
  // GLib's shared session connection raises SIGTERM in the process when the
  // bus goes away; a softphone in a call must not die with its keyring, so
  // that is switched off before libsecret first uses the connection. The
  // connection is a shared singleton: holding it keeps the setting alive.
  base::Status Connect() {
    Deadline deadline(timeout_);
    return Connect(deadline.get());
  }
  base::Status Connect(GCancellable* cancellable) {
    if (bus_ != nullptr) return {};
    GErrorBox e;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &e.err);
    if (bus_ == nullptr) return base::Fail(e.ToError("session bus"));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    return {};
  }

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<Vault> SecretServiceVault(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceVaultImpl>(timeout);
}

}  // namespace tovu::keyring
