/*
 * Runs the manifest decoder through tables of JSON texts, comparing both decoded values and exact
 * error texts. Canonical is tested on its own, then the envelope decoder, then the body decoder
 * and the enforcement mapping; no test feeds the output of one stage into the next. A refusal is
 * checked twice, once for the sentinel it wraps and once for the full message, so rewording an
 * error in the decoder fails these tests even when the refusal itself is right.
 */
#include "platform/release/wire/wire.hpp"

#include <gtest/gtest.h>

namespace tovu::wire {
namespace {

// One row of the table below. Exactly one of the last two fields is filled: an empty want_error
// marks the row as a success, so a row that should fail must carry its error text or it is run as
// a success.
struct CanonCase {
  std::string name;
  std::string in;
  std::string want;       // canonical bytes when it succeeds
  std::string want_error;  // the whole error text when it fails
};

// Covers both outcomes in one table, because the accepted and the refused inputs often lie one
// step apart: 9223372036854775807 is written as it stands, while 9223372036854775808 is refused.
TEST(Canonical, WritesTheOneFormOrRefuses) {
  // Every refusal starts with the sentinel's text, then a colon and the reason; the rows add just
  // the reason.
  const std::string kNotCanon = "update: value cannot be canonicalised: ";
  const std::vector<CanonCase> cases = {
      {"order and space", " {\n \"b\" : 1 ,\t\"a\":\"x\" } \n", R"({"a":"x","b":1})", ""},
      {"escapes of the same text", R"({"a":"\u0078\/\"\\\u00e9"})", "{\"a\":\"x/\\\"\\\\\xC3\xA9\"}", ""},
      {"short escapes", R"(["\b\t\n\f\r"])", R"(["\b\t\n\f\r"])", ""},
      {"other controls as lower-case hex", R"(["\u001F\u0000"])", R"(["\u001f\u0000"])", ""},
      {"DEL, solidus, html and separators raw", "[\"\\u007f/<>&\\u2028\\u2029\"]", "[\"\x7F/<>&\xE2\x80\xA8\xE2\x80\xA9\"]", ""},
      {"surrogate pair to UTF-8", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]", ""},
      {"last of two equal names", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", ""},
      {"nested objects sorted", R"({"z":{"y":1,"x":[{"b":1,"a":2}]},"a":null})", R"({"a":null,"z":{"x":[{"a":2,"b":1}],"y":1}})", ""},
      {"byte order, not UTF-16 order", "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,\"z\":3}",
       "{\"z\":3,\"\xEE\x80\x80\":2,\"\xF0\x9F\x98\x80\":1}", ""},
      {"int64 edges and minus zero", "[9223372036854775807,-9223372036854775808,-0,0]",
       "[9223372036854775807,-9223372036854775808,-0,0]", ""},
      {"literals", "[true,false,null]", "[true,false,null]", ""},
      {"a bare string", R"("x")", R"("x")", ""},
      {"fraction", R"({"a":1.0})", "", kNotCanon + "\"1.0\" is not an integer"},
      {"exponent", "[1e3]", "", kNotCanon + "\"1e3\" is not an integer"},
      {"above int64", "[9223372036854775808]", "", kNotCanon + "\"9223372036854775808\" is not an integer"},
      {"below int64", "[-9223372036854775809]", "", kNotCanon + "\"-9223372036854775809\" is not an integer"},
      {"trailing content", "{} {}", "", kNotCanon + "trailing content after the JSON value"},
      {"names differing in case", R"({"version":"1","Version":"2"})", "",
       kNotCanon + "member names \"Version\" and \"version\" differ only in letter case"},
      {"case variants nested", R"({"a":{"kInd":1,"kind":2}})", "",
       kNotCanon + "member names \"kInd\" and \"kind\" differ only in letter case"},
      {"invalid UTF-8", "[\"a\xFF\"]", "", kNotCanon + "invalid UTF-8 in string at offset 3"},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", "", kNotCanon + "invalid UTF-8 in string at offset 2"},
      {"lone high surrogate", R"(["\ud800"])", "", kNotCanon + "lone surrogate escape \\ud800 at offset 8"},
      {"high surrogate before a letter", R"(["\ud800\u0041"])", "", kNotCanon + "lone surrogate escape \\ud800 at offset 8"},
      {"lone low surrogate", R"(["\udc00"])", "", kNotCanon + "lone surrogate escape \\udc00 at offset 8"},
      {"raw control character", "[\"\t\"]", "", kNotCanon + "invalid character '\\t' in string literal at offset 2"},
      {"not JSON", R"({"a":})", "", kNotCanon + "invalid character '}' looking for beginning of value at offset 5"},
      {"leading zero", "[01]", "", kNotCanon + "invalid character '1' after array element at offset 2"},
      {"empty", "", "", kNotCanon + "unexpected end of input looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = Canonical(c.in);
    if (c.want_error.empty()) {
      // Must be an ASSERT: the next line reads the value, which exists only on success.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed value is evaluated only when the assertion fails, that is, when there is a
      // value to print.
      ASSERT_FALSE(got.has_value()) << *got;
      // Callers branch on the sentinel and people read the text, so one check doesn't stand in for
      // the other.
      EXPECT_TRUE(base::Is(got.error(), ErrNotCanonical));
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST(Canonical, RefusesNestingBeyondTheLimit) {
  // The brackets are balanced and the text is valid JSON, so depth alone can cause the refusal.
  // The exact limit isn't pinned down, only that 5000 levels exceed it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto got = Canonical(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNotCanonical));
}

// A well-formed signature object for the envelope tests. Its value is only decoded as a string
// here; nothing verifies it.
constexpr std::string_view kSig = R"({"alg":"ed25519","key_id":"k1","value":"AAAA"})";

TEST(Envelope, DecodesTheTwoMembers) {
  // Mixes the letter case of the names, puts odd spacing inside the body and leaves text after the
  // closing brace, so that one input covers all three tolerances.
  const std::string raw = std::string(R"({"SIGNED" : { "b": 1,  "a" : [ 2 ] } , "Signature":)") + std::string(kSig) +
                          "} trailing bytes are not looked at";
  auto env = UnmarshalEnvelope(raw);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  // Canonical would turn this body into {"a":[2],"b":1}; the envelope decoder must not do so, nor
  // trim the spaces inside the braces.
  EXPECT_EQ(env->Signed, R"({ "b": 1,  "a" : [ 2 ] })") << "the body stays as its raw bytes";
  EXPECT_EQ(env->Signature, (Signature{"ed25519", "k1", "AAAA"}));
}

// Separates members of the wrong type or name from members that are missing. A null envelope
// counts as one without a body, and a signature that is null, {} or holds just an empty alg and a
// null key_id counts as no signature.
TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  const std::string sig(kSig);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"signed":{},"signature":)" + sig + R"(,"comment":"hi"})", "update: malformed envelope: unknown field \"comment\""},
      {R"({"signed":{},"signature":{"alg":"ed25519","extra":1}})", "update: malformed envelope: unknown field \"extra\""},
      {R"({"signed":{},"signature":"ed25519"})",
       "update: malformed envelope: cannot unmarshal string into field Envelope.signature of type object"},
      {R"({"signed":{},"signature":{"alg":5}})",
       "update: malformed envelope: cannot unmarshal number 5 into field Signature.alg of type string"},
      {R"({"signature":)" + sig + "}", "update: malformed envelope: no signed body"},
      {"null", "update: malformed envelope: no signed body"},
      {R"({"signed":{},"signature":{}})", "update: malformed envelope: no signature"},
      {R"({"signed":{},"signature":{"alg":"","key_id":null}})", "update: malformed envelope: no signature"},
      {R"({"signed":{},"signature":null})", "update: malformed envelope: no signature"},
      {"[1]", "update: malformed envelope: cannot unmarshal array into Envelope"},
      {"{\"signed\":", "update: malformed envelope: unexpected end of input looking for beginning of value at offset 10"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto env = UnmarshalEnvelope(in);
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(base::Is(env.error(), ErrMalformedEnvelope));
    EXPECT_EQ(env.error().Message(), want);
  }
}

// The first signed member is a number and is simply replaced. The pair alg and ALG also counts as
// a repeat here, although Canonical refuses names that differ only in case.
TEST(Envelope, LastOfTwoEqualNamesCounts) {
  auto env = UnmarshalEnvelope(R"({"signed":1,"signed":{"x":2},"signature":{"alg":"a","ALG":"ed25519"}})");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->Signed, R"({"x":2})");
  EXPECT_EQ(env->Signature.Alg, "ed25519");
}

// Holds unknown members at two levels, extra inside the artifact and future in the body. The
// latter contains 1.5, which Canonical would refuse, so reading the body doesn't depend on it
// having a canonical form.
constexpr std::string_view kBody = R"({
  "schema": "qiv.softphone.manifest/1", "release_id": "r-9", "version": "1.2.0", "channel": "stable",
  "platform": "linux", "arch": "amd64", "sequence": 42, "issued_at": "2026-01-01T00:00:00Z",
  "expires_at": "2026-02-01T00:00:00.5Z",
  "artifact": {"kind": "binary-swap", "url": "https://x/y", "size_bytes": 5000, "sha256": "ab", "extra": true},
  "notes_url": "https://x/notes", "min_supported": "1.0.0", "enforcement": "notify", "future": {"a": [1.5]}
})";

