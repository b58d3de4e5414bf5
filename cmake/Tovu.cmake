# Helpers that declare the project's packages, tests, benchmarks and fuzz targets.
#
#   tovu_package(<name>
#     [SOURCES <files>...]      # default: every *.cpp here but *_test/_fuzz/_bench.cpp
#     [DEPS <packages>...]      # other packages this one includes (package names)
#     [LIBS <targets>...]       # third-party targets
#     [TEST_DEPS <packages>...] # extra packages for the test binary (testsupport, ...)
#     [TEST_LIBS <targets>...]  # extra third-party targets for the test binary
#     [CONCURRENCY])            # the tests also run under ThreadSanitizer
#
# A package <name> is one static library target tovu_<name> (header-only:
# INTERFACE) and, when *_test.cpp files sit beside it, one GoogleTest binary
# tovu_<name>_test. The prefix keeps package targets apart from system
# libraries of the same name (opus, ...).

set(TOVU_WARNINGS -Wall -Wextra -Werror)
# In a unity build every .cpp is an included file, so a class with a member
# of a file-local type draws this warning although nothing crosses a file.
if(TOVU_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TOVU_WARNINGS -Wno-subobject-linkage)
endif()
# g++ 12 at -O3 reports overlapping copies inside libstdc++'s string
# concatenation that cannot happen (fixed in g++ 13): shown, not fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND TOVU_WARNINGS -Wno-error=restrict)
endif()
set(TOVU_SRC_ROOT "${CMAKE_SOURCE_DIR}/src")
set(TOVU_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

if(TOVU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitized programs link WebKitGTK (see Dependencies.cmake). An
  # inline function both a program and WebKit's libraries carry (a standard
  # library template such as shared_ptr's release) would be exported by the
  # program and bound there for the libraries too: the script engine would
  # run the program's instrumented copy on its own objects, which carry no
  # type information, and the vptr check would end the program. Hidden,
  # each copy serves its own side only; no check is turned off.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  # The sanitized programs start hundreds of times per test run, and as
  # position-independent executables each start first applies about a
  # million relative relocations (most of them AddressSanitizer's records of
  # globals): a third of an empty start's processor time. Fixed addresses
  # drop that work; nothing built here is shipped, so the hardening of PIE
  # is not lost where it counts.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(TOVU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected from clang, whose concepts macro lags
  # behind what it implements; clang 16 handles the header correctly.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
if(TOVU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the many test programs in about half the CPU time of the
# default linker; without it the default one is used.
option(TOVU_LLD "Link with lld where the compiler can use it" ON)
if(TOVU_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TOVU_HAVE_LLD)
  if(TOVU_HAVE_LLD)
    # One thread per link: the build already runs as many links and compiles
    # as there are cores, and lld's own threads only add processor time
    # (about a seventh per test program); the output is the same.
    add_link_options(-fuse-ld=lld -Wl,--threads=1)
  endif()
endif()

# Archives list their members instead of copying them, and write their index
# in the same pass: a static library here is only ever an input of the next
# link in this build tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcs --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qs --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# Release: the media path, which runs for every RTP packet and audio frame
# (base, the domain, UDP, RTP/SRTP/DTLS, STUN, the media engine, codecs, DSP,
# sound devices, the recorder), is compiled at -O3. The code that runs a few
# times per call, click, request or stored record (SIP signalling and SDP,
# the program's wiring, the use cases, the window and its bridge, the agent
# endpoint, storage, settings, updates) is compiled at -O1: its time goes to
# SQLite, WebKit and the peers it waits on, and -O1 compiles it in about
# three quarters of the time -O3 takes.
set(TOVU_ONCE_PER_ACTION
    "^(main|application|infrastructure/presentation|infrastructure/shared|infrastructure/vorsa/(sip|media/sdputil|localdata|[a-z]+(sqlite|file))|platform/(sip|desktop|release))(/|$)")
function(tovu_optimise target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  file(RELATIVE_PATH rel "${TOVU_SRC_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "${TOVU_ONCE_PER_ACTION}")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# One precompiled header per build, shared by every target: the standard
# library and {fmt} for all, GoogleTest and GoogleMock besides for the test
# programs. With each target already one translation unit, these headers
# were still parsed once per target: about 5 CPU-seconds of each test
# program's compile went to GoogleTest and the standard library alone.
# A target reuses a header only when compiled with the same options, so every
# file is compiled with -pthread (the threads' macro must match) and gets
# {fmt}'s macros (the test programs have GoogleTest's through their link).
option(TOVU_PCH "Share one precompiled header among the targets" ON)
if(TOVU_PCH)
  add_compile_options(-pthread)
endif()

# A target that only compiles the shared header <header> (cmake/pch/) with
# the options and macros of the targets that reuse it.
function(tovu_pch_donor name header)
  add_library(${name} OBJECT "${TOVU_CMAKE_DIR}/pch/pch.cpp")
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE "${TOVU_CMAKE_DIR}/pch/${header}")
  # clang stamps a header's time into it, which ccache cannot reuse.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# Called once every target exists (end of the top-level CMakeLists.txt).
function(tovu_share_pch)
  if(NOT TOVU_PCH)
    return()
  endif()
  tovu_pch_donor(tovu_pch common.hpp fmt::fmt)
  set(test_donor "")
  if(TARGET GTest::gmock)
    tovu_pch_donor(tovu_test_pch test.hpp fmt::fmt GTest::gmock)
    set(test_donor tovu_test_pch)
  endif()

  set(dirs "${CMAKE_SOURCE_DIR}")
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(own DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${own})
  endwhile()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^tovu_(test_)?pch$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(donor tovu_pch)
    if(test_donor AND libs MATCHES "GTest::")
      set(donor ${test_donor})
    endif()
    target_precompile_headers(${t} REUSE_FROM ${donor})
    # The few targets that do not use {fmt} still need its macros.
    target_compile_definitions(${t} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
  add_custom_target(fuzz_targets)
endif()

function(tovu_package pkg)
  cmake_parse_arguments(P "CONCURRENCY" "" "SOURCES;DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  set(name tovu_${pkg})
  list(TRANSFORM P_DEPS PREPEND tovu_)
  list(TRANSFORM P_TEST_DEPS PREPEND tovu_)
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER P_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  endif()
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC "${TOVU_SRC_ROOT}")
    target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
    target_link_libraries(${name} PUBLIC ${P_DEPS} ${P_LIBS})
    tovu_optimise(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${TOVU_SRC_ROOT}")
    target_link_libraries(${name} INTERFACE ${P_DEPS} ${P_LIBS})
  endif()

  if(TOVU_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    if(tests)
      add_executable(${name}_test ${tests})
      target_compile_options(${name}_test PRIVATE ${TOVU_WARNINGS})
      target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} ${P_TEST_LIBS} GTest::gmock GTest::gmock_main)
      # One label per test: a list does not survive gtest_discover_tests.
      set(labels unit)
      if(P_CONCURRENCY)
        set(labels concurrency)
        add_dependencies(concurrency_tests ${name}_test)
      endif()
      tovu_gtest_suites(${name}_test ${pkg} "${labels}")
    endif()
  endif()
endfunction()

# One CTest test per GoogleTest suite of a test binary, found when ctest
# starts (the binary lists its cases; see GTestSuites.cmake). A suite's cases
# run in one process; each case's name and result reach the log through the
# suite's XML report, which scripts/test summarises.
function(tovu_gtest_suites target package labels)
  set(exe "$<TARGET_FILE:${target}>")
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(xml_dir "${CMAKE_BINARY_DIR}/Testing/gtest/${package}")
  # Suites named in TOVU_SERIAL_SUITES (set before the package) run with
  # nothing beside them: real-time audio through a sound server drops out
  # when every core is busy with other tests.
  list(JOIN TOVU_SERIAL_SUITES "|" serial)
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS \"${exe}\")
  if(\"${exe}\" IS_NEWER_THAN \"${suites_file}\" OR \"${include_file}\" IS_NEWER_THAN \"${suites_file}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\"
      -D \"EXE=${exe}\" -D \"PACKAGE=${package}\" -D \"OUT=${suites_file}\"
      -D \"WORKDIR=${CMAKE_CURRENT_SOURCE_DIR}\" -D \"LABEL=${labels}\"
      -D \"TIMEOUT=900\" -D \"XML_DIR=${xml_dir}\" -D \"SERIAL=${serial}\"
      -P \"${TOVU_CMAKE_DIR}/GTestSuites.cmake\")
  endif()
  include(\"${suites_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

#   tovu_test_program(<package> <name> <macro> SOURCES <files>...)
# A small program that the package's tests start as a child process (one
# that must really crash or exit): built with the tests only, linked to the
# package, its path given to the test binary as the macro <macro>.
function(tovu_test_program pkg name macro)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  if(NOT TARGET tovu_${pkg}_test)
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE tovu_${pkg})
  add_dependencies(tovu_${pkg}_test ${name})
  target_compile_definitions(tovu_${pkg}_test PRIVATE ${macro}="$<TARGET_FILE:${name}>")
endfunction()

# In the three helpers below, DEPS are package names and LIBS third-party targets.
#   tovu_executable(<name> SOURCES <files>... [DEPS <packages>...] [LIBS <targets>...])
function(tovu_executable name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  list(TRANSFORM P_DEPS PREPEND tovu_)
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_LIBS})
  tovu_optimise(${name})
endfunction()

#   tovu_bench(<name> SOURCES <files>... [DEPS ...] [LIBS ...])   built with TOVU_BENCH only
function(tovu_bench name)
  if(NOT TOVU_BENCH)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  list(TRANSFORM P_DEPS PREPEND tovu_)
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

#   tovu_page_bench(<name> <script>)   built with TOVU_BENCH
# A benchmark of the page in the browser, run by hand through target <name>
# (a node script beside the caller's CMakeLists.txt) against the bridge's test
# host of the same build.
function(tovu_page_bench name script)
  find_program(TOVU_NODE node)
  if(NOT TOVU_BENCH OR NOT TOVU_NODE OR NOT TARGET uibridge_testhost)
    return()
  endif()
  add_custom_target(${name}
    COMMAND "${CMAKE_COMMAND}" -E env "UIBRIDGE_TESTHOST=$<TARGET_FILE:uibridge_testhost>"
            "${TOVU_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/${script}"
    DEPENDS uibridge_testhost
    USES_TERMINAL
    VERBATIM)
endfunction()

#   tovu_fuzz(<name> SOURCES <files>... [DEPS ...] [LIBS ...] [SEEDS <dir>])   built with TOVU_FUZZ only
# Each target is also a CTest test (label "fuzz") that runs for TOVU_FUZZ_SECONDS
# from its seeds; any crash, leak or sanitizer report fails it.
set(TOVU_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")
function(tovu_fuzz name)
  cmake_parse_arguments(P "" "SEEDS" "SOURCES;DEPS;LIBS" ${ARGN})
  list(TRANSFORM P_DEPS PREPEND tovu_)
  if(NOT TOVU_FUZZ)
    # Without libFuzzer, the AddressSanitizer build replays every stored input
    # through the same entry point, so a regression of a seed fails there too.
    if(TOVU_TESTS AND TOVU_SANITIZE AND P_SEEDS)
      add_executable(${name}_replay ${P_SOURCES} "${TOVU_CMAKE_DIR}/fuzz_replay_main.cpp")
      target_compile_options(${name}_replay PRIVATE ${TOVU_WARNINGS})
      target_link_libraries(${name}_replay PRIVATE ${P_DEPS} ${P_LIBS})
      add_test(NAME ${name}_replay COMMAND ${name}_replay "${CMAKE_CURRENT_SOURCE_DIR}/${P_SEEDS}")
      set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
    endif()
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_DEPS} ${P_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  set(seed_args "")
  if(P_SEEDS)
    set(seed_args "${CMAKE_CURRENT_SOURCE_DIR}/${P_SEEDS}")
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=${TOVU_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${corpus}' ${seed_args}"
      $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
