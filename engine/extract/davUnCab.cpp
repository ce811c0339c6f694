#include "davUnCab.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

namespace dav {

namespace {

// The name the library is given for the output; the open hook answers it with the sink.
constexpr const char* kSinkName = "\x01sink";

struct TMsFile {
    std::FILE* File = nullptr; // a cabinet, read only
    TUnCab* Sink = nullptr;    // the output
};

} // namespace

// libmspack's I/O through the engine: cabinets are opened for reading only, and the only file it
// may write is the sink.
struct TUnCab::TSystem {
    mspack_system Sys{};
    TUnCab* Owner = nullptr;

    static mspack_file* Open(mspack_system* self, const char* name, int mode) {
        auto* s = reinterpret_cast<TSystem*>(self);
        if (mode == MSPACK_SYS_OPEN_READ) {
            std::FILE* f = std::fopen(name, "rb");
            return f ? reinterpret_cast<mspack_file*>(new TMsFile{f, nullptr}) : nullptr;
        }
        if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, kSinkName) == 0)
            return reinterpret_cast<mspack_file*>(new TMsFile{nullptr, s->Owner});
        return nullptr;
    }
    static void Close(mspack_file* file) {
        auto* f = reinterpret_cast<TMsFile*>(file);
        if (!f) return;
        if (f->File) std::fclose(f->File);
        delete f;
    }
    static int Read(mspack_file* file, void* buffer, int bytes) {
        auto* f = reinterpret_cast<TMsFile*>(file);
        if (!f || !f->File || bytes < 0) return -1;
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(bytes), f->File);
        return std::ferror(f->File) ? -1 : static_cast<int>(got);
    }
    static int Write(mspack_file* file, void* buffer, int bytes) {
        auto* f = reinterpret_cast<TMsFile*>(file);
        if (!f || !f->Sink || !f->Sink->Sink() || bytes < 0) return -1;
        return f->Sink->Sink()->Write(static_cast<const uint8_t*>(buffer), bytes) ? bytes : -1;
    }
    static int Seek(mspack_file* file, off_t offset, int mode) {
        auto* f = reinterpret_cast<TMsFile*>(file);
        if (!f || !f->File) return -1;
        const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET
                           : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR
                                                         : SEEK_END;
        return fseeko(f->File, offset, whence) == 0 ? 0 : -1;
    }
    static off_t Tell(mspack_file* file) {
        auto* f = reinterpret_cast<TMsFile*>(file);
        return f && f->File ? ftello(f->File) : 0;
    }
    static void Message(mspack_file*, const char*, ...) {}
    static void* Alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
    static void Free(void* p) { std::free(p); }
    static void Copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

    explicit TSystem(TUnCab* owner) : Owner(owner) {
        Sys.open = Open;
        Sys.close = Close;
        Sys.read = Read;
        Sys.write = Write;
        Sys.seek = Seek;
        Sys.tell = Tell;
        Sys.message = Message;
        Sys.alloc = Alloc;
        Sys.free = Free;
        Sys.copy = Copy;
    }
};

namespace {

TDecodeResult DecodeThroughLibrary(TDecodeJob& job) {
    return static_cast<TUnCab&>(job.Owner).DecodeCurrent(job.Out);
}

constexpr TDecoderRow kDecoders[] = {
    {MSCAB_COMP_NONE, DecodeThroughLibrary},
    {MSCAB_COMP_MSZIP, DecodeThroughLibrary},
    {MSCAB_COMP_QUANTUM, DecodeThroughLibrary},
    {MSCAB_COMP_LZX, DecodeThroughLibrary},
};

uint32_t DosDateOf(const mscabd_file& f) {
    const int year = std::clamp(f.date_y, 1980, 2107);
    return (uint32_t(year - 1980) << 25) | (uint32_t(f.date_m & 15) << 21) | (uint32_t(f.date_d & 31) << 16) |
           (uint32_t(f.time_h & 31) << 11) | (uint32_t(f.time_m & 63) << 5) | uint32_t((f.time_s & 63) / 2);
}

} // namespace

TUnCab::TUnCab() : FSystem(std::make_unique<TSystem>(this)) {}

TUnCab::~TUnCab() {
    if (FCabd) mspack_destroy_cab_decompressor(FCabd);
}

std::span<const TDecoderRow> TUnCab::Decoders() const {
    return kDecoders;
}

