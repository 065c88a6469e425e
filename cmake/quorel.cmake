# quorel_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [NO_TESTS])
#
# Declares the package in the current folder. Sources are the folder's *.cc
# files except *_test.cc; they become the static library q_<name>. The
# *_test.cc files become the test executable <name>_test, linked with the
# library, GoogleTest/GoogleMock and TEST_DEPS.
# Designated initializers that leave members at their defaults are intended.
set(QUOREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(quorel_target_defaults target)
  target_compile_options(${target} PRIVATE ${QUOREL_WARNINGS})
  if(QUOREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(quorel_package name)
  cmake_parse_arguments(PKG "NO_TESTS" "" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  list(APPEND lib_sources ${PKG_EXTRA_SOURCES})
  add_library(q_${name} STATIC ${lib_sources})
  target_include_directories(q_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(q_${name} PUBLIC ${PKG_DEPS} fmt::fmt nlohmann_json::nlohmann_json)
  quorel_target_defaults(q_${name})
  target_precompile_headers(q_${name} REUSE_FROM q_pch)

  if(QUOREL_BUILD_TESTS AND test_sources AND NOT PKG_NO_TESTS)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE q_${name} ${PKG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    quorel_target_defaults(${name}_test)
    target_precompile_headers(${name}_test REUSE_FROM q_pch_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES LABELS ${name})
  endif()
endfunction()

# quorel_bench(<name> DEPS <targets>...): bench/<name>_bench.cc as a Google
# Benchmark executable. Built with everything else, run by scripts/bench.
function(quorel_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(${name}_bench ${CMAKE_SOURCE_DIR}/bench/${name}_bench.cc)
  target_link_libraries(${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark)
  quorel_target_defaults(${name}_bench)
endfunction()

# quorel_program_module(<target> OUTPUT_NAME <name> SOURCES <files>... LIBS
#                       <targets>... [TESTS <tests>...])
#
# The module <name>.so, opened at run time from the program's folder by the
# program (and by the tests named in TESTS, from theirs): it is built with
# them, and each exports just the symbols of its own that the module refers
# to. The module exports only what it marks visible.
function(quorel_program_module target)
  cmake_parse_arguments(M "" "OUTPUT_NAME" "SOURCES;LIBS;TESTS" ${ARGN})
  add_library(${target} MODULE ${M_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${M_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cmd/tamrik
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON UNITY_BUILD OFF)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${M_LIBS} fmt::fmt nlohmann_json::nlohmann_json)
  quorel_target_defaults(${target})

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols)
  add_custom_command(OUTPUT ${list_file}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${target}>
      -DOUT=${list_file} -P ${CMAKE_SOURCE_DIR}/cmake/dynamic_list.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/dynamic_list.cmake
    COMMENT "Listing the program symbols ${target} needs" VERBATIM)
  add_custom_target(${target}_symbols DEPENDS ${list_file})
  foreach(user IN ITEMS quorel ${M_TESTS})
    if(TARGET ${user})
      add_dependencies(${user} ${target}_symbols)
      target_link_options(${user} PRIVATE "LINKER:--dynamic-list=${list_file}")
      set_property(TARGET ${user} APPEND PROPERTY LINK_DEPENDS ${list_file})
      if(NOT user STREQUAL "quorel")
        add_custom_command(TARGET ${target} POST_BUILD
          COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${user}>/
          VERBATIM)
      endif()
    endif()
  endforeach()
endfunction()
