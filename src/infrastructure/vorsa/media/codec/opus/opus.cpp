/*
 * Wraps libopus encoder and decoder states behind the codec interfaces. The two factories ask
 * libopus for a state and hand it to a coder that owns it; when creation fails they log a warning
 * and return the silent coder instead, so callers get a usable object either way. The codec value
 * holds just a logger and calls the factories for one-channel coders at 48000 Hz. A libopus state
 * carries signal history from packet to packet, so each stream needs its own coder, fed in order.
 */
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"

#include <opus.h>

#include <algorithm>

#include "infrastructure/vorsa/media/codec/opus/binding.hpp"

namespace tovu::opus {
namespace {

constexpr int kRate = 48000;
constexpr int kBitrate = 24000;
// Caps both the buffer that Encode allocates and the size limit given to libopus, however large
// the caller's room is.
constexpr std::size_t kMaxPacket = 4000;
constexpr std::size_t kMaxFrame = 5760;  // 120 ms at 48 kHz, the longest packet

struct EncoderFree {
  void operator()(OpusEncoder* st) const { opus_encoder_destroy(st); }
};
struct DecoderFree {
  void operator()(OpusDecoder* st) const { opus_decoder_destroy(st); }
};

class Encoder final : public codec::AudioEncoder {
 public:
  explicit Encoder(std::unique_ptr<OpusEncoder, EncoderFree> st) : st_(std::move(st)) {}

  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) override {
    std::vector<std::uint8_t> buf(kMaxPacket);
    // EncodeInto fills the oversized buffer and the vector is then cut to the packet length. A
    // refused or failed frame returns 0, which leaves an empty vector.
    buf.resize(EncodeInto(pcm, buf));
    return buf;
  }

  std::size_t EncodeInto(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    // The upper bound also keeps the cast to int lossless. Lengths inside it that are no Opus
    // frame, such as 961 samples, pass here and are refused by libopus.
    if (pcm.empty() || pcm.size() > kMaxFrame || out.empty()) return 0;
    const opus_int32 n =
        opus_encode(st_.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(),
                    static_cast<opus_int32>(std::min(out.size(), kMaxPacket)));
    // libopus reports errors as negative numbers; they become 0, so callers see a failed encode
    // and a refused input alike as no packet.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }

 private:
  std::unique_ptr<OpusEncoder, EncoderFree> st_;
};

class Decoder final : public codec::AudioDecoder {
 public:
  explicit Decoder(std::unique_ptr<OpusDecoder, DecoderFree> st) : st_(std::move(st)) {}

  std::vector<std::int16_t> Decode(std::span<const std::uint8_t> payload) override {
    // An empty payload is not a loss to conceal: nothing was heard.
    if (payload.empty()) return {};
    // The packet's duration is not known before decoding, so there is room for the longest; a 20
    // ms packet then shrinks it from 5760 to 960 samples.
    std::vector<std::int16_t> out(kMaxFrame);
    // The final 0 asks for the packet's own audio, not the in-band FEC copy of an earlier one.
    const int n = opus_decode(st_.get(), payload.data(), static_cast<opus_int32>(payload.size()), out.data(),
                              static_cast<int>(out.size()), 0);
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<OpusDecoder, DecoderFree> st_;
};

// Stands in when libopus gives no state: the call goes on without this codec's audio.
class FailCoder final : public codec::AudioEncoder, public codec::AudioDecoder {
 public:
  std::vector<std::uint8_t> Encode(std::span<const std::int16_t>) override { return {}; }
  std::vector<std::int16_t> Decode(std::span<const std::uint8_t>) override { return {}; }
};

class AudioCodec final : public codec::AudioCodec {
 public:
  explicit AudioCodec(base::Logger log) : log_(std::move(log)) {}

  codec::Info Info() const override {
    return {"opus", 111, 48000, 0, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio};
  }
  std::unique_ptr<codec::AudioDecoder> NewDecoder() const override { return MakeDecoder(kRate, 1, log_); }
  std::unique_ptr<codec::AudioEncoder> NewEncoder() const override { return MakeEncoder(kRate, 1, log_); }

 private:
  base::Logger log_;
};

void WarnSilent(const base::Logger& log, std::string_view what, int err) {
  log.Warn(what, {{"err", opus_strerror(err)}, {"code", err}});
}

}  // namespace

std::unique_ptr<codec::AudioEncoder> MakeEncoder(int sample_rate, int channels, const base::Logger& log) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderFree> st(opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err));
  if (!st || err != OPUS_OK) {
    // A null state with err still OPUS_OK would log as a success, so it is reported as an
    // allocation failure.
    WarnSilent(log, "opus: cannot create encoder, codec is silent", err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
    return std::make_unique<FailCoder>();
  }
  // Failures here leave libopus's defaults, which still code.
  opus_encoder_ctl(st.get(), OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(st.get(), OPUS_SET_BITRATE(kBitrate));
  return std::make_unique<Encoder>(std::move(st));
}

std::unique_ptr<codec::AudioDecoder> MakeDecoder(int sample_rate, int channels, const base::Logger& log) {
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderFree> st(opus_decoder_create(sample_rate, channels, &err));
  if (!st || err != OPUS_OK) {
    WarnSilent(log, "opus: cannot create decoder, codec is silent", err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
    return std::make_unique<FailCoder>();
  }
  return std::make_unique<Decoder>(std::move(st));
}

std::shared_ptr<const codec::AudioCodec> NewCodec(base::Logger log) {
  return std::make_shared<AudioCodec>(std::move(log));
}

const std::shared_ptr<const codec::AudioCodec>& Opus() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const std::shared_ptr<const codec::AudioCodec> c = NewCodec(base::Logger());
  return c;
}

}  // namespace tovu::opus
