/*
 * Drives OpenSSL's DTLS state machine over a datagram connection that the caller owns. Handshake
 * puts a custom BIO under the SSL object and then alternates: SSL_do_handshake runs until it wants
 * input, one datagram is read from the PacketConn into BioState, and SSL_do_handshake runs again
 * and picks it up through BioRead. Outgoing records skip that slot and leave through BioWrite at
 * once. The caller's peer check runs in the certificate callback and again on the finished
 * connection, so it must give the same answer when repeated. The resulting Conn keeps using the
 * PacketConn until Close.
 */
#include "platform/dtls/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tovu::dtls {
namespace {

// Drains the calling thread's error queue, oldest entry first, joined by "; ". Leaving it empty
// matters, since leftover entries would mislead a later SSL_get_error.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    e = ERR_get_error();
  }
  return out.empty() ? "unknown error" : out;
}

base::Error SslError(std::string_view what) {
  return base::Error(fmt::format("dtls: {}: {}", what, OpenSslError()));
}

// The BIO under the SSL object: reads hand out the one datagram the
// handshake loop has put in place, writes go straight to the PacketConn as
// one datagram each.
struct BioState {
  // Borrowed, not owned; Close sets it to null, after which BioWrite drops what it is given.
  PacketConn* conn = nullptr;
  std::vector<std::uint8_t> pending;
  // True while pending holds a datagram not yet read; BioRead clears it, so each one is handed out
  // once.
  bool has = false;
};

int BioWrite(BIO* b, const char* data, int len) {
  // The BIO reads too: leave a pending read-retry flag alone (a
  // retransmission written from inside a failed read must not clear it).
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (st && st->conn) {
    // A lost datagram is what DTLS retransmits for; a send error is one.
    (void)st->conn->WriteTo({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  }
  // Full length is reported even when nothing was sent, so OpenSSL never sees a write failure and
  // the handshake loop has only reads to wait for.
  return len;
}

int BioRead(BIO* b, char* out, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!st || !st->has) {
    // The retry flag is what turns this -1 into SSL_ERROR_WANT_READ; without it an empty slot
    // would end the handshake as a fatal error.
    BIO_set_retry_read(b);
    return -1;
  }
  // Bytes beyond len are lost with the slot, as with a UDP receive into a short buffer.
  const int n = std::min<int>(len, static_cast<int>(st->pending.size()));
  std::memcpy(out, st->pending.data(), static_cast<std::size_t>(n));
  st->has = false;
  return n;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing a flight and goes on only if the answer is positive.
      return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 + UDP headers
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* DgramMethod() {
  // Built once, under the thread-safe initialisation of a static, and kept for the life of the
  // process because the BIOs made from it point to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovu packet conn");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// What the certificate callback needs from the handshake in progress.
struct VerifyState {
  const PeerCheck* check = nullptr;
  // Carries the caller's own error out of the C callback, which can only return 0 or 1.
  std::optional<base::Error> refusal;
};

int VerifyIndex() {
  // Index numbers are process-wide, so one is reserved once and shared by all connections.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::vector<std::uint8_t> Der(X509* cert) {
  std::vector<std::uint8_t> der;
  // The first call only measures. The second writes and moves p past the end, which is why it gets
  // a copy of the pointer. On failure the result stays empty.
  const int n = i2d_X509(cert, nullptr);
  if (n > 0) {
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
  }
  return der;
}

// No chain validation: the caller's check of the leaf decides, inside the
// handshake, so that a refused peer is told with an alert at once.
int CheckLeaf(int, X509_STORE_CTX* store) {
  // Depth 0 is the leaf; certificates above it are passed without a look.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, VerifyIndex())) : nullptr;
  if (!st || !st->check || !*st->check) return 1;
  const std::vector<std::vector<std::uint8_t>> chain{Der(X509_STORE_CTX_get_current_cert(store))};
  if (auto ok = (*st->check)(chain); !ok) {
    st->refusal = ok.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Returning 1 overrides OpenSSL's own verdict, the ignored first argument, which would reject a
  // self-signed leaf.
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------

base::Result<Key> Key::GenerateP256() {
  EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!pk) return base::Fail(SslError("generate P-256 key"));
  Key k;
  // Copies of a Key share this one EVP_PKEY, freed with the last of them; void keeps OpenSSL types
  // out of the header.
  k.pkey_ = std::shared_ptr<void>(pk, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return k;
}

base::Result<Certificate> Certificate::SelfSigned(const Key& key, const CertTemplate& t) {
  auto* pk = static_cast<EVP_PKEY*>(key.Native());
  if (!pk) return base::Fail(base::Error("dtls: no key"));
  std::shared_ptr<X509> x(X509_new(), X509_free);
  if (!x) return base::Fail(SslError("new certificate"));
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  BN_set_word(bn.get(), t.Serial);
  ASN1_INTEGER* serial = X509_get_serialNumber(x.get());
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), serial)) return base::Fail(SslError("serial"));
  const auto unixSecs = [](std::chrono::system_clock::time_point tp) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), unixSecs(t.NotBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), unixSecs(t.NotAfter))) {
    return base::Fail(SslError("validity"));
  }
  // This points into the certificate, so adding the entry edits the subject in place; the same
  // name is then copied as issuer, which makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(t.CommonName.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), name) || !X509_set_pubkey(x.get(), pk)) {
    return base::Fail(SslError("subject"));
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return base::Fail(SslError("extension"));
    const int ok = X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so ours is freed before the result is looked at, on success and
    // failure alike.
    X509_EXTENSION_free(ext);
    if (!ok) return base::Fail(SslError("extension"));
  }
  // Signing comes after every field is set because the signature covers them all. Success is the
  // signature's length, not 1, hence the test for a positive value.
  if (X509_sign(x.get(), pk, EVP_sha256()) <= 0) return base::Fail(SslError("sign"));

  Certificate c;
  const int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return base::Fail(SslError("encode"));
  c.der_.resize(static_cast<std::size_t>(n));
  unsigned char* p = c.der_.data();
  i2d_X509(x.get(), &p);
  // Shares the reference count of x, so X509_free still runs when the last copy of the Certificate
  // goes.
  c.x509_ = std::shared_ptr<void>(x, x.get());
  return c;
}

