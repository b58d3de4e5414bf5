// SDES crypto attributes (RFC 4568) and DTLS-SRTP lines (RFC 5763, 8122).
#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "infrastructure/vorsa/media/sdputil/text.hpp"

namespace tovu::sdputil {
namespace {

// Key and salt are stored back to back, 16 and 14 bytes for both suites in RFC 4568. Inline,
// NewCryptoKey and ParseCryptoAll copy by the sizes of Key and Salt, so those two must add up to
// this value. In base64 it makes 40 characters without padding.
constexpr std::size_t kKeySaltBytes = 30;

// Takes the oldest error from the calling thread's OpenSSL queue. The fallback text covers a
// failure that queued nothing, such as the size check in OpenSslRandom.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "openssl: unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();  // leave nothing behind for the thread's next OpenSSL call
  return buf;
}

base::Status OpenSslRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes its length as an int, so the size is checked before the cast. Only a return
  // of 1 means the buffer was filled.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail(base::Error(OpenSslError()));
  }
  return {};
}

std::string Base64(std::span<const std::uint8_t> in) {
  // Each started group of three bytes takes four characters, and the encoder also writes a closing
  // NUL. For 30 bytes that is 4 * 10 + 1 = 41, and the resize below drops the NUL to leave 40.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, refused unless it is well formed:
// whole quanta, alphabet characters only, "=" only as the last one or two.
// (The OpenSSL block decoder alone skips blanks and counts padding as data.)
std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view in) {
  // The upper limit also keeps the later cast to int in range.
  if (in.size() % 4 != 0 || in.size() > 4096) return std::nullopt;
  std::size_t pad = 0;
  // "QQ==" gives a pad of 2 and "QUI=" a pad of 1. In "A===" the pad is still 2, so the loop meets
  // the first "=" and refuses the text.
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    if (!IsBase64Char(in[i])) return std::nullopt;
  }
  std::vector<std::uint8_t> out(in.size() / 4 * 3);
  // Empty input is well formed and gives no bytes; ParseCryptoAll then drops it by its length.
  if (in.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The decoder counts padding as zero bytes, so its result must match the full size first. The
  // padding bytes are cut off only afterwards.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

// The lines of a description, CR LF or LF, each trimmed.
std::vector<std::string_view> TrimmedLines(std::string_view sdp, std::string& scratch) {
  // The views may point into sdp or scratch, so callers keep both alive while they use the lines.
  auto lines = text::SplitLines(sdp, scratch);
  for (auto& l : lines) l = text::TrimSpace(l);
  return lines;
}

// The leading decimal digits of s as a tag; nullopt without any or on overflow.
std::optional<int> LeadingTag(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // INT_MAX has ten digits, so a longer run is refused before parsing, leading zeros included. Ten
  // digits can still be too large, as in 9999999999, which the check below catches. Text after the
  // digits is ignored: "1x" gives 1.
  if (n == 0 || n > 10) return std::nullopt;
  const auto v = text::ParseInt(s.substr(0, n));
  if (!v || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// The mask lets callers pass a whole byte for its low half.
char Hex(unsigned v) { return "0123456789ABCDEF"[v & 0xf]; }

}  // namespace

// Writes the key first and the salt after it, the order in which ParseCryptoAll takes them apart.
std::string CryptoKey::Inline() const {
  std::array<std::uint8_t, kKeySaltBytes> raw{};
  std::copy(Key.begin(), Key.end(), raw.begin());
  std::copy(Salt.begin(), Salt.end(), raw.begin() + Key.size());
  return Base64(raw);
}

std::string CryptoKey::CryptoLine(int tag) const {
  return CryptoAttr{tag, std::string(kSuite80), *this}.Line();
}

std::string CryptoAttr::Line() const {
  return fmt::format("a=crypto:{} {} inline:{}", Tag, Suite, Key.Inline());
}

base::Result<CryptoKey> NewCryptoKey() { return NewCryptoKey(OpenSslRandom); }

base::Result<CryptoKey> NewCryptoKey(const RandomSource& rand) {
  std::array<std::uint8_t, kKeySaltBytes> raw{};
  // One draw fills key and salt together, so a failing source gives an error and no half-filled
  // key.
  if (auto st = rand(raw); !st) return base::Fail(base::Errorf("sdes: rand: {}", st.error()));
  CryptoKey k;
  std::copy_n(raw.begin(), k.Key.size(), k.Key.begin());
  std::copy_n(raw.begin() + k.Key.size(), k.Salt.size(), k.Salt.begin());
  return k;
}

base::Result<std::vector<CryptoAttr>> NewOfferCryptos() { return NewOfferCryptos(OpenSslRandom); }

// Draws a separate key for each suite, and one failed draw fails the whole offer. The tags 1 and 2
// tell the lines apart in an answer, and the order matters because SDES lists the preferred suite
// first.
base::Result<std::vector<CryptoAttr>> NewOfferCryptos(const RandomSource& rand) {
  auto k1 = NewCryptoKey(rand);
  if (!k1) return base::Fail(k1.error());
  auto k2 = NewCryptoKey(rand);
  if (!k2) return base::Fail(k2.error());
  return std::vector<CryptoAttr>{{1, std::string(kSuite80), *k1}, {2, std::string(kSuite32), *k2}};
}

// Collects usable crypto lines from the whole text, in order and across sections. A line that
// doesn't fit is skipped without an error, so an empty result can mean either no crypto lines or
// none that could be used.
std::vector<CryptoAttr> ParseCryptoAll(std::string_view sdp) {
  std::vector<CryptoAttr> out;
  std::string scratch;
  for (auto line : TrimmedLines(sdp, scratch)) {
    if (!line.starts_with("a=crypto:")) continue;
    const auto f = text::Fields(line.substr(9));
    if (f.size() < 3) continue;
    const auto tag = LeadingTag(f[0]);
    if (!tag) continue;
    if (f[1] != kSuite80 && f[1] != kSuite32) continue;
    if (!f[2].starts_with("inline:")) continue;
    std::string_view key = f[2].substr(7);
    // Without a "|" find returns npos and the whole text is kept.
    key = key.substr(0, key.find('|'));  // lifetime and MKI are not used
    const auto raw = DecodeBase64Strict(key);
    // The copies below read exactly this many bytes, so any other length has to be dropped first.
    if (!raw || raw->size() != kKeySaltBytes) continue;
    CryptoAttr a{*tag, std::string(f[1]), {}};
    std::copy_n(raw->begin(), a.Key.Key.size(), a.Key.Key.begin());
    std::copy_n(raw->begin() + a.Key.Key.size(), a.Key.Salt.size(), a.Key.Salt.begin());
    out.push_back(std::move(a));
  }
  return out;
}

// Looks only at the first audio section. An empty result means there is none or that its m= line
// is too short.
std::string MediaProfile(std::string_view sdp) {
  std::string scratch;
  for (auto line : TrimmedLines(sdp, scratch)) {
    if (!line.starts_with("m=audio ")) continue;
    const auto f = text::Fields(line);
    return f.size() >= 3 ? std::string(f[2]) : std::string();
  }
  return {};
}

// Meant for text fresh from BuildAudioOffer: it replaces the first plain profile it finds, and
// expects "a=sendrecv" as the last line.
std::string WithProfile(std::string_view sdp, std::string_view profile,
                        std::span<const std::string> lines) {
  std::string out(sdp);
  if (const auto at = out.find(kProfileAVP); at != std::string::npos) {
    out.replace(at, kProfileAVP.size(), profile);
  }
  if (lines.empty()) return out;
  constexpr std::string_view kSendrecv = "a=sendrecv\r\n";
  // The direction line is taken off and put back after the new lines, so that it stays last.
  if (out.ends_with(kSendrecv)) out.resize(out.size() - kSendrecv.size());
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  out += kSendrecv;
  return out;
}

std::string BuildSdesOffer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                           bool required, std::span<const CryptoAttr> attrs) {
  std::vector<std::string> lines;
  for (const auto& a : attrs) lines.push_back(a.Line());
  // When SRTP is not required, the plain profile stays and the crypto lines are still added, which
  // leaves the choice to the peer.
  return WithProfile(BuildAudioOffer(ip, port, codecs), required ? kProfileSAVP : kProfileAVP, lines);
}

std::string BuildSdesAnswer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                            std::string_view profile, const CryptoAttr& ours) {
  const std::string line = ours.Line();
  return WithProfile(BuildAudioOffer(ip, port, codecs), profile.empty() ? kProfileAVP : profile,
                     std::span(&line, 1));
}

