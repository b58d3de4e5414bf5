/*
 * Pins down what the scrubber hides and, as much, what it must leave readable. The text and key
 * rules are tested directly with tables, then a logger with a recording handler behind the
 * scrubber shows both routes by which attributes arrive.
 */
#include "infrastructure/shared/sessionlog/scrub.hpp"

#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::sessionlog {
namespace {

TEST(ScrubText, SecretsGoPeersAndNumbersStay) {
  // The first cases cover quoted and unquoted digest responses, other schemes, loose bearer tokens
  // and SDES keys. Those with equal input and output guard against overreach: "bearer token" is
  // followed by a run of only 5 characters, under the minimum of 20, and "no response here"
  // follows a mention of digest but has no equals sign.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"REGISTER sip:pbx SIP/2.0\r\nAuthorization: Digest username=\"6001\", realm=\"pbx\", nonce=\"abc\", "
       "uri=\"sip:pbx\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5\r\nTo: <sip:6001@pbx>\r\n",
       "REGISTER sip:pbx SIP/2.0\r\nAuthorization: Digest username=\"6001\", realm=\"pbx\", nonce=\"abc\", "
       "uri=\"sip:pbx\", response=\"[redacted]\", algorithm=MD5\r\nTo: <sip:6001@pbx>\r\n"},
      {"Proxy-Authorization: DIGEST Response = 0a1b2c, nc=00000001",
       "Proxy-Authorization: DIGEST Response = [redacted], nc=00000001"},
      {"Authorization: Bearer abc", "Authorization: Bearer [redacted]"},
      {"authorization: Basic dXNlcjpwYXNz\nnext line", "authorization: Basic [redacted]\nnext line"},
      {"mcp: request with bearer Zm9vYmFyYmF6cXV4cXV1eDEyMzQ1Njc4OTA=, refused",
       "mcp: request with bearer [redacted], refused"},
      {"mcp: bearer token unavailable -- agent endpoint disabled",
       "mcp: bearer token unavailable -- agent endpoint disabled"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[redacted]|2^20|1:4\r\n"},
      {"two keys inline:AAAA and INLINE:BBBB", "two keys inline:[redacted] and INLINE:[redacted]"},
      {"<<< REGISTER response 401 from 10.0.0.5:5060", "<<< REGISTER response 401 from 10.0.0.5:5060"},
      {"call: dialled sip:+5511987654321@pbx.example", "call: dialled sip:+5511987654321@pbx.example"},
      {"digest of the day: no response here", "digest of the day: no response here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubText(c.in), c.want) << c.in;
}

TEST(IsSecretKey, NamesOfSecrets) {
  for (const char* k : {"password", "sipPassword", "PASSWD", "secret", "client_secret", "token", "bearerToken",
                        "Authorization", "credentials", "apiKey", "pass", "pw"}) {
    EXPECT_TRUE(IsSecretKey(k)) << k;
  }
  // "passive" contains "pass", which counts only as a whole key, and a bare "key" is not taken for
  // a secret.
  for (const char* k : {"peer", "to", "from", "key", "account", "err", "wire", "passive", "step"}) {
    EXPECT_FALSE(IsSecretKey(k)) << k;
  }
}

TEST(ScrubbingHandler, ScrubsRecordsAndAttributesAddedWithWith) {
  testsupport::RecordingHandler rec;
  // The recorder sits behind the scrubber, so it sees what a real output handler would be given.
  base::Logger log(std::make_shared<ScrubbingHandler>(rec.Logger().GetHandler()));
  // "token" and "account" travel through WithAttrs, the message and the other attributes through
  // Handle; both routes must scrub.
  log.With({{"token", "t0k3n"}, {"account", "6001"}})
      .Info("sip: trace Authorization: Bearer abc", {{"password", "pw6001"},
                                                    {"tokenAuth", true},
                                                    {"wire", "a=crypto:1 X inline:KEY"},
                                                    {"peer", "sip:6002@10.0.0.5"}});
  auto records = rec.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.message, "sip: trace Authorization: Bearer [redacted]");
  using testsupport::RecordingHandler;
  EXPECT_EQ(RecordingHandler::AttrText(r, "token"), "[redacted]");
  EXPECT_EQ(RecordingHandler::AttrText(r, "account"), "6001");
  EXPECT_EQ(RecordingHandler::AttrText(r, "password"), "[redacted]");
  // A boolean is left as it is, although its key contains "token".
  EXPECT_EQ(RecordingHandler::AttrText(r, "tokenAuth"), "true");
  // The key "wire" is harmless, so only the part after "inline:" goes. SDES keys have no minimum
  // length: three characters are enough.
  EXPECT_EQ(RecordingHandler::AttrText(r, "wire"), "a=crypto:1 X inline:[redacted]");
  EXPECT_EQ(RecordingHandler::AttrText(r, "peer"), "sip:6002@10.0.0.5");
}

}  // namespace
}  // namespace tovu::sessionlog
