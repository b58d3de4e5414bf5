// The endpoint's TLS identity: minting a self-signed certificate, checking a
// certificate and key pair, and the per-install identity on disk.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"

namespace tovu::mcp {
namespace {

// Creates, verifies, stores and installs the certificate and key used for TLS. GeneratedKeyPair
// reuses the stored pair if CheckPair accepts it, and otherwise has MintSelfSigned make one and
// writes it to disk. UseKeyPair loads a pair into an SSL_CTX. Pairs travel between these functions
// as PEM text and are parsed anew in each. OpenSSL objects are mostly held in unique_ptrs whose
// deleter calls the matching free function, so early returns release them, and OpenSSL failures
// become errors through Failed.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The newest OpenSSL error, as text.
std::string SslError() {
  // One queued error is taken and the rest are dropped, so that leftovers are not blamed on a
  // later call.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Error Failed(std::string_view what) { return base::Error(fmt::format("{}: {}", what, SslError())); }

bool IsIP(std::string_view host) {
  const std::string s(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The certificate is passed as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so the extension is freed here whether or not adding it worked.
bool AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<KeyPair> MintSelfSigned(std::string_view host) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(Failed("mcp-tls keygen"));

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return base::Fail(Failed("mcp-tls serial"));
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));  // below 2^128

  CertPtr cert(X509_new());
  X509_NAME* name = X509_NAME_new();
  // Each step runs only if those before it succeeded, which keeps null pointers out of the later
  // calls. Version 2 is how X.509 encodes v3, which extensions require. Both name setters copy the
  // name, so it is freed once below.
  bool ok = cert && serial && name != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(kCertCommonName.data()),
                                       static_cast<int>(kCertCommonName.size()), -1, 0) == 1 &&
            X509_set_subject_name(cert.get(), name) == 1 && X509_set_issuer_name(cert.get(), name) == 1;
  X509_NAME_free(name);
  // From an hour ago, for clocks a little behind, to ten calendar years on.
  time_t now = time(nullptr);
  struct tm until {};
  gmtime_r(&now, &until);
  // timegm normalises a date that does not exist: 29 February 2028 plus ten years becomes 1 March
  // 2038.
  until.tm_year += 10;
  time_t later = timegm(&until);
  ok = ok && X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &later) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1;
  // For the host "box.lan" the list gains "DNS:box.lan" before the loopback addresses; a numeric
  // host is added as an IP entry at the end. In "IP:::1" the first colon ends the prefix and "::1"
  // is the address.
  std::string san = fmt::format("DNS:localhost,DNS:{}", kCertLocalName);
  if (!host.empty() && !IsIP(host)) san += fmt::format(",DNS:{}", host);
  san += ",IP:127.0.0.1,IP:::1";
  if (!host.empty() && IsIP(host)) san += fmt::format(",IP:{}", host);
  // Signing comes last because the signature covers the dates, key and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than zero.
  ok = ok && AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(cert.get(), NID_ext_key_usage, "serverAuth") && AddExt(cert.get(), NID_subject_alt_name, san) &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(Failed("mcp-tls cert"));

  BioPtr certOut(BIO_new(BIO_s_mem()));
  if (!certOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1) return base::Fail(Failed("mcp-tls cert"));
  // SEC 1 ("EC PRIVATE KEY"), the traditional form of an EC key.
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key can be read back without a prompt.
  if (!keyOut || PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                      nullptr) != 1) {
    return base::Fail(Failed("mcp-tls key"));
  }
  return KeyPair{BioText(certOut.get()), BioText(keyOut.get())};
}

// Succeeds if both parts parse, the key belongs to the certificate and, unless host is empty, the
// certificate covers it. Only the first certificate in the PEM is looked at.
base::Status CheckPair(const KeyPair& pair, std::string_view host) {
  BioPtr certIn(BIO_new_mem_buf(pair.CertPEM.data(), static_cast<int>(pair.CertPEM.size())));
  CertPtr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail(Failed("certificate"));
  BioPtr keyIn(BIO_new_mem_buf(pair.KeyPEM.data(), static_cast<int>(pair.KeyPEM.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail(Failed("private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) return base::Fail(Failed("the key does not match"));
  if (!host.empty()) {
    const std::string h(host);
    // Addresses and names are matched against different kinds of entry, so each needs its own
    // call. Both return 1 for a match, 0 for none and a negative value on error.
    const int covered = IsIP(h) ? X509_check_ip_asc(cert.get(), h.c_str(), 0)
                                : X509_check_host(cert.get(), h.c_str(), h.size(), 0, nullptr);
    if (covered != 1) return base::Fail(base::Error(fmt::format("the certificate does not cover {}", h)));
  }
  return {};
}

base::Status UseKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  BioPtr certIn(BIO_new_mem_buf(pair.CertPEM.data(), static_cast<int>(pair.CertPEM.size())));
  CertPtr leaf(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  // The context takes its own reference, so leaf is still released here.
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return base::Fail(Failed("certificate"));
  // The rest of the file is the chain towards the issuer, in order.
  while (X509* next = PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns the certificate; it is freed here only when the call fails.
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return base::Fail(Failed("certificate chain"));
    }
  }
  ERR_clear_error();  // the end of the file reads as an error
  BioPtr keyIn(BIO_new_mem_buf(pair.KeyPEM.data(), static_cast<int>(pair.KeyPEM.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  // The certificate is already in place, so the key can be checked against it.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::Fail(Failed("private key"));
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return base::Fail(Failed("protocol version"));
  // On a server this means clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return {};
}

base::Result<KeyPair> GeneratedKeyPair(std::string_view stateDir, std::string_view host, const base::Logger& log) {
  if (stateDir.empty()) {
    log.Warn("mcp: no state dir -- generating an ephemeral TLS identity (changes every start)");
    return MintSelfSigned(host);
  }
  const std::filesystem::path dir = std::filesystem::path(stateDir) / "mcp-tls";
  const auto certPath = dir / "cert.pem";
  const auto keyPath = dir / "key.pem";
  auto cert = base::ReadFile(certPath);
  auto key = base::ReadFile(keyPath);
  if (cert && key) {
    KeyPair stored{*cert, *key};
    // A pair that is damaged, mismatched or does not cover the current host is replaced. Changing
    // to a host outside the stored certificate's names therefore gives a new identity.
    if (CheckPair(stored, host)) return stored;
  }
  auto minted = MintSelfSigned(host);
  if (!minted) return minted;
  if (auto st = base::MakeDirAll(dir); !st) return base::Fail(base::Errorf("mcp-tls dir: {}", st.error()));
  // Written whole with mode 0600; the key never lies around readable.
  if (auto st = base::WriteFileAtomic(certPath, minted->CertPEM); !st) {
    return base::Fail(base::Errorf("mcp-tls cert: {}", st.error()));
  }
  if (auto st = base::WriteFileAtomic(keyPath, minted->KeyPEM); !st) {
    return base::Fail(base::Errorf("mcp-tls key: {}", st.error()));
  }
  log.Info("mcp: generated the per-install TLS identity", {{"dir", dir.string()}});
  return minted;
}

}  // namespace tovu::mcp
