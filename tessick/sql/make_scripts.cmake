# Writes OUT, the install script of the current schema: the guard, each file
# of FILES (in the order given) as one batch, then the tail; every batch ends
# with a GO line. The fixed scripts of FIXED are copied beside it.
#   cmake -DOUT=crebas_ms.sql -DFILES="a.sql|b.sql" -DPARTS=dir -DFIXED=dir -P make_scripts.cmake
string(REPLACE "|" ";" FILES "${FILES}")
file(READ "${PARTS}/crebas_ms_head.sql" text)
string(APPEND text "GO\n")
foreach(f IN LISTS FILES)
  file(READ "${f}" body)
  get_filename_component(name "${f}" NAME)
  string(APPEND text "-- ${name}\n${body}\nGO\n")
endforeach()
file(READ "${PARTS}/crebas_ms_tail.sql" tail)
string(APPEND text "${tail}GO\n")
# The provider reads scripts in the ANSI code page; the schema is kept ASCII.
string(REGEX MATCH "[^\t\n\r -~]" wide "${text}")
if(wide)
  message(FATAL_ERROR "the schema holds a character outside ASCII")
endif()
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
file(GLOB fixed "${FIXED}/*.sql")
foreach(f IN LISTS fixed)
  get_filename_component(name "${f}" NAME)
  file(COPY_FILE "${f}" "${dir}/${name}" ONLY_IF_DIFFERENT)
endforeach()
