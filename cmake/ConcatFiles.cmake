# Run as a script: writes the given files one after the other into OUT,
# unchanged (a plain concatenation, no bundling); OUT is only replaced when
# its content changes.
#   -D OUT=<file> -D FILES=<f1;f2;...>
set(text "")
foreach(f IN LISTS FILES)
  file(READ "${f}" part)
  string(APPEND text "${part}")
  if(NOT part MATCHES "\n$")
    string(APPEND text "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
