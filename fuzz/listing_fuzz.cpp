// libFuzzer harness: lists one input the way the command-line tool does. The listing only takes a
// file name, so the input goes to a per-process file in /dev/shm (memory, not disk).
#include "davGbls.h"
#include "davRirED.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// Every byte is read so that ASan and UBSan see stale or out-of-range values at the entry they
// belong to rather than later in some consumer.
volatile uint64_t gSink;

uint64_t Mix(uint64_t h, uint64_t v) {
    return (h ^ v) * 0x100000001B3ull;
}

uint64_t Mix(uint64_t h, const std::string& s) {
    for (unsigned char c : s) h = Mix(h, c);
    return Mix(h, s.size());
}

const std::string& InputPath() {
    static const std::string path = "/dev/shm/kestrafil-listing-fuzz-" + std::to_string(::getpid()) + ".zip";
    return path;
}

bool WriteInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WriteInput(data, size)) std::abort();

    dav::TRirED lister;
    lister.SetArchiveFile(InputPath());
    lister.SetFileSpec({"*"});
    lister.SetShowEmptyDirs(true);
    lister.OnError = [](dav::TZipCommon*, const std::string& file, const std::string& extra,
                        const std::string& vol,
                        int code) { gSink = Mix(Mix(Mix(Mix(gSink, file), extra), vol), uint64_t(code)); };
    lister.OnCorruptZipHeader = [](dav::TZipCommon*, dav::THeaderTypeState, bool& cancel) { cancel = false; };

    int reads = 0;
    lister.OnRead = [&](dav::TZipCommon* s, int64_t offset, int filenum) {
        ++reads;
        // Numbered in order: a skipped or repeated number is a bookkeeping fault.
        if (filenum != reads || s->FileCount() != reads) std::abort();
        // Each entry takes at least a byte of the input; more is a walk in a loop.
        if (static_cast<size_t>(reads) > size) std::abort();
        uint64_t h = Mix(gSink, uint64_t(offset));
        h = Mix(h, s->EntryName());
        h = Mix(h, s->RawEntryName());
        h = Mix(h, uint64_t(s->PackedSize()));
        h = Mix(h, uint64_t(s->UnpackedSize()));
        h = Mix(h, s->Ratio());
        h = Mix(h, dav::FormatDateTime(s->FileDate()));
        h = Mix(h, s->FileCRC());
        h = Mix(h, s->Encrypted());
        h = Mix(h, s->MethodCode());
        h = Mix(h, s->MethodName());
        h = Mix(h, s->ExternalAttr());
        h = Mix(h, s->InternalAttr());
        h = Mix(h, s->VersionMadeBy());
        h = Mix(h, s->VersionNeeded());
        h = Mix(h, std::string(dav::TZipCommon::HostSystemName(s->VersionMadeBy())));
        h = Mix(h, s->VolumeName());
        h = Mix(h, uint64_t(s->TotalPackedSize()));
        h = Mix(h, uint64_t(s->TotalUnpackedSize()));
        h = Mix(h, s->TotalRatio());
        h = Mix(h, static_cast<dav::TRirED*>(s)->EntryComment());
        gSink = h;
    };
    lister.OnTotals = [](dav::TZipCommon*, int64_t unpacked, int64_t packed, int ratio, int files) {
        gSink =
            Mix(Mix(Mix(Mix(gSink, uint64_t(unpacked)), uint64_t(packed)), uint64_t(ratio)), uint64_t(files));
    };

    lister.Activate();
    // libFuzzer ends its processes with _Exit, past any atexit handler: remove the file per input.
    ::unlink(InputPath().c_str());
    if (lister.FileCount() != reads) std::abort();
    gSink = Mix(gSink, lister.MainComment().Text());
    return 0;
}
