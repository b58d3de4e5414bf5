#include <gmock/gmock.h>

#include "application/vorsa/accounts/fakes_test.hpp"
#include "main/gui/gui_test.hpp"

namespace tovu::gui {
namespace {

using ::testing::ElementsAre;

alphaconfig::LabAccount Lab(std::string aor, std::string registrar) {
  alphaconfig::LabAccount lab;
  lab.Label = "Lab";
  lab.AOR = std::move(aor);
  lab.User = "auth1001";
  lab.Pass = "pw1001";
  lab.Registrar = std::move(registrar);
  return lab;
}

// The lab account's server is the registrar's host and port when the
// registrar is a SIP URI, else the address's host; an address that is
// missing or not a SIP URI gives no account.
TEST(LabAccountInput, ServerAndUsability) {
  struct Case {
    std::string aor, registrar;
    std::optional<std::string> server;  // nullopt: not usable
  };
  const Case cases[] = {
      {"sip:1001@192.0.2.10", "sip:192.0.2.10:5080", "192.0.2.10:5080"},
      {"sip:1001@192.0.2.10", "sip:[2001:db8::1]:5080", "[2001:db8::1]:5080"},
      {"sip:1001@192.0.2.10", "192.0.2.10:5080", "192.0.2.10"},  // not a SIP URI
      {"sip:1001@192.0.2.10", "", "192.0.2.10"},
      {"sip:1001@pbx.example.com", "sip:pbx.example.com", "pbx.example.com"},
      {"  ", "sip:192.0.2.10", std::nullopt},
      {"1001@192.0.2.10", "sip:192.0.2.10", std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = LabAccountInput(Lab(c.aor, c.registrar));
    ASSERT_EQ(in.has_value(), c.server.has_value()) << c.aor << " " << c.registrar;
    if (!in) continue;
    EXPECT_EQ(in->Server, *c.server) << c.registrar;
    EXPECT_EQ(in->User, c.aor.substr(4, c.aor.find('@') - 4));
  }
  auto in = LabAccountInput(Lab("sip:1001@192.0.2.10", "sip:192.0.2.10:5080"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Label, "Lab");
  EXPECT_EQ(in->AuthUser, "auth1001");
  EXPECT_EQ(in->Transport, "udp");
  EXPECT_EQ(in->ExpiresSeconds, 300);
  EXPECT_EQ(in->KeepAliveSeconds, 25);
  EXPECT_EQ(in->VoicemailNumber, "*97");
  EXPECT_TRUE(in->Password.empty());  // the secret store holds it
}

TEST(BootText, HostPortAndSipHost) {
  const std::pair<std::string, std::string> hostPorts[] = {
      {"sip:pbx.example.com", "pbx.example.com"},
      {"sip:pbx.example.com:5070", "pbx.example.com:5070"},
      {"sip:[2001:db8::1]:5080", "[2001:db8::1]:5080"},
      {"sip:[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& [uri, want] : hostPorts) EXPECT_EQ(HostPort(*sipuri::Parse(uri)), want) << uri;

  const std::pair<std::string, std::string> hosts[] = {
      {"", ""},
      {"  pbx.example.com  ", "pbx.example.com"},
      {"pbx.example.com:5061", "pbx.example.com"},
      {"[2001:db8::1]:5061", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8::1"},
      {"PBX.Example.com:", "PBX.Example.com"},
  };
  for (const auto& [text, want] : hosts) EXPECT_EQ(SipHost(text), want) << text;
}

// The trial registration's account from the settings form: defaults filled
// in, and only the outbound proxy checked.
TEST(ProbeSnapshot, FromTheSettingsForm) {
  sport::SipConfig form;
  form.User = "1001";
  form.Registrar = "pbx.example.com:5070";
  form.Transport = "TLS";
  form.OutboundProxy = "192.0.2.30;lr";
  form.KeepAliveSec = 15;
  auto s = ProbeSnapshot(form);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, (vport::AccountSnapshot{"probe", "sip:1001@pbx.example.com:5070", "1001", "",
                                        "sip:pbx.example.com:5070", "sip:192.0.2.30;lr", "tls", 300, 15, ""}));

  form.AuthUser = "auth";
  form.Transport = "";
  form.ExpiresSec = 120;
  form.OutboundProxy = "  ";
  s = ProbeSnapshot(form);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AuthUsername, "auth");
  EXPECT_EQ(s->Transport, "udp");
  EXPECT_EQ(s->ExpiresSeconds, 120);
  EXPECT_EQ(s->OutboundProxy, "");

  form.OutboundProxy = "sips:proxy.example.com";
  EXPECT_EQ(ProbeSnapshot(form)->OutboundProxy, "sips:proxy.example.com");

  // An upper-case scheme is no scheme: "sip:" goes before it and the text
  // no longer parses.
  form.OutboundProxy = "SIP:proxy.example.com:5060";
  s = ProbeSnapshot(form);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), account::ErrValidation));
  EXPECT_TRUE(base::Is(s.error(), sipuri::ErrInvalidUri));
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("account: validation: outbound proxy: "));
}

// The TLS server name and the STUN server come from the default account,
// else from the oldest enabled account that has one.
TEST(BootValues, TLSNameAndStunServer) {
  const auto udpDefault = MakeAccount(5, "udp.example.com", "udp", true, "", true);
  const auto olderTls = MakeAccount(2, "TLS.example.com:5061", "tls", true, "192.0.2.20:3478");
  const auto oldestDisabledTls = MakeAccount(1, "off.example.com", "tls", false, "192.0.2.99");
  const auto newerTls = MakeAccount(7, "new.example.com", "tls", true);
  const std::vector<account::SipAccount> all{newerTls, udpDefault, olderTls, oldestDisabledTls};

  EXPECT_EQ(BootTLSName(udpDefault, all), "tls.example.com");
  EXPECT_EQ(BootStunServer(udpDefault, all), "192.0.2.20:3478");

  const auto tlsDefault = MakeAccount(9, "default.example.com", "tls", true, "stun.example.com", true);
  EXPECT_EQ(BootTLSName(tlsDefault, all), "default.example.com");
  EXPECT_EQ(BootStunServer(tlsDefault, all), "stun.example.com");

  const auto v6 = MakeAccount(3, "[2001:db8::5]:5061", "tls", true);
  EXPECT_EQ(BootTLSName(std::nullopt, {v6}), "2001:db8::5");

  EXPECT_EQ(BootTLSName(std::nullopt, {udpDefault, oldestDisabledTls}), "");
  EXPECT_EQ(BootStunServer(std::nullopt, {udpDefault, newerTls, oldestDisabledTls}), "");
  // Only exactly "tls" counts.
  EXPECT_EQ(BootTLSName(std::nullopt, {MakeAccount(4, "pbx", "TLS", true)}), "");
}

TEST(SeedAlphaSecret, StoresTheLabPasswordOnce) {
  MapSecrets store;
  auto lab = Lab("sip:1001@pbx", "");
  lab.Pass = "";
  ASSERT_TRUE(SeedAlphaSecret(store, kLabSecretName, lab).has_value());
  EXPECT_TRUE(store.Values().empty());

  lab.Pass = "first";
  ASSERT_TRUE(SeedAlphaSecret(store, kLabSecretName, lab).has_value());
  lab.Pass = "second";
  ASSERT_TRUE(SeedAlphaSecret(store, kLabSecretName, lab).has_value());
  EXPECT_EQ(store.Values(), (std::map<std::string, std::string>{{"alpha/dev", "first"}}));

  store.getError = base::Error("vault locked");
  auto st = SeedAlphaSecret(store, kLabSecretName, lab);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "vault locked");
}

