// Profile export and import: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addProfileOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("ProfileExport", "profile_export"));
  ops.push_back(Unavailable("ProfileImportOpen", "profile_import"));
  ops.push_back(Unavailable("ProfileImportApply", "profile_import"));
  ops.push_back(Unavailable("ProfileImportCancel", "profile_import"));
}

}  // namespace tovu::uibridge
