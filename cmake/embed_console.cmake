# Builds the console (unless a prebuilt one is given) and writes one C++
# source that holds every file of the build as a byte array.
#
# Variables: WEB_DIR (the web/ folder), DIST_DIR (where the build goes or
# is), BUILD (ON to run the console build), NODE (node executable),
# OUTPUT (the C++ source to write).
cmake_minimum_required(VERSION 3.25)

if(BUILD)
  if(NOT NODE)
    message(FATAL_ERROR "console: node is not installed; run scripts/setup, or configure "
      "with -DQUOREL_CONSOLE_DIST=<a built console> to embed a prebuilt one")
  endif()
  if(NOT EXISTS "${WEB_DIR}/node_modules/vite/bin/vite.js")
    message(FATAL_ERROR "console: ${WEB_DIR}/node_modules is missing; run scripts/setup "
      "(it runs `npm ci --no-audit --no-fund` in web/)")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env QUOREL_WEB_OUT_DIR=${DIST_DIR}
      ${NODE} node_modules/vite/bin/vite.js build --logLevel warn
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE build_result)
  if(NOT build_result EQUAL 0)
    message(FATAL_ERROR "console: the web build failed (${build_result})")
  endif()
endif()

if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "console: ${DIST_DIR}/index.html is missing")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${DIST_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    string(APPEND entries "      {\"${name}\", std::string_view()},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    math(EXPR size "${hex_length} / 2")
    string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}};\n")
    string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from the console build; do not edit.
#include <string_view>
#include <vector>

#include \"internal/webui/webui.h\"

namespace webui {
namespace {
${arrays}}  // namespace

const std::vector<File>& EmbeddedFiles() {
  static const std::vector<File> files{
${entries}  };
  return files;
}

}  // namespace webui
")
file(WRITE "${OUTPUT}" "${source}")
