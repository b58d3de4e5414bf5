// SDES crypto attributes, DTLS lines and certificate fingerprints.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace tovu::sdputil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The one codec handed to the builders below. The m= lines they are expected to write read "0
// 101", so payload type 101 is added by the builder and does not come from this list.
const std::vector<codec::Info> kCodecs{{"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio}};

// Fills key and salt from one running counter, so the salt goes on where the key stops.
// Counting(0) holds 0x00 to 0x1d, the bytes kKey30 encodes; Counting(100) holds 100 to 129.
CryptoKey Counting(std::uint8_t from) {
  CryptoKey k;
  for (auto& b : k.Key) b = from++;
  for (auto& b : k.Salt) b = from++;
  return k;
}

// Base64 of 0x00..0x1d (30 bytes) and of 29 and 46 bytes.
constexpr std::string_view kKey30 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
// With its "=" this is 40 characters long, just like kKey30, so a reader has to check the decoded
// length and not the length of the text to refuse it.
constexpr std::string_view kKey29 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
constexpr std::string_view kKey46 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==";

TEST(CryptoKey, InlineAndLines) {
  const CryptoKey k = Counting(0);
  EXPECT_EQ(k.Inline(), kKey30);
  // 30 bytes divide evenly into ten groups of three, and each group gives four characters: 40 in
  // all, with no padding.
  EXPECT_EQ(k.Inline().size(), 40u);
  EXPECT_EQ(k.CryptoLine(3), fmt::format("a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:{}", kKey30));
  // CryptoLine takes just a tag and writes the SHA1_80 suite; Line writes the tag and suite held
  // in the attribute, which is how the SHA1_32 form is made.
  EXPECT_EQ((CryptoAttr{2, std::string(kSuite32), k}.Line()),
            fmt::format("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:{}", kKey30));
}

TEST(CryptoKey, RandomSource) {
  auto a = NewCryptoKey();
  auto b = NewCryptoKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Uses the default random source. Two draws of 30 random bytes matching by chance is not a
  // practical concern, so equality here would mean a fixed or reused key.
  EXPECT_NE(*a, *b);

  auto offer = NewOfferCryptos();
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->size(), 2u);
  EXPECT_EQ((*offer)[0].Tag, 1);
  EXPECT_EQ((*offer)[0].Suite, kSuite80);
  EXPECT_EQ((*offer)[1].Tag, 2);
  EXPECT_EQ((*offer)[1].Suite, kSuite32);
  // The two offered suites must not share key material, so the offer has to draw once per
  // attribute.
  EXPECT_NE((*offer)[0].Key, (*offer)[1].Key);

  // Static storage lets the lambda below use the sentinel without capturing it.
  static const base::Sentinel kBroken{"entropy gone"};
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Status { return base::Fail(kBroken); };
  // The braced list copies both errors, so they outlive the temporary results they are taken from.
  // The source's failure must come through with its "sdes: rand:" prefix and still be recognisable
  // as the sentinel.
  for (const auto& err : {NewCryptoKey(broken).error(), NewOfferCryptos(broken).error()}) {
    EXPECT_EQ(err.Message(), "sdes: rand: entropy gone");
    EXPECT_TRUE(base::Is(err, kBroken));
  }

  // Key then salt, in source order.
  const RandomSource counting = [](std::span<std::uint8_t> out) -> base::Status {
    // Numbering restarts at 0 on each call. The result can equal Counting(0) only if key and salt
    // are drawn in a single request; with two requests the salt would start at 0 again.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return {};
  };
  EXPECT_EQ(*NewCryptoKey(counting), Counting(0));
}

TEST(ParseCryptoAll, UsableLines) {
  struct Case {
    const char* name;
    std::string line;
    bool usable;
  };
  const std::string k(kKey30);
  // What the rows pin down: anything from "|" on and any fields after the key are dropped, and the
  // tag needs just a leading number. Suite and "inline:" are matched case-sensitively, and the key
  // must be strict, padded base64 in the standard alphabet that decodes to exactly 30 bytes. The
  // rows with inner padding and with URL characters keep the 40-character length, so they fail on
  // content alone.
  const Case cases[] = {
      {"plain", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k, true},
      {"lifetime and MKI dropped", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4", true},
      {"session parameters ignored", "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + k + " KDR=1 UNENCRYPTED_SRTCP", true},
      {"blanks around the line", "  a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\t", true},
      {"tag with trailing text", "a=crypto:1x AES_CM_128_HMAC_SHA1_80 inline:" + k, true},
      {"AES-256 suite", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + k, false},
      {"suite in lower case", "a=crypto:1 aes_cm_128_hmac_sha1_80 inline:" + k, false},
      {"key of 29 bytes", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey29), false},
      {"key of 46 bytes", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey46), false},
      {"method in capitals", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 INLINE:" + k, false},
      {"no tag", "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + k, false},
      {"two fields", "a=crypto:1 AES_CM_128_HMAC_SHA1_80", false},
      {"padding missing", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 39), false},
      {"padding inside", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAEC=wQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", false},
      {"URL alphabet", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx-_", false},
      {"not at line start", "x a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k, false},
  };
  for (const auto& c : cases) {
    // An unusable line is skipped and not reported as an error, so a refused row shows up as an
    // empty list.
    const auto got = ParseCryptoAll("v=0\r\n" + c.line + "\r\n");
    if (!c.usable) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    // Only the key is compared here; tag and suite are covered by the round trip in the next test,
    // which compares whole attributes.
    EXPECT_EQ(got[0].Key, Counting(0)) << c.name;
  }
}

TEST(ParseCryptoAll, TextOrderAndRoundTrip) {
  // Tag 9 is placed before tag 1 on purpose: the parser has to keep the order of the text, and
  // sorting by tag would swap the two.
  const CryptoAttr a{9, std::string(kSuite32), Counting(0)};
  const CryptoAttr b{1, std::string(kSuite80), Counting(100)};
  const std::vector<CryptoAttr> offered{a, b};
  // With false the offer carries the plain RTP/AVP profile, yet its crypto lines are written and
  // read back all the same.
  const auto sdp = BuildSdesOffer("10.0.0.1", 4000, kCodecs, false, offered);
  EXPECT_THAT(ParseCryptoAll(sdp), ElementsAre(a, b));
}

TEST(SdpBuilders, SecureVariants) {
  const CryptoAttr ours{1, std::string(kSuite80), Counting(0)};
  const std::vector<CryptoAttr> both{ours, CryptoAttr{2, std::string(kSuite32), Counting(50)}};
  const std::string crypto1 = ours.Line();
  const std::string crypto2 = both[1].Line();
  // The lines that come just before the security lines. Together with the final a=sendrecv they
  // fix the exact place of those lines, so an extra or misplaced one fails the ends_with check
  // below.
  const std::string tail = "a=ptime:20\r\na=rtcp-mux\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::string profile;
    std::string lines;  // between rtcp-mux and the final sendrecv
  };
  // The flag of the SDES offer chooses between RTP/SAVP and RTP/AVP. The SDES answer repeats the
  // profile it is given and falls back to RTP/AVP when that is empty. A DTLS answer is passive
  // only for the exact word "passive"; "actpass", "active", an empty role and "Passive" give
  // active.
  const Case cases[] = {
      {"sdes offer, required", BuildSdesOffer("10.0.0.1", 4000, kCodecs, true, both), "RTP/SAVP",
       crypto1 + "\r\n" + crypto2 + "\r\n"},
      {"sdes offer, best effort", BuildSdesOffer("10.0.0.1", 4000, kCodecs, false, both), "RTP/AVP",
       crypto1 + "\r\n" + crypto2 + "\r\n"},
      {"sdes answer, SAVP offer", BuildSdesAnswer("10.0.0.1", 4000, kCodecs, "RTP/SAVP", ours), "RTP/SAVP",
       crypto1 + "\r\n"},
      {"sdes answer, AVP offer", BuildSdesAnswer("10.0.0.1", 4000, kCodecs, "RTP/AVP", ours), "RTP/AVP",
       crypto1 + "\r\n"},
      {"sdes answer, no profile", BuildSdesAnswer("10.0.0.1", 4000, kCodecs, "", ours), "RTP/AVP",
       crypto1 + "\r\n"},
      {"dtls offer", BuildDtlsOffer("10.0.0.1", 4000, kCodecs, "AA:BB"), "UDP/TLS/RTP/SAVP",
       "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n"},
      {"dtls answer, passive", BuildDtlsAnswer("10.0.0.1", 4000, kCodecs, "AA:BB", "passive"),
       "UDP/TLS/RTP/SAVP", "a=fingerprint:sha-256 AA:BB\r\na=setup:passive\r\n"},
      {"dtls answer, actpass", BuildDtlsAnswer("10.0.0.1", 4000, kCodecs, "AA:BB", "actpass"),
       "UDP/TLS/RTP/SAVP", "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"},
      {"dtls answer, active", BuildDtlsAnswer("10.0.0.1", 4000, kCodecs, "AA:BB", "active"),
       "UDP/TLS/RTP/SAVP", "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"},
      {"dtls answer, empty", BuildDtlsAnswer("10.0.0.1", 4000, kCodecs, "AA:BB", ""), "UDP/TLS/RTP/SAVP",
       "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"},
      {"dtls answer, Passive is not passive", BuildDtlsAnswer("10.0.0.1", 4000, kCodecs, "AA:BB", "Passive"),
       "UDP/TLS/RTP/SAVP", "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaProfile(c.sdp), c.profile) << c.name;
    EXPECT_THAT(c.sdp, HasSubstr("m=audio 4000 " + c.profile + " 0 101\r\n")) << c.name;
    EXPECT_TRUE(c.sdp.ends_with(tail + c.lines + "a=sendrecv\r\n")) << c.name << "\n" << c.sdp;
  }

  // Without lines only the profile changes; a text without "RTP/AVP" keeps its own.
  const auto plain = BuildAudioOffer("10.0.0.1", 4000, kCodecs);
  auto swapped = plain;
  // Replaces the seven characters of the first "RTP/AVP". If the offer lacked that text, find
  // would return npos and replace would throw, so the test cannot pass by comparing two unchanged
  // texts.
  swapped.replace(swapped.find("RTP/AVP"), 7, "RTP/SAVP");
  EXPECT_EQ(WithProfile(plain, "RTP/SAVP", {}), swapped);
  const std::string extra[] = {"a=x"};
  // The input has no a=sendrecv, yet the result ends with one after the extra line: WithProfile
  // closes the text itself.
  EXPECT_EQ(WithProfile("m=audio 4 X 0\r\n", "RTP/SAVP", extra), "m=audio 4 X 0\r\na=x\r\na=sendrecv\r\n");
}

TEST(SdpReaders, ProfileFingerprintSetup) {
  // The video line is passed over even though it comes first; the profile is that of the audio
  // line.
  EXPECT_EQ(MediaProfile("v=0\r\nm=video 4 RTP/AVPF 96\r\nm=audio 4 RTP/SAVPF 0\r\n"), "RTP/SAVPF");
  // The first audio line decides even when it is too short to hold a profile; the complete one
  // after it is not consulted.
  EXPECT_EQ(MediaProfile("v=0\r\nm=audio 4\r\nm=audio 4 RTP/SAVP 0\r\n"), "");
  EXPECT_EQ(MediaProfile("v=0\r\n"), "");

  struct Case {
    const char* name;
    std::string sdp;
    std::optional<std::string> want;
  };
  // The hash name matches in either case, while the value is returned as written, so "cc:dd" stays
  // in lower case. A line must have exactly two fields; one that does not, or that names another
  // hash, is passed over and the search goes on.
  const Case cases[] = {
      {"sha-1 first, SHA-256 second",
       "a=fingerprint:sha-1 AA:BB\r\na=fingerprint:SHA-256 CC:DD\r\n", "CC:DD"},
      {"three fields skipped", "a=fingerprint:sha-256 AA:BB extra\r\na=fingerprint:sha-256 cc:dd\r\n",
       "cc:dd"},
      {"one field skipped", "a=fingerprint:sha-256\r\n", std::nullopt},
      {"none", "v=0\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFingerprint(c.sdp), c.want) << c.name;

  // The first setup line wins, and its value is trimmed and lowered. That matters to
  // BuildDtlsAnswer, which accepts just the lower-case "passive".
  EXPECT_EQ(ParseSetup("v=0\r\na=setup: Passive \r\na=setup:active\r\n"), "passive");
  EXPECT_EQ(ParseSetup("v=0\n  a=setup:ACTPASS\n"), "actpass");
  EXPECT_EQ(ParseSetup("v=0\r\n"), "");
}

// A self-signed P-256 certificate as DER, the way the engine makes its own.
std::vector<std::uint8_t> SelfSignedDer() {
  // Both objects are owned by smart pointers with OpenSSL's own free functions, so the early
  // returns below release them. An empty vector stands for failure, and the caller asserts against
  // it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // Version numbers in X.509 count from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until an hour from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This pointer belongs to the certificate and must not be freed. Adding the entry therefore
  // changes the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1,
                             -1, 0);
  // Copies the subject as issuer, which makes the certificate self-issued; it has to follow the
  // entry above, or the issuer would be empty.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above. The call returns 0 on
  // failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  // A null pointer asks i2d_X509 to allocate the buffer itself, which is why it is released with
  // OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

TEST(SdpFingerprint, Sha256) {
  // SHA-256("abc"), the FIPS 180-2 example.
  const std::string abc = "abc";
  EXPECT_EQ(FingerprintSHA256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");

  const auto der = SelfSignedDer();
  ASSERT_FALSE(der.empty());
  const auto fp = FingerprintSHA256(der);
  // 32 digest bytes give 64 hex digits plus 31 colons: 95 characters.
  EXPECT_EQ(fp.size(), 95u);

  // The same value as OpenSSL's own certificate digest.
  const unsigned char* p = der.data();
  // d2i_X509 moves the pointer it is given past the bytes it has parsed, so it gets a separate
  // variable.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  ASSERT_TRUE(cert);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &len), 1);
  std::string want;
  for (unsigned i = 0; i < len; ++i) want += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  EXPECT_EQ(fp, want);

  std::string lower = fp;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A fingerprint from the peer's text may differ in case or have blanks around it and must still
  // match.
  EXPECT_TRUE(VerifyFingerprintSHA256(der, lower).has_value());
  EXPECT_TRUE(VerifyFingerprintSHA256(der, "  " + fp + "\r\n").has_value());
  // Index 94 is the last of the 95 characters. Swapping it for "1" or "0", whichever it is not,
  // guarantees a difference of a single hex digit.
  auto bad = VerifyFingerprintSHA256(der, fp.substr(0, 94) + (fp[94] == '0' ? "1" : "0"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrFingerprintMismatch));
  EXPECT_EQ(bad.error().Message(), "dtls: certificate fingerprint mismatch");

  const auto check = VerifyPeerCert(lower);
  // Only the first certificate of the list counts: junk after the right one is ignored, while the
  // right one in second place does not help.
  const std::vector<std::vector<std::uint8_t>> none, good{der, {1, 2, 3}}, wrongFirst{{1, 2, 3}, der};
  auto noCert = check(none);
  ASSERT_FALSE(noCert.has_value());
  EXPECT_TRUE(base::Is(noCert.error(), ErrNoPeerCertificate));
  EXPECT_EQ(noCert.error().Message(), "dtls: peer sent no certificate");
  EXPECT_TRUE(check(good).has_value());
  EXPECT_TRUE(base::Is(check(wrongFirst).error(), ErrFingerprintMismatch));
}

}  // namespace
}  // namespace tovu::sdputil
