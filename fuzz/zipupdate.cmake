# The ZIP writer's update harness: deletes from and adds to a fuzzed old archive.
add_executable(zipupdate_fuzz ${CMAKE_CURRENT_LIST_DIR}/zipupdate_fuzz.cpp)
target_compile_options(zipupdate_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_options(zipupdate_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
target_link_libraries(zipupdate_fuzz PRIVATE davengine_fuzz)
