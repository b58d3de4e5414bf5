// Inside the bridge: the file dialogs (the shell's, or the path hooks that
// stand in for them), the files they name, and the base64 of data URLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge::files {

// The answers every dialog binding gives the same way.
inline constexpr std::string_view kDialogUnavailable = "DIALOG_UNAVAILABLE";
inline constexpr std::string_view kDialogFailed = "DIALOG_FAILED";
Result DialogUnavailable();

// A dialog can run when its path hook is set or the window has started.
bool CanOpen(const Core& c);
bool CanSave(const Core& c);
// The chosen path, "" when the person cancelled; ErrNoFileDialog when no
// dialog can run.
base::Result<std::string> Open(const Core& c, const FileDialog& dialog);
base::Result<std::string> Save(const Core& c, const FileDialog& dialog);

// What follows the last "." of the path's last element, without the dot;
// "" when there is none (a "." before the last "/" or "\" does not count).
std::string_view Extension(std::string_view path);
bool HasExtension(std::string_view path);
// The path's last element.
std::string BaseName(std::string_view path);

// The whole file, or its first `limit` bytes when it is longer.
base::Result<std::string> ReadAtMost(const std::string& path, std::size_t limit);
// Writes a file that replaces whatever `path` held (mode 0600). With
// `mustBeNew` an existing file is left alone and the write refused: the
// path was completed by the program, so nobody agreed to replace it.
base::Status WritePrivate(const std::string& path, std::string_view data, bool mustBeNew);

// The time for file names: the call-control clock, else the system's.
Time Now(const Core& c);
// The local date as YYYYMMDD.
std::string LocalDate(Time t);

// Standard base64 (RFC 4648) with padding.
std::string Base64(std::span<const std::uint8_t> bytes);
// Refuses any character outside the alphabet, missing padding and stray
// bits in the last character.
base::Result<std::vector<std::uint8_t>> FromBase64(std::string_view text);

}  // namespace tovu::uibridge::files
