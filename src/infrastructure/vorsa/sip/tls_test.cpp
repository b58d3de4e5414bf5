// TLS: LoadTLSConfig's checks, and certificate verification against
// Kamailio on loopback with a CA, an intermediate and a server certificate
// the test makes. Skipped where Kamailio, openssl or dnsmasq is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/testdns_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;
using ::testing::HasSubstr;


// Root CA -> intermediate CA -> server certificate for sip.tovu.test, and a
// client certificate with its key.
struct Pki {
  tp::TempDir dir;
  std::string failure;

  // Makes all files in the temporary folder by running openssl step by step. The first failing
  // step stops the work and leaves its log in `failure`; the tests skip when that is not empty.
  Pki() {
    auto openssl = tp::Find("openssl");
    if (!openssl) {
      failure = "openssl is needed";
      return;
    }
    const auto& d = dir.path();
    // Extensions for the intermediate, passed with -extfile when the root signs it. Without
    // CA:TRUE and keyCertSign a verifier would not accept it as the issuer of the server
    // certificate.
    tp::WriteFile(d / "ca-ext.cnf", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // sip.tovu.test is the only name listed here. The Kamailio test depends on that: the same
    // server reached as other.tovu.test must fail verification.
    tp::WriteFile(d / "server-ext.cnf",
                  "subjectAltName=DNS:sip.tovu.test\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::string o = *openssl;
    // Gives the command for a new P-256 key. The file name is relative, as in the steps below, so
    // the commands have to run inside the temporary folder.
    auto key = [&](const char* name) {
      return std::vector<std::string>{o,      "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-out", name};
    };
    // The order matters, as each step reads files made by earlier ones: the root signs the
    // intermediate's request, and the intermediate signs the server's. The client certificate is
    // self-signed and stands outside that chain. The signed and self-signed certificates last two
    // days, enough for one run.
    const std::vector<std::vector<std::string>> steps = {
        key("root-key.pem"),
        {o, "req", "-x509", "-new", "-key", "root-key.pem", "-days", "2", "-subj", "/CN=Tovu Test Root", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "root.pem"},
        key("inter-key.pem"),
        {o, "req", "-new", "-key", "inter-key.pem", "-subj", "/CN=Tovu Test Intermediate", "-out", "inter.csr"},
        {o, "x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root-key.pem", "-CAcreateserial", "-days",
         "2", "-extfile", "ca-ext.cnf", "-out", "inter.pem"},
        key("server-key.pem"),
        {o, "req", "-new", "-key", "server-key.pem", "-subj", "/CN=sip.tovu.test", "-out", "server.csr"},
        {o, "x509", "-req", "-in", "server.csr", "-CA", "inter.pem", "-CAkey", "inter-key.pem", "-CAcreateserial",
         "-days", "2", "-extfile", "server-ext.cnf", "-out", "server-cert.pem"},
        key("client-key.pem"),
        {o, "req", "-x509", "-new", "-key", "client-key.pem", "-days", "2", "-subj", "/CN=client", "-out",
         "client.pem"},
    };
    for (const auto& step : steps) {
      if (tp::Run(step, d) != 0) {
        failure = "openssl failed: " + tp::ReadFile(d / "run.log");
        return;
      }
    }
  }
  std::string Path(const char* name) const { return (dir.path() / name).string(); }
};

TEST(LoadTLSConfig, FilesAndErrors) {
  Pki pki;
  if (!pki.failure.empty()) GTEST_SKIP() << pki.failure;
  // Readable but without a PEM block, so it gets past the file reading and reaches the check that
  // counts certificates.
  tp::WriteFile(pki.dir.path() / "empty.pem", "no certificates here\n");
  struct Case {
    const char* name;
    TlsFiles files;
    std::string err;  // prefix; "" for success
  };
  // The members of TlsFiles are given by position: CA file, client certificate, client key, chain
  // file, server name. The mismatched pair joins the client certificate with the server's key:
  // both parse, and only the comparison of the two keys can reject them. The unreadable key case
  // has a good certificate, so the error has to come from the second file.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"ca, chain and client pair",
       {pki.Path("root.pem"), pki.Path("client.pem"), pki.Path("client-key.pem"), pki.Path("inter.pem"), "x"},
       ""},
      {"missing ca file", {pki.Path("absent.pem"), "", "", "", ""}, "sip tls: ca bundle: open "},
      {"ca file without certificates",
       {pki.Path("empty.pem"), "", "", "", ""},
       "sip tls: " + pki.Path("empty.pem") + " carries no PEM certificates"},
      {"chain file without certificates",
       {"", "", "", pki.Path("empty.pem"), ""},
       "sip tls: " + pki.Path("empty.pem") + " carries no PEM certificates"},
      {"cert without key",
       {"", pki.Path("client.pem"), "", "", ""},
       "sip tls: mutual TLS needs both a client cert and key"},
      {"key without cert",
       {"", "", pki.Path("client-key.pem"), "", ""},
       "sip tls: mutual TLS needs both a client cert and key"},
      {"mismatched pair",
       {"", pki.Path("client.pem"), pki.Path("server-key.pem"), "", ""},
       "sip tls: client keypair: "},
      {"unreadable key", {"", pki.Path("client.pem"), pki.Path("absent.pem"), "", ""}, "sip tls: client keypair: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadTLSConfig(c.files);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(r->system_roots);
      EXPECT_EQ(r->server_name, c.files.ServerName);
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, since the rest can vary: a missing CA file gives "sip tls: ca
      // bundle: open " followed by the temporary path and the system's error text.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.err));
    }
  }
}

