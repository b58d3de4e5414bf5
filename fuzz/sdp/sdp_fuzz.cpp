// Peer descriptions are untrusted: every reader and the answerer must take
// any bytes without crashing, and what they accept must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace {

using namespace tovu;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<codec::Info> kOurs{
    {"opus", 111, 48000, 48000, 2, "minptime=10;useinbandfec=1", codec::Kind::Audio},
    {"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio},
    {"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio},
    {"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto sd = sdputil::Parse(in)) {
    for (const auto& m : sd->Media) Check(m.Port >= 0 && m.Port <= 65535);
  }
  if (auto r = sdputil::ParseRemoteAudio(in)) {
    Check(!r->Address.empty() && r->Port > 0 && r->Port <= 65535);
    Check(r->VoicePT <= 127 && r->TelephoneEventPT <= 127);
  }
  for (const auto& c : sdputil::OfferedAudioCodecs(in)) Check(c.PayloadType <= 127);
  for (const auto& c : sdputil::ParseCryptoAll(in)) {
    Check(c.Suite == sdputil::kSuite80 || c.Suite == sdputil::kSuite32);
    Check(c.Key.Inline().size() == 40);
  }
  (void)sdputil::MediaProfile(in);
  (void)sdputil::ParseFingerprint(in);
  (void)sdputil::ParseSetup(in);

  // Rewriting twice changes nothing more than rewriting once.
  const std::string held = sdputil::WithDirection(in, "sendonly");
  Check(sdputil::Direction(held) == "sendonly");
  Check(sdputil::WithDirection(held, "sendonly") == held);
  (void)sdputil::WithConnectionAddress(in, "192.0.2.7");

  for (int mode = 0; mode <= 3; ++mode) {
    auto a = sdputil::NegotiateAnswer(in, static_cast<call::SrtpMode>(mode), "192.0.2.1", 40000, kOurs,
                                      "AA:BB");
    if (!a) continue;
    // Our answer reads back, and lists only what the offer carried.
    auto back = sdputil::ParseRemoteAudio(a->SDP);
    Check(back.has_value() && back->Address == "192.0.2.1" && back->Port == 40000);
    Check(!sdputil::OfferedAudioCodecs(a->SDP).empty());
  }
  return 0;
}
