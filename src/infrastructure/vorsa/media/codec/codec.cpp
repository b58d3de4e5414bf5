/*
 * Keeps the configured codecs in their given order and finds them by name or payload type.
 * NewRegistry fills two maps for single look-ups and two parallel lists for ordered walks. Offer
 * and Negotiate both try the caller's preferred names first and fall back to registry order.
 */
#include "infrastructure/vorsa/media/codec/codec.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include "base/text.hpp"

namespace tovu::codec {
namespace {

using base::ToLowerAscii;
using base::TrimSpace;

}  // namespace

std::string_view String(Kind k) { return k == Kind::Video ? "video" : "audio"; }

std::string Info::RtpmapValue() const {
  // A channel count of 0 or 1 is left out.
  if (Channels > 1) return fmt::format("{}/{}/{}", Name, ClockRate, Channels);
  return fmt::format("{}/{}", Name, ClockRate);
}

// A dynamic_cast of a null pointer gives null, so an empty c needs no check.
const AudioCodec* AsAudio(const CodecPtr& c) { return dynamic_cast<const AudioCodec*>(c.get()); }

Registry NewRegistry(std::vector<CodecPtr> codecs) {
  Registry r;
  for (auto& c : codecs) {
    if (!c) continue;
    codec::Info info = c->Info();
    r.by_name_.insert_or_assign(ToLowerAscii(info.Name), Registry::Entry{c, info});
    r.by_pt_.insert_or_assign(info.PayloadType, Registry::Entry{c, info});
    // Moved only now, after both maps have taken their copies. Pushing info and codec together
    // keeps infos_[i] in step with ordered_[i].
    r.infos_.push_back(std::move(info));
    r.ordered_.push_back(std::move(c));
  }
  return r;
}

const Registry::Entry* Registry::FindName(std::string_view name) const {
  // NewRegistry stores its keys in lower case, so the name is folded the same way.
  auto it = by_name_.find(ToLowerAscii(TrimSpace(name)));
  return it == by_name_.end() ? nullptr : &it->second;
}

CodecPtr Registry::ByName(std::string_view name) const {
  const Entry* e = FindName(name);
  return e ? e->codec : nullptr;
}

CodecPtr Registry::ByPayloadType(std::uint8_t pt) const {
  auto it = by_pt_.find(pt);
  return it == by_pt_.end() ? nullptr : it->second.codec;
}

std::vector<codec::Info> Registry::Offer(std::span<const std::string> names, codec::Kind kind) const {
  std::vector<codec::Info> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const codec::Info& info) {
    // Tested before the name is marked as seen, so a codec of another kind cannot block one of the
    // same name.
    if (info.Kind != kind) return;
    if (!seen.insert(ToLowerAscii(info.Name)).second) return;
    out.push_back(info);
  };
  for (const auto& n : names) {
    if (const Entry* e = FindName(n)) add(e->info);
  }
  // Also reached when the names are known but all of another kind.
  if (out.empty()) {
    for (const auto& info : infos_) add(info);
  }
  return out;
}

std::optional<codec::Info> Registry::Negotiate(std::span<const std::string> names,
                                               std::span<const std::uint8_t> peer_pts) const {
  const std::unordered_set<std::uint8_t> offered(peer_pts.begin(), peer_pts.end());
  for (const auto& n : names) {
    const Entry* e = FindName(n);
    if (e && offered.contains(e->info.PayloadType)) return e->info;
  }
  // Walks infos_ and not peer_pts, so the order in which the peer lists its types has no effect.
  for (const auto& info : infos_) {
    if (offered.contains(info.PayloadType)) return info;
  }
  return std::nullopt;
}

std::size_t AudioEncoder::EncodeInto(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) {
  const std::vector<std::uint8_t> payload = Encode(pcm);
  // Checked before copying, so a short out stays untouched.
  if (payload.size() > out.size()) return 0;
  std::copy(payload.begin(), payload.end(), out.begin());
  return payload.size();
}

}  // namespace tovu::codec
