/*
 * Checks device IDs, signatures, listing, resolving and watching against a fake backend and a
 * scheduler moved by hand. The fixture wires one backend into an AudioContext and a Devices with a
 * two-second interval. In the Watch tests Advance(0s) runs the first listing and each Advance(2s)
 * one further tick, so what the queue holds after a step follows from the devices set just before
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using namespace std::chrono_literals;

// Without a name the key doubles as the name, so tests that look at IDs can leave it out.
audio::DeviceInfo Dev(std::string key, bool isDefault = false, bool capture = false, std::string name = "") {
  return audio::DeviceInfo{key, name.empty() ? key : name, "pulse", isDefault, capture};
}

TEST(DeviceIDTest, HexOfTheKeyWithoutTrailingZeros) {
  // Covers zeros at the end, which are stripped, a zero in the middle, which stays, and keys with
  // nothing left, which become "00". The explicit lengths are needed because a plain literal would
  // end at its first zero.
  struct {
    std::string_view key, want;
  } cases[] = {
      {"pulse:a", "70756c73653a61"},
      {std::string_view("ab\0\0", 4), "6162"},
      {std::string_view("a\0b", 3), "610062"},
      {"", "00"},
      {std::string_view("\0\0", 2), "00"},
      {"\xff", "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceID(c.key), c.want);
}

TEST(DeviceIDTest, RecordCarriesNameFlagsAndHostApi) {
  std::string longName(254, 'x');
  // 254 + 4 = 258 bytes. Byte 256 starts the second é, so the cut falls between the two and the
  // first one survives.
  longName += "\xc3\xa9\xc3\xa9";  // "éé" straddles byte 256
  const auto d = ToAudioDevice(audio::DeviceInfo{"k", longName, "ALSA", true, true});
  EXPECT_EQ(d.ID, "6b");
  EXPECT_EQ(d.Name, std::string(254, 'x') + "\xc3\xa9");
  EXPECT_EQ(d.Backend, "ALSA");
  EXPECT_TRUE(d.IsDefault);
  EXPECT_TRUE(d.IsCapture);
  // The length 5 keeps the inner NUL in the string, and CutName then stops at it.
  EXPECT_EQ(ToAudioDevice(audio::DeviceInfo{"k", std::string("ab\0cd", 5), "", false, false}).Name, "ab");
}

TEST(DeviceSignatureTest, OnlyIdsAndDefaultFlagsCount) {
  const std::vector<AudioDevice> a{{"02", "Two", "pulse", false, false}, {"01", "One", "pulse", true, true}};
  // The same IDs and default flags as a, with other names, another backend and the reverse order.
  const std::vector<AudioDevice> renamedReordered{{"01", "Mic", "x", true, true}, {"02", "Speaker", "x", false, false}};
  std::vector<AudioDevice> otherDefault = a;
  otherDefault[0].IsDefault = true;
  EXPECT_EQ(DeviceSignature(a), "01*|02");
  EXPECT_EQ(DeviceSignature(renamedReordered), DeviceSignature(a));
  EXPECT_NE(DeviceSignature(otherDefault), DeviceSignature(a));
  EXPECT_EQ(DeviceSignature({}), "");
}

class DevicesTest : public ::testing::Test {
 protected:
  // The order of these members matters: ctx_ is built from backend_, and devices_ from ctx_ and
  // sched_.
  std::shared_ptr<audiotest::FakeBackend> backend_ = std::make_shared<audiotest::FakeBackend>();
  std::shared_ptr<AudioContext> ctx_ = std::make_shared<AudioContext>(backend_);
  testsupport::ManualScheduler sched_;
  Devices devices_{ctx_, sched_, 2s};
};

TEST_F(DevicesTest, ListsCaptureFirstAndReportsWhichListingFailed) {
  backend_->SetDevices({Dev("mic", true, true)}, {Dev("spk1"), Dev("spk2", true)});
  auto list = devices_.List(base::Context::Background());
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(Field(&AudioDevice::ID, DeviceID("mic")), Field(&AudioDevice::ID, DeviceID("spk1")),
                                 Field(&AudioDevice::ID, DeviceID("spk2"))));

  backend_->FailList(false, base::Error("gone"));
  auto bad = devices_.List(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "deviceaudio: list playback: gone");
  // Both directions fail now, and the capture error is the one reported because capture is listed
  // first.
  backend_->FailList(true, base::Error("busy"));
  EXPECT_EQ(devices_.List(base::Context::Background()).error().Message(), "deviceaudio: list capture: busy");
}

TEST_F(DevicesTest, PlayToneIsUnsupported) {
  auto st = devices_.PlayTone(base::Context::Background(), "01", "ring");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "deviceaudio: unsupported: play tone");
  EXPECT_TRUE(base::Is(st.error(), ErrUnsupported));
}

TEST_F(DevicesTest, ResolveFindsOnlyAPresentDeviceByExactId) {
  backend_->SetDevices({Dev("mic", false, true)}, {Dev("spk")});
  EXPECT_EQ(ctx_->ResolveDevice(false, DeviceID("spk")), "spk");
  EXPECT_EQ(ctx_->ResolveDevice(true, DeviceID("mic")), "mic");
  EXPECT_EQ(ctx_->ResolveDevice(true, DeviceID("spk")), std::nullopt);  // wrong direction
  EXPECT_EQ(ctx_->ResolveDevice(false, ""), std::nullopt);
  // The hex without its first byte is still valid hex, but part of an ID must not match.
  EXPECT_EQ(ctx_->ResolveDevice(false, DeviceID("spk").substr(2)), std::nullopt);
  backend_->SetDevices({}, {});  // unplugged
  EXPECT_EQ(ctx_->ResolveDevice(false, DeviceID("spk")), std::nullopt);
  backend_->SetDevices({}, {Dev("spk")});
  // The device is present here; the failed listing alone makes it unresolvable.
  backend_->FailList(false, base::Error("x"));
  EXPECT_EQ(ctx_->ResolveDevice(false, DeviceID("spk")), std::nullopt);
}

// Marks the default with a star as DeviceSignature does, but keeps the order of the listing.
std::vector<std::string> Ids(const vorsa::port::DeviceChange& c) {
  std::vector<std::string> out;
  for (const auto& d : c.Devices) out.push_back(d.ID + (d.IsDefault ? "*" : ""));
  return out;
}

TEST_F(DevicesTest, WatchReportsChangesAfterTheFirstListing) {
  backend_->SetDevices({}, {Dev("a", true)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = devices_.Watch(ctx).value();
  sched_.Advance(0s);  // the first listing: recorded only
  // One tick makes two listings, capture and playback.
  EXPECT_EQ(backend_->Listings(), 2);
  EXPECT_EQ(q->TryPop(), std::nullopt);

  backend_->SetDevices({}, {Dev("a", true, false, "renamed")});  // names do not count
  sched_.Advance(2s);
  EXPECT_EQ(q->TryPop(), std::nullopt);

  backend_->SetDevices({}, {Dev("a", true), Dev("headset")});  // plugged in
  sched_.Advance(2s);
  auto c = q->TryPop();
  ASSERT_TRUE(c);
  EXPECT_THAT(Ids(*c), ElementsAre(DeviceID("a") + "*", DeviceID("headset")));

  // The same two IDs; the star in the signature moves from one to the other, and that alone counts
  // as a change.
  backend_->SetDevices({}, {Dev("a"), Dev("headset", true)});  // only the default moved
  sched_.Advance(2s);
  ASSERT_TRUE(q->TryPop());

  backend_->FailList(false, base::Error("x"));  // a failed listing is skipped
  sched_.Advance(2s);
  EXPECT_EQ(q->TryPop(), std::nullopt);
  // The listing works again and equals the last good one. Had the failure been recorded as an
  // empty list, a change would show up here.
  backend_->FailList(false, std::nullopt);
  sched_.Advance(2s);
  EXPECT_EQ(q->TryPop(), std::nullopt);

  // Two changes the receiver does not take: only the first waits, and the
  // second is not sent later.
  backend_->SetDevices({}, {Dev("a")});
  sched_.Advance(2s);
  backend_->SetDevices({}, {Dev("b")});
  sched_.Advance(2s);
  // A tick without a change, run while "a" still waits in the queue: it must not bring the dropped
  // "b" back.
  sched_.Advance(2s);
  c = q->TryPop();
  ASSERT_TRUE(c);
  EXPECT_THAT(Ids(*c), ElementsAre(DeviceID("a")));
  sched_.Advance(2s);
  EXPECT_EQ(q->TryPop(), std::nullopt);

  cancel();
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(q->Pop(base::Context::Background()), std::nullopt);
  // Both timers are gone, the one-shot and the repeating one, so the advance below makes no
  // listing.
  EXPECT_EQ(sched_.Pending(), 0u);
  const int before = backend_->Listings();
  sched_.Advance(10s);
  EXPECT_EQ(backend_->Listings(), before);
}

// A machine that starts without any device still reports the first one
// plugged in, and a list that becomes empty is reported once.
TEST_F(DevicesTest, WatchReportsChangesFromAndToAnEmptyList) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = devices_.Watch(ctx).value();
  // Records the empty list, whose signature is "". The microphone then counts as a change and not
  // as the first listing.
  sched_.Advance(0s);
  backend_->SetDevices({Dev("mic", true, true)}, {});
  sched_.Advance(2s);
  auto c = q->TryPop();
  ASSERT_TRUE(c);
  EXPECT_THAT(Ids(*c), ElementsAre(DeviceID("mic") + "*"));
  backend_->SetDevices({}, {});
  sched_.Advance(2s);
  c = q->TryPop();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Devices.empty());
  sched_.Advance(2s);
  EXPECT_EQ(q->TryPop(), std::nullopt);
  cancel();
}

TEST_F(DevicesTest, WatchOnAnEndedContextClosesAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The hook runs during Watch itself, before a tick could, so the backend is never asked.
  auto q = devices_.Watch(ctx).value();
  EXPECT_TRUE(q->Closed());
  sched_.Advance(4s);
  EXPECT_EQ(backend_->Listings(), 0);
}

}  // namespace
}  // namespace tovu::deviceaudio
