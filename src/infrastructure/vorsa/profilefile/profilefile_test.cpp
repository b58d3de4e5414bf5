/*
 * Checks the profile codec from both sides: the exact text Encode writes, a round trip through
 * Decode, the liberties Decode allows, and the files it refuses with their sentinels and messages.
 * Sample supplies a filled profile for writing, while File builds the JSON text by hand so that
 * single parts can be bent. The refusal cases run through one table, and the last test walks the
 * size ceiling from the last accepted byte to the first refused one.
 */
#include "infrastructure/vorsa/profilefile/profilefile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::profilefile {
namespace {

using ::testing::HasSubstr;

// The first account fills every optional text but the outbound proxy, and the second sets none, so
// one encoded profile shows optional keys both written and left out. The time has whole seconds,
// matching the text the layout test expects.
profile::Profile Sample() {
  profile::Profile p;
  p.ExportedAt = *base::ParseRfc3339("2026-03-01T09:05:07Z");
  p.AppVersion = "1.4.0";
  p.Settings = shared::port::DefaultSettings();
  p.Settings.UI.Theme = "dark";
  profile::Account a;
  a.ID = "01HZ0000000000000000000001";
  a.Label = "Work";
  a.User = "100";
  a.Server = "pbx.example.com";
  a.AuthUser = "100-auth";
  a.StunServer = "stun.example.com:3478";
  a.Transport = "tls";
  a.ExpiresSeconds = 600;
  a.KeepAliveSeconds = 25;
  a.VoicemailNumber = "*97";
  a.Enabled = true;
  a.Default = true;
  profile::Account b;
  b.ID = "01HZ0000000000000000000002";
  b.User = "200";
  b.Server = "sip.example.org";
  b.Transport = "udp";
  p.Accounts = {a, b};
  return p;
}

std::string Encoded(const profile::Profile& p) {
  auto out = Codec{}.Encode(p);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  // After a failed Encode the empty text lets the test carry on, with the failure already
  // recorded.
  return out.value_or("");
}

// A version-3 file around the given settings and accounts texts.
std::string File(const std::string& accounts = "[]", const std::string& extra = "") {
  // The extra text goes in after the accounts and before the closing brace, so it has to start
  // with a comma. The settings block is inserted in the compact form EncodeBlock gives, with no
  // space after its colons; two tests below rely on that when they search for a version.
  return R"({"format": "tovu-phone-profile", "version": 3, "exportedAt": "2026-03-01T09:05:07Z", "settings": )" +
         *settings::EncodeBlock(shared::port::DefaultSettings()) + R"(, "accounts": )" + accounts + extra + "}";
}

TEST(ProfileFile, WritesTheFixedLayoutAndReadsItBack) {
  const auto p = Sample();
  const std::string out = Encoded(p);
  EXPECT_TRUE(out.starts_with("{\n  \"format\": \"tovu-phone-profile\",\n  \"version\": 3,\n"
                              "  \"exportedAt\": \"2026-03-01T09:05:07Z\",\n  \"appVersion\": \"1.4.0\",\n"
                              "  \"settings\": {\n    \"version\": 1,\n"))
      << out;
  // Exactly one line feed may follow the closing brace.
  EXPECT_TRUE(out.ends_with("}\n") && !out.ends_with("\n\n"));
  EXPECT_THAT(out, HasSubstr("      \"transport\": \"tls\",\n      \"expiresSec\": 600,\n      \"keepAliveSec\": 25,\n"
                             "      \"voicemailNumber\": \"*97\",\n      \"enabled\": true,\n      \"default\": true\n"));
  // The second account has no optional keys and no "default".
  EXPECT_THAT(out, HasSubstr("\"server\": \"sip.example.org\",\n      \"transport\": \"udp\",\n      \"expiresSec\": 0,\n"
                             "      \"keepAliveSec\": 0,\n      \"enabled\": false\n    }\n  ]\n}\n"));
  // Neither account sets a proxy, so the key must not appear anywhere, not even with an empty
  // value.
  EXPECT_EQ(out.find("outboundProxy"), std::string::npos);

  auto back = Codec{}.Decode(out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, p);

  // Without accounts the list is still written, whereas an empty program version drops its key.
  profile::Profile bare = p;
  bare.Accounts.clear();
  bare.AppVersion.clear();
  const std::string empty = Encoded(bare);
  EXPECT_THAT(empty, HasSubstr("\"accounts\": []\n"));
  EXPECT_EQ(empty.find("appVersion"), std::string::npos);
}

TEST(ProfileFile, ReadsBomMixedCaseKeysNullsAndOlderVersions) {
  // The text holds both "exportedAt" and "ExportedAt". Each reaches the same field in turn, and
  // they name the same instant: 10:05:07 at +01:00 is 09:05:07Z.
  std::string text = "\xEF\xBB\xBF" + File(R"([{"ID": "x", "EXPIRESSEC": 60, "label": null, "Default": true}, null])",
                                         R"(, "AppVersion": "0.9", "ExportedAt": "2026-03-01T10:05:07+01:00")");
  // The space after the colon makes the search hit the file's own version and not the one in the
  // compact settings block. The 12 replaced characters are the quoted key, the colon, the space
  // and the digit.
  text.replace(text.find("\"version\": 3"), 12, "\"VERSION\": 1");
  text += "\n\n";
  auto p = Codec{}.Decode(text);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->AppVersion, "0.9");
  EXPECT_EQ(base::FormatRfc3339(p->ExportedAt), "2026-03-01T09:05:07Z");
  ASSERT_EQ(p->Accounts.size(), 2u);
  EXPECT_EQ(p->Accounts[0].ID, "x");
  EXPECT_EQ(p->Accounts[0].ExpiresSeconds, 60);
  EXPECT_TRUE(p->Accounts[0].Default);
  // The null entry still takes its place in the list, as an account with nothing set.
  EXPECT_EQ(p->Accounts[1], profile::Account{});
  EXPECT_EQ(p->Settings, shared::port::DefaultSettings());
}

