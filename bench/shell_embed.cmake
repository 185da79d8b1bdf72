# cmake -DIN=<file.br> -DOUT=<header> -DNAME=<identifier> -P shell_embed.cmake
# Writes the bytes of IN as `inline constexpr std::uint8_t NAME[]` into OUT.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#pragma once\n#include <cstdint>\ninline constexpr std::uint8_t ${NAME}[] = {${bytes}};\n")
