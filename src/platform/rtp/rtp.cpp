/*
 * Turns RTP and RTCP datagrams into structs and back, checking each length before the bytes it
 * covers are read. Both RTP parsers share one header reader, which yields the payload offset that
 * padding removal then needs. An RTCP compound is walked packet by packet using each packet's own
 * length, with helpers for report blocks and source descriptions; encoding appends to one buffer
 * and fills in each length once the packet's body is written. There is no shared state, and a
 * failure returns an error without a partial result.
 */
#include "platform/rtp/rtp.hpp"

#include <algorithm>

namespace tovu::rtp {
namespace {

// Reads two bytes in network order with no bounds check; the caller must have checked the length.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: promoted to plain int, a byte of 0x80 or more shifted by
// 24 would reach the sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The counter must be signed, as the loop ends when it drops to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Puts the sentinel first in the error, so callers can match it with base::Is whatever the reason.
base::Error Malformed(std::string_view why) { return base::Errorf("{}: {}", ErrMalformed, why); }
base::Error MalformedRtcp(std::string_view why) { return base::Errorf("{}: {}", ErrMalformedRtcp, why); }

}  // namespace

namespace {

// Fills the fixed header and returns where the payload begins.
base::Result<std::size_t> ReadHeader(std::span<const std::uint8_t> data, Header& h) {
  // Has to come first: the reads below rely on twelve bytes being there.
  if (data.size() < kHeaderLen) return base::Fail(Malformed("shorter than the header"));
  if (data.size() > kMaxPacket) return base::Fail(Malformed("oversized"));
  const std::uint8_t* p = data.data();
  if ((p[0] >> 6) != 2) return base::Fail(Malformed("not version 2"));
  h.Marker = (p[1] & 0x80) != 0;
  h.PayloadType = p[1] & 0x7f;
  h.Seq = Be16(p + 2);
  h.Timestamp = Be32(p + 4);
  h.SSRC = Be32(p + 8);
  // The low four bits count 4-byte CSRC entries, so the header grows to at most 12 + 4 * 15 = 72
  // bytes.
  std::size_t begin = kHeaderLen + 4 * std::size_t{p[0] & 0x0fu};
  if (begin > data.size()) return base::Fail(Malformed("csrc list past the end"));
  if (p[0] & 0x10) {
    // The extension's own four bytes must be present before its length field is read.
    if (begin + 4 > data.size()) return base::Fail(Malformed("extension header past the end"));
    // The length counts 32-bit words after those four bytes. With begin at 16 and a length of 1,
    // the payload starts at 16 + 4 + 4 = 24.
    begin += 4 + 4 * std::size_t{Be16(p + begin + 2)};
    if (begin > data.size()) return base::Fail(Malformed("extension past the end"));
  }
  return begin;
}

}  // namespace

base::Result<Header> ParseHeader(std::span<const std::uint8_t> data) {
  Header h;
  if (auto begin = ReadHeader(data, h); !begin) return base::Fail(begin.error());
  return h;
}

base::Result<Packet> Parse(std::span<const std::uint8_t> data) {
  Packet pkt;
  auto begin = ReadHeader(data, pkt.H);
  if (!begin) return base::Fail(begin.error());
  std::size_t end = data.size();
  // The last byte holds the padding count. Reading it is in bounds because ReadHeader has already
  // required at least twelve bytes.
  if (data[0] & 0x20) {
    const std::size_t pad = data[end - 1];
    // The count includes its own byte, so zero is impossible, and a count above the payload size
    // would cut into the header. A count equal to the payload size is valid and leaves an empty
    // payload.
    if (pad == 0 || pad > end - *begin) return base::Fail(Malformed("bad padding"));
    end -= pad;
  }
  // No bytes are copied, so the caller must keep the buffer alive and unchanged while the payload
  // is in use.
  pkt.Payload = data.subspan(*begin, end - *begin);
  return pkt;
}

std::size_t Marshal(const Header& h, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  const std::size_t n = kHeaderLen + payload.size();
  // Checked before the first write, so a buffer that is too small is left untouched.
  if (out.size() < n) return 0;
  std::uint8_t* p = out.data();
  p[0] = 0x80;
  // The mask keeps a payload type above 127 from setting the marker bit. Type 101 with the marker
  // gives 0x80 | 0x65 = 0xE5.
  p[1] = static_cast<std::uint8_t>((h.Marker ? 0x80 : 0) | (h.PayloadType & 0x7f));
  p[2] = static_cast<std::uint8_t>(h.Seq >> 8);
  p[3] = static_cast<std::uint8_t>(h.Seq);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<std::uint8_t>(h.Timestamp >> (24 - 8 * i));
    p[8 + i] = static_cast<std::uint8_t>(h.SSRC >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), p + kHeaderLen);
  return n;
}

