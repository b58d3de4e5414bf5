// Voice codec descriptions and the ordered set of configured codecs. The
// registry is built once at start-up and then only read, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovu::codec {

enum class Kind : std::uint8_t { Audio = 0, Video = 1 };

// "video" for Video, "audio" for every other value.
std::string_view String(Kind k);

// One codec as SDP describes it and as the engine feeds it.
struct Info {
  std::string Name;                // encoding name with its SDP case: "PCMU", "opus"
  std::uint8_t PayloadType = 0;    // static or default dynamic RTP payload type
  std::uint32_t ClockRate = 0;     // RTP timestamp clock, Hz
  std::uint32_t SampleRate = 0;    // PCM rate, Hz; 0 means ClockRate
  int Channels = 0;                // channel count of the SDP form (PCM is always mono)
  std::string FMTP;                // a=fmtp parameters, empty when none
  codec::Kind Kind = codec::Kind::Audio;

  // The rate at which the encoder is fed and the decoder's output plays.
  std::uint32_t PCMRate() const { return SampleRate != 0 ? SampleRate : ClockRate; }
  // What follows "a=rtpmap:<pt> ": "PCMU/8000", "opus/48000/2".
  std::string RtpmapValue() const;

  bool operator==(const Info&) const = default;
};

// Takes PCM at the codec's PCMRate and gives one RTP payload (empty when
// nothing could be encoded). Owned by one session, used by one thread at a time.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) = 0;
  // The same into caller-owned room, for threads that must not allocate:
  // the payload's size, 0 when nothing could be encoded or it does not fit.
  // Our coders write in place; this fallback encodes and copies.
  virtual std::size_t EncodeInto(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out);
};

// Takes one RTP payload and gives PCM at the codec's PCMRate (empty when
// nothing could be decoded).
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  virtual std::vector<std::int16_t> Decode(std::span<const std::uint8_t> payload) = 0;
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual codec::Info Info() const = 0;
};

// A codec that can make coders; each call gives an independent one.
class AudioCodec : public Codec {
 public:
  virtual std::unique_ptr<AudioDecoder> NewDecoder() const = 0;
  virtual std::unique_ptr<AudioEncoder> NewEncoder() const = 0;
};

using CodecPtr = std::shared_ptr<const Codec>;

// The AudioCodec behind c, or null when c cannot make coders.
const AudioCodec* AsAudio(const CodecPtr& c);

class Registry {
 public:
  Registry() = default;

  // Null when no codec has that name (trimmed, any case).
  CodecPtr ByName(std::string_view name) const;
  // Null when no codec has that payload type.
  CodecPtr ByPayloadType(std::uint8_t pt) const;
  // Registry order, duplicates kept.
  const std::vector<CodecPtr>& All() const { return ordered_; }

  // What to offer for kind: the known names in the given order, else every
  // codec of that kind in registry order; each encoding name once.
  std::vector<codec::Info> Offer(std::span<const std::string> names, codec::Kind kind) const;

  // The first preferred name the peer offered, else the first registry codec
  // the peer offered; nullopt when nothing matches.
  std::optional<codec::Info> Negotiate(std::span<const std::string> names,
                                       std::span<const std::uint8_t> peer_pts) const;

 private:
  friend Registry NewRegistry(std::vector<CodecPtr> codecs);

  struct Entry {
    CodecPtr codec;
    codec::Info info;
  };
  const Entry* FindName(std::string_view name) const;

  std::vector<CodecPtr> ordered_;
  std::vector<codec::Info> infos_;  // Info of ordered_[i], asked once
  std::unordered_map<std::string, Entry> by_name_;
  std::unordered_map<std::uint8_t, Entry> by_pt_;
};

// Later codecs with the same lower-cased name or payload type win the
// look-ups; all of them stay in All().
Registry NewRegistry(std::vector<CodecPtr> codecs);

}  // namespace tovu::codec
