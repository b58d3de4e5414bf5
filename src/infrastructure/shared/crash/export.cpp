/*
 * Builds the callable that copies the latest crash report into the diagnostics folder. The report
 * is chosen when the callable is made, but its bytes are read at each call. They are read before
 * the folder is created, so a missing report leaves nothing behind.
 */
#include "base/file.hpp"
#include "base/format.hpp"
#include "infrastructure/shared/crash/crash.hpp"
#include "infrastructure/shared/crash/folder.hpp"

namespace tovu::crash {

ExportFunc ReportExporter(const CrashLog* log, std::filesystem::path diagnostics, RevealFunc reveal, NowFunc now) {
  // Nobody changes the latest report after start: the exporter keeps a copy.
  std::optional<Report> latest = log ? log->Latest : std::nullopt;
  return [latest = std::move(latest), diagnostics = std::move(diagnostics), reveal = std::move(reveal),
          now = std::move(now)]() -> base::Result<std::filesystem::path> {
    if (!latest) return base::Fail(ErrNoReport);
    auto bytes = base::ReadFile(latest->Path);
    if (!bytes) return base::Fail(base::Errorf("read crash report: {}", bytes.error()));
    if (auto st = base::MakeDirAll(diagnostics); !st) return base::Fail(base::Errorf("create folder: {}", st.error()));
    auto folder = Folder::Open(diagnostics);
    if (!folder) return base::Fail(base::Errorf("open folder: {}", folder.error()));
    // The stamp counts whole seconds, so a second export within the same second replaces the
    // first.
    const std::string name = "crash-report-" + base::FormatFileStamp(now()) + ".txt";
    if (auto st = folder->Write(name, *bytes); !st) return base::Fail(base::Errorf("write file: {}", st.error()));
    // The folder is shown only after the copy is in place.
    if (reveal) reveal(diagnostics);
    return diagnostics / name;
  };
}

}  // namespace tovu::crash
