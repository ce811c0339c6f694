# The inflate harness, included from fuzz/CMakeLists.txt after davengine_fuzz is defined: built and
# linked like listing_fuzz.
add_executable(inflate_fuzz ${CMAKE_CURRENT_LIST_DIR}/inflate_fuzz.cpp)
target_compile_options(inflate_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(inflate_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(inflate_fuzz PRIVATE davengine_fuzz)
