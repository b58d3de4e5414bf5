// Accounts, presence and first-run set-up: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addAccountOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("AccountsList", "account_list"));
  ops.push_back(Unavailable("SaveAccount", "account_save"));
  ops.push_back(Unavailable("DeleteAccount", "account_delete"));
  ops.push_back(Unavailable("SetAccountEnabled", "account_enable"));
  ops.push_back(Unavailable("SetDefaultAccount", "account_default"));
  ops.push_back(Unavailable("TestAccount", "sip_test"));
  ops.push_back(Unavailable("PresenceStates", "presence"));
  ops.push_back(Unavailable("PresenceOwn", "presence"));
  ops.push_back(Unavailable("SetupState", "setup"));
  ops.push_back(Unavailable("SetupFinish", "setup"));
  ops.push_back(Unavailable("SetEchoTestNumber", "echo_number"));
}

}  // namespace tovu::uibridge
