// The release manifest as it travels: an envelope holding the signed body as
// raw JSON and a detached signature, the body's records, and the canonical
// form of a JSON value, which is the exact byte string the release service
// signs and the program verifies.
//
// Member names are matched without regard to the letter case of ASCII
// letters; when a name occurs twice, the last one counts. The envelope
// refuses members it does not know; the body ignores them (the signature
// still covers them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovu::wire {

inline const base::Sentinel ErrMalformedEnvelope{"update: malformed envelope"};
inline const base::Sentinel ErrUnexpectedSchema{"update: unexpected manifest schema"};
inline const base::Sentinel ErrUnexpectedAlg{"update: unexpected signature algorithm"};
inline const base::Sentinel ErrNotCanonical{"update: value cannot be canonicalised"};

inline constexpr std::string_view kSchema = "qiv.softphone.manifest/1";
inline constexpr std::string_view kAlgEd25519 = "ed25519";

inline constexpr std::string_view kEnforcementForced = "forced";
inline constexpr std::string_view kEnforcementNotify = "notify";
inline constexpr std::string_view kEnforcementOptional = "optional";

inline constexpr std::string_view kKindBinarySwap = "binary-swap";
inline constexpr std::string_view kKindInstallerNsis = "installer-nsis";

struct Signature {
  std::string Alg;
  std::string KeyID;
  std::string Value;  // standard base64 with padding

  bool operator==(const Signature&) const = default;
};

struct Envelope {
  std::string Signed;  // the signed body's raw bytes
  wire::Signature Signature;
};

struct Artifact {
  std::string Kind;
  std::string URL;
  std::int64_t SizeBytes = 0;
  std::string SHA256;  // hexadecimal

  bool operator==(const Artifact&) const = default;
};

struct Signed {
  std::string Schema;
  std::string ReleaseID;
  std::string Version;
  std::string Channel;
  std::string Platform;
  std::string Arch;
  std::int64_t Sequence = 0;
  std::string IssuedAt;
  std::string ExpiresAt;
  wire::Artifact Artifact;
  std::string NotesURL;      // empty when absent
  std::string MinSupported;  // empty when absent
  std::string Enforcement;

  bool operator==(const Signed&) const = default;
};

// The canonical form of one JSON value: no white space; object members
// sorted by name in byte order, the last of two equal names kept; numbers
// only as base-10 64-bit integers, written as they stand; strings with the
// short escapes \b \t \n \f \r \" \\, \u00xx for the other code points below
// U+0020, and everything else as raw UTF-8. Refused (ErrNotCanonical):
// invalid JSON, trailing content, fractions and exponents, integers out of
// range, invalid UTF-8, lone surrogate escapes, and names in one object that
// differ only in letter case (which a signer cannot have meant).
base::Result<std::string> Canonical(std::string_view body);

// Decodes the first JSON value of `raw` as an envelope; what follows it is
// not looked at. Errors wrap ErrMalformedEnvelope.
base::Result<Envelope> UnmarshalEnvelope(std::string_view raw);

// Decodes the signed body and checks its schema (ErrMalformedEnvelope,
// ErrUnexpectedSchema).
base::Result<Signed> ReadSigned(std::string_view body);

// "forced" and "notify" as they are; every other text is "optional".
std::string_view EnforcementOf(std::string_view enforcement);

}  // namespace tovu::wire
