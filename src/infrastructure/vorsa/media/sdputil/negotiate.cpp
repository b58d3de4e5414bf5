// Offer and answer (RFC 3264): which security a call uses, and which of our
// codecs an answer lists.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/format.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "infrastructure/vorsa/media/sdputil/text.hpp"

namespace tovu::sdputil {
namespace {

// "UDP/TLS/RTP/SAVPF" is the same DTLS-SRTP transport with RTCP feedback;
// common peers offer it, and the answer then keeps it.
constexpr std::string_view kProfileDTLSF = "UDP/TLS/RTP/SAVPF";

// Reduces the mode to the values handled below, so that a number cast from outside the enum acts
// as Disabled. The public functions taking a mode call it before they branch.
call::SrtpMode Known(call::SrtpMode m) {
  switch (m) {
    case call::SrtpMode::SdesOptional:
    case call::SrtpMode::SdesRequired:
    case call::SrtpMode::DtlsRequired:
      return m;
    default:
      return call::SrtpMode::Disabled;
  }
}

// Wraps the shared sentinel, so that callers can recognise a refusal with base::Is while the
// reason stays readable in the message.
base::Error Refuse(std::string_view reason) {
  return base::Errorf("{}: {}", ErrIncompatibleSdp, reason);
}

// A voice or telephone-event format of the offer's audio section.
struct OfferFormat {
  // The number the description itself uses, which may differ from ours for the same codec.
  std::uint8_t pt = 0;
  std::string name;  // lower case
  std::uint32_t clock = 0;
  // Set once one of our codecs has taken this format, so that a second codec with the same name
  // and rate cannot be answered under the same number.
  bool used = false;
};

struct StaticFormat {
  std::uint8_t pt;
  std::string_view name;
  std::uint32_t clock;
};

// Audio payload types with a fixed meaning (RFC 3551 table 4), which offers
// may list without an rtpmap.
constexpr StaticFormat kStatic[] = {
    {0, "pcmu", 8000},   {3, "gsm", 8000},    {4, "g723", 8000},   {5, "dvi4", 8000},
    {6, "dvi4", 16000},  {7, "lpc", 8000},    {8, "pcma", 8000},   {9, "g722", 8000},
    {10, "l16", 44100},  {11, "l16", 44100},  {12, "qcelp", 8000}, {13, "cn", 8000},
    {14, "mpa", 90000},  {15, "g728", 8000},  {16, "dvi4", 11025}, {17, "dvi4", 22050},
    {18, "g729", 8000},
};

// Turns the format list of a section into names and clock rates, in the order listed. An rtpmap
// wins over the static table, so a peer may give number 8 another meaning; a number with neither
// is dropped, because nothing tells what it carries.
std::vector<OfferFormat> OfferFormats(const MediaDescription& m) {
  std::vector<std::pair<std::string_view, std::string_view>> maps;  // pt text → encoding
  for (const auto& a : m.Attributes) {
    if (a.Key != "rtpmap") continue;
    const auto f = text::Fields(a.Value);
    if (f.size() >= 2) maps.emplace_back(f[0], f[1]);
  }
  std::vector<OfferFormat> out;
  for (const auto& f : m.Formats) {
    const auto pt = text::ParsePayloadType(f, 0);
    if (!pt) continue;
    std::string_view encoding;
    for (const auto& [k, v] : maps) {
      if (k == f) encoding = v;  // the last rtpmap of a number counts
    }
    OfferFormat of;
    of.pt = *pt;
    if (!encoding.empty()) {
      const auto parts = encoding.find('/');
      of.name = base::ToLowerAscii(encoding.substr(0, parts));
      if (parts != std::string_view::npos) {
        // Cuts off the channel count: "opus/48000/2" leaves "48000/2" after the first slash and
        // "48000" after the second cut.
        std::string_view rate = encoding.substr(parts + 1);
        rate = rate.substr(0, rate.find('/'));
        const auto v = text::ParseInt(rate);
        // A rate that is not a positive 32-bit number drops the format. An encoding without any
        // slash is kept with clock 0.
        if (!v || *v <= 0 || *v > UINT32_MAX) continue;
        of.clock = static_cast<std::uint32_t>(*v);
      }
    } else {
      for (const auto& s : kStatic) {
        if (s.pt == *pt) {
          of.name = s.name;
          of.clock = s.clock;
        }
      }
      if (of.name.empty()) continue;
    }
    out.push_back(std::move(of));
  }
  return out;
}

const MediaDescription* FirstAudioOf(const SessionDescription& sd) {
  for (const auto& m : sd.Media) {
    if (m.Media == "audio") return &m;
  }
  return nullptr;
}

// Profiles that name one transport.
std::string_view TransportOf(std::string_view profile) {
  return profile == kProfileDTLSF ? kProfileDTLS : profile;
}

// The audio section of our answer: our codecs that the offer also carries,
// in our order and under the offer's payload types, telephone-event at each
// of their clock rates where the offer has it, rtcp-mux when offered.
base::Result<MediaSection> AnswerSection(std::string_view offer, int port,
                                         std::span<const codec::Info> codecs) {
  auto parsed = Parse(offer);
  if (!parsed) {
    return base::Fail(base::Errorf("{}: {}", ErrIncompatibleSdp,
                                   base::Errorf("{}: {}", ErrParseSdp, parsed.error())));
  }
  const MediaDescription* audio = nullptr;
  for (const auto& m : parsed->Media) {
    if (m.Media == "audio") {
      audio = &m;
      break;
    }
  }
  if (!audio) return base::Fail(Refuse("no audio section in the offer"));

  // Copied into a local list because the matching below marks entries as used.
  auto formats = OfferFormats(*audio);
  std::vector<codec::Info> chosen;
  // The outer loop runs over our codecs, so our preference decides the order. With ours PCMU, PCMA
  // and an offer of "8 0", the answer lists "0 8".
  for (const auto& c : codecs) {
    if (c.Kind != codec::Kind::Audio) continue;
    const std::string name = base::ToLowerAscii(c.Name);
    for (auto& f : formats) {
      // Name and clock rate must both agree: PCMU/16000 in the offer does not match our PCMU/8000.
      if (f.used || f.name != name || f.clock != c.ClockRate) continue;
      f.used = true;
      codec::Info answer = c;
      // Only the number is taken from the offer; the format parameters stay ours.
      answer.PayloadType = f.pt;
      chosen.push_back(std::move(answer));
      break;
    }
  }
  // Checked before telephone-event is added, so that an offer sharing nothing but telephone-event
  // is refused.
  if (chosen.empty()) return base::Fail(Refuse("no common codec"));

  // Distinct rates in the order of the chosen codecs. Opus and PCMU give 48000 and 8000, so the
  // event format for 48000 is written first, whatever its place in the offer.
  std::vector<std::uint32_t> rates;
  for (const auto& c : chosen) {
    if (c.ClockRate != 0 && std::find(rates.begin(), rates.end(), c.ClockRate) == rates.end()) {
      rates.push_back(c.ClockRate);
    }
  }
  for (const auto rate : rates) {
    for (const auto& f : formats) {
      if (f.name != "telephone-event" || f.clock != rate) continue;
      codec::Info te;
      te.Name = "telephone-event";
      te.PayloadType = f.pt;
      te.ClockRate = rate;
      te.FMTP = "0-16";
      // Added as an ordinary codec, so BuildSDP writes its number, rtpmap and fmtp the same way as
      // for voice.
      chosen.push_back(std::move(te));
      // One event format per rate is enough; further ones in the offer are ignored.
      break;
    }
  }

  MediaSection s = AudioSection(port, std::move(chosen));
  s.TelephoneEventPT = 0;  // listed above, under the offer's numbers
  s.RtcpMux = audio->Find("rtcp-mux") != nullptr;
  return s;
}

}  // namespace

// Decides the security first, then the codecs, then writes the answer. The text is built as plain
// RTP/AVP, and the two secured kinds replace its profile and insert their own lines.
base::Result<NegotiatedAnswer> NegotiateAnswer(std::string_view offer, call::SrtpMode mode,
                                               std::string_view ip, int port,
                                               std::span<const codec::Info> codecs,
                                               std::string_view fingerprint) {
  mode = Known(mode);
  const std::string profile = MediaProfile(offer);
  const auto cryptos = ParseCryptoAll(offer);
  const auto peerFingerprint = ParseFingerprint(offer);
  // Profile and fingerprint are both needed. A DTLS profile without a fingerprint goes through the
  // remaining checks as if it were not DTLS.
  const bool dtlsOffer = (profile == kProfileDTLS || profile == kProfileDTLSF) && peerFingerprint;

  enum class Kind { Plain, Sdes, Dtls } kind = Kind::Plain;
  // The order of these checks decides the outcome and the reason given. A DTLS offer is refused in
  // every other mode before crypto lines count, and RTP/SAVP without SDES in use is refused before
  // the plain RTP checks. What falls through is answered in plain RTP, which SdesOptional allows.
  if (mode == call::SrtpMode::DtlsRequired) {
    if (!dtlsOffer) return base::Fail(Refuse("dtls-required but the offer is not DTLS-SRTP"));
    kind = Kind::Dtls;
  } else if (dtlsOffer) {
    return base::Fail(Refuse("peer requires DTLS-SRTP"));
  } else if (mode != call::SrtpMode::Disabled && !cryptos.empty()) {
    kind = Kind::Sdes;
  } else if (profile == kProfileSAVP) {
    return base::Fail(Refuse("RTP/SAVP offer without a usable crypto line"));
  } else if (mode == call::SrtpMode::SdesRequired) {
    return base::Fail(Refuse("srtp required but the peer offered plain RTP"));
  }

  auto section = AnswerSection(offer, port, codecs);
  if (!section) return base::Fail(section.error());
  const std::string base = BuildSDP(ip, std::span(&*section, 1));

  NegotiatedAnswer out;
  switch (kind) {
    case Kind::Plain:
      out.SDP = base;
      break;
    case Kind::Sdes: {
      auto key = NewCryptoKey();
      if (!key) return base::Fail(key.error());
      // ParseCryptoAll gives the crypto lines we can use, in the peer's order; the first one wins.
      const CryptoAttr& peer = cryptos.front();
      // The answer repeats the tag and suite to show which line was accepted, but carries a key of
      // our own, since each side encrypts with the key it announced.
      CryptoAttr ours{peer.Tag, peer.Suite, *key};
      const std::string line = ours.Line();
      // The offer's profile is kept, so SDES offered under RTP/AVP is answered under RTP/AVP.
      out.SDP = WithProfile(base, profile.empty() ? kProfileAVP : profile, std::span(&line, 1));
      out.Ours = std::move(ours);
      out.Peer = peer;
      break;
    }
    case Kind::Dtls: {
      // We wait only if the peer insists on connecting. For actpass, passive or no setup line we
      // take the active part and send the first DTLS message.
      const bool passive = ParseSetup(offer) == "active";
      const std::string lines[] = {fmt::format("a=fingerprint:sha-256 {}", fingerprint),
                                   passive ? "a=setup:passive" : "a=setup:active"};
      out.SDP = WithProfile(base, profile, lines);
      out.DtlsRole = passive ? kDtlsServer : kDtlsClient;
      out.PeerFingerprint = *peerFingerprint;
      break;
    }
  }
  return out;
}

// Pairs the peer's chosen key with the one we offered. Tag and suite together are tried first over
// the whole list. The second pass accepts the suite alone: an answer with tag 2 but the suite of
// our tag 1 gets our tag 1.
std::optional<OfferKeyMatch> SelectOfferKey(std::span<const CryptoAttr> offered,
                                            std::string_view answer) {
  const auto theirs = ParseCryptoAll(answer);
  if (theirs.empty()) return std::nullopt;
  const CryptoAttr& a = theirs.front();
  for (const auto& o : offered) {
    if (o.Tag == a.Tag && o.Suite == a.Suite) return OfferKeyMatch{o, a};
  }
  for (const auto& o : offered) {
    if (o.Suite == a.Suite) return OfferKeyMatch{o, a};
  }
  return std::nullopt;
}

// Offered must be kept until the answer arrives and handed to CheckAnswer, because the answer
// names one of these keys only by tag and suite.
base::Result<LocalOffer> BuildOffer(call::SrtpMode mode, std::string_view ip, int port,
                                    std::span<const codec::Info> codecs,
                                    std::string_view fingerprint) {
  mode = Known(mode);
  LocalOffer out;
  switch (mode) {
    case call::SrtpMode::SdesOptional:
    case call::SrtpMode::SdesRequired: {
      auto keys = NewOfferCryptos();
      if (!keys) return base::Fail(keys.error());
      out.Offered = std::move(*keys);
      out.SDP = BuildSdesOffer(ip, port, codecs, mode == call::SrtpMode::SdesRequired, out.Offered);
      break;
    }
    case call::SrtpMode::DtlsRequired:
      out.SDP = BuildDtlsOffer(ip, port, codecs, fingerprint);
      break;
    default:
      out.SDP = BuildAudioOffer(ip, port, codecs);
      break;
  }
  return out;
}

// The counterpart of BuildOffer, to be called with the same mode. It checks key material only;
// ChooseSendFormat compares the profiles and codecs.
base::Result<AnswerSecurity> CheckAnswer(std::string_view answer, call::SrtpMode mode,
                                         std::span<const CryptoAttr> offered) {
  mode = Known(mode);
  AnswerSecurity out;
  switch (mode) {
    case call::SrtpMode::SdesOptional:
    case call::SrtpMode::SdesRequired:
      out.Sdes = SelectOfferKey(offered, answer);
      // In optional mode a missing match is no error: Sdes stays empty and the call goes on
      // without SRTP.
      if (!out.Sdes && mode == call::SrtpMode::SdesRequired) {
        return base::Fail(Refuse("srtp required but the answer has no crypto"));
      }
      break;
    case call::SrtpMode::DtlsRequired: {
      auto fp = ParseFingerprint(answer);
      if (!fp) return base::Fail(Refuse("dtls required but the answer has no fingerprint"));
      // The answer has settled the roles: a passive peer waits for us, so we are the client. Any
      // other value, or none, makes us the server.
      out.DtlsRole = ParseSetup(answer) == "passive" ? kDtlsClient : kDtlsServer;
      out.PeerFingerprint = std::move(*fp);
      break;
    }
    default:
      break;
  }
  return out;
}

// Picks what we send from the answer to our offer. The order and the payload numbers come from the
// answer, while the offer limits which codecs qualify.
base::Result<SendFormat> ChooseSendFormat(std::string_view offer, std::string_view answer) {
  auto ours = Parse(offer);
  auto theirs = Parse(answer);
  if (!ours || !theirs) {
    return base::Fail(base::Errorf("{}: {}", ErrIncompatibleSdp,
                                   base::Errorf("{}: {}", ErrParseSdp, !ours ? ours.error() : theirs.error())));
  }
  const MediaDescription* offered = FirstAudioOf(*ours);
  const MediaDescription* answered = FirstAudioOf(*theirs);
  if (!offered || !answered) return base::Fail(Refuse("no audio section"));
  // SAVPF counts as the DTLS profile, so a peer that adds feedback is accepted. The check comes
  // before the codecs, so a wrong profile is the reason reported when both are wrong.
  if (TransportOf(answered->Proto) != TransportOf(offered->Proto)) {
    return base::Fail(Refuse(fmt::format("answer profile {} was not offered ({})", base::Quote(answered->Proto),
                                         base::Quote(offered->Proto))));
  }
  const auto offerFormats = OfferFormats(*offered);
  const auto wasOffered = [&](const OfferFormat& f) {
    // Numbers are not compared, as a peer may renumber: PCMA offered as 8 and answered as 96 still
    // matches, and 96 is then used for sending.
    return std::any_of(offerFormats.begin(), offerFormats.end(),
                       [&](const OfferFormat& o) { return o.name == f.name && o.clock == f.clock; });
  };
  SendFormat out;
  // A flag is needed because VoicePT 0 is a real choice, PCMU. For telephone-event, 0 can stand
  // for "none".
  bool voice = false;
  for (const auto& f : OfferFormats(*answered)) {
    if (!wasOffered(f)) continue;
    if (f.name == "telephone-event") {
      if (out.TelephoneEventPT == 0) out.TelephoneEventPT = f.pt;
    } else if (!voice) {
      voice = true;
      out.VoicePT = f.pt;
      out.VoiceCodec = f.name;
      out.ClockRate = f.clock;
    }
  }
  if (!voice) return base::Fail(Refuse("no common codec"));
  return out;
}

}  // namespace tovu::sdputil
