// Identifiers, method kinds, canonical method values and identity keys.
#include "base/format.hpp"
#include "base/text.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"
#include "domain/shared/ulid/ulid.hpp"

namespace tovu::contact {
namespace {

// Shared by the three id parsers below. ulid::ParseStrict serves as a check here: its result is
// dropped and the id keeps the caller's own text, so a lower-case ULID stays lower case. The what
// argument names the id in the message.
template <class T>
base::Result<T> parseIdentifier(std::string_view text, std::string_view what) {
  if (auto st = ulid::ParseStrict(text); !st) {
    return base::Fail(
        base::Errorf("{}: {} {}: {}", ErrValidation, what, base::Quote(text), st.error()));
  }
  return T(std::string(text));
}

// A value must already be trimmed and non-empty.
base::Result<std::string> canonicalSip(std::string_view v) {
  // The limit applies to the trimmed value as passed in, before "sip:" is put in front of it
  // below.
  if (v.size() > kMaxSipValueBytes) {
    return base::Fail(
        base::Errorf("{}: sip value longer than {} bytes", ErrValidation, kMaxSipValueBytes));
  }
  std::string text(v);
  if (!detail::hasPrefixFold(v, "sip:") && !detail::hasPrefixFold(v, "sips:")) {
    // With no scheme, the at sign decides. "100@pbx" becomes "sip:100@pbx", while "+55 (11)
    // 9876-5432" loses its separators and is kept as the bare number "+551198765432". A plain word
    // such as "alice" therefore fails as a dial string, not as a URI.
    if (v.find('@') == std::string_view::npos) {
      auto ds = dialstring::Parse(detail::stripSeparators(v));
      if (!ds) {
        return base::Fail(
            base::Errorf("{}: sip value {}: {}", ErrValidation, base::Quote(v), ds.error()));
      }
      return ds->String();
    }
    text = "sip:" + text;
  }
  auto uri = sipuri::Parse(text);
  if (!uri) {
    return base::Fail(
        base::Errorf("{}: sip value {}: {}", ErrValidation, base::Quote(text), uri.error()));
  }
  // "sip:pbx" parses as a URI with a host alone, but the identity key is built from user and host,
  // so a user part is required.
  if (uri->User().empty()) {
    return base::Fail(
        base::Errorf("{}: sip value {} has no user part", ErrValidation, base::Quote(text)));
  }
  return uri->String();
}

base::Result<std::string> canonicalTel(std::string_view v) {
  // The size test keeps a lone "tel:" whole, so it fails as a dial string and the message still
  // quotes what was given. "TEL:123" becomes "123".
  if (v.size() > 4 && detail::hasPrefixFold(v, "tel:")) v.remove_prefix(4);
  auto ds = dialstring::Parse(detail::stripSeparators(v));
  if (!ds) {
    return base::Fail(base::Errorf("{}: phone {}: {}", ErrValidation, base::Quote(v), ds.error()));
  }
  return ds->String();
}

base::Result<std::string> canonicalEmail(std::string_view v) {
  if (v.size() > kMaxEmailBytes) {
    return base::Fail(
        base::Errorf("{}: e-mail longer than {} bytes", ErrValidation, kMaxEmailBytes));
  }
  // The scheme is dropped after the length check, so "mailto:" counts towards the limit.
  if (v.size() > 7 && detail::hasPrefixFold(v, "mailto:")) v.remove_prefix(7);
  if (auto st = detail::parseAddrSpec(v); !st) {
    return base::Fail(
        base::Errorf("{}: e-mail {} is not a bare address", ErrValidation, base::Quote(v)));
  }
  // Upper and lower case are kept for display; keyFor folds them when two addresses are compared.
  return std::string(v);
}

// Trims first, because the helpers expect a trimmed, non-empty value. The last branch handles
// e-mail and does not test the kind itself.
base::Result<std::string> canonical(const Kind& kind, std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  base::Result<std::string> out;
  if (v.empty()) {
    out = base::Fail(base::Errorf("{}: empty {} value", ErrValidation, kind.String()));
  } else if (kind == KindSip) {
    out = canonicalSip(v);
  } else if (kind == KindTel) {
    out = canonicalTel(v);
  } else {
    out = canonicalEmail(v);
  }
  // One wrapper for the four branches, so a caller can test for ErrMethodValue and still find the
  // inner error with base::Is.
  if (!out) return base::Fail(base::Errorf("{}: {}", ErrMethodValue, out.error()));
  return out;
}

std::string keyFor(const Kind& kind, std::string_view value) {
  if (kind == KindSip) {
    // A SIP value that does not parse as a URI is a bare number. It is keyed like a phone number,
    // without its leading plus.
    if (auto uri = sipuri::Parse(value)) return detail::uriKey(uri->User(), uri->Host());
    return std::string(detail::withoutPlus(value));
  }
  if (kind == KindTel) return std::string(detail::withoutPlus(value));
  return detail::lowerText(value);
}

}  // namespace

base::Result<ID> ParseID(std::string_view text) {
  return parseIdentifier<ID>(text, "contact id");
}
base::Result<GroupID> ParseGroupID(std::string_view text) {
  return parseIdentifier<GroupID>(text, "group id");
}
base::Result<MethodID> ParseMethodID(std::string_view text) {
  return parseIdentifier<MethodID>(text, "method id");
}

// Compares in lower case and returns the known constant. The error quotes the text as passed,
// blanks included.
base::Result<Kind> ParseKind(std::string_view text) {
  const std::string k = detail::lowerText(base::TrimSpace(text));
  for (const Kind* known : {&KindSip, &KindTel, &KindEmail}) {
    if (k == known->String()) return *known;
  }
  return base::Fail(base::Errorf("{}: method kind {} (want sip|tel|email)", ErrValidation,
                                 base::Quote(text)));
}

// Carries no kind, so a SIP and a tel method that both hold "+15550100" share the key "15550100".
// KeyOf adds the kind to keep them apart.
std::string Method::Key() const { return keyFor(kind_, value_); }

// Checks id, then kind, then value, and returns the first failure. The Method is filled in after
// the checks have passed.
base::Result<Method> NewMethod(const MethodID& id, const Kind& kind, std::string_view value,
                               bool primary) {
  if (auto parsed = ParseMethodID(id.String()); !parsed) return base::Fail(parsed.error());
  if (auto k = ParseKind(kind.String()); !k) return base::Fail(k.error());
  auto v = canonical(kind, value);
  if (!v) return base::Fail(v.error());
  Method m;
  m.id_ = id;
  m.kind_ = kind;
  m.value_ = std::move(*v);
  m.primary_ = primary;
  return m;
}

base::Result<std::string> CanonicalValue(const Kind& kind, std::string_view value) {
  if (auto k = ParseKind(kind.String()); !k) return base::Fail(k.error());
  return canonical(kind, value);
}

// Does not validate: the value should already be canonical, as CanonicalValue returns it.
std::string KeyOf(const Kind& kind, std::string_view value) {
  return kind.String() + "|" + keyFor(kind, value);
}

}  // namespace tovu::contact
