# Fuzzing build (QUOREL_FUZZ=ON, clang): every target is built with the
# libFuzzer coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer;
# fuzz/ adds one libFuzzer executable per parser.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUOREL_FUZZ needs clang (scripts/fuzz sets it up)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers <expected> only when the compiler reports C++20
# concepts in full; clang 16 implements what it needs (conditionally
# trivial special members) but still reports the older value.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
