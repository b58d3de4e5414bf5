// Agent endpoint, shortcuts and window preferences: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addAgentOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("SetMcpEnabled", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("SetMcpRequireToken", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("RegenerateMcpToken", "MCP_TOKEN"));
  ops.push_back(Unavailable("SetMcpRestAPI", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("SetMcpConfirmOutbound", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("AddMcpAllowedTarget", "MCP_ALLOW"));
  ops.push_back(Unavailable("RemoveMcpAllowedTarget", "MCP_ALLOW"));
  ops.push_back(Unavailable("SetMcpRateLimit", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("SetMcpTLS", "MCP_UNAVAILABLE"));
  ops.push_back(Unavailable("GetAutostart", "autostart_unsupported", "error.autostart.unsupported", "unavailable in this build"));
  ops.push_back(Unavailable("SetAutostart", "autostart_unsupported", "error.autostart.unsupported", "unavailable in this build"));
  ops.push_back(Unavailable("SetCloseToTray", "ui_prefs"));
  ops.push_back(Unavailable("SaveUiPrefs", "ui_prefs"));
  ops.push_back(Unavailable("Shortcuts", "SHORTCUTS_UNAVAILABLE", "error.shortcuts.unavailable", "global shortcuts unavailable in this build"));
  ops.push_back(Unavailable("SetGlobalShortcuts", "SHORTCUTS_UNAVAILABLE", "error.shortcuts.unavailable", "global shortcuts unavailable in this build"));
}

}  // namespace tovu::uibridge
