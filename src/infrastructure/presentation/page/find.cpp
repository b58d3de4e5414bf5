/*
 * Looks up an embedded file by exact path with a binary search, which works only while All() stays
 * sorted by path.
 */
#include <algorithm>

#include "infrastructure/presentation/page/page.hpp"

namespace tovu::page {

const Asset* Find(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  const auto all = All();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // A miss can land on the next greater path, hence the comparison.
  return it != all.end() && it->path == path ? &*it : nullptr;
}

}  // namespace tovu::page
