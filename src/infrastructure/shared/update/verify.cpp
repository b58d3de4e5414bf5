/*
 * Turns a signed envelope into a Manifest, or into an error that carries a UPD_ code. Verify
 * passes the key map, the time and the lowest accepted sequence to the platform verifier and sends
 * a failure through MapErr. Keys builds a key map from the build's own key text.
 */
#include "infrastructure/shared/update/update.hpp"

namespace tovu::shared::update {

verify::KeyMap Keys() {
  verify::KeyMap keys;
  auto key = verify::DecodeBase64(buildconfig::kReleasePublicKey);
  if (key && key->size() == verify::kPublicKeySize) keys.emplace(buildconfig::kReleaseKeyId, std::move(*key));
  return keys;
}

base::Error MapErr(const base::Error& failure) {
  struct Row {
    const base::Sentinel* core;
    const base::Sentinel* code;
  };
  static const Row kRows[] = {
      {&wire::ErrUnexpectedAlg, &ErrUpdBadAlg},
      {&verify::ErrUnknownKey, &ErrUpdUnknownKey},
      {&verify::ErrMalformedSignature, &ErrUpdBadSignature},
      {&verify::ErrBadSignature, &ErrUpdBadSignature},
      {&verify::ErrExpired, &ErrUpdExpired},
      {&verify::ErrSequenceRegressed, &ErrUpdSequenceRegression},
      {&wire::ErrMalformedEnvelope, &ErrUpdBadShape},
      {&wire::ErrUnexpectedSchema, &ErrUpdBadShape},
      {&wire::ErrNotCanonical, &ErrUpdBadShape},
  };
  // The first row whose core sentinel the failure wraps picks the code: a malformed and a wrong
  // signature both become UPD_BAD_SIGNATURE.
  for (const Row& row : kRows) {
    if (base::Is(failure, *row.core)) return base::Errorf("{}: {}", *row.code, failure);
  }
  // A failure outside the table still gets a code.
  return base::Errorf("{}: unmapped core error: {}", ErrUpdBadShape, failure);
}

base::Result<Manifest> Verify(std::string_view envelope, const verify::KeyMap& keys, SystemTime now,
                              std::int64_t min_sequence) {
  auto verified = verify::Verify(envelope, verify::Ring(keys), now, min_sequence);
  if (!verified) return base::Fail(MapErr(verified.error()));
  return Manifest{std::move(verified->Signed), std::move(verified->Signature)};
}

}  // namespace tovu::shared::update
