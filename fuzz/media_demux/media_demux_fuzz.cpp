// One media port carries DTLS, RTCP and RTP from untrusted sources. Every
// datagram is classified the same way as the receive task does; DTLS goes
// through the handshake's mux unchanged (cut to the reader's buffer), RTCP
// and RTP through their parsers, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"
#include "platform/rtp/rtp.hpp"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  static udp::Socket sock = *udp::Socket::Bind("127.0.0.1", 0);
  const std::span<const std::uint8_t> in(data, size);
  for (bool mux : {false, true}) {
    const rtp::Kind k = rtp::Classify(in, mux);
    if (size == 0) Check(k == rtp::Kind::Unknown);
    switch (k) {
      case rtp::Kind::Dtls: {
        Check(data[0] >= 20 && data[0] <= 63);
        deviceaudio::DtlsMux m(sock, *udp::Addr::Parse("127.0.0.1", 9));
        Check(m.Push(in));
        std::vector<std::uint8_t> buf(size > 8 ? size - 8 : size);
        m.SetReadDeadline(dtls::Clock::now() + std::chrono::seconds(1));
        auto n = m.ReadFrom(buf);
        Check(n.has_value() && *n == buf.size() && std::equal(buf.begin(), buf.end(), data));
        m.Close();
        break;
      }
      case rtp::Kind::Rtcp:
        Check(mux);
        (void)rtp::DecodeCompound(in);
        break;
      case rtp::Kind::Rtp:
        Check(data[0] >= 128 && data[0] <= 191);
        (void)rtp::Parse(in);
        (void)rtp::ParseHeader(in);
        break;
      case rtp::Kind::Unknown:
        break;
    }
  }
  return 0;
}