// ---------------------------------------------------------------------------

struct Conn::Impl {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  std::unique_ptr<BioState> bio = std::make_unique<BioState>();
  std::once_flag closeOnce;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
Conn::~Conn() = default;

int Conn::SelectedSrtpProfile() const {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl.get());
  if (!p) return 0;
  if (p->id == SRTP_AES128_CM_SHA1_80) return kSrtpAes128Sha1_80;
  if (p->id == SRTP_AES128_CM_SHA1_32) return kSrtpAes128Sha1_32;
  return 0;
}

base::Result<std::vector<std::uint8_t>> Conn::ExportKeyingMaterial(std::string_view label, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  const std::string l(label);
  // The trailing null, 0, 0 means no context value; both ends get the same bytes only for the same
  // label and length.
  if (SSL_export_keying_material(impl_->ssl.get(), out.data(), n, l.c_str(), l.size(), nullptr, 0, 0) != 1) {
    return base::Fail(SslError("export keying material"));
  }
  return out;
}

void Conn::Close() {
  std::call_once(impl_->closeOnce, [&] {
    // Must come before conn is cleared, since close_notify leaves through BioWrite. Afterwards the
    // PacketConn may be destroyed before this Conn. The peer's own close_notify is not awaited.
    SSL_shutdown(impl_->ssl.get());
    impl_->bio->conn = nullptr;
    ERR_clear_error();
  });
}

