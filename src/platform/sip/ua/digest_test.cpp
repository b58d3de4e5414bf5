/*
 * Checks digest answers in two layers. First the bare hash functions are compared with published
 * RFC 7616 vectors, or given an algorithm they must refuse. Then Authorize is run on a parsed
 * REGISTER against hand-made challenge responses, and its credentials are read back from the
 * request. Because a cnonce is random, these answers cannot be compared with fixed strings.
 * Instead the expected response is computed again with DigestResponse, so the second layer relies
 * on the vectors of the first.
 */
#include "platform/sip/ua/digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/parse.hpp"
#include "platform/sip/ua/errors.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip {
namespace {

// RFC 7616 §3.9.1 (MD5 and SHA-256) and the user hash of §3.9.2 (SHA-512-256).
TEST(DigestTest, ResponsesMatchTheRfc7616Examples) {
  struct Case {
    std::string_view algorithm;
    std::string_view want;
  };
  const Case cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  // Both cases share every input but the algorithm, so a failure in just one of them points to the
  // choice of hash.
  for (const Case& c : cases) {
    auto got = DigestResponse({.algorithm = c.algorithm,
                               .username = "Mufasa",
                               .password = "Circle of Life",
                               .realm = "http-auth@example.org",
                               .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                               .cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                               .nc = "00000001",
                               .qop = "auth",
                               .method = "GET",
                               .uri = "/dir/index.html",
                               .body = ""});
    ASSERT_TRUE(got.has_value()) << c.algorithm;
    EXPECT_EQ(*got, c.want) << c.algorithm;
  }

  // The name is spelled out as UTF-8 bytes, since the hash runs over bytes and must not depend on
  // the source file's encoding. A hex escape takes in every hex digit after it; here "s" and "n"
  // follow, which are not hex digits, so the literal needs no splitting.
  const std::string user = "J\xC3\xA4s\xC3\xB8n Doe";
  auto hash = DigestUserHash("SHA-512-256", user, "api@example.org");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, "793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b");
}

TEST(DigestTest, UnknownAlgorithmIsRefused) {
  auto got = DigestResponse({.algorithm = "SHA-1", .username = "u", .password = "p", .realm = "r",
                             .nonce = "n", .cnonce = "", .nc = "", .qop = "", .method = "REGISTER",
                             .uri = "sip:x", .body = ""});
  EXPECT_TRUE(base::Is(got.error(), ErrAuth));
}

// A fresh request for each call, already holding stale credentials: a 401 answer has to replace
// them, while a 407 answer has to leave them alone.
Request Register() {
  auto m = ParseMessage(
      "REGISTER sip:registrar.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-1\r\n"
      "From: <sip:alice@example.com>;tag=f1\r\n"
      "To: <sip:alice@example.com>\r\n"
      "Call-ID: reg-1\r\n"
      "CSeq: 1 REGISTER\r\n"
      "Authorization: Digest username=\"old\"\r\n"
      "Content-Length: 0\r\n\r\n");
  return std::get<Request>(*m);
}

// Each challenge becomes a header field of its own, in the order given, so a test controls which
// one is offered first.
Response Challenge(int status, std::string_view header, std::vector<std::string> challenges) {
  Response r = MakeResponse(Register(), status);
  for (auto& c : challenges) r.headers.Append(header, c);
  return r;
}

// Re-computes the response from what the credentials say and the password.
void ExpectValid(const Auth& cred, const Request& req, std::string_view password) {
  const Params& p = cred.params;
  // An absent algorithm counts as MD5, and an absent qop becomes "", which DigestInput takes as no
  // qop offered. Method, URI and body come from the request itself, not from the credentials, so a
  // digest made over another URI fails here.
  auto want = DigestResponse({.algorithm = p.Get("algorithm").value_or("MD5"),
                              .username = p.Get("username").value_or(""),
                              .password = password,
                              .realm = p.Get("realm").value_or(""),
                              .nonce = p.Get("nonce").value_or(""),
                              .cnonce = p.Get("cnonce").value_or(""),
                              .nc = p.Get("nc").value_or(""),
                              .qop = p.Get("qop").value_or(""),
                              .method = req.method,
                              .uri = req.uri.String(),
                              .body = req.body});
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(p.Get("response").value_or(""), *want);
}

