// Hand-written fakes of the call and shared ports, for call-control tests and
// anything else that sits on those ports. Each fake:
//   - records what it was asked, in order, for assertions;
//   - can be told to fail (Fail / FailAlways with the operation's name);
//   - is safe to call from several threads (timers, sinks), and never calls
//     back into the code under test while holding its own lock.
//
// A test usually builds every fake at once with PortFakes and copies the
// pointers into the dependency record of the code under test.
//
// The fakes live by port family; this header gathers them:
//   fake_common.hpp        Failures, Journal, Journaled, kWaitTimeout
//   fake_shared_ports.hpp  FakeIDs, TestULID, TestClock, ScheduleOn, FakeEventBus, FakeUnitOfWork
//   fake_sip.hpp           FakeSip, SipRequest, FakeSipEventSink
//   fake_media.hpp         FakeMediaEngine, FakeTonePlayer, FakeRingController, FakeRecordingFiles/Sink
//   fake_storage.hpp       FakeAccountRepo, FakeHistoryLog, FakeRecordingRepo, FakeDtmfLog, TestAccount
//   fake_platform.hpp      FakeModuleAccess, FakeCallTrack
#pragma once

#include <memory>

#include "base/log.hpp"
#include "testsupport/fake_common.hpp"
#include "testsupport/fake_media.hpp"
#include "testsupport/fake_platform.hpp"
#include "testsupport/fake_shared_ports.hpp"
#include "testsupport/fake_sip.hpp"
#include "testsupport/fake_storage.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::testsupport {

// One of every fake, ready to be copied into a dependency record.
struct PortFakes {
  std::shared_ptr<FakeIDs> IDs = std::make_shared<FakeIDs>();
  std::shared_ptr<TestClock> Clock = std::make_shared<TestClock>();
  std::shared_ptr<FakeEventBus> Bus = std::make_shared<FakeEventBus>();
  std::shared_ptr<FakeSip> Sip = std::make_shared<FakeSip>();
  std::shared_ptr<FakeMediaEngine> Media = std::make_shared<FakeMediaEngine>();
  std::shared_ptr<FakeAccountRepo> Accounts = std::make_shared<FakeAccountRepo>();
  std::shared_ptr<FakeHistoryLog> History = std::make_shared<FakeHistoryLog>();
  std::shared_ptr<FakeUnitOfWork> UoW = std::make_shared<FakeUnitOfWork>();
  std::shared_ptr<FakeRecordingFiles> RecFiles = std::make_shared<FakeRecordingFiles>();
  std::shared_ptr<FakeRecordingRepo> RecordingRepo = std::make_shared<FakeRecordingRepo>();
  std::shared_ptr<FakeDtmfLog> Dtmf = std::make_shared<FakeDtmfLog>();
  std::shared_ptr<FakeRingController> Ring = std::make_shared<FakeRingController>();
  std::shared_ptr<FakeTonePlayer> Tones = std::make_shared<FakeTonePlayer>();
  std::shared_ptr<FakeModuleAccess> Access = std::make_shared<FakeModuleAccess>();
  std::shared_ptr<FakeCallTrack> Track = std::make_shared<FakeCallTrack>();
  std::shared_ptr<ManualScheduler> Scheduler = std::make_shared<ManualScheduler>();
  RecordingHandler LogRecords;
  // Shared by every journaled fake above.
  std::shared_ptr<testsupport::Journal> Journal = std::make_shared<testsupport::Journal>();

  PortFakes();

  // The timer hook on Scheduler.
  ScheduleFunc Schedule() { return ScheduleOn(*Scheduler); }
  // A logger into LogRecords.
  base::Logger Log() const { return LogRecords.Logger(); }
};

}  // namespace tovu::testsupport
