# Third-party libraries, all from Debian packages (see scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# HTTP(S) client of the updater and the picture fetcher.
find_package(CURL REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The desktop credential vault (Secret Service over D-Bus).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# The agent endpoint's loopback HTTP(S) server (built with OpenSSL).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Sound: PortAudio opens streams; the PulseAudio client library lists the
# server's devices (PortAudio only lists at start-up); ALSA to silence its
# diagnostics, which PortAudio would otherwise print.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# The desktop: GLib's D-Bus for the test bed's fake services, GTK for the
# notification-area icon's menu (the indicator speaks StatusNotifierItem and
# dbusmenu), libnotify for notifications, XCB for global hot keys.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The window: the embedded page in WebKitGTK (GTK 3, libsoup 3). Its headers
# only: the window loads the library when it opens, so a process that shows
# no page does not map it (see the shell package).
pkg_check_modules(WEBKIT REQUIRED webkit2gtk-4.1)
add_library(tovu_webkit_headers INTERFACE)
target_include_directories(tovu_webkit_headers SYSTEM INTERFACE ${WEBKIT_INCLUDE_DIRS})
target_compile_options(tovu_webkit_headers INTERFACE ${WEBKIT_CFLAGS_OTHER})
# Under AddressSanitizer the library is linked as well: the leak checker
# crashes scanning the thread-local storage of a library loaded later, so
# there it is loaded at start and the window's load only finds it.
if(TOVU_SANITIZE)
  target_link_libraries(tovu_webkit_headers INTERFACE ${WEBKIT_LINK_LIBRARIES})
endif()
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(XCB_KEYSYMS REQUIRED IMPORTED_TARGET xcb-keysyms)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)

# Standalone Asio is header-only and ships no CMake or pkg-config file.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tovu_asio INTERFACE)
target_include_directories(tovu_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(tovu_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tovu_asio INTERFACE Threads::Threads)
# Asio fences memory with std::atomic_thread_fence, which g++ reports under
# ThreadSanitizer (-Wtsan); the warning says nothing about our code.
if(TOVU_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tovu_asio INTERFACE -Wno-tsan)
endif()
add_library(tovu::asio ALIAS tovu_asio)

if(TOVU_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOVU_BENCH)
  find_package(benchmark REQUIRED)
endif()

# spandsp's G.722 is the speed reference of the codec benchmark only; the
# program and the tests never link it.
if(TOVU_BENCH)
  pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
endif()
