# cmake -DNM=<nm> -DMODULE=<module file> -DOUT=<list file> -P dynamic_list.cmake
#
# Writes the linker dynamic list of the program's own symbols that a module
# refers to (the C++ symbols it leaves undefined, without those of versioned
# system libraries), so that the program exports only those.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(body "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^(_Z[^ @]*) " match "${line}")
  if(match)
    string(APPEND body "  ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "{\n${body}};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
