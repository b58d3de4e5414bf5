// libsrtp's own AES counter mode and HMAC-SHA1, for tests and benchmarks
// that compare our primitives with them. The library exports both types
// though its headers do not declare them.
#pragma once

#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include "platform/srtp/evp_crypto.hpp"

extern "C" {
extern const srtp_cipher_type_t srtp_aes_icm_128;
extern const srtp_auth_type_t srtp_hmac;
}

namespace tovu::srtp::evp {

// While one lives, new contexts get libsrtp's own primitives; contexts keep
// the primitives they were created with. libsrtp must be initialised (any
// Context::Create does it). Not for use while other threads create contexts.
class ScopedBuiltInCrypto {
 public:
  ScopedBuiltInCrypto() {
    status_ = srtp_replace_cipher_type(&srtp_aes_icm_128, SRTP_AES_ICM_128);
    if (status_ == srtp_err_status_ok) status_ = srtp_replace_auth_type(&srtp_hmac, SRTP_HMAC_SHA1);
  }
  ~ScopedBuiltInCrypto() { Install(); }
  ScopedBuiltInCrypto(const ScopedBuiltInCrypto&) = delete;
  ScopedBuiltInCrypto& operator=(const ScopedBuiltInCrypto&) = delete;

  srtp_err_status_t Status() const { return status_; }

 private:
  srtp_err_status_t status_;
};

}  // namespace tovu::srtp::evp
