// Verification of a signed release manifest against a ring of Ed25519
// public keys, in a fixed order of checks: algorithm, key, signature
// encoding, canonical form, signature, body, expiry, sequence. Nothing of
// the body is believed before the signature over its canonical bytes holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/release/wire/wire.hpp"

namespace tovu::verify {

inline const base::Sentinel ErrUnknownKey{"release: unknown key id"};
inline const base::Sentinel ErrMalformedSignature{"release: malformed signature"};
inline const base::Sentinel ErrBadSignature{"release: signature does not verify"};
inline const base::Sentinel ErrExpired{"release: manifest has expired"};
inline const base::Sentinel ErrSequenceRegressed{"release: sequence regressed"};

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Key identifier to raw public key bytes.
using KeyMap = std::map<std::string, std::string, std::less<>>;

class KeyRing {
 public:
  virtual ~KeyRing() = default;
  // The raw public key filed under `key_id`, of any length.
  virtual std::optional<std::string> ManifestKey(std::string_view key_id) const = 0;
};

class Ring final : public KeyRing {
 public:
  explicit Ring(KeyMap keys) : keys_(std::move(keys)) {}
  std::optional<std::string> ManifestKey(std::string_view key_id) const override;

 private:
  KeyMap keys_;
};

struct Verified {
  wire::Signed Signed;
  wire::Signature Signature;
  std::string Raw;  // the signed body as it came
};

base::Result<Verified> Verify(std::string_view envelope, const KeyRing& ring, std::chrono::system_clock::time_point now,
                              std::int64_t min_sequence);

// The bytes the signature covers: the canonical form of the raw body.
base::Result<std::string> SigningInput(std::string_view raw_signed);

// A sequence below the minimum fails (ErrSequenceRegressed); an equal one
// passes.
base::Status AcceptSequence(std::int64_t sequence, std::int64_t min_sequence);

// Standard base64 (RFC 4648, section 4) held strictly: padding required,
// nothing but the alphabet (no line breaks or blanks), and the unused bits
// of the last character zero, so one value has exactly one text.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tovu::verify
