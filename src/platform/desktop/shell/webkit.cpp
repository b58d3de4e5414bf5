/*
 * Opens the browser engine's shared library at run time and fills one process-wide table of
 * function pointers, with one dlsym lookup per name in the header's list. The load runs once and
 * its status is kept, so a caller first asks for that status and reads the table only when it is a
 * success.
 */
#include "platform/desktop/shell/webkit.hpp"

#include <dlfcn.h>

#include <mutex>

#include "base/error.hpp"

namespace tovu::shell {

namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

WebKit g_webkit;

base::Status Resolve() {
  // Never unloaded: GObject types cannot be unregistered.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("webkit: load {}: {}", kLibrary, why != nullptr ? why : "unknown error"));
  }
  // The library's own dependencies (JavaScriptCore, libsoup) are searched
  // through its handle too.
#define TOVU_WEBKIT_RESOLVE(fn)                                                              \
  g_webkit.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(lib, #fn));                        \
  if (g_webkit.fn == nullptr) return base::Fail(base::Errorf("webkit: {} lacks {}", kLibrary, #fn));
  // The first missing name returns from here, which leaves the entries after it null.
  TOVU_WEBKIT_FUNCTIONS(TOVU_WEBKIT_RESOLVE)
#undef TOVU_WEBKIT_RESOLVE
  return {};
}

}  // namespace

base::Status LoadWebKit() {
  static std::once_flag once;
  static base::Status result;
  std::call_once(once, [] { result = Resolve(); });
  return result;
}

const WebKit& Wk() { return g_webkit; }

}  // namespace tovu::shell
