// Sanitizer defaults of every harness.
//
// A malloc of more than any machine has fails as it fails in a release build, and the library that
// asked reports it: libarchive's RAR reader asks for 2^64 - 4 bytes on some damaged headers.
// Requests a machine could grant are still caught by libFuzzer's -malloc_limit_mb, and operator
// new still aborts on any request it cannot meet.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
