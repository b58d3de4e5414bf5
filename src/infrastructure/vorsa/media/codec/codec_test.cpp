/*
 * Checks the codec descriptions and the registry against small fake codecs. Most registry tests
 * build one from a short list and compare what look-ups, offers and negotiation return. Where two
 * codecs share a description, pointers are compared to tell which object came back.
 */
#include "infrastructure/vorsa/media/codec/codec.hpp"

#include <gtest/gtest.h>

namespace tovu::codec {
namespace {

const Info kPCMU{"PCMU", 0, 8000, 0, 1, "", Kind::Audio};
const Info kPCMA{"PCMA", 8, 8000, 0, 1, "", Kind::Audio};
// The one description here whose PCM rate differs from its RTP clock: 16000 against 8000.
const Info kG722{"G722", 9, 8000, 16000, 1, "", Kind::Audio};
const Info kOpus{"opus", 111, 48000, 0, 2, "minptime=10;useinbandfec=1", Kind::Audio};

// A description-only codec: enough for the registry, which never makes coders.
class FakeCodec : public Codec {
 public:
  explicit FakeCodec(codec::Info info) : info_(std::move(info)) {}
  codec::Info Info() const override { return info_; }

 private:
  codec::Info info_;
};

// Only its type matters, for AsAudio; its coders are null and must not be used.
class FakeAudio : public AudioCodec {
 public:
  codec::Info Info() const override { return kPCMU; }
  std::unique_ptr<AudioDecoder> NewDecoder() const override { return nullptr; }
  std::unique_ptr<AudioEncoder> NewEncoder() const override { return nullptr; }
};

// Each call makes a new object, so two fakes with equal Info still differ as pointers.
CodecPtr Fake(const Info& i) { return std::make_shared<FakeCodec>(i); }

std::vector<std::string> Names(const std::vector<Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.Name);
  return out;
}

TEST(Info, RtpmapValueAndPCMRate) {
  struct Case {
    Info info;
    std::string rtpmap;
    std::uint32_t pcm_rate;
  };
  // The last two rows pin the channel suffix: 0 channels gives none, 3 gives "/3".
  const Case cases[] = {
      {kPCMU, "PCMU/8000", 8000},
      {kPCMA, "PCMA/8000", 8000},
      {kG722, "G722/8000", 16000},
      {kOpus, "opus/48000/2", 48000},
      {{"x", 96, 90000, 0, 0, "", Kind::Video}, "x/90000", 90000},
      {{"Mixed", 97, 16000, 0, 3, "", Kind::Audio}, "Mixed/16000/3", 16000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.RtpmapValue(), c.rtpmap) << c.info.Name;
    EXPECT_EQ(c.info.PCMRate(), c.pcm_rate) << c.info.Name;
  }
}

TEST(Kind, String) {
  EXPECT_EQ(String(Kind::Audio), "audio");
  EXPECT_EQ(String(Kind::Video), "video");
  // 7 is a legal value for an enum with a fixed underlying type, though it names no enumerator.
  EXPECT_EQ(String(static_cast<Kind>(7)), "audio");
}

TEST(Registry, LookupsTrimAndFoldCase) {
  const auto pcmu = Fake(kPCMU);
  const Registry r = NewRegistry({pcmu, Fake(kPCMA), Fake(kOpus)});
  EXPECT_EQ(r.ByName(" pcmu\t"), pcmu);
  EXPECT_EQ(r.ByName("PcMu"), pcmu);
  // No pointer to this fake was kept, so its description is compared instead.
  EXPECT_EQ(r.ByName("OPUS")->Info(), kOpus);
  EXPECT_EQ(r.ByName(""), nullptr);
  EXPECT_EQ(r.ByName("G722"), nullptr);
  EXPECT_EQ(r.ByPayloadType(0), pcmu);
  EXPECT_EQ(r.ByPayloadType(9), nullptr);
  EXPECT_TRUE(NewRegistry({}).All().empty());
}

TEST(Registry, DuplicatesStayInOrderLaterWinsLookups) {
  const auto first = Fake(kPCMU);
  const auto second = Fake(kPCMU);
  const Registry r = NewRegistry({first, nullptr, second});
  // The null between the two is dropped, so the size is 2 and not 3.
  ASSERT_EQ(r.All().size(), 2u);
  EXPECT_EQ(r.All()[0], first);
  EXPECT_EQ(r.All()[1], second);
  EXPECT_EQ(r.ByName("pcmu"), second);
  EXPECT_EQ(r.ByPayloadType(0), second);
}

TEST(Registry, AsAudio) {
  EXPECT_EQ(AsAudio(Fake(kPCMU)), nullptr);
  EXPECT_NE(AsAudio(std::make_shared<FakeAudio>()), nullptr);
  EXPECT_EQ(AsAudio(nullptr), nullptr);
}

TEST(Registry, Offer) {
  const Registry r = NewRegistry({Fake(kPCMU), Fake(kPCMA), Fake(kOpus)});
  using V = std::vector<std::string>;
  // The repeated "opus" is offered once, at its first place, and the caller's order wins over the
  // registry's.
  EXPECT_EQ(Names(r.Offer(V{"opus", "PCMU", "opus"}, Kind::Audio)), (V{"opus", "PCMU"}));
  // No codec is called g729, so the whole audio list is offered, just as for no names at all.
  EXPECT_EQ(Names(r.Offer(V{"g729"}, Kind::Audio)), (V{"PCMU", "PCMA", "opus"}));
  EXPECT_EQ(Names(r.Offer(V{}, Kind::Audio)), (V{"PCMU", "PCMA", "opus"}));
  // opus is known but is audio, and the fallback finds no video codec either.
  EXPECT_TRUE(r.Offer(V{"opus"}, Kind::Video).empty());

  // The fallback de-duplicates too, and skips codecs of another kind.
  const Registry mixed =
      NewRegistry({Fake(kPCMU), Fake({"vp8", 96, 90000, 0, 0, "", Kind::Video}), Fake(kPCMU)});
  EXPECT_EQ(Names(mixed.Offer(V{}, Kind::Audio)), (V{"PCMU"}));
  EXPECT_EQ(Names(mixed.Offer(V{}, Kind::Video)), (V{"vp8"}));
}

TEST(Registry, Negotiate) {
  using V = std::vector<std::string>;
  using P = std::vector<std::uint8_t>;
  const Registry r = NewRegistry({Fake(kPCMU), Fake(kPCMA), Fake(kOpus)});
  EXPECT_EQ(r.Negotiate(V{"PCMA"}, P{0, 8}), kPCMA);
  // The unknown name is passed over and the next one is trimmed and folded before it matches.
  EXPECT_EQ(r.Negotiate(V{"nope", " OPUS "}, P{111, 0}), kOpus);
  EXPECT_EQ(r.Negotiate(V{"PCMU"}, P{}), std::nullopt);
  // The name is known, but the peer offers only type 18, which no codec here has.
  EXPECT_EQ(r.Negotiate(V{"PCMU"}, P{18}), std::nullopt);

  const Registry g = NewRegistry({Fake(kPCMU), Fake(kG722)});
  // G722 is preferred but its type 9 was not offered, so the fallback takes PCMU by type 0.
  EXPECT_EQ(g.Negotiate(V{"G722"}, P{0}), kPCMU);
  // Registry order decides when no preferred name matches.
  EXPECT_EQ(g.Negotiate(V{}, P{9, 0}), kPCMU);
}

}  // namespace
}  // namespace tovu::codec
