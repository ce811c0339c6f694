# The extraction harnesses, one source for every format with an extractor, built like listing_fuzz
# against the instrumented engine: name_fuzz extracts inputs as the format table's type.
function(dav_add_extract_harness name type ext)
  add_executable(${name}_fuzz ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/extract_fuzz.cpp)
  target_compile_definitions(${name}_fuzz PRIVATE KESTRAFIL_FUZZ_NAME="${name}" KESTRAFIL_FUZZ_TYPE=dav::${type}
                                                  KESTRAFIL_FUZZ_EXT=".${ext}")
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,${FUZZ_SANITIZERS})
  # dlsym reaches the C library's own open and mkdir behind the harness's checking ones.
  target_link_libraries(${name}_fuzz PRIVATE davengine_fuzz ${CMAKE_DL_LIBS})
endfunction()

dav_add_extract_harness(unzip atZip zip)
# Its test takes the streaming Deflate route (ISA-L), which no input small enough would reach.
target_compile_definitions(unzip_fuzz PRIVATE KESTRAFIL_FUZZ_STREAM_INFLATE=1)
# The engine's RAR header walk and the libarchive glue.
dav_add_extract_harness(unrar atRar rar)
# The libmspack glue and the engine's own MSZIP folder reader.
dav_add_extract_harness(uncab atCab cab)
# The libarchive glue of 7z, ISO, cpio and XAR: 7z seeks through its stream, cpio brings names and links.
dav_add_extract_harness(un7z at7z 7z)
dav_add_extract_harness(uncpio atCpio cpio)
# ARJ's header walk, volumes, garbling and method 4.
dav_add_extract_harness(unarj atArj arj)
# BH's header walk, its cipher, Deflate and BZip2.
dav_add_extract_harness(unbh atBh bh)
# The LHA header walk and the LZH decoders behind it.
dav_add_extract_harness(unlha atLha lzh)
# gzip members (header fields, trailers, what follows the last member).
dav_add_extract_harness(ungzip atGZip gz)
# The compress (.Z) LZW decoder.
dav_add_extract_harness(uncompress atGZip Z)
# Whole .bz2 files: stream ends, concatenation, the bytes after.
dav_add_extract_harness(unbzip2 atBz2 bz2)
# The TAR extractor over the shared header reader.
dav_add_extract_harness(untar atTar tar)
# The UU/XX/Base64 and MIME decoder.
dav_add_extract_harness(uudecode atUUE uue)
# The ARC/PAK and ZOO header walks and decoders behind their extractors.
dav_add_extract_harness(unarc atArc arc)
dav_add_extract_harness(unzoo atZoo zoo)
# The ACE block walk, solid chains, volumes and the LZ77 and ACE 2.0 decoders.
dav_add_extract_harness(unace atAce ace)
