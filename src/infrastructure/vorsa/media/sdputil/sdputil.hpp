// Session descriptions of the media engine: the writer of our offers and
// answers, the rewriters for hold and a new address, a small SDP model for
// reading what peers send, the SDES and DTLS-SRTP security lines, and the
// offer/answer rules that choose which of them a call uses.
//
// Everything here is a pure function of its arguments; callers may use it
// from any thread. Peer descriptions are untrusted input: the parser bounds
// their size and refuses malformed text, the line readers skip what they
// cannot use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"
#include "domain/vorsa/call/call.hpp"
#include "infrastructure/vorsa/media/codec/codec.hpp"

namespace tovu::sdputil {

// ---------------------------------------------------------------------------
// Errors

// "sdputil: parse sdp: <parser error>".
inline const base::Sentinel ErrParseSdp{"sdputil: parse sdp"};
inline const base::Sentinel ErrNoAudioEndpoint{"sdputil: sdp has no audio endpoint"};
inline const base::Sentinel ErrFingerprintMismatch{"dtls: certificate fingerprint mismatch"};
inline const base::Sentinel ErrNoPeerCertificate{"dtls: peer sent no certificate"};
// Every refusal of an offer or answer wraps the call ports' sentinel
// ("media: incompatible session description: <reason>"), which call control
// tests for; this is the same object under a local name.
inline const base::Sentinel& ErrIncompatibleSdp = vorsa::port::ErrIncompatibleSdp;

// ---------------------------------------------------------------------------
// SDP model (reading)

// Peers' descriptions beyond these bounds are refused unread.
inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxSdpLines = 1024;
inline constexpr std::size_t kMaxSdpLineBytes = 4096;

// "a=<Key>" or "a=<Key>:<Value>".
struct Attribute {
  std::string Key;
  std::string Value;
};

struct MediaDescription {
  std::string Media;                 // "audio", "video", ...
  int Port = 0;                      // 0 is a refused stream
  int PortCount = 0;                 // the "/<n>" of "m=audio 4000/2 ...", 0 when absent
  std::string Proto;                 // "RTP/AVP", "UDP/TLS/RTP/SAVP", ...
  std::vector<std::string> Formats;  // as written, in order
  std::string ConnectionAddress;     // of a media-level c= line, empty when none
  std::vector<Attribute> Attributes;

