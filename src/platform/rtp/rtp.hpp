// RTP (RFC 3550) and RTCP packet codecs, and the demultiplexing of one UDP
// port between DTLS, RTCP and RTP (RFC 7983, RFC 5761). Pure functions over
// byte spans: everything here reads untrusted bytes and never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tovu::rtp {

inline const base::Sentinel ErrMalformed{"rtp: malformed packet"};
inline const base::Sentinel ErrMalformedRtcp{"rtcp: malformed packet"};

inline constexpr std::size_t kHeaderLen = 12;
// The largest datagram the media path reads; a longer one is oversized.
inline constexpr std::size_t kMaxPacket = 1500;

struct Header {
  bool Marker = false;
  std::uint8_t PayloadType = 0;  // 7 bits
  std::uint16_t Seq = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
};

// A parsed packet; Payload points into the parsed bytes (padding and the
// header extension removed).
struct Packet {
  Header H;
  std::span<const std::uint8_t> Payload;
};

// Version 2 only; CSRCs and the header extension are skipped, padding is
// stripped. A packet longer than kMaxPacket is refused.
base::Result<Packet> Parse(std::span<const std::uint8_t> data);

// The header only, for packets whose payload is still encrypted: padding
// is left alone (its count is encrypted too).
base::Result<Header> ParseHeader(std::span<const std::uint8_t> data);

// Writes version 2, no padding, no extension, no CSRC. Returns the length,
// or 0 when out is too small.
std::size_t Marshal(const Header& h, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
std::vector<std::uint8_t> Marshal(const Header& h, std::span<const std::uint8_t> payload);

// What one datagram on a media port is.
enum class Kind { Dtls, Rtcp, Rtp, Unknown };
// First byte 20..63 is DTLS; with rtcpMux, a second byte whose low 7 bits are
// 64..95 is RTCP; a first byte 128..191 is RTP (or RTCP without mux, which
// the caller learns from the port); anything else is unknown.
Kind Classify(std::span<const std::uint8_t> data, bool rtcpMux);

// ---------------------------------------------------------------------------
// RTCP

inline constexpr std::uint8_t kTypeSR = 200;
inline constexpr std::uint8_t kTypeRR = 201;
inline constexpr std::uint8_t kTypeSDES = 202;
inline constexpr std::uint8_t kTypeBYE = 203;
inline constexpr std::uint8_t kTypeAPP = 204;
inline constexpr std::uint8_t kTypeRTPFB = 205;
inline constexpr std::uint8_t kTypePSFB = 206;

struct ReportBlock {
  std::uint32_t SSRC = 0;
  std::uint8_t FractionLost = 0;
  std::uint32_t CumulativeLost = 0;  // 24 bits; encoding clamps to 0x7FFFFF
  std::uint32_t ExtHighestSeq = 0;
  std::uint32_t Jitter = 0;
  std::uint32_t LSR = 0;
  std::uint32_t DLSR = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t SSRC = 0;
  std::uint64_t NTP = 0;
  std::uint32_t RTPTime = 0;
  std::uint32_t PacketCount = 0;
  std::uint32_t OctetCount = 0;
  std::vector<ReportBlock> Reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t SSRC = 0;
  std::vector<ReportBlock> Reports;
  bool operator==(const ReceiverReport&) const = default;
};

// One SDES chunk; only the CNAME item is kept (other items are skipped).
struct SdesChunk {
  std::uint32_t SSRC = 0;
  std::string CNAME;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> Chunks;
  bool operator==(const SourceDescription&) const = default;
};

// BYE, APP, feedback and unknown types: recognised by their header, skipped.
struct OtherPacket {
  std::uint8_t Type = 0;
  bool operator==(const OtherPacket&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, OtherPacket>;

// Decodes a compound packet. Every packet must be version 2 with a length
// that fits, only the last may be padded, and the lengths must add up to the
// datagram exactly; otherwise the whole datagram is refused.
base::Result<std::vector<RtcpPacket>> DecodeCompound(std::span<const std::uint8_t> data);

// Encodes SR, RR and SDES packets (at most 31 blocks or chunks each) into
// one compound packet. OtherPacket cannot be encoded.
base::Result<std::vector<std::uint8_t>> EncodeCompound(std::span<const RtcpPacket> packets);

// NTP time: seconds since 1900 in the upper 32 bits, fraction below.
std::uint64_t NtpTime(std::chrono::system_clock::time_point t);
// The middle 32 bits (16.16 fixed point), as LSR and DLSR carry it.
inline std::uint32_t NtpCompact(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace tovu::rtp
