# The RAR extraction harness, built like listing_fuzz against the instrumented engine.
add_executable(unrar_fuzz ${CMAKE_CURRENT_LIST_DIR}/unrar_fuzz.cpp)
target_compile_options(unrar_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(unrar_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
# dlsym reaches the C library's own open and mkdir behind the harness's checking ones.
target_link_libraries(unrar_fuzz PRIVATE davengine_fuzz ${CMAKE_DL_LIBS})