  // The first attribute with exactly this key, or null.
  const Attribute* Find(std::string_view key) const;
};

struct SessionDescription {
  std::string Origin;             // the value of the o= line as written
  std::string SessionName;        // s=
  std::string ConnectionAddress;  // of the session-level c= line, empty when none
  std::vector<Attribute> Attributes;
  std::vector<MediaDescription> Media;
};

// Reads an SDP text (CR LF or LF line ends). Refuses: texts over the bounds
// above, an empty text, a first line other than "v=0", a line that is not
// "<lower-case letter>=<value>", control characters inside a line, a c= line
// without "IN <addrtype> <address>", an m= line without media, port and
// protocol or with a port outside 0..65535, and an attribute without a name.
// A connection address loses a "/ttl" suffix. Unknown line types are kept
// out of the model, not refused.
base::Result<SessionDescription> Parse(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

// One media section to be written.
struct MediaSection {
  codec::Kind MediaKind = codec::Kind::Audio;
  int Port = 0;
  std::vector<codec::Info> Codecs{};   // in order of preference
  std::uint8_t TelephoneEventPT = 0;   // first telephone-event format; 0 writes none
  int Ptime = 0;                       // "a=ptime" when > 0
  std::string DirAttr{};               // empty means "sendrecv"
  std::string TransportProfile{};      // empty means "RTP/AVP"
  std::vector<std::string> Extra{};    // further attribute lines, without line end
  bool RtcpMux = false;
};

// The audio section of every description of the engine: telephone-event
// 101, ptime 20, sendrecv, RTP/AVP, rtcp-mux.
MediaSection AudioSection(int port, std::vector<codec::Info> codecs);

// The whole description, lines ended by CR LF.
std::string BuildSDP(std::string_view ip, std::span<const MediaSection> sections);

// BuildSDP of the one AudioSection: the plain offer and the base of the
// secure variants.
std::string BuildAudioOffer(std::string_view ip, int port, std::span<const codec::Info> codecs);

// The description with its direction lines replaced by one "a=<dir>" line at
// its end; blank lines go. When that changes the description, the origin's
// session version is raised by one so that peers see the change.
std::string WithDirection(std::string_view sdp, std::string_view dir);

// Every "c=IN IP4" line and the origin's address moved to ip, the origin's
// session version raised by one.
std::string WithConnectionAddress(std::string_view sdp, std::string_view ip);

// next as the successor of previous within one session: it takes previous's
// origin line, with the session version raised by one when any other line
// (blank lines aside) differs, so that repeating a description keeps its
// version (RFC 3264 section 8). Without an origin line in both, next as is.
std::string FollowingVersion(std::string_view previous, std::string_view next);

// "sendonly", "recvonly" or "inactive" when the text contains "a=" and that
// word anywhere (tested in that order), else "sendrecv".
std::string Direction(std::string_view sdp);

// What the engine needs of a peer's description.
struct RemoteAudio {
  std::string Address;                // connection address as written
  int Port = 0;
  std::uint8_t VoicePT = 0;
  std::string VoiceCodec;             // lower case; empty for 0/8 or without rtpmap
  std::uint8_t TelephoneEventPT = 0;  // 0 when none
  bool RtcpMux = false;               // media level only

  bool operator==(const RemoteAudio&) const = default;
};

// Errors wrap ErrParseSdp (parser refusal) or are ErrNoAudioEndpoint.
base::Result<RemoteAudio> ParseRemoteAudio(std::string_view sdp);

struct OfferedAudioCodec {
  std::uint8_t PayloadType = 0;
  std::string Name;  // rtpmap encoding name in lower case; empty without rtpmap

  bool operator==(const OfferedAudioCodec&) const = default;
};

// The voice formats of the first audio section in m= order, telephone events
// left out; empty when the text does not parse or has no audio section.
std::vector<OfferedAudioCodec> OfferedAudioCodecs(std::string_view sdp);

// ---------------------------------------------------------------------------
// SDES and DTLS-SRTP lines

inline constexpr std::string_view kSuite80 = "AES_CM_128_HMAC_SHA1_80";
inline constexpr std::string_view kSuite32 = "AES_CM_128_HMAC_SHA1_32";
inline constexpr std::string_view kProfileAVP = "RTP/AVP";
inline constexpr std::string_view kProfileSAVP = "RTP/SAVP";
inline constexpr std::string_view kProfileDTLS = "UDP/TLS/RTP/SAVP";

// An SRTP master key and salt, made from the CSPRNG.
struct CryptoKey {
  std::array<std::uint8_t, 16> Key{};
  std::array<std::uint8_t, 14> Salt{};

  // Standard base64 of Key then Salt: 40 characters.
  std::string Inline() const;
  // "a=crypto:<tag> AES_CM_128_HMAC_SHA1_80 inline:<Inline()>".
  std::string CryptoLine(int tag) const;

  bool operator==(const CryptoKey&) const = default;
};

struct CryptoAttr {
  int Tag = 0;
  std::string Suite;
  CryptoKey Key;

  // "a=crypto:<tag> <suite> inline:<key>", no lifetime, no MKI, no line end.
  std::string Line() const;

  bool operator==(const CryptoAttr&) const = default;
};

// Fills its buffer with random bytes or fails; the default is OpenSSL's CSPRNG.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// A failing source gives "sdes: rand: <cause>".
base::Result<CryptoKey> NewCryptoKey();
base::Result<CryptoKey> NewCryptoKey(const RandomSource& rand);
// Tag 1 with the _80 suite, tag 2 with the _32 suite, independent keys.
base::Result<std::vector<CryptoAttr>> NewOfferCryptos();
base::Result<std::vector<CryptoAttr>> NewOfferCryptos(const RandomSource& rand);

// The usable "a=crypto" lines (known suite, "inline:" key of exactly 30
// bytes of padded base64; lifetime and MKI dropped) in text order.
std::vector<CryptoAttr> ParseCryptoAll(std::string_view sdp);
// The protocol of the first "m=audio " line, or empty.
std::string MediaProfile(std::string_view sdp);

// The first "RTP/AVP" replaced by profile; lines, when there are any, added
// just before a final "a=sendrecv".
std::string WithProfile(std::string_view sdp, std::string_view profile,
                        std::span<const std::string> lines);

std::string BuildSdesOffer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                           bool required, std::span<const CryptoAttr> attrs);
std::string BuildSdesAnswer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                            std::string_view profile, const CryptoAttr& ours);
std::string BuildDtlsOffer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                           std::string_view fingerprint);
// setup is "passive" only when exactly "passive" is given, else "active".
std::string BuildDtlsAnswer(std::string_view ip, int port, std::span<const codec::Info> codecs,
                            std::string_view fingerprint, std::string_view setup);