TEST(DigestTest, AuthorizeAnswersTheStrongestChallengeWithQopAuth) {
  Request req = Register();
  // MD5 comes first and SHA-256 second, so taking the first challenge would fail. The differing
  // nonce and opaque values show that all parts of the answer come from the same challenge.
  Response ch = Challenge(401, "WWW-Authenticate",
                          {R"(Digest realm="example.com", nonce="n-md5", qop="auth,auth-int", algorithm=MD5, opaque="op1")",
                           R"(Digest realm="example.com", nonce="n-sha", qop="auth", algorithm=SHA-256, opaque="op2")"});
  ASSERT_TRUE(Authorize(req, ch, "alice", "s3cret").has_value());
  auto creds = GetAuth(req, "Authorization");
  ASSERT_TRUE(creds.has_value());
  ASSERT_EQ(creds->size(), 1u);  // the old credentials are replaced
  const Auth& a = creds->front();
  EXPECT_EQ(a.scheme, "Digest");
  EXPECT_EQ(a.params.Get("algorithm").value_or(""), "SHA-256");
  EXPECT_EQ(a.params.Get("nonce").value_or(""), "n-sha");
  EXPECT_EQ(a.params.Get("opaque").value_or(""), "op2");
  EXPECT_EQ(a.params.Get("qop").value_or(""), "auth");
  EXPECT_EQ(a.params.Get("nc").value_or(""), "00000001");
  // The value is fresh for each answer, so only a minimum length can be checked.
  EXPECT_GE(a.params.Get("cnonce").value_or("").size(), 16u);
  EXPECT_EQ(a.params.Get("uri").value_or(""), "sip:registrar.example.com");
  EXPECT_EQ(a.params.Get("username").value_or(""), "alice");
  ExpectValid(a, req, "s3cret");
  EXPECT_EQ(Print(req).find("s3cret"), std::string::npos);
}

TEST(DigestTest, ProxyChallengeWithoutQopAndPerRealmAnswers) {
  Request req = Register();
  // The first realm offers neither algorithm nor qop, which means plain MD5 and no cnonce. The
  // second keeps its "-sess" suffix in the answer, and ExpectValid hashes with it.
  Response ch = Challenge(407, "Proxy-Authenticate",
                          {R"(Digest realm="a.example", nonce="na")", R"(Digest realm="b.example", nonce="nb", algorithm=MD5-sess, qop="auth")"});
  ASSERT_TRUE(Authorize(req, ch, "alice", "pw").has_value());
  auto creds = GetAuth(req, "Proxy-Authorization");
  ASSERT_TRUE(creds.has_value());
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_FALSE((*creds)[0].params.Has("qop"));
  EXPECT_FALSE((*creds)[0].params.Has("cnonce"));
  ExpectValid((*creds)[0], req, "pw");
  EXPECT_EQ((*creds)[1].params.Get("algorithm").value_or(""), "MD5-sess");
  ExpectValid((*creds)[1], req, "pw");
  EXPECT_TRUE(req.headers.Has("Authorization"));  // only the proxy credentials change
}

TEST(DigestTest, UnanswerableChallengesAreErrors) {
  struct Case {
    int status;
    std::string header;
    std::string value;
  };
  // In order: another scheme, an unknown hash, an unsupported qop, a missing nonce, a header that
  // does not belong to the status, and a status that is no challenge.
  const Case cases[] = {
      {401, "WWW-Authenticate", R"(Basic realm="x")"},
      {401, "WWW-Authenticate", R"(Digest realm="x", nonce="n", algorithm=SHA-1)"},
      {401, "WWW-Authenticate", R"(Digest realm="x", nonce="n", qop="auth-conf")"},
      {401, "WWW-Authenticate", R"(Digest realm="x")"},
      {407, "WWW-Authenticate", R"(Digest realm="x", nonce="n")"},  // the wrong header for a 407
      {403, "WWW-Authenticate", R"(Digest realm="x", nonce="n")"},
  };
  for (const Case& c : cases) {
    Request req = Register();
    auto st = Authorize(req, Challenge(c.status, c.header, {c.value}), "alice", "pw");
    ASSERT_FALSE(st.has_value()) << c.value;
    EXPECT_TRUE(base::Is(st.error(), ErrAuth)) << c.value;
  }
}

}  // namespace
}  // namespace tovu::platform::sip
