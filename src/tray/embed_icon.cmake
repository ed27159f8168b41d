# Writes a C++ file holding the program icon's bytes, at build time.
#   cmake -DICO=<file.ico> -DPNG=<file.png> -DOUT=<file.cpp> -P embed_icon.cmake
function(bytes file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  file(SIZE "${file}" size)
  set(${var} "{${hex} 0}" PARENT_SCOPE)
  set(${var}_size ${size} PARENT_SCOPE)
endfunction()
bytes("${ICO}" ico)
bytes("${PNG}" png)
file(WRITE "${OUT}.new" "// Generated from ${ICO} and ${PNG}; do not edit.
#include \"tray/icon.h\"

namespace fh::tray {
namespace {
const char ico[] = ${ico};
const char png[] = ${png};
}  // namespace
std::string_view iconICO() { return {ico, ${ico_size}}; }
std::string_view iconPNG() { return {png, ${png_size}}; }
}  // namespace fh::tray
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