std::vector<std::uint8_t> Marshal(const Header& h, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kHeaderLen + payload.size());
  // The buffer has exactly the needed size, so the other overload cannot return 0 and its result
  // is ignored.
  Marshal(h, payload, out);
  return out;
}

Kind Classify(std::span<const std::uint8_t> data, bool rtcpMux) {
  if (data.empty()) return Kind::Unknown;
  const std::uint8_t b0 = data[0];
  if (b0 >= 20 && b0 <= 63) return Kind::Dtls;
  if (b0 < 128 || b0 > 191) return Kind::Unknown;
  // A single byte can't be told apart as RTCP and is reported as RTP.
  if (rtcpMux && data.size() >= 2) {
    // Dropping the top bit maps RTCP types into 64..95: 200 becomes 72. An RTP packet of type 96
    // with the marker has 0xE0 here, which gives 96 and stays RTP.
    const int pt = data[1] & 0x7f;
    if (pt >= 64 && pt <= 95) return Kind::Rtcp;
  }
  return Kind::Rtp;
}

// ---------------------------------------------------------------------------
// RTCP

namespace {

// Six 32-bit words per report block.
constexpr std::size_t kBlockLen = 24;

// Appends count blocks to out, or returns false before appending when they don't fit in avail.
// Bytes beyond the last block are ignored.
bool ReadBlocks(const std::uint8_t* p, std::size_t count, std::size_t avail, std::vector<ReportBlock>& out) {
  if (count * kBlockLen > avail) return false;
  for (std::size_t i = 0; i < count; ++i, p += kBlockLen) {
    ReportBlock b;
    b.SSRC = Be32(p);
    b.FractionLost = p[4];
    // The top byte of this word is the fraction lost, already read above, so it is masked off.
    b.CumulativeLost = Be32(p + 4) & 0xFFFFFF;
    b.ExtHighestSeq = Be32(p + 8);
    b.Jitter = Be32(p + 12);
    b.LSR = Be32(p + 16);
    b.DLSR = Be32(p + 20);
    out.push_back(b);
  }
  return true;
}

// Walks count chunks within len bytes. The start of p must lie on a 32-bit boundary of the packet,
// because the rounding below works on offsets from p.
bool ReadSdes(const std::uint8_t* p, std::size_t count, std::size_t len, SourceDescription& out) {
  std::size_t off = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (off + 4 > len) return false;
    SdesChunk chunk;
    chunk.SSRC = Be32(p + off);
    off += 4;
    // Items until a zero type, then padding to the next 32-bit boundary.
    for (;;) {
      if (off >= len) return false;
      const std::uint8_t type = p[off];
      if (type == 0) {
        // Steps over the zero and up to the next multiple of four. A zero at offset 11 leads to
        // 12; one at offset 8 takes a whole word and also leads to 12.
        off = (off + 4) & ~std::size_t{3};
        break;
      }
      // The type byte is known to exist, but its length byte may not.
      if (off + 2 > len) return false;
      const std::size_t itemLen = p[off + 1];
      if (off + 2 + itemLen > len) return false;
      // If a chunk repeats the item, the last one is kept.
      if (type == 1) chunk.CNAME.assign(reinterpret_cast<const char*>(p + off + 2), itemLen);
      off += 2 + itemLen;
    }
    // Rounding can move past the end when padding has shortened len to something other than a
    // multiple of four.
    if (off > len) return false;
    out.Chunks.push_back(std::move(chunk));
  }
  return true;
}

