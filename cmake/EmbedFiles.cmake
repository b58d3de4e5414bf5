# Run as a script: writes a C++ source holding the given files as byte
# arrays and a table of them, sorted by served path.
#   -D OUT=<file.cpp> -D NAMESPACE=<ns> -D ROOTS=<folder1;folder2;...> -D FILES=<f1;f2;...>
# Each file is served under "/" + its path relative to the first root that
# holds it, so files made at build time can be served beside the stored ones.
set(body "")
set(table "")
set(i 0)
string(ASCII 1 sep)
set(entries "")
foreach(f IN LISTS FILES)
  set(rel "")
  foreach(root IN LISTS ROOTS)
    string(FIND "${f}" "${root}/" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH rel "${root}" "${f}")
      break()
    endif()
  endforeach()
  if(rel STREQUAL "")
    message(FATAL_ERROR "embed: ${f} is under none of ${ROOTS}")
  endif()
  list(APPEND entries "${rel}${sep}${f}")
endforeach()
list(SORT entries)
set(last "")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "${sep}" cut)
  string(SUBSTRING "${entry}" 0 ${cut} rel)
  math(EXPR from "${cut} + 1")
  string(SUBSTRING "${entry}" ${from} -1 f)
  if(rel STREQUAL last)
    message(FATAL_ERROR "embed: two files are served as /${rel}")
  endif()
  set(last "${rel}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char kData${i}[] = {${bytes}0x00};\n")
  get_filename_component(ext "${f}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(type "application/json; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  endif()
  string(APPEND table "    {\"/${rel}\", \"${type}\", {kData${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the files under ${ROOTS}; do not edit.
#include \"infrastructure/presentation/page/page.hpp\"

namespace ${NAMESPACE} {
namespace {
${body}
const Asset kAssets[] = {
${table}};
}  // namespace

std::span<const Asset> All() { return kAssets; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
