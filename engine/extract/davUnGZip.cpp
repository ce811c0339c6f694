#include "davUnGZip.h"

#include "davFormats.h"
#include "davUnBZip.h"
#include "davUnTar.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav {

namespace {

constexpr size_t kInput = 65536;
constexpr size_t kNameBound = 4096; // longer stored names are cut: only the last part is used
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodLzw = 144;

} // namespace

// ---------------------------------------------------------------- names

std::string GZipOutputName(const std::string& archive) {
    std::string name = ExtractFileName(archive);
    const std::string ext = LowerCase(ExtractFileExt(name));
    const std::string stem = name.substr(0, name.size() - ext.size());
    if (ext == ".gz" || ext == ".gzip" || ext == ".z")
        name = stem;
    else if (ext == ".tgz" || ext == ".taz")
        name = stem + ".tar";
    if (name.find('.') == std::string::npos && name.size() > 4 &&
        LowerCase(name.substr(name.size() - 4)) == "_tar")
        name[name.size() - 4] = '.';
    return name.empty() ? ExtractFileName(archive) : name;
}

std::string GZipStoredName(const std::string& stored, const std::string& archive) {
    const size_t slash = stored.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? stored : stored.substr(slash + 1);
    bool bad = base.empty() || base == "." || base == "..";
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7F) bad = true;
    return bad ? GZipOutputName(archive) : base;
}

// ---------------------------------------------------------------- gzip members

TGZipSource::TGZipSource(TStream32& s) : in_(s, 0, nullptr, kInput) {}

TGZipSource::~TGZipSource() = default;

bool TGZipSource::Fail(int code, const std::string& detail) {
    if (!error_) {
        error_ = code;
        detail_ = detail;
    }
    return false;
}

int TGZipSource::Byte() {
    if (!in_.Fill(1)) return -1;
    const uint8_t b = *in_.Next();
    in_.Skip(1);
    if (hashHeader_) headerCrc_ = static_cast<uint32_t>(crc32(headerCrc_, &b, 1));
    return b;
}

bool TGZipSource::ReadHeader(TGZipHeader& h) {
    const std::string member = "member " + std::to_string(members_ + 1);
    headerCrc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    hashHeader_ = true;
    uint8_t fixed[10];
    for (uint8_t& b : fixed) {
        const int c = Byte();
        if (c < 0) return Fail(E_READ_FILE, member);
        b = static_cast<uint8_t>(c);
    }
    // 1F 9E is what gzip 0.5 wrote; later versions still read it.
    if (fixed[0] != 0x1F || (fixed[1] != 0x8B && fixed[1] != 0x9E)) return Fail(E_BAD_HEADER, member);
    h.Method = fixed[2];
    h.Flags = fixed[3];
    h.MTime = GetLE32(&fixed[4]);
    h.ExtraFlags = fixed[8];
    h.Os = fixed[9];
    if (h.Method != kMethodDeflate) return Fail(E_UNSUPPORTED_METHOD, member);
    if (h.Flags & 0x20) return Fail(25290, member); // enciphered: no gzip reads it
    if (h.Flags & 0xC0) return Fail(25230, member);
    if (h.Flags & 0x04) {
        const int lo = Byte(), hi = Byte();
        if (lo < 0 || hi < 0) return Fail(E_READ_FILE, member);
        for (int n = lo | (hi << 8); n > 0; --n)
            if (Byte() < 0) return Fail(E_READ_FILE, member);
    }
    auto text = [&](std::string* out) {
        for (;;) {
            const int c = Byte();
            if (c < 0) return Fail(E_READ_FILE, member);
            if (c == 0) return true;
            if (out && out->size() < kNameBound) out->push_back(static_cast<char>(c));
        }
    };
    h.Name.clear();
    h.HasName = false;
    if ((h.Flags & 0x08) && !(h.HasName = text(&h.Name))) return false;
    if ((h.Flags & 0x10) && !text(nullptr)) return false;
    hashHeader_ = false;
    if (h.Flags & 0x02) {
        const uint32_t sum = headerCrc_ & 0xFFFF;
        const int lo = Byte(), hi = Byte();
        if (lo < 0 || hi < 0) return Fail(E_READ_FILE, member);
        if (static_cast<uint32_t>(lo | (hi << 8)) != sum) return Fail(25238, member);
    }
    in_.Begin(TIsalInflate::itGzip);
    ++members_;
    inMember_ = true;
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    size_ = 0;
    return true;
}