TEST(Signed, DecodesEveryMemberAndIgnoresUnknownOnes) {
  auto s = ReadSigned(kBody);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Filled by position, so the values must follow the order in which Signed declares its members;
  // two string members swapped there would still compile.
  const Signed want{std::string(kSchema),
                    "r-9",
                    "1.2.0",
                    "stable",
                    "linux",
                    "amd64",
                    42,
                    "2026-01-01T00:00:00Z",
                    "2026-02-01T00:00:00.5Z",
                    Artifact{"binary-swap", "https://x/y", 5000, "ab"},
                    "https://x/notes",
                    "1.0.0",
                    "notify"};
  EXPECT_EQ(*s, want);
}

TEST(Signed, MatchesNamesWithoutRegardToCase) {
  // The null for notes_url leaves the string empty, just as if the member were absent.
  auto s = ReadSigned(R"({"SCHEMA":"qiv.softphone.manifest/1","Version":"2.0.0","Artifact":{"Size_Bytes":7},"notes_url":null})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Version, "2.0.0");
  EXPECT_EQ(s->Artifact.SizeBytes, 7);
  EXPECT_EQ(s->NotesURL, "");
}

TEST(Signed, RefusesABodyOfTheWrongShape) {
  // The sentinel is held by pointer so that each row refers to the shared object itself. Rows
  // expecting a malformed envelope, apart from the bare string, carry the right schema, so the
  // member of the wrong type is the only thing left to refuse. Both {} and null leave the schema
  // empty and fail the schema check instead.
  const std::vector<std::tuple<std::string, const base::Sentinel*, std::string>> cases = {
      {R"({"schema":"qiv.softphone.manifest/2"})", &ErrUnexpectedSchema,
       "update: unexpected manifest schema: \"qiv.softphone.manifest/2\""},
      {"{}", &ErrUnexpectedSchema, "update: unexpected manifest schema: \"\""},
      {"null", &ErrUnexpectedSchema, "update: unexpected manifest schema: \"\""},
      {R"({"schema":"qiv.softphone.manifest/1","sequence":"5"})", &ErrMalformedEnvelope,
       "update: malformed envelope: cannot unmarshal string into field Signed.sequence of type int64"},
      {R"({"schema":"qiv.softphone.manifest/1","artifact":{"size_bytes":99999999999999999999}})", &ErrMalformedEnvelope,
       "update: malformed envelope: cannot unmarshal number 99999999999999999999 into field Artifact.size_bytes of type int64"},
      {R"({"schema":"qiv.softphone.manifest/1","artifact":[]})", &ErrMalformedEnvelope,
       "update: malformed envelope: cannot unmarshal array into field Signed.artifact of type object"},
      {R"("text")", &ErrMalformedEnvelope, "update: malformed envelope: cannot unmarshal string into Signed"},
  };
  for (const auto& [in, sentinel, want] : cases) {
    SCOPED_TRACE(in);
    auto s = ReadSigned(in);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), *sentinel));
    EXPECT_EQ(s.error().Message(), want);
  }
}

// Matching is exact, unlike that of member names: a capital letter or a leading space is enough to
// fall back to optional.
TEST(Enforcement, OnlyExactFormsAreForcedOrNotify) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forced", "forced"}, {"notify", "notify"},   {"optional", "optional"}, {"", "optional"},
      {"FORCED", "optional"}, {"Notify", "optional"}, {" forced", "optional"}, {"whatever", "optional"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EnforcementOf(in), want) << in;
}

}  // namespace
}  // namespace tovu::wire
