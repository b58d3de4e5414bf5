// Updates and system information: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addUpdateOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("SystemInfo", "SYSINFO_UNAVAILABLE"));
  ops.push_back(Unavailable("Changelog", "SYSINFO_UNAVAILABLE"));
  ops.push_back(Unavailable("CheckUpdate", "UPD_UNAVAILABLE"));
  ops.push_back(Unavailable("DownloadUpdate", "UPD_UNAVAILABLE"));
  ops.push_back(Unavailable("ApplyUpdate", "UPD_UNAVAILABLE"));
}

}  // namespace tovu::uibridge