base::Result<std::unique_ptr<Conn>> Handshake(const base::Context& ctx, const Config& cfg, PacketConn& conn) {
  // SSL_get_error looks at this thread's queue first, so an old entry from unrelated code would
  // make a plain WANT_READ look like a failure.
  ERR_clear_error();
  auto impl = std::make_unique<Conn::Impl>();
  const bool client = cfg.role == Role::Client;
  impl->ctx.reset(SSL_CTX_new(client ? DTLS_client_method() : DTLS_server_method()));
  SSL_CTX* sctx = impl->ctx.get();
  if (!sctx) return base::Fail(SslError("new context"));
  SSL_CTX_set_min_proto_version(sctx, DTLS1_2_VERSION);
  if (cfg.cert.Native() &&
      (SSL_CTX_use_certificate(sctx, static_cast<X509*>(cfg.cert.Native())) != 1 ||
       SSL_CTX_use_PrivateKey(sctx, static_cast<EVP_PKEY*>(cfg.key.Native())) != 1 ||
       SSL_CTX_check_private_key(sctx) != 1)) {
    return base::Fail(SslError("certificate"));
  }
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(sctx, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32") != 0) {
    return base::Fail(SslError("srtp profiles"));
  }
  // On a client this flag alone makes a server certificate mandatory; on a server it only requests
  // one, hence the second flag.
  int mode = SSL_VERIFY_PEER;
  if (!client && cfg.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(sctx, mode, CheckLeaf);
  if (!cfg.verify) return base::Fail(base::Error("dtls: no peer check configured"));
  // Stops OpenSSL from asking the BIO for a path MTU, which BioCtrl does not know; SSL_set_mtu
  // below gives the size instead.
  SSL_CTX_set_options(sctx, SSL_OP_NO_QUERY_MTU);

  impl->ssl.reset(SSL_new(sctx));
  SSL* ssl = impl->ssl.get();
  if (!ssl) return base::Fail(SslError("new connection"));
  // Lives on this stack frame while the SSL object outlives it, so the pointer is taken back
  // before a successful return.
  VerifyState verifyState{&cfg.verify, std::nullopt};
  SSL_set_ex_data(ssl, VerifyIndex(), &verifyState);
  BIO* bio = BIO_new(DgramMethod());
  if (!bio) return base::Fail(SslError("bio"));
  impl->bio->conn = &conn;
  BIO_set_data(bio, impl->bio.get());
  // The same BIO serves both directions, and the SSL object takes over the single reference and
  // frees it.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mtu(ssl, static_cast<long>(cfg.mtu));
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }

  // Fixed once for the whole handshake, so retransmissions and stray datagrams do not extend it.
  const auto deadline = Clock::now() + cfg.timeout;
  std::vector<std::uint8_t> buf(2048);
  int r = SSL_do_handshake(ssl);
  while (r != 1) {
    const int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ) {
      // A refusal by the peer check is preferred to OpenSSL's generic certificate error, which is
      // then discarded.
      if (verifyState.refusal) {
        ERR_clear_error();
        return base::Fail(*verifyState.refusal);
      }
      return base::Fail(SslError(fmt::format("handshake (ssl error {})", err)));
    }
    // Wait for the next datagram, retransmitting our last flight when its
    // timer runs out (which makes the state above stale: ask again only
    // after the next SSL_do_handshake).
    for (;;) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const auto now = Clock::now();
      if (now >= deadline) return base::Fail(ErrHandshakeTimeout);
      // Wake for the retransmission timer, the deadline or, to notice
      // ctx, a short poll, whichever comes first.
      auto wake = std::min(deadline, now + std::chrono::milliseconds(200));
      timeval tv{};
      if (DTLSv1_get_timeout(ssl, &tv) == 1) {
        wake = std::min(wake, now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      }
      conn.SetReadDeadline(wake);
      auto n = conn.ReadFrom(buf);
      if (n) {
        impl->bio->pending.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        impl->bio->has = true;
        break;
      }
      if (!base::Is(n.error(), ErrTimeout)) return base::Fail(base::Wrap("dtls: read", n.error()));
      // Reached after every timed-out read, and does nothing until the retransmission timer has
      // expired. With 1 s left on the timer and 200 ms polls, the first four wakes send nothing
      // and about the fifth resends the flight.
      if (DTLSv1_handle_timeout(ssl) < 0) return base::Fail(SslError("retransmit"));
    }
    r = SSL_do_handshake(ssl);
  }
  // Otherwise the last wake time would stay on the connection and time out the caller's later
  // reads.
  conn.SetReadDeadline({});

  SSL_set_ex_data(ssl, VerifyIndex(), nullptr);
  // A peer that presented no certificate never reached the callback.
  std::vector<std::vector<std::uint8_t>> chain;
  // The get0 form lends the certificate without a reference, so nothing is freed. Without a
  // certificate the chain stays empty and the check decides on that.
  if (X509* peer = SSL_get0_peer_certificate(ssl)) chain.push_back(Der(peer));
  if (auto ok = cfg.verify(chain); !ok) return base::Fail(ok.error());
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

}  // namespace tovu::dtls
