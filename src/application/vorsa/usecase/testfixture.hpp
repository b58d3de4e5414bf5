// Shared by the package's tests: a Deps wired to the port fakes, and calls
// put straight into the registry in the state a test needs.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/vorsa/usecase/deps.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::usecase {
inline const base::Context kBg = base::Context::Background();
}  // namespace tovu::usecase

namespace tovu::usecase::testing {

namespace ts = testsupport;

class DepsFixture : public ::testing::Test {
 protected:
  DepsFixture() {
    d.IDs = f.IDs;
    d.Clock = f.Clock;
    d.Bus = f.Bus;
    d.Sip = f.Sip;
    d.Media = f.Media;
    d.Reanchor = f.Media;
    d.Reoffer = f.Media;
    d.Accounts = f.Accounts;
    d.Registry = registry;
    d.History = f.History;
    d.UoW = f.UoW;
    d.Tap = f.Media;
    d.RecFiles = f.RecFiles;
    d.Recordings = recordings;
    d.Ring = f.Ring;
    d.Refer = f.Sip;
    d.Bridge = f.Media;
    d.Tones = f.Tones;
    d.Schedule = f.Schedule();
    d.Log = f.Log();
    f.Accounts->Put(ts::TestAccount());
  }

  // What a test call got.
  struct TestCall {
    call::ID ID;
    vport::DialogHandle Dialog;
    vport::MediaSessionHandle Media;
  };

  // An outgoing call in the given state (dialing, proceeding, earlyMedia,
  // established or onHold), with a dialog from the fake SIP layer and, when
  // withMedia, a media session and its record. Its events are drained.
  TestCall Outgoing(call::State state = call::State::Established, bool withMedia = true) {
    TestCall t;
    t.ID = *d.newCallID();
    auto remote = sipuri::Parse("sip:bob@pbx.example.com");
    auto c = call::NewOutbound(t.ID, account::ID(ts::TestULID(1)), *remote, "", d.now());
    EXPECT_TRUE(c.has_value());
    vport::LocalSdp local;
    if (withMedia) {
      auto s = f.Media->CreateSession(Context::Background(), vport::SessionSpec{t.ID.String(), "", false, ""});
      t.Media = s->Handle;
      local = s->Local;
    }
    registry->Add(std::move(*c), t.Media);
    if (withMedia) d.openMediaSession(t.ID, local);
    t.Dialog = *f.Sip->Invite(Context::Background(), vport::InviteRequest{});
    registry->BindDialog(t.ID, t.Dialog);
    Advance(t.ID, state);
    f.Sip->ClearRequests();
    return t;
  }

  // An incoming call ringing, with a dialog the fake SIP layer knows.
  TestCall Incoming() {
    TestCall t;
    t.ID = *d.newCallID();
    auto remote = sipuri::Parse("sip:carol@pbx.example.com");
    auto dlg = call::NewDialogID("sip-call-" + t.ID.String(), "l", "r");
    auto c = call::NewIncoming(t.ID, account::ID(ts::TestULID(1)), *remote, "Carol", *dlg, d.now());
    EXPECT_TRUE(c.has_value());
    registry->Add(std::move(*c), "");
    t.Dialog = f.Sip->NewIncomingDialog();
    registry->BindDialog(t.ID, t.Dialog);
    Drain(t.ID);
    return t;
  }

  // A media session (and its record) for a call made without one.
  void AttachMedia(TestCall& t, std::string srtpMode) {
    auto s = f.Media->CreateSession(Context::Background(), vport::SessionSpec{t.ID.String(), srtpMode, false, ""});
    ASSERT_TRUE(s.has_value());
    t.Media = s->Handle;
    registry->SetMedia(t.ID, t.Media);
    d.openMediaSession(t.ID, s->Local);
  }

  // A running recording of the call, as recording control leaves it.
  std::string StartRecording(const TestCall& t) {
    const std::string recID = f.IDs->NewID();
    auto file = f.RecFiles->Create(recID);
    EXPECT_TRUE(file.has_value());
    auto rec = recording::Recording::Start(recID, t.ID, file->Path, d.now());
    EXPECT_TRUE(rec.has_value());
    (void)rec->DrainEvents();
    EXPECT_TRUE(f.Media->StartRecording(t.Media, file->Sink).has_value());
    EXPECT_TRUE(recordings->SetActive(t.ID, callrec::Active{std::move(*rec), file->Sink}));
    return recID;
  }

  void Advance(const call::ID& id, call::State state) {
    using S = call::State;
    const call::Time t = d.now();
    (void)registry->With(id, [&](call::Call& c) -> base::Status {
      if (state == S::Proceeding || state == S::Established || state == S::OnHold) (void)c.MarkProceeding(t);
      if (state == S::EarlyMedia) (void)c.MarkEarlyMedia(t);
      if (state == S::Established || state == S::OnHold) (void)c.MarkAnswered(t);
      if (state == S::OnHold) (void)c.Hold(t);
      return {};
    });
    Drain(id);
  }

  void Drain(const call::ID& id) {
    (void)registry->With(id, [](call::Call& c) -> base::Status {
      (void)c.DrainEvents();
      return {};
    });
  }

  std::optional<call::State> StateOf(const call::ID& id) {
    std::optional<call::State> s;
    (void)registry->With(id, [&](call::Call& c) -> base::Status {
      s = c.State();
      return {};
    });
    return s;
  }

  ts::PortFakes f;
  std::shared_ptr<callreg::Registry> registry = std::make_shared<callreg::Registry>();
  std::shared_ptr<callrec::Store> recordings = std::make_shared<callrec::Store>(f.RecordingRepo, f.Log());
  Deps d;
};

}  // namespace tovu::usecase::testing
