#include "platform/srtp/evp_crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtp/rtp.hpp"
#include "platform/srtp/builtin_crypto.hpp"
#include "platform/srtp/srtp.hpp"

namespace tovu::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

std::string ToHex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Makes sure libsrtp is initialised and our primitives are installed.
void Init() {
  ASSERT_TRUE(Context::Create(Profile::Aes128CmSha1_80, Direction::Outbound, Bytes(16), Bytes(14)));
}

// The keystream of a cipher type for a 30-byte key and salt and a 16-byte
// IV, produced in two calls split at `split` bytes.
Bytes Keystream(const srtp_cipher_type_t& type, const Bytes& keySalt, const Bytes& iv, std::size_t len,
                std::size_t split) {
  srtp_cipher_t* c = nullptr;
  EXPECT_EQ(srtp_cipher_type_alloc(&type, &c, static_cast<int>(keySalt.size()), 0), srtp_err_status_ok);
  if (!c) return {};
  Bytes out(len);
  Bytes ivCopy = iv;
  EXPECT_EQ(srtp_cipher_init(c, keySalt.data()), srtp_err_status_ok);
  EXPECT_EQ(srtp_cipher_set_iv(c, ivCopy.data(), srtp_direction_encrypt), srtp_err_status_ok);
  std::uint32_t first = static_cast<std::uint32_t>(split), rest = static_cast<std::uint32_t>(len - split);
  if (first > 0) {
    EXPECT_EQ(srtp_cipher_output(c, out.data(), &first), srtp_err_status_ok);
  }
  if (rest > 0) {
    EXPECT_EQ(srtp_cipher_output(c, out.data() + split, &rest), srtp_err_status_ok);
  }
  srtp_cipher_dealloc(c);
  return out;
}

// RFC 3711 appendix B: the AES-CM keystream (B.2) and the session keys that
// key derivation gives (B.3: the IV carries the label in its eighth octet),
// from our cipher and from libsrtp's own.
TEST(EvpCrypto, CounterModeMatchesRfcVectorsAndBuiltIn) {
  Init();
  const std::string b2 =
      "2B7E151628AED2A6ABF7158809CF4F3C"
      "F0F1F2F3F4F5F6F7F8F9FAFBFCFD";
  const std::string b3 =
      "E1F97A0D3E018BE0D64FA32C06DE4139"
      "0EC675AD498AFEEBB6960B3AABE6";
  struct Case {
    const char* name;
    std::string keySalt, iv, stream;
    std::size_t split;
  };
  const Case cases[] = {
      {"B.2 first blocks", b2, "00000000000000000000000000000000",
       "E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB41E95B3BB0A2E8DD477901E4FCA894C0", 7},
      {"B.2 blocks FEFF..FF01", b2, "0000000000000000000000000000FEFF",
       "EC8CDF7398607CB0F2D21675EA9EA1E4362B7C3C6773516318A077D7FC5073AE6A2CC3787889374FBEB4C81B17BA6C44",
       16},
      {"B.3 cipher key", b3, "00000000000000000000000000000000", "C61E7A93744F39EE10734AFE3FF7A087", 0},
      {"B.3 cipher salt", b3, "00000000000000020000000000000000", "30CBBC08863D8C85D49DB34A9AE1", 5},
      {"B.3 auth key", b3, "00000000000000010000000000000000", "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4",
       20},
  };
  for (const Case& c : cases) {
    const std::size_t len = c.stream.size() / 2;
    EXPECT_EQ(ToHex(Keystream(evp::kAesIcm128, Hex(c.keySalt), Hex(c.iv), len, c.split)), c.stream) << c.name;
    EXPECT_EQ(ToHex(Keystream(srtp_aes_icm_128, Hex(c.keySalt), Hex(c.iv), len, 0)), c.stream) << c.name;
  }
}

TEST(EvpCrypto, CounterModeRefusesBadKeysAndBlockCounterOverflow) {
  Init();
  srtp_cipher_t* c = nullptr;
  EXPECT_EQ(srtp_cipher_type_alloc(&evp::kAesIcm128, &c, 16, 0), srtp_err_status_bad_param);  // no salt
  EXPECT_EQ(srtp_cipher_type_alloc(&evp::kAesIcm128, &c, 46, 0), srtp_err_status_bad_param);  // AES-256
  ASSERT_EQ(srtp_cipher_type_alloc(&evp::kAesIcm128, &c, 30, 0), srtp_err_status_ok);
  Bytes key(30, 0x01), buf(32);
  // The block counter is 16 bits: from FFFF one block is left, and the
  // counter never carries into the packet index.
  Bytes iv = Hex("0000000000000000000000000000FFFF");
  ASSERT_EQ(srtp_cipher_init(c, key.data()), srtp_err_status_ok);
  ASSERT_EQ(srtp_cipher_set_iv(c, iv.data(), srtp_direction_encrypt), srtp_err_status_ok);
  std::uint32_t n = 16;
  EXPECT_EQ(srtp_cipher_encrypt(c, buf.data(), &n), srtp_err_status_ok);
  n = 1;
  EXPECT_EQ(srtp_cipher_encrypt(c, buf.data(), &n), srtp_err_status_terminus);
  srtp_cipher_dealloc(c);
}