void PutBlock(std::vector<std::uint8_t>& out, const ReportBlock& b) {
  Put32(out, b.SSRC);
  // Clamping keeps the value within 24 bits, so it can't spill into the fraction above it.
  Put32(out, std::uint32_t{b.FractionLost} << 24 | std::min<std::uint32_t>(b.CumulativeLost, 0x7FFFFF));
  Put32(out, b.ExtHighestSeq);
  Put32(out, b.Jitter);
  Put32(out, b.LSR);
  Put32(out, b.DLSR);
}

// Writes the common header with a placeholder length and returns its offset.
std::size_t BeginPacket(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t type) {
  const std::size_t at = out.size();
  // The count shares its byte with the version and has five bits; callers refuse more than 31
  // first.
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  Put16(out, 0);
  return at;
}
void EndPacket(std::vector<std::uint8_t>& out, std::size_t at) {
  // The length field is in words, less one: a 32-byte packet stores 7. The body must already be a
  // multiple of four bytes.
  const std::size_t words = (out.size() - at) / 4 - 1;
  out[at + 2] = static_cast<std::uint8_t>(words >> 8);
  out[at + 3] = static_cast<std::uint8_t>(words);
}

}  // namespace

base::Result<std::vector<RtcpPacket>> DecodeCompound(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxPacket) return base::Fail(MalformedRtcp("oversized"));
  if (data.size() < 4) return base::Fail(MalformedRtcp("shorter than a header"));
  std::vector<RtcpPacket> out;
  std::size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return base::Fail(MalformedRtcp("trailing bytes"));
    const std::uint8_t* p = data.data() + off;
    if ((p[0] >> 6) != 2) return base::Fail(MalformedRtcp("not version 2"));
    // At least 4 even for a zero length field, so the loop always moves forward.
    const std::size_t total = 4 * (std::size_t{Be16(p + 2)} + 1);
    if (total > data.size() - off) return base::Fail(MalformedRtcp("length past the end"));
    std::size_t len = total;
    if (p[0] & 0x20) {
      // Padding is accepted only where this packet ends the datagram.
      if (off + total != data.size()) return base::Fail(MalformedRtcp("padding before the last packet"));
      const std::size_t pad = p[total - 1];
      // Leaves len at 4 or more, so the subtraction for source descriptions can't wrap around.
      if (pad == 0 || pad > total - 4) return base::Fail(MalformedRtcp("bad padding"));
      len -= pad;
    }
    const std::size_t count = p[0] & 0x1f;
    const std::uint8_t type = p[1];
    switch (type) {
      case kTypeSR: {
        // Header 4, SSRC 4 and sender data 20; the report blocks start at 28.
        if (len < 28) return base::Fail(MalformedRtcp("short sender report"));
        SenderReport sr;
        sr.SSRC = Be32(p + 4);
        sr.NTP = std::uint64_t{Be32(p + 8)} << 32 | Be32(p + 12);
        sr.RTPTime = Be32(p + 16);
        sr.PacketCount = Be32(p + 20);
        sr.OctetCount = Be32(p + 24);
        // Uses len rather than total, so that padding is never read as a report block.
        if (!ReadBlocks(p + 28, count, len - 28, sr.Reports)) {
          return base::Fail(MalformedRtcp("report blocks past the end"));
        }
        out.emplace_back(std::move(sr));
        break;
      }
      case kTypeRR: {
        if (len < 8) return base::Fail(MalformedRtcp("short receiver report"));
        ReceiverReport rr;
        rr.SSRC = Be32(p + 4);
        if (!ReadBlocks(p + 8, count, len - 8, rr.Reports)) {
          return base::Fail(MalformedRtcp("report blocks past the end"));
        }
        out.emplace_back(std::move(rr));
        break;
      }
      case kTypeSDES: {
        SourceDescription sd;
        if (!ReadSdes(p + 4, count, len - 4, sd)) return base::Fail(MalformedRtcp("bad source description"));
        out.emplace_back(std::move(sd));
        break;
      }
      default:
        out.emplace_back(OtherPacket{type});
        break;
    }
    // Advances by the full length, padding included.
    off += total;
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> EncodeCompound(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  out.reserve(128);
  for (const RtcpPacket& pkt : packets) {
    if (const auto* sr = std::get_if<SenderReport>(&pkt)) {
      if (sr->Reports.size() > 31) return base::Fail(base::Error("rtcp: more than 31 report blocks"));
      const std::size_t at = BeginPacket(out, sr->Reports.size(), kTypeSR);
      Put32(out, sr->SSRC);
      Put32(out, static_cast<std::uint32_t>(sr->NTP >> 32));
      Put32(out, static_cast<std::uint32_t>(sr->NTP));
      Put32(out, sr->RTPTime);
      Put32(out, sr->PacketCount);
      Put32(out, sr->OctetCount);
      for (const auto& b : sr->Reports) PutBlock(out, b);
      EndPacket(out, at);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&pkt)) {
      if (rr->Reports.size() > 31) return base::Fail(base::Error("rtcp: more than 31 report blocks"));
      const std::size_t at = BeginPacket(out, rr->Reports.size(), kTypeRR);
      Put32(out, rr->SSRC);
      for (const auto& b : rr->Reports) PutBlock(out, b);
      EndPacket(out, at);
    } else if (const auto* sd = std::get_if<SourceDescription>(&pkt)) {
      if (sd->Chunks.size() > 31) return base::Fail(base::Error("rtcp: more than 31 sdes chunks"));
      const std::size_t at = BeginPacket(out, sd->Chunks.size(), kTypeSDES);
      for (const auto& c : sd->Chunks) {
        // The length goes into a single byte.
        if (c.CNAME.size() > 255) return base::Fail(base::Error("rtcp: cname longer than 255 bytes"));
        Put32(out, c.SSRC);
        out.push_back(1);
        // The zeros that follow number one to four: a name of 2 bytes ends the chunk at 8, already
        // aligned, and still gets four, while one of 5 bytes gets just one. Aligning on the size
        // of the whole buffer works because each earlier packet is itself a multiple of four.
        out.push_back(static_cast<std::uint8_t>(c.CNAME.size()));
        out.insert(out.end(), c.CNAME.begin(), c.CNAME.end());
        // The end-of-items zero, then zeros to the next 32-bit boundary.
        do out.push_back(0);
        while (out.size() % 4 != 0);
      }
      EndPacket(out, at);
    } else {
      return base::Fail(base::Error("rtcp: cannot encode this packet type"));
    }
  }
  if (out.empty()) return base::Fail(base::Error("rtcp: empty compound packet"));
  return out;
}

std::uint64_t NtpTime(std::chrono::system_clock::time_point t) {
  // 70 years (17 of them leap years) between 1900 and 1970.
  constexpr std::uint64_t kEpochDelta = 2208988800ULL;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto rem = static_cast<std::uint64_t>(ns % 1'000'000'000);
  // The remainder is below 2^30, so the shift fits in 64 bits. Half a second gives 0x80000000.
  const std::uint64_t frac = (rem << 32) / 1'000'000'000ULL;
  return (secs + kEpochDelta) << 32 | frac;
}

}  // namespace tovu::rtp