TDecodeResult TUnCab::DecodeCurrent(TEntrySink& sink) {
    FSink = &sink;
    const int err = FCabd->extract(FCabd, FFile, kSinkName);
    FSink = nullptr;
    if (sink.Failed()) return drWriteFailed;
    if (IsCancelled()) return drCancelled;
    if (err == MSPACK_ERR_READ || err == MSPACK_ERR_SEEK) return drTruncated;
    if (err != MSPACK_ERR_OK) return drBadData;
    if (sink.Written() != FEntry.UnpackedSize) return drTruncated;
    // Cabinets keep no CRC of a file: the data blocks' checksums, which the library checks, vouch.
    SetCrcResult(FEntry.Crc);
    return drOk;
}

void TUnCab::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    FCabd = mspack_create_cab_decompressor(&FSystem->Sys);
    if (!FCabd) {
        ReportError(FArchiveFile, "", E_OUT_OF_MEMORY, FVolumeName);
        return;
    }
    FCabd->set_param(FCabd, MSCABD_PARAM_FIXMSZIP, 0);
    FCabd->set_param(FCabd, MSCABD_PARAM_SALVAGE, 0);
    // The library keeps the name pointers it is given: they live as long as the cabinets.
    std::deque<std::string> names{FArchiveFile};
    // Behind a self-extractor's code the cabinet is searched for; the search's first find is the one.
    mscabd_cabinet* first = FArcType == atCabExe ? FCabd->search(FCabd, names.back().c_str())
                                                 : FCabd->open(FCabd, names.back().c_str());
    if (!first) {
        ReportError(FArchiveFile, "", E_BAD_HEADER, FVolumeName);
        mspack_destroy_cab_decompressor(FCabd);
        FCabd = nullptr;
        return;
    }
    // The set: each cabinet names the next; a name already taken ends the chain.
    std::vector<mscabd_cabinet*> cabinets{first};
    std::set<std::string> seen{LowerCase(ExtractFileName(FArchiveFile))};
    std::string current = FArchiveFile;
    while (cabinets.back()->nextname && !IsCancelled()) {
        const std::string nextName = ExtractFileName(BackslashToSlash(cabinets.back()->nextname));
        if (nextName.empty() || !seen.insert(LowerCase(nextName)).second) break;
        std::string next = ExtractFilePath(current) + nextName;
        if (!NextVolume(next, static_cast<int>(cabinets.size()))) break;
        names.push_back(next);
        mscabd_cabinet* cab = FCabd->open(FCabd, names.back().c_str());
        if (!cab) {
            ReportError(next, "", E_BAD_HEADER, FVolumeName);
            break;
        }
        if (FCabd->append(FCabd, cabinets.back(), cab) != MSPACK_ERR_OK) {
            ReportError(next, "it does not continue the set", E_BAD_HEADER, FVolumeName);
            FCabd->close(FCabd, cab);
            break;
        }
        cabinets.push_back(cab);
        current = next;
    }

    struct Item {
        mscabd_file* File;
        std::string Name;
    };
    std::vector<Item> items;
    for (mscabd_file* f = first->files; f; f = f->next) {
        const std::string name =
            DecodeStoredName(f->filename ? f->filename : "",
                             (f->attribs & MSCAB_ATTRIB_UTF_NAME) ? uint16_t(3 << 8) : uint16_t(11 << 8), 0);
        if (!Selected(name)) continue;
        items.push_back({f, name});
        FTotalPacked = SaturatingAdd(FTotalPacked, f->length);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, f->length);
        FNewestDate = std::max(FNewestDate, DosDateOf(*f));
    }
    FRunRemaining = FTotalUnpacked;
    for (const Item& item : items) {
        if (IsCancelled()) break;
        FFile = item.File;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = item.Name;
        e.Method = static_cast<uint16_t>(FFile->folder ? FFile->folder->comp_type & 0x0F : 0);
        e.PackedSize = e.UnpackedSize = FFile->length;
        e.DosDate = DosDateOf(*FFile);
        e.Attributes = static_cast<uint32_t>(FFile->attribs) & 0x27;
        e.OutputPath = Target() == etFiles ? OutputPath(item.Name) : item.Name;
        TEntryParts parts;
        parts.Method = e.Method;
        parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
            TDecodeJob job{*this, *archive, nullptr, e.PackedSize, e.UnpackedSize, sink};
            return decoder(job);
        };
        try {
            ExtractEntry(parts);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
    }
    FFile = nullptr;
    FCabd->close(FCabd, first); // the whole set goes with it
    mspack_destroy_cab_decompressor(FCabd);
    FCabd = nullptr;
}

} // namespace dav
