# Writes the file INPUT as the bytes of a C++ array, start_stub_image, into the header OUTPUT;
# without INPUT, a header that says there is no stub.
if(DEFINED INPUT)
  file(READ ${INPUT} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(built true)
else()
  set(bytes "0")
  set(built false)
endif()
file(WRITE ${OUTPUT} "// Made from the start stub at build time.\n#pragma once\n\n"
  "inline constexpr bool start_stub_built = ${built};\n"
  "alignas(16) inline constexpr unsigned char start_stub_image[] = {${bytes}};\n")