bool TGZipSource::Start() {
    if (started_) return !error_;
    started_ = true;
    if (!ReadHeader(first_)) {
        done_ = true;
        return false;
    }
    dataStart_ = in_.Position();
    return true;
}

// The trailer of the member just inflated, then what follows it: another member, zero padding,
// the end of the file, or bytes that are no part of a gzip file.
bool TGZipSource::EndMember(const uint8_t* trailer) {
    inMember_ = false;
    const std::string member = "member " + std::to_string(members_);
    const uint32_t crc = GetLE32(trailer), isize = GetLE32(trailer + 4);
    if (crc != crc_) return Fail(E_CRC, member);
    if (isize != size_) return Fail(25193, member);
    if (!in_.Fill(1)) {
        done_ = true;
        return true;
    }
    if (in_.Fill(2) && in_.Next()[0] == 0x1F && in_.Next()[1] == 0x8B) {
        TGZipHeader next;
        return ReadHeader(next);
    }
    for (;;) {
        while (in_.Buffered() > 0 && *in_.Next() == 0) {
            in_.Skip(1);
            ++trailingZeros_;
        }
        if (in_.Buffered() > 0) {
            trailingZeros_ = 0;
            return Fail(E_BAD_HEADER, "bytes after the last member");
        }
        if (!in_.Fill(1)) break;
    }
    done_ = true;
    return true;
}