// Sends an OPTIONS request over TLS through a fresh adapter for each case. The server and DNS stay
// the same throughout, so the outcome depends on the TLS files and the domain asked for.
TEST(TlsToKamailio, VerifiedAgainstTheSipDomain) {
  auto kamailio = tp::Find("kamailio");
  if (!kamailio || !tp::Find("dnsmasq")) GTEST_SKIP() << "kamailio (with its TLS modules) and dnsmasq are needed";
  Pki pki;
  if (!pki.failure.empty()) GTEST_SKIP() << pki.failure;
  const auto& d = pki.dir.path();
  int tls_port = tp::FreePort();
  // Fills the port and the folder into a configuration template. Both Kamailio files go through it
  // and so agree on the port that the SRV records below also carry.
  auto fill = [&](std::string text) {
    return tp::Replace(tp::Replace(std::move(text), "@TLS_PORT@", std::to_string(tls_port)), "@DIR@", d.string());
  };
  tp::WriteFile(d / "kamailio.cfg", fill(tp::ReadFile(kLab / "kamailio-tls.cfg.in")));
  tp::WriteFile(d / "tls.cfg", fill(tp::ReadFile(kLab / "tls.cfg.in")));
  // Made before the start, because Kamailio is told to use it as its runtime folder and to put its
  // pid file there.
  std::filesystem::create_directories(d / "run");
  // -DD keeps the main process in the foreground, where the Process object can stop it, and -E
  // sends the log to stderr, which the failure messages below show.
  tp::Process server({*kamailio, "-f", (d / "kamailio.cfg").string(), "-DD", "-E", "-m", "32", "-M", "8", "-Y",
                      (d / "run").string(), "-P", (d / "run" / "kamailio.pid").string()},
                     d / "kamailio.log", d);
  ASSERT_TRUE(server.Started() && tp::WaitTcp(static_cast<std::uint16_t>(tls_port), 10s))
      << tp::ReadFile(d / "kamailio.log");
  // Both names lead to the same server; only one is on its certificate.
  testdns::Dnsmasq dns(
      fmt::format("srv-host=_sips._tcp.sip.tovu.test,edge.tovu.test.,{0},10,0\n"
                  "srv-host=_sips._tcp.other.tovu.test,edge.tovu.test.,{0},10,0\n"
                  "host-record=edge.tovu.test,127.0.0.1\n",
                  tls_port));
  ASSERT_TRUE(dns.failure.empty()) << dns.failure;

  struct Case {
    const char* name;
    TlsFiles files;
    const char* domain;
    bool ok;
  };
  // The first case is the one that must succeed; the others each change one thing or more. Without
  // the chain file the root alone is not enough, which shows that the first case needs the
  // intermediate from that file. With only the intermediate the chain still finds no self-signed
  // root, so it must fail as well. The last case leaves just the system's roots, which do not
  // include the test root.
  const Case cases[] = {
      {"trusted root, chain completed",
       {pki.Path("root.pem"), "", "", pki.Path("inter.pem"), ""},
       "sip.tovu.test",
       true},
      {"name not on the certificate",
       {pki.Path("root.pem"), "", "", pki.Path("inter.pem"), ""},
       "other.tovu.test",
       false},
      {"configured server name wrong",
       {pki.Path("root.pem"), "", "", pki.Path("inter.pem"), "wrong.tovu.test"},
       "sip.tovu.test",
       false},
      {"chain incomplete", {pki.Path("root.pem"), "", "", "", ""}, "sip.tovu.test", false},
      {"intermediate is no anchor", {"", "", "", pki.Path("inter.pem"), ""}, "sip.tovu.test", false},
      {"untrusted ca", {}, "sip.tovu.test", false},
  };
  // Each case has its own adapter, so no TLS connection verified under one configuration can serve
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = LoadTLSConfig(c.files);
    ASSERT_TRUE(tls.has_value()) << tls.error().Message();
    // Declared before the adapter, which is handed a plain pointer to it, so that the sink is
    // destroyed after it.
    testsupport::FakeSipEventSink sink;
    testsupport::RecordingHandler logs;
    auto a = testserver::LoopbackAdapter(&sink, logs.Logger(), NewCaresDns(dns.Server()), *tls);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    psip::Request req;
    req.method = "OPTIONS";
    // The URI names a domain and no port: the port can only come from the SRV records served by
    // dnsmasq. The domain is also the name to verify when ServerName is empty; the case with a
    // wrong ServerName shows that a configured name takes its place.
    req.uri = *psip::ParseUri(std::string("sip:") + c.domain + ";transport=tls");
    req.transport = "TLS";
    // Bounds the whole exchange, look-up and handshake included, so that a silent server fails the
    // case after 10 s and does not hang the run.
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    auto r = (*a)->sendRouted(ctx, req, "");
    cancel();
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << tp::ReadFile(d / "kamailio.log");
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r.has_value()) << r->status;
      // The kind of error and the word TLS are both checked, so that a failed look-up or another
      // unrelated error does not pass for a refused certificate.
      EXPECT_TRUE(base::Is(r.error(), psip::ErrTransport)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), HasSubstr("TLS"));
    }
    (*a)->Stop();
  }
}

}  // namespace
}  // namespace tovu::vorsa::sip
