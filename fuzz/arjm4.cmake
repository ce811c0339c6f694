# The ARJ method-4 decoder harness, included from fuzz/CMakeLists.txt after davengine_fuzz is defined.
add_executable(arjm4_fuzz ${CMAKE_CURRENT_LIST_DIR}/arjm4_fuzz.cpp)
target_compile_options(arjm4_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(arjm4_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(arjm4_fuzz PRIVATE davengine_fuzz)
