// The decoders that more than one format uses, in the form every extractor's decoder table takes:
// each reads the entry's compressed data from the job and writes through its sink, and says how
// it ended.
#pragma once

#include "davUnBase.h"

namespace dav {

// Copies the data unchanged (deciphered by read-block).
TDecodeResult DecodeStored(TDecodeJob& job);
// Raw Deflate through zlib.
TDecodeResult DecodeInflate(TDecodeJob& job);
// Deflate64 (and Deflate) through the buffered inflater.
TDecodeResult DecodeDeflate64(TDecodeJob& job);
// A BZip2 stream through libbzip2.
TDecodeResult DecodeBZip2(TDecodeJob& job);

} // namespace dav
