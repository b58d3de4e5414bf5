// The receive side's jitter buffer: decoded frames keyed by RTP sequence
// number, held until a target depth adapted to the measured jitter, played in
// order, with a lost frame concealed by the previous one at 3/4 amplitude.
//
// Frames live in a fixed ring of slots made at construction, so the audio
// thread's pull neither allocates nor frees; a pull that finds the buffer
// locked by the receive task conceals instead of waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tovu::deviceaudio {

class JitterBuffer {
 public:
  // minN/maxN: bounds of the target depth in frames; frameCap: the longest
  // frame kept (longer ones are cut).
  JitterBuffer(int minN, int maxN, std::size_t frameCap);

  // From the receive task: one decoded frame at the device rate.
  void Insert(std::uint16_t seq, std::span<const std::int16_t> frame, double jitterMs);
  // From the audio thread: the next frame into out (count samples asked);
  // answers the samples written. Never waits: when the receive task holds
  // the lock, this period plays silence and the play position stays.
  std::size_t Pull(std::span<std::int16_t> out);
  // Forgets every frame; playback starts over with the next insert.
  void Reset();
  // Concealed pulls / pulls while playing; 0 before the first.
  double ConcealRatio() const;

  struct Counters {
    std::uint64_t Late = 0, Concealed = 0, Pulls = 0;
    int Target = 0;
    bool Primed = false;
  };
  Counters Snapshot() const;

  // Sequence numbers further ahead of the play position than this cannot be
  // held (the ring's size) and are dropped.
  static constexpr int kSlots = 128;

 private:
  struct Slot {
    std::vector<std::int16_t> pcm;  // capacity frameCap, never reallocated
    std::size_t len = 0;
    std::uint16_t seq = 0;
    bool full = false;
  };
  std::size_t ConcealInto(std::span<std::int16_t> out);

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::int16_t> last_;
  std::size_t lastLen_ = 0;
  bool haveLast_ = false;
  int held_ = 0;
  std::uint16_t playSeq_ = 0;
  bool started_ = false, primed_ = false;
  int targetN_, minN_, maxN_;
  std::uint64_t lateN_ = 0, concN_ = 0, pullN_ = 0;
};

}  // namespace tovu::deviceaudio
