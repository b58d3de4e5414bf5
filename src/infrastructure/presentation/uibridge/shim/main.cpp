// Writes the bridge's page-side script (window.uibridge) to the file named
// by its one argument: the build makes it from the operation table, so the
// page sees exactly the operations the bridge serves.
#include <cstdio>

#include "base/file.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.js\n", argv[0]);
    return 2;
  }
  const std::string script = tovu::uibridge::ShimScript();
  if (auto st = tovu::base::WriteFileAtomic(argv[1], script); !st) {
    std::fprintf(stderr, "uibridge shim: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
