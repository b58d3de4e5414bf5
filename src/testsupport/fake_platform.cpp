/*
 * Gives tests switchable answers to permission checks and keeps a record of call-tracking
 * registrations. Setters and port calls take the same per-object mutex, so a test can change an
 * answer while another thread is asking. Tracking calls log their arguments first, then give
 * either a scripted error or the current IDs.
 */
#include "testsupport/fake_platform.hpp"



namespace tovu::testsupport {

// ---------------------------------------------------------------- optional ports

bool FakeModuleAccess::VorsaAllowed(std::string_view permission) {
  std::lock_guard lock(mu_);
  // The question is logged before the answer is worked out, so refused permissions show up in
  // Asked as well.
  asked_.emplace_back(permission);
  return !denied_.contains(permission);
}
bool FakeModuleAccess::VorsaEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}
bool FakeModuleAccess::VorsaInboundAllowed() {
  std::lock_guard lock(mu_);
  return inbound_;
}
bool FakeModuleAccess::VorsaOutboundAllowed() {
  std::lock_guard lock(mu_);
  return outbound_;
}
void FakeModuleAccess::SetEnabled(bool v) {
  std::lock_guard lock(mu_);
  enabled_ = v;
}
void FakeModuleAccess::SetInbound(bool v) {
  std::lock_guard lock(mu_);
  inbound_ = v;
}
void FakeModuleAccess::SetOutbound(bool v) {
  std::lock_guard lock(mu_);
  outbound_ = v;
}
void FakeModuleAccess::Deny(std::string_view permission) {
  std::lock_guard lock(mu_);
  denied_.emplace(permission);
}
void FakeModuleAccess::Allow(std::string_view permission) {
  std::lock_guard lock(mu_);
  // Lifting a denial that is not set does nothing. One Allow is enough however often the
  // permission was denied, since the set holds it once.
  if (auto it = denied_.find(permission); it != denied_.end()) denied_.erase(it);
}
std::vector<std::string> FakeModuleAccess::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

base::Result<vport::TrackIDs> FakeCallTrack::RegisterMovement(const base::Context&, std::string_view cid,
                                                              std::string_view target,
                                                              std::string_view movementType) {
  std::lock_guard lock(mu_);
  regs_.push_back({"movement", std::string(cid), std::string(target), std::string(movementType)});
  // The registration is already stored, so a call that fails here still appears in Registrations.
  if (auto e = failures_.Take("Register")) return base::Fail(*e);
  return ids_;
}

base::Result<vport::TrackIDs> FakeCallTrack::RegisterOutbound(const base::Context&, std::string_view target) {
  std::lock_guard lock(mu_);
  regs_.push_back({"outbound", "", std::string(target), ""});
  if (auto e = failures_.Take("Register")) return base::Fail(*e);
  return ids_;
}

void FakeCallTrack::SetIDs(vport::TrackIDs ids) {
  std::lock_guard lock(mu_);
  ids_ = std::move(ids);
}

void FakeCallTrack::Fail(base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail("Register", std::move(err), times);
}

std::vector<FakeCallTrack::Registration> FakeCallTrack::Registrations() const {
  std::lock_guard lock(mu_);
  return regs_;
}

}  // namespace tovu::testsupport
