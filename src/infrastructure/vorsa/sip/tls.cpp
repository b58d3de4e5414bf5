#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {
namespace {

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error(fmt::format("read {}: failed", path)));
  return ss.str();
}

// The PEM certificates of `text` that OpenSSL can read, re-encoded; other
// blocks (keys, garbage) are left out.
std::string PemCertificates(const std::string& text, int& count) {
  count = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!in) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (!cert) break;
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      out.append(data, static_cast<std::size_t>(n));
      ++count;
    }
    BIO_free(mem);
    X509_free(cert);
  }
  BIO_free(in);
  return out;
}

}  // namespace

base::Result<psip::TlsConfig> LoadTLSConfig(const TlsFiles& files) {
  psip::TlsConfig cfg;
  cfg.system_roots = true;
  cfg.server_name = files.ServerName;
  if (!files.CAFile.empty()) {
    auto text = ReadAll(files.CAFile);
    if (!text) return base::Fail(base::Wrap("sip tls: ca bundle", text.error()));
    int n = 0;
    cfg.ca_pem = PemCertificates(*text, n);
    if (n == 0) return base::Fail(base::Error(fmt::format("sip tls: {} carries no PEM certificates", files.CAFile)));
  }
  if (!files.ChainFile.empty()) {
    auto text = ReadAll(files.ChainFile);
    if (!text) return base::Fail(base::Wrap("sip tls: chain", text.error()));
    int n = 0;
    std::string pem = PemCertificates(*text, n);
    if (n == 0) return base::Fail(base::Error(fmt::format("sip tls: {} carries no PEM certificates", files.ChainFile)));
    // The verifier builds chains through certificates of the store but only
    // accepts one that ends in a self-signed root (no partial chains): an
    // intermediate here completes a chain and anchors none.
    cfg.ca_pem += pem;
  }
  if (files.ClientCert.empty() != files.ClientKey.empty()) {
    return base::Fail(base::Error("sip tls: mutual TLS needs both a client cert and key"));
  }
  if (!files.ClientCert.empty()) {
    auto cert = ReadAll(files.ClientCert);
    auto key = cert ? ReadAll(files.ClientKey) : base::Result<std::string>();
    if (!cert || !key) return base::Fail(base::Wrap("sip tls: client keypair", !cert ? cert.error() : key.error()));
    // Check the pair here so that a bad file shows at start, not at the
    // first TLS connection.
    BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
    BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
    X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = x && k && X509_check_private_key(x, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
      return base::Fail(base::Error("sip tls: client keypair: certificate and key do not form a usable pair"));
    }
    cfg.cert_pem = std::move(*cert);
    cfg.key_pem = std::move(*key);
  }
  return cfg;
}

}  // namespace tovu::vorsa::sip
