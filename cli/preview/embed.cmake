# SPDX-License-Identifier: Apache-2.0
# Writes OUTPUT, a C++ source that defines one std::string_view per page
# file, so that the server holds its page in the binary and never opens a
# file to answer a request. Run at build time with
#   cmake -DOUTPUT=... -DNAMES="a|b" -DFILES="a.html|b.js" -P embed.cmake
# Each file becomes dmap::cli::preview::kAsset_<name>, written as
# hexadecimal bytes so that no character of the file needs escaping.
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from the files of cli/preview/page/; edit those.\n")
string(APPEND body "#include \"cli/preview/assets.h\"\n\n")
string(APPEND body "namespace dmap::cli::preview {\n\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND body "namespace {\nconst char k${name}Bytes[] = {\n  ${bytes}\n"
         "  '\\0'};\n}  // namespace\n")
  string(APPEND body "const std::string_view kAsset_${name}(k${name}Bytes, "
         "${size});\n\n")
endforeach()
string(APPEND body "}  // namespace dmap::cli::preview\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
