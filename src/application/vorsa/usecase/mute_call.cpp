// The microphone of one call.
#include "application/vorsa/usecase/in_call.hpp"

namespace tovu::usecase {

base::Status MuteCall::Execute(const Context&, const MuteCallInput& in) const {
  return applyMute(*this, in.CallID, true);
}

base::Status UnmuteCall::Execute(const Context&, const UnmuteCallInput& in) const {
  return applyMute(*this, in.CallID, false);
}

}  // namespace tovu::usecase
