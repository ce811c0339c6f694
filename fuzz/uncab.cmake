# The cabinet extraction harness, built like listing_fuzz against the instrumented engine.
add_executable(uncab_fuzz ${CMAKE_CURRENT_LIST_DIR}/uncab_fuzz.cpp)
target_compile_options(uncab_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(uncab_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
# dlsym reaches the C library's own open and mkdir behind the harness's checking ones.
target_link_libraries(uncab_fuzz PRIVATE davengine_fuzz ${CMAKE_DL_LIBS})
