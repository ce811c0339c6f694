# The TAR header reader's harness, built like listing_fuzz against the instrumented engine.
add_executable(tarheader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tarheader_fuzz.cpp)
target_compile_options(tarheader_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(tarheader_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(tarheader_fuzz PRIVATE davengine_fuzz)