int64_t TGZipSource::Read(void* buffer, int64_t count) {
    if (!started_ && !Start()) return -1;
    if (error_) return -1;
    if (count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t produced = 0;
    while (produced < count && !done_ && !error_) {
        if (!inMember_) {
            Fail(E_DECOMPRESS, "member " + std::to_string(members_)); // no member open: never so
            break;
        }
        const int64_t made = in_.Read(out + produced, count - produced);
        if (made > 0) {
            size_ += static_cast<uint32_t>(made);
            produced += made;
        }
        if (in_.Failed()) {
            Fail(E_DECOMPRESS, "member " + std::to_string(members_));
        } else if (in_.AtEnd()) {
            // The inflater has taken the trailer too (it lies just behind the read point): it is
            // judged here, so that a bad CRC and a bad size each get their own message.
            crc_ = in_.Crc();
            const uint8_t* trailer = in_.Behind(8);
            if (!trailer) {
                Fail(E_DECOMPRESS, "member " + std::to_string(members_));
                break;
            }
            if (!EndMember(trailer)) break;
        } else if (in_.InputEnded()) {
            Fail(E_READ_FILE, "member " + std::to_string(members_));
        }
    }
    return produced > 0 ? produced : (error_ ? -1 : 0);
}

// ---------------------------------------------------------------- compress

TLzwSource::TLzwSource(TStream32& s) : s_(s), in_(32768) {}
TLzwSource::~TLzwSource() = default;

int TLzwSource::Byte() {
    if (at_ == end_) {
        if (eof_) return -1;
        const int64_t got = s_.Read(in_.data(), static_cast<int64_t>(in_.size()));
        if (got <= 0) {
            eof_ = true;
            return -1;
        }
        at_ = 0;
        end_ = static_cast<size_t>(got);
    }
    return in_[at_++];
}

bool TLzwSource::Start() {
    if (started_) return !error_;
    started_ = true;
    done_ = true;
    if (s_.Seek(0, soBeginning) != 0) return (error_ = E_READ_FILE), false;
    const int m0 = Byte(), m1 = Byte(), flags = Byte();
    if (m0 != 0x1F || m1 != 0x9D || flags < 0) return (error_ = E_BAD_HEADER), false;
    if (flags & 0x60) return (error_ = 25144), false;
    maxBits_ = flags & 0x1F;
    // compress writes 9 to 16 bits; larger tables than 2^16 are not part of the format.
    if (maxBits_ < 9 || maxBits_ > 16) return (error_ = 25134), false;
    blockMode_ = (flags & 0x80) != 0;
    maxMaxCode_ = 1u << maxBits_;
    width_ = 9;
    maxCode_ = 511;
    freeEnt_ = blockMode_ ? 257 : 256;
    prefix_.assign(65536, 0);
    suffix_.assign(65536, 0);
    for (uint32_t i = 0; i < 256; ++i) suffix_[i] = static_cast<uint8_t>(i);
    stack_.assign(65536 + 1, 0);
    done_ = false;
    return true;
}

bool TLzwSource::Code(uint32_t& code) {
    while (nbits_ < width_) {
        const int b = Byte();
        if (b < 0) return false; // a partial code at the end is padding
        bits_ |= uint64_t(b) << nbits_;
        nbits_ += 8;
    }
    code = static_cast<uint32_t>(bits_ & ((1u << width_) - 1));
    bits_ >>= width_;
    nbits_ -= width_;
    ++codesInGroup_;
    return true;
}

// compress writes codes in groups of eight; a change of width starts a new group, so the rest of
// the current one is padding.
bool TLzwSource::SkipToGroupEnd() {
    const uint32_t rest = (8 - codesInGroup_ % 8) % 8;
    for (uint32_t i = 0; i < rest; ++i) {
        uint32_t unused;
        if (!Code(unused)) return false;
    }
    codesInGroup_ = 0;
    return true;
}

int64_t TLzwSource::Read(void* buffer, int64_t count) {
    if (!started_ && !Start()) return -1;
    if (error_) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t produced = 0;
    while (produced < count) {
        if (stackTop_ > 0) {
            const size_t n =
                static_cast<size_t>(std::min<int64_t>(count - produced, static_cast<int64_t>(stackTop_)));
            for (size_t i = 0; i < n; ++i) out[produced + i] = stack_[stackTop_ - 1 - i];
            stackTop_ -= n;
            produced += static_cast<int64_t>(n);
            continue;
        }
        if (done_) break;
        // Widths follow the table as compress grows them: with 9 as the largest, the codes still
        // become 10 bits wide once the table is full.
        if (freeEnt_ > maxCode_) {
            if (!SkipToGroupEnd()) {
                done_ = true;
                break;
            }
            ++width_;
            maxCode_ = width_ == maxBits_ ? maxMaxCode_ : (1u << width_) - 1;
        }
        uint32_t code;
        if (!Code(code)) {
            done_ = true;
            break;
        }
        if (oldCode_ < 0) {
            if (code >= 256) {
                error_ = 25146;
                break;
            }
            oldCode_ = static_cast<int32_t>(code);
            finChar_ = static_cast<uint8_t>(code);
            stack_[stackTop_++] = finChar_;
            continue;
        }
        if (code == 256 && blockMode_) {
            for (uint32_t i = 0; i < 256; ++i) prefix_[i] = 0;
            freeEnt_ = 256;
            if (!SkipToGroupEnd()) {
                done_ = true;
                break;
            }
            width_ = 9;
            maxCode_ = 511;
            continue;
        }
        const uint32_t inCode = code;
        if (code >= freeEnt_) {
            // Only the code about to be made may be used before it exists (the KwKwK case).
            if (code > freeEnt_) {
                error_ = 25146;
                break;
            }
            stack_[stackTop_++] = finChar_;
            code = static_cast<uint32_t>(oldCode_);
        }
        // Each entry's prefix is an older entry, so the chain ends within the table's size.
        while (code >= 256) {
            stack_[stackTop_++] = suffix_[code];
            code = prefix_[code];
        }
        finChar_ = suffix_[code];
        stack_[stackTop_++] = finChar_;
        if (freeEnt_ < maxMaxCode_) {
            prefix_[freeEnt_] = static_cast<uint16_t>(oldCode_);
            suffix_[freeEnt_] = finChar_;
            ++freeEnt_;
        }
        oldCode_ = static_cast<int32_t>(inCode);
    }
    return produced > 0 ? produced : (error_ ? -1 : 0);
}

// ---------------------------------------------------------------- the extractors

TDecodeResult TNestedTarHost::Pump(TListingTarSource& source, TEntrySink& sink, const std::string& name,
                                   const std::function<std::string()>& errorDetail) {
    std::vector<uint8_t> buf(kInput);
    for (;;) {
        const int64_t got = source.Read(buf.data(), static_cast<int64_t>(buf.size()));
        if (got > 0 && !sink.Write(buf.data(), got)) return sink.Failed() ? drWriteFailed : drCancelled;
        if (got > 0) continue;
        if (got == 0 && !source.ErrorCode()) break;
        ReportError(name, errorDetail ? errorDetail() : std::string(),
                    source.ErrorCode() ? source.ErrorCode() : E_DECOMPRESS, FVolumeName);
        return drReported;
    }
    SetCrcResult(FEntry.Crc); // each member's own check passed
    return drOk;
}

namespace {

// Decodes on a thread of its own, a few blocks ahead of the reader: the TAR's files are written
// while the next blocks inflate, as `tar -xzf` runs gzip beside it.
class TReadAheadSource : public TTarSource {
  public:
    explicit TReadAheadSource(TListingTarSource& inner) : inner_(inner), worker_([this] { Produce(); }) {}
    ~TReadAheadSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    int64_t Read(void* buffer, int64_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count) {
            if (at_ == current_.size()) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!current_.empty()) spare_.push_back(std::move(current_));
                current_.clear();
                at_ = 0;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
                if (ready_.empty()) {
                    if (result_ < 0 && done == 0) return result_;
                    break;
                }
                current_ = std::move(ready_.front());
                ready_.pop_front();
                at_ = 0;
            }
            const int64_t n = std::min<int64_t>(count - done, int64_t(current_.size() - at_));
            std::memcpy(out + done, current_.data() + at_, size_t(n));
            at_ += size_t(n);
            done += n;
        }
        return done;
    }

  private:
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kAhead = 4;

    void Produce() {
        for (;;) {
            std::vector<uint8_t> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
                if (stop_) return;
                if (!spare_.empty()) {
                    block = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            block.resize(kBlock);
            size_t filled = 0;
            int64_t got = 0;
            while (filled < kBlock) {
                got = inner_.Read(block.data() + filled, int64_t(kBlock - filled));
                if (got <= 0) break;
                filled += size_t(got);
            }
            block.resize(filled);
            std::lock_guard<std::mutex> lock(mutex_);
            if (filled) ready_.push_back(std::move(block));
            if (got <= 0) {
                ended_ = true;
                result_ = got;
                changed_.notify_all();
                return;
            }
            changed_.notify_all();
        }
    }

    TListingTarSource& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> ready_;
    std::vector<std::vector<uint8_t>> spare_;
    std::vector<uint8_t> current_;
    size_t at_ = 0;
    bool stop_ = false, ended_ = false;
    int64_t result_ = 0;
    std::thread worker_; // last: it starts once the rest is built
};

