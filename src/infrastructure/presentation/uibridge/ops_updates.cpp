// Page operations of updates and system information; the update work itself
// is in updates.cpp.
#include "infrastructure/presentation/uibridge/updates.hpp"

namespace tovu::uibridge {

namespace updops {

Result SystemInfo(Core& c) { return Ok(c.updates->SystemInfo()); }

Result Changelog(Core& c) { return Ok(Json{{"markdown", c.d.Changelog}}); }

Result CheckUpdate(Core& c) { return Ok(c.updates->CheckUpdate()); }

Result DownloadUpdate(Core& c) { return c.updates->DownloadUpdate(); }

Result ApplyUpdate(Core& c) { return c.updates->ApplyUpdate(); }

}  // namespace updops

void addUpdateOps(std::vector<Op>& ops) {
  ops.push_back(Bind("SystemInfo", &updops::SystemInfo));
  ops.push_back(Bind("Changelog", &updops::Changelog));
  ops.push_back(Bind("CheckUpdate", &updops::CheckUpdate));
  ops.push_back(Bind("DownloadUpdate", &updops::DownloadUpdate));
  ops.push_back(Bind("ApplyUpdate", &updops::ApplyUpdate));
}

}  // namespace tovu::uibridge