// The value of the first "a=fingerprint:sha-256 <value>" line (hash name in
// any case, exactly two fields), as written.
std::optional<std::string> ParseFingerprint(std::string_view sdp);
// The value of the first "a=setup:" line, trimmed and lower-cased; empty when none.
std::string ParseSetup(std::string_view sdp);

// SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ':'.
std::string FingerprintSHA256(std::span<const std::uint8_t> der);
// ErrFingerprintMismatch unless the certificate's fingerprint equals expected
// (trimmed, any case).
base::Status VerifyFingerprintSHA256(std::span<const std::uint8_t> der, std::string_view expected);

// The peer-certificate check of the DTLS handshake: given the peer's raw
// certificates (DER, leaf first), ErrNoPeerCertificate when there are none,
// else VerifyFingerprintSHA256 of the first. No chain validation: a
// self-signed certificate passes exactly when its fingerprint matches.
using PeerCertCheck = std::function<base::Status(std::span<const std::vector<std::uint8_t>>)>;
PeerCertCheck VerifyPeerCert(std::string expected);

// ---------------------------------------------------------------------------
// Offer and answer

inline constexpr std::string_view kDtlsClient = "client";
inline constexpr std::string_view kDtlsServer = "server";

struct NegotiatedAnswer {
  std::string SDP;
  std::optional<CryptoAttr> Ours;  // our answering key, when SDES was agreed
  std::optional<CryptoAttr> Peer;  // the offer's chosen key, when SDES was agreed
  std::string DtlsRole;            // kDtlsClient / kDtlsServer when DTLS-SRTP was agreed
  std::string PeerFingerprint;     // when DTLS-SRTP was agreed
};

// Answers a peer's offer under mode. The answer lists, in the order of
// codecs, those the offer's audio section also carries (with the offer's
// payload types), plus telephone-event at each of their clock rates where the
// offer has it; "a=rtcp-mux" only when the offer has it. Refusals wrap
// ErrIncompatibleSdp; a failing random source gives "sdes: rand: ...".
// fingerprint is ours and matters in dtls-required only.
base::Result<NegotiatedAnswer> NegotiateAnswer(std::string_view offer, call::SrtpMode mode,
                                               std::string_view ip, int port,
                                               std::span<const codec::Info> codecs,
                                               std::string_view fingerprint);

struct OfferKeyMatch {
  CryptoAttr Offered;  // ours, as offered
  CryptoAttr Answer;   // the answer's first usable key
};

// The offered key the answer accepted: same tag and suite, else same suite.
std::optional<OfferKeyMatch> SelectOfferKey(std::span<const CryptoAttr> offered,
                                            std::string_view answer);

// Our offer for a session created without a peer's offer.
struct LocalOffer {
  std::string SDP;
  std::vector<CryptoAttr> Offered;  // SDES keys to keep until the answer comes
};

// disabled: plain; sdes-optional: both keys under RTP/AVP; sdes-required:
// both keys under RTP/SAVP; dtls-required: our fingerprint, setup actpass.
base::Result<LocalOffer> BuildOffer(call::SrtpMode mode, std::string_view ip, int port,
                                    std::span<const codec::Info> codecs,
                                    std::string_view fingerprint);

// What the peer's answer to our offer agrees on.
struct AnswerSecurity {
  std::optional<OfferKeyMatch> Sdes;  // SDES keys, when agreed
  std::string DtlsRole;               // dtls-required only
  std::string PeerFingerprint;        // dtls-required only
};

// The checks of a peer's answer to our offer under mode; offered are the
// keys of LocalOffer. Refusals wrap ErrIncompatibleSdp.
base::Result<AnswerSecurity> CheckAnswer(std::string_view answer, call::SrtpMode mode,
                                         std::span<const CryptoAttr> offered);

// What this side sends with, from a peer's answer to our offer.
struct SendFormat {
  std::uint8_t VoicePT = 0;
  std::string VoiceCodec;             // lower case, as the offer named it
  std::uint32_t ClockRate = 0;
  std::uint8_t TelephoneEventPT = 0;  // 0 when none

  bool operator==(const SendFormat&) const = default;
};

// The voice format of a peer's answer to our offer (RFC 3264 section 6.1):
// the answer's audio transport must be the offer's (the DTLS profile with or
// without feedback counts as one), and the first answer format that names a
// codec the offer carried (by its rtpmap, else a static number's meaning) is
// sent under the answer's number; formats the offer did not carry are never
// used. Telephone-event likewise. Refusals ("answer profile ... not offered",
// "no common codec") wrap ErrIncompatibleSdp.
base::Result<SendFormat> ChooseSendFormat(std::string_view offer, std::string_view answer);

}  // namespace tovu::sdputil