class SeedAccountsTest : public ::testing::Test {
 protected:
  SeedAccountsTest() {
    accounts::Deps ad;
    ad.Repo = f.Accounts;
    ad.Secrets = secrets;
    ad.Lines = std::make_shared<LateSip>();  // no adapter yet: lines do not start
    ad.UoW = f.UoW;
    ad.Clock = f.Clock;
    ad.IDs = f.IDs;
    ad.Bus = f.Bus;
    ad.Log = f.Log();
    service = std::make_shared<accounts::Service>(ad);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : f.LogRecords.Records()) out.push_back(r.message);
    return out;
  }

  ts::PortFakes f;
  std::shared_ptr<accounts::testing::FakeSecrets> secrets = std::make_shared<accounts::testing::FakeSecrets>();
  std::shared_ptr<accounts::Service> service;
};

// The settings file's account is moved (with its password) before anything
// else, and the lab account is not added then.
TEST_F(SeedAccountsTest, MovesTheLegacyAccount) {
  sport::SipConfig sip;
  sip.User = "1001";
  sip.Registrar = "pbx.example.com";
  secrets->Set("qiv/sip/1001@pbx.example.com", "legacy-pw");
  EXPECT_EQ(LegacySecretName(sip), "qiv/sip/1001@pbx.example.com");

  EXPECT_TRUE(SeedAccounts(kBg, *service, f.Log(), sip, Lab("sip:2002@lab", "")));
  auto all = service->List(kBg);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].AOR().User(), "1001");
  EXPECT_EQ(secrets->Values().at((*all)[0].SecretRef().String()), "legacy-pw");
  EXPECT_THAT(Messages(), ElementsAre("sip accounts: moved the settings account"));
}

// On an empty store the lab account is added under "alpha/dev" (its line
// that cannot start yet is no failure); a store holding any account, or a
// lab address that is missing, adds nothing.
TEST_F(SeedAccountsTest, AddsTheLabAccountOnlyToAnEmptyStore) {
  const sport::SipConfig none;
  EXPECT_FALSE(SeedAccounts(kBg, *service, f.Log(), none, Lab("", "")));
  EXPECT_THAT(Messages(), ElementsAre("vorsa: no SIP account configured -- telephony idle until one is added"));
  EXPECT_TRUE(service->List(kBg)->empty());

  f.LogRecords.Clear();
  EXPECT_FALSE(SeedAccounts(kBg, *service, f.Log(), none, Lab("sip:1001@192.0.2.10", "sip:192.0.2.10:5080")));
  auto all = service->List(kBg);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].SecretRef().String(), "alpha/dev");
  EXPECT_EQ((*all)[0].Registrar().String(), "sip:192.0.2.10:5080");
  EXPECT_EQ(service->DefaultID(), (*all)[0].ID().String());
  EXPECT_TRUE(Messages().empty());

  EXPECT_FALSE(SeedAccounts(kBg, *service, f.Log(), none, Lab("sip:3003@other", "")));
  EXPECT_EQ(service->List(kBg)->size(), 1u);
}

}  // namespace
}  // namespace tovu::gui
