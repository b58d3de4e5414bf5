/*
 * Turns the raw text of a signed release manifest into a Verified value, or into the error of the
 * first check that fails. Verify runs the whole path: it parses the envelope, looks up the key in
 * the ring, decodes the signature with the strict base64 reader and checks it with OpenSSL over
 * the canonical bytes. Only then is the body parsed, from the same signed text, and held against
 * the clock and the lowest allowed sequence. No state is kept between calls, so the caller
 * supplies both.
 */
#include "platform/release/verify/verify.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/format.hpp"

namespace tovu::verify {
namespace {

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; left at zero, it would decode like 'A'. '=' stays at -1
  // as well, so padding in a data position is refused.
  t.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

base::Error IllegalAt(std::size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. OpenSSL may answer 0 or a negative
  // value on failure, so only exactly 1 counts as success.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<std::string> Ring::ManifestKey(std::string_view key_id) const {
  auto it = keys_.find(key_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  // A text of 10 characters is reported at byte 8, where the incomplete group starts.
  if (text.size() % 4 != 0) return base::Fail(IllegalAt(text.size() - text.size() % 4));
  std::size_t pad = 0;
  // At most two '=' count as padding. In "A===" the second character is therefore a data position,
  // and the table refuses it at byte 1.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data = last ? 4 - pad : 4;
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      std::int8_t v = 0;
      if (j < data) {
        v = kBase64Values[c];
        if (v < 0) return base::Fail(IllegalAt(i + j));
      } else if (c != '=') {
        return base::Fail(IllegalAt(i + j));
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // In "QR==" the values 16 and 17 give 0x411000; one byte is taken, and the 0x1000 left in the
    // lower 16 bits is refused at byte 1. "QQ==" gives 0x410000 and passes as "A".
    const std::size_t bytes = data - 1;  // 4 characters carry 3 bytes, 3 carry 2, 2 carry 1
    if (data < 2) return base::Fail(IllegalAt(i + data));
    // The bits a shorter group leaves unused must be zero.
    if (bytes < 3 && (acc & ((1u << (8 * (3 - bytes))) - 1)) != 0) return base::Fail(IllegalAt(i + data - 1));
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<char>((acc >> (16 - 8 * b)) & 0xFF));
  }
  return out;
}

base::Result<std::string> SigningInput(std::string_view raw_signed) { return wire::Canonical(raw_signed); }

base::Status AcceptSequence(std::int64_t sequence, std::int64_t min_sequence) {
  if (sequence < min_sequence) {
    return base::Fail(base::Errorf("{}: {} after {}", ErrSequenceRegressed, sequence, min_sequence));
  }
  return {};
}

base::Result<Verified> Verify(std::string_view envelope, const KeyRing& ring, std::chrono::system_clock::time_point now,
                              std::int64_t min_sequence) {
  auto env = wire::UnmarshalEnvelope(envelope);
  if (!env) return base::Fail(env.error());
  const wire::Signature& sig = env->Signature;
  if (sig.Alg != wire::kAlgEd25519) {
    return base::Fail(base::Errorf("{}: {}", wire::ErrUnexpectedAlg, base::Quote(sig.Alg)));
  }
  auto key = ring.ManifestKey(sig.KeyID);
  if (!key) return base::Fail(base::Errorf("{}: {}", ErrUnknownKey, base::Quote(sig.KeyID)));
  // A ring may hold a key of any length. Checking here names the key in the error, where a refusal
  // by OpenSSL would show only as ErrBadSignature.
  if (key->size() != kPublicKeySize) {
    return base::Fail(
        base::Errorf("{}: key {} is {} bytes, want {}", ErrUnknownKey, base::Quote(sig.KeyID), key->size(), kPublicKeySize));
  }
  auto raw_sig = DecodeBase64(sig.Value);
  if (!raw_sig) return base::Fail(base::Errorf("{}: {}", ErrMalformedSignature, raw_sig.error()));
  if (raw_sig->size() != kSignatureSize) {
    return base::Fail(base::Errorf("{}: {} bytes, want {}", ErrMalformedSignature, raw_sig->size(), kSignatureSize));
  }
  auto input = SigningInput(env->Signed);
  if (!input) return base::Fail(input.error());
  if (!VerifyEd25519(*key, *input, *raw_sig)) return base::Fail(base::Error(ErrBadSignature));
  auto body = wire::ReadSigned(env->Signed);
  if (!body) return base::Fail(body.error());
  auto expires = base::ParseRfc3339(body->ExpiresAt);
  if (!expires) {
    return base::Fail(base::Errorf("{}: expires_at {}", wire::ErrMalformedEnvelope, base::Quote(body->ExpiresAt)));
  }
  // The expiry instant itself is already too late: with an expiry of 12:00:00, a clock at 11:59:59
  // passes and one at 12:00:00 fails.
  if (!(now < *expires)) return base::Fail(base::Errorf("{}: at {}", ErrExpired, body->ExpiresAt));
  if (auto st = AcceptSequence(body->Sequence, min_sequence); !st) return base::Fail(st.error());
  return Verified{std::move(*body), env->Signature, std::move(env->Signed)};
}

}  // namespace tovu::verify
