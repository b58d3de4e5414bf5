/*
 * Reorders frames by 16-bit sequence number in a ring of slots and plays them one per pull. Insert
 * files a frame and sets primed_ once enough are held; until then Pull gives silence. After that
 * each pull that gets the lock advances playSeq_ by one, through a stored frame or through
 * ConcealInto. All state is shared under mu_, which Pull only tries to take.
 */
#include "infrastructure/vorsa/media/deviceaudio/jitter.hpp"

#include <algorithm>
#include <cmath>

namespace tovu::deviceaudio {

JitterBuffer::JitterBuffer(int minN, int maxN, std::size_t frameCap)
    : slots_(kSlots), last_(frameCap), targetN_(minN), minN_(minN), maxN_(maxN) {
  for (auto& s : slots_) s.pcm.resize(frameCap);
}

void JitterBuffer::Insert(std::uint16_t seq, std::span<const std::int16_t> frame, double jitterMs) {
  std::lock_guard lock(mu_);
  // Twice the jitter in 20 ms steps: with bounds 2 and 8, 15 ms gives 1.5, rounded to 2, so the
  // target is 4.
  const int extra = static_cast<int>(std::lround(2.0 * jitterMs / 20.0));
  targetN_ = std::clamp(minN_ + extra, minN_, maxN_);

  if (started_) {
    if (held_ == 0 && static_cast<std::uint16_t>(seq - playSeq_) > 64) {
      playSeq_ = seq;
      primed_ = false;
    }
  } else {
    started_ = true;
    playSeq_ = seq;
  }
  const std::uint16_t ahead = static_cast<std::uint16_t>(seq - playSeq_);
  // Unsigned distance wraps, so the upper half means behind: 99 against play position 101 gives
  // 65534 and is late.
  if (ahead >= 32768) {
    ++lateN_;
    return;
  }
  if (ahead >= kSlots) return;  // beyond what the ring can hold
  Slot& s = slots_[seq % kSlots];
  // Held numbers span fewer than kSlots, so a full slot can only hold this same number.
  if (s.full) return;  // duplicate
  s.len = std::min(frame.size(), s.pcm.size());
  std::copy_n(frame.begin(), s.len, s.pcm.begin());
  s.seq = seq;
  s.full = true;
  ++held_;
  if (!primed_ && held_ >= targetN_) primed_ = true;
}

std::size_t JitterBuffer::ConcealInto(std::span<std::int16_t> out) {
  ++playSeq_;
  ++concN_;
  if (haveLast_ && lastLen_ == out.size()) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(last_[i]) * 3 / 4);
      // Writing the faded sample back makes a run of losses decay: 200, 150, 112.
      last_[i] = out[i];
    }
  } else {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    std::fill_n(last_.begin(), std::min(out.size(), last_.size()), std::int16_t{0});
    lastLen_ = std::min(out.size(), last_.size());
    haveLast_ = true;
  }
  return out.size();
}

std::size_t JitterBuffer::Pull(std::span<std::int16_t> out) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !primed_) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return out.size();
  }
  ++pullN_;
  Slot& s = slots_[playSeq_ % kSlots];
  if (s.full && s.seq == playSeq_) {
    const std::size_t n = std::min(s.len, out.size());
    std::copy_n(s.pcm.begin(), n, out.begin());
    std::copy_n(s.pcm.begin(), s.len, last_.begin());
    lastLen_ = s.len;
    haveLast_ = true;
    s.full = false;
    --held_;
    ++playSeq_;
    return n;
  }
  return ConcealInto(out);
}

void JitterBuffer::Reset() {
  std::lock_guard lock(mu_);
  // Counters and target survive; clearing started_ lets the next Insert choose the play position.
  for (auto& s : slots_) s.full = false;
  held_ = 0;
  started_ = primed_ = false;
  haveLast_ = false;
}

double JitterBuffer::ConcealRatio() const {
  std::lock_guard lock(mu_);
  return pullN_ == 0 ? 0.0 : static_cast<double>(concN_) / static_cast<double>(pullN_);
}

JitterBuffer::Counters JitterBuffer::Snapshot() const {
  std::lock_guard lock(mu_);
  return {lateN_, concN_, pullN_, targetN_, primed_};
}

}  // namespace tovu::deviceaudio
