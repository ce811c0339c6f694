#include "davUnCab.h"

#include "davCabHeader.h"

#include <isa-l/igzip_lib.h>
#include <mspack.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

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

// MSZIP folders inflated here, straight from the cabinet, rather than by the library, whose
// inflater took most of an extraction's time. Each data block is "CK" and a Deflate stream of at
// most 32 KiB that goes on from the window of the blocks before it.
class TUnCab::TMszipFolders {
  public:
    explicit TMszipFolders(TStream32& archive, cab::THeader header)
        : archive_(archive), header_(std::move(header)), window_(2 * kBlock + 1), in_(0xFFFF),
          state_(std::make_unique<inflate_state>()) {}

    // Hands length bytes from offset of the folder to the sink, decoding on from where the last
    // file ended when it can. drOk also when the sink stopped the copy (the caller asks it why).
    TDecodeResult Copy(size_t folder, int64_t offset, int64_t length, TEntrySink& sink) {
        if (folder != folder_ || offset < blockStart_) Restart(folder);
        while (length > 0) {
            const int64_t end = blockStart_ + blockLen_;
            if (offset < end) {
                const int64_t n = std::min(length, end - offset);
                if (!sink.Write(window_.data() + history_ + (offset - blockStart_), n)) return drOk;
                offset += n;
                length -= n;
                continue;
            }
            if (blocksLeft_ == 0) return drBadData; // as the library says
            const TDecodeResult r = NextBlock();
            if (r != drOk) {
                folder_ = kNone; // the next file starts the folder over
                return r;
            }
        }
        return drOk;
    }

  private:
    static constexpr size_t kBlock = 32768, kNone = SIZE_MAX;

    void Restart(size_t folder) {
        folder_ = folder;
        const cab::TFolder& f = header_.Folders[folder];
        next_ = f.DataStart;
        blocksLeft_ = f.Blocks;
        blockStart_ = 0;
        blockLen_ = 0;
        history_ = 0;
    }

    TDecodeResult NextBlock() {
        // The window keeps the last 32 KiB decoded; the next block goes right behind it.
        const size_t kept = std::min(kBlock, history_ + blockLen_);
        std::memmove(window_.data(), window_.data() + history_ + blockLen_ - kept, kept);
        blockStart_ += blockLen_;
        blockLen_ = 0;
        history_ = kept;

        uint8_t head[8];
        if (ReadAt(archive_, next_, head, 8) != 8) return drTruncated;
        const uint32_t sum = GetLE32(head);
        const uint16_t packed = GetLE16(head + 4);
        if (GetLE16(head + 6) > kBlock || packed < 2) return drBadData;
        if (archive_.Read(in_.data(), packed) != packed) return drTruncated;
        if (sum != 0 && cab::BlockChecksum(head + 4, 4, cab::BlockChecksum(in_.data(), packed, 0)) != sum)
            return drBadData;
        if (in_[0] != 'C' || in_[1] != 'K') return drBadData;
        inflate_state& st = *state_;
        isal_inflate_reset(&st);
        st.crc_flag = ISAL_DEFLATE;
        st.hist_bits = 0;
        if (history_ > 0 &&
            isal_inflate_set_dict(&st, window_.data(), static_cast<uint32_t>(history_)) != COMP_OK)
            return drBadData;
        st.next_in = in_.data() + 2;
        st.avail_in = packed - 2u;
        st.next_out = window_.data() + history_;
        // The block is as long as its Deflate stream, whatever size its header gives (as the library
        // takes it); one byte of room more shows a stream that would go on past 32 KiB.
        st.avail_out = kBlock + 1;
        if (isal_inflate(&st) != ISAL_DECOMP_OK || st.block_state != ISAL_BLOCK_FINISH ||
            st.total_out > kBlock)
            return drBadData;
        blockLen_ = st.total_out;
        next_ += 8 + packed;
        --blocksLeft_;
        return drOk;
    }

    TStream32& archive_;
    const cab::THeader header_;
    std::vector<uint8_t> window_; // the last 32 KiB before the current block, then the block
    std::vector<uint8_t> in_;
    std::unique_ptr<inflate_state> state_;
    size_t folder_ = kNone;
    int64_t next_ = 0; // where the folder's next block lies in the archive
    int blocksLeft_ = 0;
    int64_t blockStart_ = 0; // the current block's first byte, counted in the folder's output
    size_t blockLen_ = 0, history_ = 0;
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
    TDecodeResult direct = drOk;
    int err = MSPACK_ERR_OK;
    const auto folder = FMszip ? FMszipFolder.find(FFile->folder) : FMszipFolder.end();
    if (folder != FMszipFolder.end())
        direct = FMszip->Copy(folder->second, FFile->offset, FFile->length, sink);
    else
        err = FCabd->extract(FCabd, FFile, kSinkName);
    FSink = nullptr;
    if (sink.Failed()) return drWriteFailed;
    if (IsCancelled()) return drCancelled;
    if (direct != drOk) return direct;
    if (err == MSPACK_ERR_READ || err == MSPACK_ERR_SEEK) return drTruncated;
    if (err != MSPACK_ERR_OK) return drBadData;
    if (sink.Written() != FEntry.UnpackedSize) return drTruncated;
    // Cabinets keep no CRC of a file: the data blocks' checksums, checked as they are read, vouch.
    SetCrcResult(FEntry.Crc);
    return drOk;
}

void TUnCab::UseOwnInflater(TStream32& archive, const mscabd_cabinet& cabinet, size_t cabinets) {
    FMszip.reset();
    FMszipFolder.clear();
    // One whole cabinet only: a folder that goes on in the next one, and the reserve some cabinets
    // put before each block's data, stay with the library.
    cab::THeader h;
    if (cabinets != 1 || cabinet.prevname || cabinet.nextname ||
        !cab::ReadHeader(archive, cabinet.base_offset, h) ||
        (h.Flags & (cab::kFlagPrevious | cab::kFlagNext)) || h.DataReserve != 0)
        return;
    size_t i = 0;
    for (const mscabd_folder* f = cabinet.folders; f; f = f->next, ++i) {
        // The header as read here must be the one the library read.
        if (i >= h.Folders.size() || (h.Folders[i].Type & 0x0F) != (f->comp_type & 0x0F)) {
            FMszipFolder.clear();
            return;
        }
        if ((f->comp_type & 0x0F) == MSCAB_COMP_MSZIP && h.Folders[i].Blocks == f->num_blocks)
            FMszipFolder.emplace(f, i);
    }
    if (i != h.Folders.size()) FMszipFolder.clear();
    if (!FMszipFolder.empty()) FMszip = std::make_unique<TMszipFolders>(archive, std::move(h));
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

    if (FInflateMszip) UseOwnInflater(*archive, *first, cabinets.size());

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
    FMszip.reset();
    FMszipFolder.clear();
    FCabd->close(FCabd, first); // the whole set goes with it
    mspack_destroy_cab_decompressor(FCabd);
    FCabd = nullptr;
}

} // namespace dav