std::string BuildDtlsOffer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                           std::string_view fingerprint) {
  // With actpass the offering side leaves it to the answer to pick who opens the DTLS handshake.
  const std::string lines[] = {fmt::format("a=fingerprint:sha-256 {}", fingerprint), "a=setup:actpass"};
  return WithProfile(BuildAudioOffer(ip, port, codecs), kProfileDTLS, lines);
}

std::string BuildDtlsAnswer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                            std::string_view fingerprint, std::string_view setup) {
  const std::string lines[] = {fmt::format("a=fingerprint:sha-256 {}", fingerprint),
                               fmt::format("a=setup:{}", setup == "passive" ? "passive" : "active")};
  return WithProfile(BuildAudioOffer(ip, port, codecs), kProfileDTLS, lines);
}

// Returns the first sha-256 value as written and passes over lines with another hash. Its form
// isn't checked here; a malformed one simply fails to match in VerifyFingerprintSHA256.
std::optional<std::string> ParseFingerprint(std::string_view sdp) {
  std::string scratch;
  for (auto line : TrimmedLines(sdp, scratch)) {
    if (!line.starts_with("a=fingerprint:")) continue;
    const auto f = text::Fields(line.substr(14));
    if (f.size() == 2 && text::EqualFold(f[0], "sha-256")) return std::string(f[1]);
  }
  return std::nullopt;
}