// The archive's identity, so that no output ever replaces it.
bool SameFile(const std::string& a, const struct stat& archive) {
    struct stat st;
    return ::stat(a.c_str(), &st) == 0 && st.st_dev == archive.st_dev && st.st_ino == archive.st_ino;
}

TDecodeResult DecodeSingle(TDecodeJob&) {
    return drUnsupported; // the pass decodes through its source; the rows name what it reads
}

constexpr TDecoderRow kGZipDecoders[] = {{kMethodDeflate, DecodeSingle}, {kMethodLzw, DecodeSingle}};

} // namespace

void TNestedTarHost::ExtractSingle(TStream32& archive, const std::string& storedName, uint16_t method,
                                   uint32_t dosDate, int64_t unpackedSize,
                                   const std::function<std::unique_ptr<TListingTarSource>()>& open) {
    // A TAR inside goes to its members when the host asks for it, and the masks then choose among
    // the members: "*.txt" means the TAR's text files, not a TAR whose name ends in ".txt".
    if (NestedTar(open, unpackedSize, Selected(storedName))) return;
    if (!Selected(storedName)) return;
    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    e.StoredName = storedName;
    e.Method = method;
    e.PackedSize = FArchiveSize;
    e.UnpackedSize = unpackedSize; // for progress and display only
    e.DosDate = dosDate;
    e.Attributes = 0x20;
    e.OutputPath = Target() == etFiles ? OutputPath(storedName) : storedName;
    struct stat self;
    if (Target() == etFiles && ::stat(FArchiveFile.c_str(), &self) == 0 && SameFile(e.OutputPath, self)) {
        const std::string renamed = e.OutputPath + ".out";
        ReportError(e.OutputPath, "written as " + renamed, 25191, FVolumeName);
        e.OutputPath = renamed;
    }
    FTotalPacked = FArchiveSize;
    FTotalUnpacked = FRunRemaining = std::max<int64_t>(unpackedSize, 0);
    FNewestDate = dosDate;
    TEntryParts parts;
    parts.Method = method;
    parts.Decode = [&](TDecoderFn, TEntrySink& sink) {
        std::unique_ptr<TListingTarSource> source = open();
        auto* gz = dynamic_cast<TGZipSource*>(source.get());
        const TDecodeResult r = Pump(*source, sink, Target() == etFiles ? e.OutputPath : e.StoredName,
                                     [&] { return gz ? gz->ErrorDetail() : std::string(); });
        auto* bz = dynamic_cast<TBZip2Source*>(source.get());
        const int64_t trailing = gz ? gz->TrailingZeros() : bz ? bz->TrailingBytes() : 0;
        if (r == drOk && trailing > 0)
            ReportError(FArchiveFile, std::to_string(trailing) + " bytes after the data, ignored", 25230,
                        FVolumeName);
        return r;
    };
    (void)archive;
    try {
        ExtractEntry(parts);
    } catch (const EDavError&) {
    }
}

