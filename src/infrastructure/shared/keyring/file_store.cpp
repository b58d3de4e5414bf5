/*
 * Keeps named secrets in one encrypted file, sealed with AES-256-GCM under a key that scrypt
 * derives from the machine id and a stored salt. Opening a store creates or reads the salt,
 * derives the key and tries the cipher, but does not read the sealed file. Put, Get and Delete
 * each take the mutex and then the lock file, and decrypt the whole file afresh, so they see what
 * other processes wrote. Put and Delete change the decrypted map and seal all of it again.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"

namespace tovu::keyring {
namespace {

namespace fs = std::filesystem;
using shared::port::ErrNotFound;

// These sizes are part of the file formats: the salt file must hold exactly 32 bytes, and a sealed
// file spends 12 + 16 = 28 bytes on nonce and tag around the ciphertext. Twelve bytes is also
// GCM's default nonce length, so no call sets it.
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// scrypt N=32768, r=8 needs 128*r*N = 32 MiB of working memory; OpenSSL's
// default ceiling is exactly that and refuses, so raise it.
constexpr std::uint64_t kScryptN = 32768;
// N, r and p all enter the derived key: change one and existing sealed files no longer pass their
// tag check.
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
constexpr std::uint64_t kScryptMaxMem = 64ull << 20;

using Entries = std::map<std::string, std::string>;

// The oldest queued OpenSSL error, or `fallback` when the queue is empty.
base::Error SslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Later errors are dropped too, or the next failure would report a stale one.
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(std::string(buf));
}

base::Error Errno(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, base::Quote(p.string()), std::strerror(err));
}

// Wipes secrets from memory before a buffer is freed.
void Wipe(std::string& s) {
  // A plain memset may be optimised away when the buffer is about to be freed; OPENSSL_cleanse is
  // not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// An exclusive advisory lock held for the life of the object; a second
// process writing secrets waits here instead of interleaving with us.
class FileLock {
 public:
  static base::Result<FileLock> Take(const fs::path& path) {
    // The file's content is never used, only its lock. O_CLOEXEC keeps a program started by exec
    // from inheriting the descriptor, which would hold the lock after we close ours.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(Errno("open", path, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(Errno("lock", path, err));
    }
    return FileLock(fd);
  }
  // The moved-from object is left with -1, so the descriptor is closed once, by the last owner;
  // closing it earlier would drop the lock.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

base::Result<FileLock> LockFallback(const fs::path& lock_path) {
  auto lock = FileLock::Take(lock_path);
  if (!lock) return base::Fail(base::Errorf("keyring fallback: lock: {}", lock.error()));
  return lock;
}

// The salt is created once and never replaced: a new salt would orphan every
// entry sealed under the old one, so a file of the wrong length is an error.
base::Result<std::string> LoadOrCreateSalt(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return base::Fail(base::Errorf("keyring fallback: salt: {}", Errno("stat", path, ec.value())));
  if (exists) {
    auto salt = base::ReadFile(path);
    if (!salt) return base::Fail(base::Errorf("keyring fallback: salt: {}", salt.error()));
    if (salt->size() != kSaltBytes) {
      return base::Fail(base::Errorf("keyring fallback: salt: {} holds {} bytes, want {}", base::Quote(path.string()),
                                     salt->size(), kSaltBytes));
    }
    return salt;
  }
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return base::Fail(base::Errorf("keyring fallback: salt: {}", SslError("random source failed")));
  }
  // Written whole or not at all: a torn salt would read as the wrong length.
  if (auto st = base::WriteFileAtomic(path, salt); !st) {
    return base::Fail(base::Errorf("keyring fallback: salt: {}", st.error()));
  }
  return salt;
}

// Fills key with the 32 bytes AES-256 needs. The same password and salt give the same key again,
// which is what lets a later opening read the file.
base::Status DeriveKey(std::string_view password, std::string_view salt, std::array<unsigned char, 32>& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return base::Fail(SslError("scrypt unavailable"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can go at once, on the failure
  // path as well.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return base::Fail(SslError("scrypt context"));
  // OSSL_PARAM stores pointers, not values, so these locals must live until EVP_KDF_derive
  // returns.
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  std::uint64_t maxmem = kScryptMaxMem;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(kctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(SslError("scrypt failed"));
  return {};
}

// Returns nonce, ciphertext and tag in one string. GCM ciphertext is as long as the plain text, so
// the 9 bytes {"k":"v"} become 12 + 9 + 16 = 37.
base::Result<std::string> Seal(const std::array<unsigned char, 32>& key, std::string_view plain) {
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Every write uses the same key, and GCM loses its protection if a nonce repeats under one key,
  // so a failed random source stops the write.
  if (RAND_bytes(nonce, kNonceBytes) != 1) {
    return base::Fail(base::Errorf("keyring fallback: nonce: {}", SslError("random source failed")));
  }
  CipherCtx c;
  int len = 0;
  auto* body = nonce + kNonceBytes;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
    return base::Fail(base::Errorf("keyring fallback: seal: {}", SslError("encryption failed")));
  }
  return out;
}

// The cipher and its GCM mode are set up once with the key when the store
// opens, so a library without them fails the opening, not each write.
base::Status CheckCipher(const std::array<unsigned char, 32>& key) {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (aes == nullptr) return base::Fail(base::Errorf("keyring fallback: cipher: {}", SslError("AES-256 unavailable")));
  CipherCtx c;
  // A fixed nonce will do here because nothing is encrypted with it; the call only sets up key and
  // mode.
  const unsigned char nonce[kNonceBytes] = {};
  const bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, aes, nullptr, key.data(), nonce) == 1;
  EVP_CIPHER_free(aes);
  if (!ok) return base::Fail(base::Errorf("keyring fallback: gcm: {}", SslError("GCM mode unavailable")));
  return {};
}

// Opens nonce ‖ ciphertext ‖ tag. A wrong key and changed bytes look alike:
// the tag does not match.
base::Result<std::string> Unseal(const std::array<unsigned char, 32>& key, std::string_view sealed) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  // The caller must pass at least 12 bytes, since substr throws beyond the end; Load checks this.
  // With 12 to 27 bytes no whole tag is left, and the answer is the same as for a wrong tag.
  std::string_view rest = sealed.substr(kNonceBytes);
  if (rest.size() < kTagBytes) {
    return base::Fail(base::Error("keyring fallback: unseal: message authentication failed"));
  }
  const std::size_t n = rest.size() - kTagBytes;
  std::string plain(n, '\0');
  CipherCtx c;
  int len = 0;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, rest.data() + n, kTagBytes);
  auto* outp = reinterpret_cast<unsigned char*>(plain.data());
  // DecryptUpdate writes plain text before anything is verified. The tag must be set before
  // DecryptFinal, which compares it, and only then may the text be used; on failure it is wiped.
  const bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c.ctx, outp, &len, reinterpret_cast<const unsigned char*>(rest.data()),
                                    static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, outp + len, &len) == 1;
  if (!ok) {
    // The error text is fixed, so OpenSSL's queued errors are dropped here and cannot surface in a
    // later SslError.
    ERR_clear_error();
    Wipe(plain);
    return base::Fail(base::Error("keyring fallback: unseal: message authentication failed"));
  }
  return plain;
}

}  // namespace

// Surrounding white space is trimmed because each byte of the id enters the derived key. An
// unreadable file gives an empty id rather than an error.
std::string MachineID() {
  auto id = base::ReadFile("/etc/machine-id");
  if (!id) return {};
  return std::string(base::TrimSpace(*id));
}

base::Result<std::unique_ptr<FileStore>> NewFile(const fs::path& dir) { return FileStore::Open(dir, MachineID()); }

// A store opens even if the sealed file belongs to another machine id; the mismatch shows at the
// first Put, Get or Delete. A missing folder fails already at the lock file, which cannot be
// created there.
base::Result<std::unique_ptr<FileStore>> FileStore::Open(const fs::path& dir, std::string_view machine_id) {
  std::string salt;
  {
    // Two processes starting at once must not each create a salt.
    auto lock = LockFallback(dir / "secrets.bin.lock");
    if (!lock) return base::Fail(lock.error());
    auto s = LoadOrCreateSalt(dir / "secrets.salt");
    if (!s) return base::Fail(s.error());
    // The lock ends with this block, so other processes do not wait while scrypt runs.
    salt = std::move(*s);
  }
  Key key{};
  if (auto st = DeriveKey(machine_id, salt, key); !st) {
    return base::Fail(base::Errorf("keyring fallback: derive key: {}", st.error()));
  }
  if (auto st = CheckCipher(key); !st) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail(st.error());
  }
  std::unique_ptr<FileStore> store(new FileStore(dir, key));
  // The store has its own copy by now, which its destructor wipes; this local one would otherwise
  // stay on the stack.
  OPENSSL_cleanse(key.data(), key.size());
  return store;
}

FileStore::FileStore(fs::path dir, const Key& key)
    : path_(dir / "secrets.bin"), lock_path_(dir / "secrets.bin.lock"), key_(key) {}

FileStore::~FileStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {

// Reads and opens secrets.bin; a missing file holds no entries.
base::Result<Entries> Load(const fs::path& path, const std::array<unsigned char, 32>& key) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // An error here means we cannot tell whether the file exists. Taking it for missing would let
    // Put replace existing entries with a single new one.
    if (ec) return base::Fail(base::Errorf("keyring fallback: read: {}", Errno("stat", path, ec.value())));
    return Entries{};
  }
  auto sealed = base::ReadFile(path);
  if (!sealed) return base::Fail(base::Errorf("keyring fallback: read: {}", sealed.error()));
  if (sealed->size() < kNonceBytes) return base::Fail(base::Error("keyring fallback: sealed file truncated"));
  auto plain = Unseal(key, *sealed);
  if (!plain) return base::Fail(plain.error());
  Entries entries;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // check below.
  const auto doc = nlohmann::json::parse(*plain, nullptr, false);
  Wipe(*plain);
  if (!doc.is_object()) return base::Fail(base::Error("keyring fallback: decode: not a JSON object"));
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return base::Fail(base::Errorf("keyring fallback: decode: entry {} is not a text", base::Quote(name)));
    }
    entries[name] = value.get<std::string>();
  }
  return entries;
}

// Seals the entries under a fresh nonce and replaces secrets.bin.
base::Status Save(const fs::path& path, const std::array<unsigned char, 32>& key, const Entries& entries) {
  // Entries are encoded and sealed in memory first, so a failure in either step leaves the old
  // file as it was. The JSON dump throws, for instance, on text that is not valid UTF-8.
  std::string plain;
  try {
    // Members in ascending order of name (the map's order), compact.
    plain = nlohmann::json(entries).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("keyring fallback: encode: {}", e.what()));
  }
  auto sealed = Seal(key, plain);
  Wipe(plain);
  if (!sealed) return base::Fail(sealed.error());
  if (auto st = base::WriteFileAtomic(path, *sealed); !st) {
    // A failed rename is reported apart from a failed write of the new content.
    if (base::As<base::RenameFailed>(st.error()) != nullptr) {
      return base::Fail(base::Errorf("keyring fallback: replace: {}", st.error()));
    }
    return base::Fail(base::Errorf("keyring fallback: write: {}", st.error()));
  }
  return {};
}

base::Error NotFound(std::string_view key) {
  return base::Errorf("keyring fallback: {}: {}", base::Quote(key), ErrNotFound);
}

}  // namespace

// Reading, changing and writing back happen under both locks; without them two writers could start
// from the same entries and the later save would lose the earlier one. A file that fails to load
// ends the call before Save, so it is not overwritten.
base::Status FileStore::Put(std::string_view key, std::string_view value) {
  std::lock_guard guard(mu_);
  auto lock = LockFallback(lock_path_);
  if (!lock) return base::Fail(lock.error());
  auto entries = Load(path_, key_);
  if (!entries) return base::Fail(entries.error());
  (*entries)[std::string(key)] = std::string(value);
  return Save(path_, key_, *entries);
}

base::Result<std::string> FileStore::Get(std::string_view key) {
  std::lock_guard guard(mu_);
  auto lock = LockFallback(lock_path_);
  if (!lock) return base::Fail(lock.error());
  auto entries = Load(path_, key_);
  if (!entries) return base::Fail(entries.error());
  auto it = entries->find(std::string(key));
  // An entry with an empty value counts as absent here, although Delete still finds and removes
  // it.
  if (it == entries->end() || it->second.empty()) return base::Fail(NotFound(key));
  return it->second;
}

base::Status FileStore::Delete(std::string_view key) {
  std::lock_guard guard(mu_);
  auto lock = LockFallback(lock_path_);
  if (!lock) return base::Fail(lock.error());
  auto entries = Load(path_, key_);
  if (!entries) return base::Fail(entries.error());
  // Returning before Save leaves the file untouched when there is nothing to delete.
  if (entries->erase(std::string(key)) == 0) return base::Fail(NotFound(key));
  return Save(path_, key_, *entries);
}

}  // namespace tovu::keyring
