/*
 * Checks the certificate through OpenSSL's own parser and the mux over two loopback sockets. The
 * mux test is one sequence in which steps build on the queue, deadline and buffer left by earlier
 * ones, and Close comes last because it cannot be undone.
 */
#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>
#include <thread>

namespace tovu::deviceaudio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

TEST(EngineCert, MadeOnceWithTheEngineIdentity) {
  EngineCert ec;
  const auto& a = ec.Get();
  ASSERT_TRUE(a) << a.error().Message();
  const auto& b = ec.Get();
  EXPECT_EQ(&a, &b);
  // 32 bytes as 64 hex digits with 31 colons between them.
  EXPECT_EQ(a->Fingerprint.size(), 95u);

  const unsigned char* p = a->Cert.Der().data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(a->Cert.Der().size())),
                                                X509_free);
  ASSERT_TRUE(x);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "qiv-softphone");
  // Subject and issuer are the same, as a self-signed certificate has it.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())));
  // The year ahead plus the hour by which the start is set back.
  EXPECT_EQ(days * 86400 + secs, 365 * 86400 + 3600);
  // A second engine makes its own.
  EngineCert other;
  ASSERT_TRUE(other.Get());
  EXPECT_NE(other.Get()->Fingerprint, a->Fingerprint);
}

struct MuxFixture : ::testing::Test {
  udp::Socket sock = *udp::Socket::Bind("127.0.0.1", 0);
  udp::Socket peerSock = *udp::Socket::Bind("127.0.0.1", 0);
  // The mux keeps a reference to sock, so sock must be declared before it.
  DtlsMux mux{sock, *peerSock.LocalAddr()};
};

TEST_F(MuxFixture, QueueDeadlinesAndClose) {
  Bytes buf(4);
  // A deadline in the past fails at once and consumes nothing.
  ASSERT_TRUE(mux.Push(Bytes{22, 1, 2, 3, 4, 5}));
  // The datagram pushed above stays queued through the failed read and is the one read after the
  // deadline is cleared.
  mux.SetReadDeadline(dtls::Clock::now() - 1s);
  auto r = mux.ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), dtls::ErrTimeout));
  EXPECT_EQ(r.error().Message(), "deviceaudio: dtls read deadline exceeded");
  mux.SetReadDeadline({});
  // A longer datagram is cut to the buffer.
  r = mux.ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(buf, (Bytes{22, 1, 2, 3}));

  // The 33rd waiting datagram is dropped.
  for (std::size_t i = 0; i < DtlsMux::kQueue; ++i) EXPECT_TRUE(mux.Push(Bytes{22}));
  EXPECT_FALSE(mux.Push(Bytes{22}));
  // The peer stays the same; the call is made for its side effect on the full queue.
  mux.Retarget(mux.Peer());  // forgets the queue
  EXPECT_TRUE(mux.Push(Bytes{23}));
  ASSERT_TRUE(mux.ReadFrom(buf));
  EXPECT_EQ(buf[0], 23);

  // A deadline set while a read waits takes effect at once.
  auto waiting = std::async(std::launch::async, [&] { return mux.ReadFrom(buf); });
  // Gives the other thread time to block in ReadFrom. Should it come later, it finds the deadline
  // passed and the result is the same.
  std::this_thread::sleep_for(30ms);
  mux.SetReadDeadline(dtls::Clock::now());
  auto timedOut = waiting.get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), dtls::ErrTimeout));

  // Writes go to the peer from our socket.
  ASSERT_TRUE(mux.WriteTo(Bytes{22, 9}));
  Bytes got(8);
  auto d = peerSock.RecvFrom(got);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Len, 2u);
  EXPECT_EQ(d->From, *sock.LocalAddr());

  // Without this the read would end by the old deadline and not by Close.
  mux.SetReadDeadline({});
  auto blocked = std::async(std::launch::async, [&] { return mux.ReadFrom(buf); });
  std::this_thread::sleep_for(30ms);
  mux.Close();
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), udp::ErrClosed));
  EXPECT_FALSE(mux.WriteTo(Bytes{22}));
  EXPECT_FALSE(mux.Push(Bytes{22}));
}

TEST(DtlsSrtpContexts, NeedsAConnection) {
  auto r = DtlsSrtpContexts(nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dtls: no connection state");
}

}  // namespace
}  // namespace tovu::deviceaudio
