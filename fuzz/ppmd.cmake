# The PPMd decoder harness, included from fuzz/CMakeLists.txt after davengine_fuzz is defined.
add_executable(ppmd_fuzz ${CMAKE_CURRENT_LIST_DIR}/ppmd_fuzz.cpp)
target_compile_options(ppmd_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(ppmd_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(ppmd_fuzz PRIVATE davengine_fuzz)
