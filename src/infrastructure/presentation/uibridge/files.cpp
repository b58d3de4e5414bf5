/*
 * Runs the open and save dialogs, reads and writes the files they name, and turns bytes into
 * base64 text and back. Open and Save try the path hook in the core's dependencies first, then the
 * started window's shell, and fail with ErrNoFileDialog when there is neither; CanOpen and CanSave
 * test those same two conditions without showing anything. The path helpers treat both "/" and "\"
 * as separators on every platform. Nothing here keeps state between calls, and failures come back
 * as results with the path in the message where a file is involved.
 */
#include "infrastructure/presentation/uibridge/files.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/chrono.h>

#include "base/file.hpp"

namespace tovu::uibridge {

base::Result<std::string> Shell::OpenFile(const FileDialog&) { return base::Fail(ErrNoFileDialog); }

base::Result<std::string> Shell::SaveFile(const FileDialog&) { return base::Fail(ErrNoFileDialog); }

namespace files {

Result DialogUnavailable() {
  return FailKey(std::string(kDialogUnavailable), "error.dialog.unavailable", "file dialog unavailable");
}

bool CanOpen(const Core& c) { return c.d.PickOpenPath || c.window(); }

bool CanSave(const Core& c) { return c.d.PickSavePath || c.window(); }

base::Result<std::string> Open(const Core& c, const FileDialog& dialog) {
  // The hook wins even when a window exists, and it gets nothing of the dialog's title or filters.
  if (c.d.PickOpenPath) return c.d.PickOpenPath();
  auto w = c.window();
  if (!w) return base::Fail(ErrNoFileDialog);
  return w->Sh->OpenFile(dialog);
}

base::Result<std::string> Save(const Core& c, const FileDialog& dialog) {
  // Of the dialog, the hook is given only the suggested name.
  if (c.d.PickSavePath) return c.d.PickSavePath(dialog.DefaultName);
  auto w = c.window();
  if (!w) return base::Fail(ErrNoFileDialog);
  return w->Sh->SaveFile(dialog);
}

std::string_view Extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto sep = path.find_last_of("/\\");
  // In "a.b/c" the last dot is at 1 and the separator at 3, so the dot belongs to the folder and
  // there is no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return path.substr(dot + 1);
}

bool HasExtension(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto sep = path.find_last_of("/\\");
  // A trailing dot counts: for "notes." this is true while Extension returns "".
  return dot != std::string_view::npos && (sep == std::string_view::npos || sep < dot);
}

std::string BaseName(std::string_view path) {
  // A path that ends in a separator gives "".
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

base::Result<std::string> ReadAtMost(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  std::array<char, 65536> buf{};
  while (data.size() < limit && in) {
    // The last read is cut to what is left of the limit, so the result can never grow past it.
    const std::size_t want = std::min(buf.size(), limit - data.size());
    in.read(buf.data(), static_cast<std::streamsize>(want));
    // A short read at the end of the file sets the stream's fail state, yet its bytes still count;
    // append them by gcount before the loop tests the stream again.
    data.append(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eofbit and failbit but not badbit, so only a real read error fails here.
  if (in.bad()) return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
  return data;
}

base::Status WritePrivate(const std::string& path, std::string_view data, bool mustBeNew) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symlink also counts as taken. A
  // status that cannot be determined is not not_found either, and refuses the write.
  if (mustBeNew && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return base::Fail(base::Errorf("{}: a file of that name exists", path));
  }
  return base::WriteFileAtomic(path, data);
}

Time Now(const Core& c) { return c.d.Calls.Clock ? c.d.Calls.Clock->Now() : std::chrono::system_clock::now(); }

std::string LocalDate(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  return fmt::format("{:%Y%m%d}", local);
}

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char ch) {
  const auto at = kAlphabet.find(ch);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One byte left gives two characters and "==", two bytes give three and "=": the single byte
    // "M" (0x4D) becomes "TQ==".
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return base::Fail(base::Error("illegal base64 data: length not a multiple of 4"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an "=" anywhere else reaches
    // SextetOf, which returns -1, and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int s = 0;
      if (k < 4 - static_cast<std::size_t>(pad)) {
        s = SextetOf(text[i + k]);
        if (s < 0) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Bits that fall outside the decoded bytes must be zero, so each byte sequence has one
    // accepted spelling. "TQ==" decodes to "M", but "TR==" leaves a bit set and is refused at byte
    // 0 + 3 - 2 = 1, the "R".
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      return base::Fail(base::Errorf("illegal base64 data at input byte {}", i + 3 - pad));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace files
}  // namespace tovu::uibridge
