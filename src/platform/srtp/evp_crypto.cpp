#include "platform/srtp/evp_crypto.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tovu::srtp::evp {
namespace {

constexpr int kAesKeyLen = 16;
constexpr int kIcmSaltLen = 14;
constexpr int kShaLen = 20;
// The block counter is the IV's low 16 bits: one IV covers at most 2^16
// blocks, and OpenSSL's carry into the higher bits must never be reached.
constexpr std::uint64_t kMaxKeystream = std::uint64_t{1} << 20;

// Fetched once: a fetch looks the algorithm up under the library's locks.
struct Algorithms {
  EVP_CIPHER* aesCtr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};

const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// libsrtp owns these objects between its alloc and dealloc calls; they live
// in malloc's memory so no replaced operator new of the program is involved.
template <class T>
T* Make() {
  void* p = std::malloc(sizeof(T));
  return p ? new (p) T : nullptr;
}

template <class T>
void Destroy(T* t) {
  if (!t) return;
  t->~T();
  std::free(t);
}

// --- AES-128 counter mode --------------------------------------------------

struct Icm {
  srtp_cipher_t base{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The session salt, shifted left 16 bits; XORed with each IV.
  std::array<std::uint8_t, 16> offset{};
  bool keyed = false;
  // Keystream bytes the current IV may still give.
  std::uint64_t left = 0;

  ~Icm() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(offset.data(), offset.size());
  }
};

srtp_err_status_t IcmAlloc(srtp_cipher_t** c, int keyLen, int /*tagLen*/) {
  if (keyLen != kAesKeyLen + kIcmSaltLen) return srtp_err_status_bad_param;
  if (!Algs().aesCtr) return srtp_err_status_init_fail;
  auto* icm = Make<Icm>();
  if (!icm || !icm->ctx) {
    Destroy(icm);
    return srtp_err_status_alloc_fail;
  }
  icm->base.type = &kAesIcm128;
  icm->base.state = icm;
  icm->base.key_len = keyLen;
  icm->base.algorithm = SRTP_AES_ICM_128;
  *c = &icm->base;
  return srtp_err_status_ok;
}

srtp_err_status_t IcmDealloc(srtp_cipher_t* c) {
  if (!c) return srtp_err_status_bad_param;
  Destroy(static_cast<Icm*>(c->state));
  return srtp_err_status_ok;
}

srtp_err_status_t IcmInit(void* state, const std::uint8_t* key) {
  auto* icm = static_cast<Icm*>(state);
  icm->keyed = false;
  icm->left = 0;
  if (EVP_EncryptInit_ex2(icm->ctx, Algs().aesCtr, key, nullptr, nullptr) != 1) {
    return srtp_err_status_cipher_fail;
  }
  icm->offset.fill(0);
  std::memcpy(icm->offset.data(), key + kAesKeyLen, kIcmSaltLen);
  icm->keyed = true;
  return srtp_err_status_ok;
}

srtp_err_status_t IcmSetIv(void* state, std::uint8_t* iv, srtp_cipher_direction_t /*dir*/) {
  auto* icm = static_cast<Icm*>(state);
  if (!icm->keyed) return srtp_err_status_cipher_fail;
  std::array<std::uint8_t, 16> counter;
  for (std::size_t i = 0; i < counter.size(); ++i) counter[i] = icm->offset[i] ^ iv[i];
  // Only the IV is given: the key schedule stays, the keystream restarts.
  const bool ok = EVP_EncryptInit_ex2(icm->ctx, nullptr, nullptr, counter.data(), nullptr) == 1;
  const std::uint64_t firstBlock = (std::uint64_t{counter[14]} << 8) | counter[15];
  icm->left = ok ? kMaxKeystream - firstBlock * 16 : 0;
  return ok ? srtp_err_status_ok : srtp_err_status_cipher_fail;
}

// Encryption and decryption are one XOR with the keystream, in place; calls
// after one IV continue its keystream.
srtp_err_status_t IcmCrypt(void* state, std::uint8_t* buf, unsigned int* len) {
  auto* icm = static_cast<Icm*>(state);
  if (*len > icm->left) return srtp_err_status_terminus;
  int out = 0;
  if (EVP_EncryptUpdate(icm->ctx, buf, &out, buf, static_cast<int>(*len)) != 1 ||
      static_cast<unsigned int>(out) != *len) {
    return srtp_err_status_cipher_fail;
  }
  icm->left -= *len;
  return srtp_err_status_ok;
}

// RFC 3711 appendix B.2: the keystream of the first three blocks for the
// given key and salt with a zero IV (plaintext of zeros).
const std::uint8_t kIcmKey[kAesKeyLen + kIcmSaltLen] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::uint8_t kIcmIv[16] = {};
const std::uint8_t kIcmZeros[48] = {};
const std::uint8_t kIcmStream[48] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d,
                                     0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7,
                                     0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab, 0x41, 0xe9, 0x5b, 0x3b,
                                     0xb0, 0xa2, 0xe8, 0xdd, 0x47, 0x79, 0x01, 0xe4, 0xfc, 0xa8, 0x94, 0xc0};
