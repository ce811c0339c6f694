// The decoders that more than one format uses, in the form every extractor's decoder table takes:
// each reads the entry's compressed data from the job and writes through its sink, and says how
// it ended.
#pragma once

#include "davUnBase.h"

namespace dav {

// Copies the data unchanged (deciphered by read-block).
TDecodeResult DecodeStored(TDecodeJob& job);
// Raw Deflate: entries within InflateWholeLimit decode in one call through libdeflate, the rest
// stream through ISA-L. A stream libdeflate refuses is decoded again by zlib, so both routes give
// the same bytes and the same error; ISA-L's stream is read as zlib's is, to the same end.
TDecodeResult DecodeInflate(TDecodeJob& job);
// DecodeInflate, but a stream beyond InflateWholeLimit is inflated on a second thread while the
// calling thread checks and writes it: the same bytes, results and events, on the caller's thread.
TDecodeResult DecodeInflateTwoThreads(TDecodeJob& job);
// Deflate through zlib alone, streaming whatever the entry's size: the reference the faster
// routes are held to.
TDecodeResult DecodeInflateStreaming(TDecodeJob& job);
// The largest packed and unpacked size of an entry decoded whole in memory (32 MiB unless set).
int64_t InflateWholeLimit();
void SetInflateWholeLimit(int64_t bytes);
// Entries that took the in-memory route so far, in this process (for tests).
int64_t InflateWholeAttempts();
// Entries inflated on a second thread so far, in this process (for tests).
int64_t InflateAheadRuns();
// Deflate64 (and Deflate) through the buffered inflater.
TDecodeResult DecodeDeflate64(TDecodeJob& job);
// A BZip2 stream through libbzip2.
TDecodeResult DecodeBZip2(TDecodeJob& job);

} // namespace dav
