# Writes OUT, a C++ source holding the given SQL files joined in order as
# oledb::kCompatSchemaBytes (bytes, so that no literal length limit applies).
#   cmake -DOUT=file.cpp -DFILES="a.sql|b.sql" -P embed.cmake (missing ones skipped)
string(REPLACE "|" ";" FILES "${FILES}")
set(bytes "")
foreach(f IN LISTS FILES)
  if(EXISTS "${f}")
    file(READ "${f}" hex HEX)
    # Each script ends with a line break, so the next starts on its own line.
    string(APPEND bytes "${hex}0a")
  endif()
endforeach()
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp" "// Generated from halmet/schema; do not edit.\n#include <cstddef>\nnamespace oledb {\nextern unsigned char const kCompatSchemaBytes[];\nextern std::size_t const kCompatSchemaSize;\nunsigned char const kCompatSchemaBytes[] = {\n${body}0};\nstd::size_t const kCompatSchemaSize = ${size};\n} // namespace oledb\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
