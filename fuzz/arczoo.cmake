# The harness of the ARC/PAK and ZOO decoders, fed entry data directly, built like zipmethods_fuzz.
add_executable(arczoo_fuzz ${CMAKE_CURRENT_LIST_DIR}/arczoo_fuzz.cpp)
target_compile_options(arczoo_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(arczoo_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(arczoo_fuzz PRIVATE davengine_fuzz)
