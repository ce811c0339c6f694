# The LZH decoders' harness (the block decoder's parameter sets and LZHUF), included from
# fuzz/CMakeLists.txt after davengine_fuzz is defined.
add_executable(lzh_fuzz ${CMAKE_CURRENT_LIST_DIR}/lzh_fuzz.cpp)
target_compile_options(lzh_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(lzh_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(lzh_fuzz PRIVATE davengine_fuzz)
