# The harness of the ZIP methods beyond Deflate and BZip2 (Shrink, Reduce, Implode and the LZMA,
# XZ and Zstandard glue), built like unzip_fuzz against the instrumented engine.
add_executable(zipmethods_fuzz ${CMAKE_CURRENT_LIST_DIR}/zipmethods_fuzz.cpp)
target_compile_options(zipmethods_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(zipmethods_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(zipmethods_fuzz PRIVATE davengine_fuzz)