const srtp_cipher_test_case_t kIcmVector = {
    kAesKeyLen + kIcmSaltLen, kIcmKey, kIcmIv, 48, kIcmZeros, 48, kIcmStream, 0, nullptr, 0, nullptr};

// --- HMAC-SHA1 ---------------------------------------------------------------

struct Hmac {
  srtp_auth_t base{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().hmac);

  ~Hmac() { EVP_MAC_CTX_free(ctx); }
};

srtp_err_status_t HmacAlloc(srtp_auth_t** a, int keyLen, int outLen) {
  if (keyLen < 0 || keyLen > kShaLen || outLen < 0 || outLen > kShaLen) return srtp_err_status_bad_param;
  if (!Algs().hmac) return srtp_err_status_init_fail;
  auto* h = Make<Hmac>();
  if (!h || !h->ctx) {
    Destroy(h);
    return srtp_err_status_alloc_fail;
  }
  h->base.type = &kHmacSha1;
  h->base.state = h;
  h->base.out_len = outLen;
  h->base.key_len = keyLen;
  h->base.prefix_len = 0;
  *a = &h->base;
  return srtp_err_status_ok;
}

srtp_err_status_t HmacDealloc(srtp_auth_t* a) {
  if (!a) return srtp_err_status_bad_param;
  Destroy(static_cast<Hmac*>(a->state));
  return srtp_err_status_ok;
}

// Keys the context, which computes the pads once; Start then only copies
// the keyed state back.
srtp_err_status_t HmacInit(void* state, const std::uint8_t* key, int keyLen) {
  auto* h = static_cast<Hmac*>(state);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return EVP_MAC_init(h->ctx, key, static_cast<std::size_t>(keyLen), params) == 1 ? srtp_err_status_ok
                                                                                  : srtp_err_status_fail;
}

srtp_err_status_t HmacStart(void* state) {
  return EVP_MAC_init(static_cast<Hmac*>(state)->ctx, nullptr, 0, nullptr) == 1 ? srtp_err_status_ok
                                                                                : srtp_err_status_fail;
}

srtp_err_status_t HmacUpdate(void* state, const std::uint8_t* buf, int len) {
  if (len < 0) return srtp_err_status_bad_param;
  return EVP_MAC_update(static_cast<Hmac*>(state)->ctx, buf, static_cast<std::size_t>(len)) == 1
             ? srtp_err_status_ok
             : srtp_err_status_fail;
}

// Takes the last bytes, finishes and writes the first tagLen bytes of the MAC.
srtp_err_status_t HmacCompute(void* state, const std::uint8_t* buf, int len, int tagLen, std::uint8_t* tag) {
  if (tagLen < 0 || tagLen > kShaLen) return srtp_err_status_bad_param;
  if (auto st = HmacUpdate(state, buf, len); st != srtp_err_status_ok) return st;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac;
  std::size_t n = 0;
  if (EVP_MAC_final(static_cast<Hmac*>(state)->ctx, mac.data(), &n, mac.size()) != 1 ||
      n != static_cast<std::size_t>(kShaLen)) {
    return srtp_err_status_fail;
  }
  std::memcpy(tag, mac.data(), static_cast<std::size_t>(tagLen));
  OPENSSL_cleanse(mac.data(), n);
  return srtp_err_status_ok;
}

// RFC 2202, HMAC-SHA1 test cases 1 and 2.
const std::uint8_t kHmacKey1[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const std::uint8_t kHmacData1[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const std::uint8_t kHmacTag1[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const std::uint8_t kHmacKey2[] = {'J', 'e', 'f', 'e'};
const std::uint8_t kHmacData2[] = {'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n',
                                   't', ' ', 'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'};
const std::uint8_t kHmacTag2[20] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                    0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
const srtp_auth_test_case_t kHmacVector2 = {sizeof kHmacKey2, kHmacKey2, sizeof kHmacData2, kHmacData2, 20,
                                            kHmacTag2,        nullptr};
const srtp_auth_test_case_t kHmacVector1 = {sizeof kHmacKey1, kHmacKey1,    sizeof kHmacData1, kHmacData1, 20,
                                            kHmacTag1,        &kHmacVector2};

}  // namespace

const srtp_cipher_type_t kAesIcm128 = {IcmAlloc,    IcmDealloc,      IcmInit,
                                       nullptr,     IcmCrypt,        IcmCrypt,
                                       IcmSetIv,    nullptr,         "AES-128 counter mode (OpenSSL EVP)",
                                       &kIcmVector, SRTP_AES_ICM_128};

const srtp_auth_type_t kHmacSha1 = {
    HmacAlloc,     HmacDealloc,   HmacInit, HmacCompute, HmacUpdate, HmacStart, "HMAC-SHA1 (OpenSSL EVP)",
    &kHmacVector1, SRTP_HMAC_SHA1};

srtp_err_status_t Install() {
  if (auto st = srtp_replace_cipher_type(&kAesIcm128, SRTP_AES_ICM_128); st != srtp_err_status_ok) return st;
  return srtp_replace_auth_type(&kHmacSha1, SRTP_HMAC_SHA1);
}

}  // namespace tovu::srtp::evp