std::string ParseSetup(std::string_view sdp) {
  std::string scratch;
  for (auto line : TrimmedLines(sdp, scratch)) {
    // The first setup line decides. Its value is lower-cased but not checked against the known
    // roles.
    if (line.starts_with("a=setup:")) return base::ToLowerAscii(text::TrimSpace(line.substr(8)));
  }
  return {};
}

// Gives 32 upper-case pairs joined by colons, 95 characters in all. A byte of 0xAB becomes "AB",
// high half first.
std::string FingerprintSHA256(std::span<const std::uint8_t> der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += Hex(digest[i] >> 4);
    out += Hex(digest[i]);
  }
  return out;
}

base::Status VerifyFingerprintSHA256(std::span<const std::uint8_t> der, std::string_view expected) {
  // Letter case and outer blanks don't matter, since peers may write the hex in lower case. An
  // empty expected value can't match, because the computed text is never empty.
  if (!text::EqualFold(FingerprintSHA256(der), text::TrimSpace(expected))) {
    return base::Fail(ErrFingerprintMismatch);
  }
  return {};
}

PeerCertCheck VerifyPeerCert(std::string expected) {
  // The check owns its copy of the fingerprint, so it can run long after the caller's string is
  // gone.
  return [expected = std::move(expected)](std::span<const std::vector<std::uint8_t>> raw) -> base::Status {
    // Tested first because front() on an empty span is undefined. Only the first certificate is
    // compared, which in TLS is the peer's own.
    if (raw.empty()) return base::Fail(ErrNoPeerCertificate);
    return VerifyFingerprintSHA256(raw.front(), expected);
  };
}

}  // namespace tovu::sdputil