TEST(ProfileFile, RefusedFiles) {
  std::string newer_block = File();
  // Raises just the block's version and leaves the file's at 3, so the refusal has to come from
  // decoding the settings.
  newer_block.replace(newer_block.find("{\"version\":1"), 12, "{\"version\":2");
  struct Case {
    std::string name, text;
    // The sentinel is compared by identity of kind through base::Is, since the returned error
    // wraps it in a longer message.
    const base::Sentinel* want;
    // Left empty where the sentinel alone is checked, for instance where the rest of the message
    // comes from the time or settings parser.
    std::string message;
  } cases[] = {
      {"a contacts table", "name,phone\r\nAna,1\r\n", &profile::ErrNotProfile,
       "profile: not a profile file: no \"tovu-phone-profile\" format name"},
      {"json without format", R"({"version": 3})", &profile::ErrNotProfile,
       "profile: not a profile file: no \"tovu-phone-profile\" format name"},
      {"format in another case", R"({"format": "Tovu-Phone-Profile", "version": 3})", &profile::ErrNotProfile, ""},
      {"newer version with unknown keys", R"({"format": "tovu-phone-profile", "version": 4, "what": 1})",
       &profile::ErrNewerProfile, "profile: written by a newer version: version 4, this build reads up to 3"},
      {"version 0", R"({"format": "tovu-phone-profile", "version": 0})", &profile::ErrMalformed,
       "profile: malformed: version 0"},
      {"no version", R"({"format": "tovu-phone-profile"})", &profile::ErrMalformed, "profile: malformed: version 0"},
      {"unknown account key", File(R"([{"id": "x", "password": "secret"}])"), &profile::ErrMalformed,
       "profile: malformed: accounts[0]: unknown field \"password\""},
      {"unknown top key", File("[]", R"(, "secrets": {})"), &profile::ErrMalformed,
       "profile: malformed: unknown field \"secrets\""},
      {"wrong type", File(R"([{"expiresSec": "60"}])"), &profile::ErrMalformed,
       "profile: malformed: accounts[0]: field \"expiresSec\": string where a whole number belongs"},
      {"fraction", File(R"([{"expiresSec": 60.5}])"), &profile::ErrMalformed, ""},
      {"accounts not a list", File("{}"), &profile::ErrMalformed, ""},
      {"two objects", File() + "\n" + File(), &profile::ErrMalformed, "profile: malformed: data after the profile"},
      {"bad time", R"({"format": "tovu-phone-profile", "version": 2, "exportedAt": "yesterday", "settings": {}})",
       &profile::ErrMalformed, ""},
      {"no settings", R"({"format": "tovu-phone-profile", "version": 3, "exportedAt": "2026-03-01T09:05:07Z"})",
       &profile::ErrMalformed, "profile: malformed: no settings block"},
      {"settings not a block",
       R"({"format": "tovu-phone-profile", "version": 3, "exportedAt": "2026-03-01T09:05:07Z", "settings": [1]})",
       &profile::ErrMalformed, ""},
      {"newer settings block", newer_block, &profile::ErrNewerProfile, ""},
  };
  for (const auto& c : cases) {
    auto got = Codec{}.Decode(c.text);
    // Stops the test when a file is accepted, because the checks after it read the error.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
}

TEST(ProfileFile, CeilingIsOneMebibyteInclusive) {
  std::string text = File();
  // Fills up with spaces to exactly 1048576 bytes. Decode accepts white space after the object, so
  // size is the one thing that varies here. The base text must be shorter than the ceiling, or the
  // unsigned subtraction would wrap.
  text += std::string(kMaxBytes - text.size(), ' ');
  EXPECT_TRUE(Codec{}.Decode(text).has_value());
  // One more byte gives 1048577, which is refused for its size before any parsing.
  text += ' ';
  auto got = Codec{}.Decode(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "profile: not a profile file: 1048577 bytes, the ceiling is 1048576");
}

}  // namespace
}  // namespace tovu::profilefile