bool TNestedTarHost::NestedTar(const std::function<std::unique_ptr<TListingTarSource>()>& open,
                               int64_t sizeHint, bool wholeSelected) {
    uint8_t block[512];
    {
        std::unique_ptr<TListingTarSource> peek = open();
        int64_t got = 0;
        while (got < 512) {
            const int64_t n = peek->Read(block + got, 512 - got);
            if (n <= 0) break;
            got += n;
        }
        if (!LooksLikeTar(block, got)) return false;
    }
    // A test goes to the members too, when the host asks for them; without a host to ask, the
    // compressed stream is tested alone.
    const bool testing = Target() != etFiles;
    if (testing && !OnNestedTarFile) return false;
    std::unique_ptr<TDecompressClass> tar = MakeExtractor(atTar);
    if (!tar) return false; // no TAR extractor here: the decoded TAR is the output
    bool doUnTar = false;
    if (!OnNestedTarFile) {
        ReportError(FArchiveFile, "OnNestedTarFile", E_EVENT_NOT_ASSIGNED, FVolumeName);
        return false;
    }
    const std::string tarName = GZipOutputName(FArchiveFile);
    OnNestedTarFile(this, tarName, doUnTar);
    if (!doUnTar || IsCancelled()) return false;

    auto* untar = dynamic_cast<TUnTar*>(tar.get());
    if (!untar) return false;
    // The TAR streams from the decoder: no copy of it is ever written. Members before damage are
    // still extracted, as tar -xzf extracts them.
    std::unique_ptr<TListingTarSource> source = open();
    const auto* gz = dynamic_cast<const TGZipSource*>(source.get());
    bool drained = true;
    {
        TReadAheadSource ahead(*source);
        untar->SetSource(&ahead, std::max<int64_t>(sizeHint, 0));
        // Named as the compressed file, so that no output replaces it and messages name it.
        tar->SetArchiveFile(FArchiveFile);
        tar->SetExtractDir(FExtractDir);
        // The decoded TAR chosen by its own name is chosen whole; else the masks (or the names
        // picked) select members.
        if (wholeSelected) {
            tar->SetFileSpec({"*"});
        } else {
            tar->SetFileSpec(FileSpec());
            if (const auto& names = SelectedNames()) tar->SetSelectedNames({names->begin(), names->end()});
        }
        tar->SetExcludeSpec(ExcludeSpec());
        tar->SetRecurseDirs(RecurseDirs());
        tar->SetUseStoredDirs(UseStoredDirs());
        tar->SetCreateStoredDirs(CreateStoredDirs());
        tar->SetConfirmOverwrites(ConfirmOverwrites());
        tar->SetOverwriteMode(OverwriteMode());
        tar->OnBegin = OnBegin;
        tar->OnEnd = OnEnd;
        tar->OnError = OnError;
        tar->OnProgress = OnProgress;
        tar->OnFileExists = OnFileExists;
        tar->OnRenameFile = OnRenameFile;
        if (testing)
            tar->TestEntries();
        else
            tar->Extract();
        // What follows the TAR's end is read too, so that the stream's own checks (the gzip
        // trailers) run, as gzip -d runs them under tar -xzf.
        std::vector<uint8_t> rest(65536);
        while (!IsCancelled()) {
            const int64_t got = ahead.Read(rest.data(), int64_t(rest.size()));
            if (got <= 0) break;
        }
        drained = !IsCancelled();
    }
    if (drained && source->ErrorCode())
        ReportError(FArchiveFile, gz ? gz->ErrorDetail() : std::string(), source->ErrorCode(), FVolumeName);
    SetExtractedCount(tar->ExtractedCount());
    if (!testing && tar->ExtractedCount() > 0 && OnChangeArchive) OnChangeArchive(this, tarName, atTar);
    return true;
}

