// Fakes of the optional calling-platform ports: module access and call
// tracking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "testsupport/fake_common.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;

// ---------------------------------------------------------------- optional ports

// Every check passes until the test says otherwise.
class FakeModuleAccess final : public vport::ModuleAccess {
 public:
  // Consults only the deny list; the enabled, inbound and outbound switches have no effect on the
  // answer.
  bool VorsaAllowed(std::string_view permission) override;
  bool VorsaEnabled() override;
  bool VorsaInboundAllowed() override;
  bool VorsaOutboundAllowed() override;

  void SetEnabled(bool v);
  void SetInbound(bool v);
  void SetOutbound(bool v);
  // Matches the exact permission text; there are no prefixes or wildcards, and denying twice is
  // the same as once.
  void Deny(std::string_view permission);
  void Allow(std::string_view permission);
  // Permissions asked, in order.
  std::vector<std::string> Asked() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = true;
  bool inbound_ = true;
  bool outbound_ = true;
  // The transparent std::less<> lets lookups use a string_view key without making a string.
  std::set<std::string, std::less<>> denied_;
  std::vector<std::string> asked_;
};

// Hands every successful registration the same IDs and remembers what was asked, so tests can
// check the arguments afterwards.
class FakeCallTrack final : public vport::CallTrack {
 public:
  // An outbound registration leaves CID and MovementType empty.
  struct Registration {
    std::string Kind;  // "outbound" or "movement"
    std::string CID;
    std::string Target;
    std::string MovementType;
  };

  base::Result<vport::TrackIDs> RegisterMovement(const base::Context& ctx, std::string_view cid,
                                                 std::string_view target, std::string_view movementType) override;
  base::Result<vport::TrackIDs> RegisterOutbound(const base::Context& ctx, std::string_view target) override;

  void SetIDs(vport::TrackIDs ids);  // default: all empty
  // Both register methods take from the same "Register" entry, so a failure meant for one is used
  // up by whichever runs first.
  void Fail(base::Error err, int times = 1);
  std::vector<Registration> Registrations() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  vport::TrackIDs ids_;
  std::vector<Registration> regs_;
};

}  // namespace tovu::testsupport