// RFC 2202 HMAC-SHA1 cases, whole and truncated as SRTP uses them; the data
// goes in through update and compute in pieces, twice after one keying
// (start must bring back the keyed state).
TEST(EvpCrypto, HmacMatchesRfcVectorsAndBuiltIn) {
  Init();
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      {"0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "4869205468657265",
       "B617318655057264E28BC0B6FB378C8EF146BE00"},
      {"4A656665", "7768617420646F2079612077616E7420666F72206E6F7468696E673F",
       "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
      {std::string(40, 'a'), std::string(100, 'd'), "125D7342B9AC11CD91A39AF48AA17B4F63F175D3"},
  };
  for (const srtp_auth_type_t* type : {&evp::kHmacSha1, &srtp_hmac}) {
    for (const Case& c : cases) {
      for (int tagLen : {20, 10, 4}) {
        const Bytes key = Hex(c.key), data = Hex(c.data);
        srtp_auth_t* a = nullptr;
        ASSERT_EQ(type->alloc(&a, static_cast<int>(key.size()), tagLen), srtp_err_status_ok);
        ASSERT_EQ(type->init(a->state, key.data(), a->key_len), srtp_err_status_ok);
        for (int round = 0; round < 2; ++round) {
          Bytes tag(static_cast<std::size_t>(tagLen));
          ASSERT_EQ(type->start(a->state), srtp_err_status_ok);
          const int head = static_cast<int>(data.size() / 3);
          ASSERT_EQ(type->update(a->state, data.data(), head), srtp_err_status_ok);
          ASSERT_EQ(type->compute(a->state, data.data() + head, static_cast<int>(data.size()) - head, tagLen,
                                  tag.data()),
                    srtp_err_status_ok);
          EXPECT_EQ(ToHex(tag), c.mac.substr(0, 2 * static_cast<std::size_t>(tagLen)))
              << type->description << " key " << c.key << " round " << round;
        }
        type->dealloc(a);
      }
    }
  }
  srtp_auth_t* a = nullptr;
  EXPECT_EQ(evp::kHmacSha1.alloc(&a, 20, 21), srtp_err_status_bad_param);
  EXPECT_EQ(evp::kHmacSha1.alloc(&a, 21, 10), srtp_err_status_bad_param);
}

// Whole sessions against libsrtp's own primitives, both ways: SRTP is
// deterministic, so both must give the same bytes for the same packet, and
// each must open the other's, across the sequence number wrap (the
// rollover counter) and through the replay window.
TEST(EvpCrypto, SessionsInteroperateWithBuiltInCrypto) {
  Init();
  const Bytes key = Hex("E1F97A0D3E018BE0D64FA32C06DE4139"), salt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  for (Profile p : {Profile::Aes128CmSha1_80, Profile::Aes128CmSha1_32}) {
    struct Ends {
      std::unique_ptr<Context> out, in;
    } ours, theirs;
    auto make = [&](Ends& e) {
      auto out = Context::Create(p, Direction::Outbound, key, salt);
      auto in = Context::Create(p, Direction::Inbound, key, salt);
      ASSERT_TRUE(out && in);
      e = {std::move(*out), std::move(*in)};
    };
    {
      evp::ScopedBuiltInCrypto builtIn;
      ASSERT_EQ(builtIn.Status(), srtp_err_status_ok);
      make(theirs);
    }
    make(ours);

    // Seals a plain packet with ProtectRtp or ProtectRtcp.
    auto seal = [](Context& c, auto protectFn, Bytes b) {
      const std::size_t len = b.size();
      b.resize(len + kMaxTrailer);
      auto n = (c.*protectFn)(b, len);
      EXPECT_TRUE(n);
      b.resize(n ? *n : 0);
      return b;
    };
    auto protect = [&](Context& c, std::uint16_t seq) {
      return seal(c, &Context::ProtectRtp,
                  rtp::Marshal(rtp::Header{false, 0, seq, 160u * seq, 0x1234ABCD}, Bytes(160, seq & 0xFF)));
    };
    auto protectRtcp = [&](Context& c) {
      return seal(
          c, &Context::ProtectRtcp,
          *rtp::EncodeCompound(std::vector<rtp::RtcpPacket>{rtp::SenderReport{0x1234ABCD, 1, 2, 3, 4, {}}}));
    };

    std::vector<Bytes> sentByThem;  // copies kept for the replay checks
    for (std::uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) {
      Bytes a = protect(*ours.out, seq), b = protect(*theirs.out, seq);
      ASSERT_EQ(a, b) << "seq " << seq;
      sentByThem.push_back(b);
      ASSERT_TRUE(theirs.in->UnprotectRtp(a)) << "seq " << seq;
      auto n = ours.in->UnprotectRtp(b);
      ASSERT_TRUE(n) << "seq " << seq;
      EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + static_cast<std::ptrdiff_t>(*n)), Bytes(160, seq & 0xFF));
    }
    for (int i = 0; i < 3; ++i) {
      Bytes a = protectRtcp(*ours.out), b = protectRtcp(*theirs.out);
      ASSERT_EQ(a, b);
      ASSERT_TRUE(theirs.in->UnprotectRtcp(a));
      ASSERT_TRUE(ours.in->UnprotectRtcp(b));
    }

    // A packet seen before, before or after the wrap, is a replay; a
    // tampered one fails authentication.
    for (std::size_t i : {std::size_t{1}, std::size_t{4}}) {
      auto r = ours.in->UnprotectRtp(sentByThem[i]);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrReplay));
    }
    Bytes tampered = protect(*theirs.out, 3);
    tampered[20] ^= 0x80;
    auto r = ours.in->UnprotectRtp(tampered);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAuth));
  }
}

}  // namespace
}  // namespace tovu::srtp