std::span<const TDecoderRow> TUnGZip::Decoders() const {
    return kGZipDecoders;
}

void TUnGZip::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    uint8_t head[3] = {};
    if (ReadAt(*archive, 0, head, 3) < 2 || head[0] != 0x1F) {
        ReportError(FArchiveFile, "", E_BAD_HEADER, FVolumeName);
        return;
    }
    struct stat st;
    const uint32_t fileDate =
        ::stat(FArchiveFile.c_str(), &st) == 0 ? UnixTimeToDosDate(st.st_mtime) : 0x00210000u;
    if (head[1] == 0x9D) {
        ExtractSingle(*archive, GZipOutputName(FArchiveFile), kMethodLzw, fileDate, -1, [archive] {
            auto s = std::make_unique<TLzwSource>(*archive);
            s->Start();
            return std::unique_ptr<TListingTarSource>(std::move(s));
        });
        return;
    }
    if (head[1] != 0x8B && head[1] != 0x9E) {
        // pack and SCO's LZH variant are listed, never decoded.
        ReportError(FArchiveFile, "", E_UNSUPPORTED_METHOD, FVolumeName);
        return;
    }
    TGZipSource probe(*archive);
    if (!probe.Start()) {
        ReportError(FArchiveFile, probe.ErrorDetail(), probe.ErrorCode(), FVolumeName);
        return;
    }
    const TGZipHeader& h = probe.First();
    const std::string name = h.HasName ? GZipStoredName(h.Name, FArchiveFile) : GZipOutputName(FArchiveFile);
    const uint32_t date = h.MTime ? UnixTimeToDosDate(h.MTime) : fileDate;
    uint8_t trailer[4] = {};
    const int64_t isize =
        FArchiveSize >= 18 && ReadAt(*archive, FArchiveSize - 4, trailer, 4) == 4 ? GetLE32(trailer) : -1;
    ExtractSingle(*archive, name, kMethodDeflate, date, isize, [archive] {
        return std::unique_ptr<TListingTarSource>(std::make_unique<TGZipSource>(*archive));
    });
}

} // namespace dav
