// The inbound side of calls, messages and subscriptions hooks in here: the
// dialog table is built and the per-method handlers are registered through
// handle(), which screens unsolicited requests before they reach them.
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {

void Adapter::initCalls() {
  // No dialog table and no inbound handler yet: the stack answers requests
  // of unhandled methods 405 and CANCEL itself.
}

}  // namespace tovu::vorsa::sip
