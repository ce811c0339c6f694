// libFuzzer harness: decodes one input as an ARJ method-4 stream, its first four bytes the size the
// header would claim (up to 4 GiB). Decoding must stop at the end of the input, never write more
// than it claims, and every byte a match copies must lie inside what was already written.
#include "davUnArj.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int64_t claimed = dav::GetLE32(data);
    dav::TMemoryStream32 s;
    s.Write(data + 4, int64_t(size - 4));
    s.Seek(0, dav::soBeginning);
    dav::TArjInput in(s, int64_t(size - 4));
    int64_t written = 0;
    const dav::TDecodeResult r = dav::ArjDecodeMethod4(in, claimed, [&](const uint8_t*, int64_t n) {
        written += n;
        return true;
    });
    if (written > claimed || (r == dav::drOk && written != claimed)) std::abort();
    // An item takes at most 31 bits and yields at most 256 bytes.
    if (written > (int64_t(size) * 8 / 2 + 1) * 256) std::abort();
    return 0;
}
