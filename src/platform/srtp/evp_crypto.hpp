// AES-128 counter mode and HMAC-SHA1 for libsrtp's crypto kernel, over
// OpenSSL's EVP interface. Debian builds libsrtp2 against NSS, which sets up
// a fresh cipher and digest context (allocations, locks, a key import) for
// every packet; these keep one EVP context per key, keyed once, so a packet
// costs an IV reset and the transform itself. Everything SRTP-specific (key
// derivation, packet index and rollover, replay window, key limits) stays in
// libsrtp: only the two primitives it calls are swapped.
#pragma once

#include <srtp2/auth.h>
#include <srtp2/cipher.h>

namespace tovu::srtp::evp {

// Cipher id SRTP_AES_ICM_128 (key and 14-byte salt, 30 bytes), auth id
// SRTP_HMAC_SHA1 (tags of up to 20 bytes). Each carries known-answer
// vectors that libsrtp runs when the type is loaded.
extern const srtp_cipher_type_t kAesIcm128;
extern const srtp_auth_type_t kHmacSha1;

// Puts both types into libsrtp's kernel in place of the built-in ones; call
// once after srtp_init and before any session exists. libsrtp refuses a type
// that fails its own vectors or those of the type it replaces.
srtp_err_status_t Install();

}  // namespace tovu::srtp::evp
