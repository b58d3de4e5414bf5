// The embedded page: every file under www/ (and what the build makes from
// them), served by the window's scheme and by the test host under its path.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovu::page {

struct Asset {
  std::string_view path;          // "/index.html", "/i18n/en-US.json", ...
  std::string_view content_type;  // with charset for text
  std::span<const unsigned char> bytes;
};

// Every asset, sorted by path.
std::span<const Asset> All();
// The asset at `path` ("/" is "/index.html"), or nullptr.
const Asset* Find(std::string_view path);

}  // namespace tovu::page
