# Writes the file INPUT as the bytes of a C++ array, start_stub_image, into the header OUTPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Made from the start stub at build time.\n#pragma once\n\n"
  "alignas(16) inline constexpr unsigned char start_stub_image[] = {${bytes}};\n")
