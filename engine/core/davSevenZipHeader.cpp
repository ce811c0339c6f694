#include "davSevenZipHeader.h"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace dav {

namespace {

enum : uint64_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEncodedHeader = 0x17,
};

constexpr int kMaxCoders = 64;
constexpr int kMaxEncodings = 4;

struct TCoder {
    std::vector<uint8_t> Id, Props;
    uint64_t Inputs = 1;
};

// What the walk keeps of a streams record: enough to unpack an encoded header.
struct TStreams {
    uint64_t PackPos = 0;
    std::vector<uint64_t> PackSizes;
    std::vector<TCoder> FirstFolder;
    std::vector<uint64_t> FirstFolderSizes;
    uint64_t Folders = 0;
    std::vector<bool> FolderCrc;
};

struct TFault {
    std::string Why;
};

class THeaderWalk {
  public:
    // limit bounds every count the header states.
    THeaderWalk(const std::vector<uint8_t>& bytes, uint64_t limit)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), limit_(limit) {}

    uint64_t Num() {
        const uint8_t first = Byte();
        uint64_t v = 0;
        for (int i = 0, mask = 0x80; i < 8; ++i, mask >>= 1) {
            if ((first & mask) == 0) return v | uint64_t(first & (mask - 1)) << (8 * i);
            v |= uint64_t(Byte()) << (8 * i);
        }
        return v;
    }

    void Header() {
        uint64_t t = Num();
        if (t == kArchiveProperties) {
            while (Num() != kEnd) SkipData();
            t = Num();
        }
        if (t == kAdditionalStreamsInfo) {
            TStreams s;
            Streams(s);
            t = Num();
        }
        if (t == kMainStreamsInfo) {
            TStreams s;
            Streams(s);
            t = Num();
        }
        if (t == kFilesInfo)
            Count("files");
        else if (t != kEnd)
            Fail("the header holds an unknown record");
    }

    void Streams(TStreams& s) {
        for (;;) {
            switch (Num()) {
            case kEnd:
                return;
            case kPackInfo:
                PackInfo(s);
                break;
            case kUnpackInfo:
                UnpackInfo(s);
                break;
            case kSubStreamsInfo:
                SubStreams(s);
                break;
            default:
                Fail("the header holds an unknown streams record");
            }
        }
    }

  private:
    [[noreturn]] static void Fail(const std::string& why) { throw TFault{why}; }

    uint8_t Byte() {
        if (p_ == end_) Fail("the header ends early");
        return *p_++;
    }
    void Skip(uint64_t n) {
        if (n > uint64_t(end_ - p_)) Fail("the header ends early");
        p_ += n;
    }
    void SkipData() { Skip(Num()); }
    uint64_t Count(const char* what) {
        const uint64_t n = Num();
        if (n > limit_) Fail(std::string("the header claims more ") + what + " than it can describe");
        return n;
    }
    // A bit vector of n items, most significant bit first, into defined (when given); returns how
    // many are set.
    uint64_t Bits(uint64_t n, std::vector<bool>* defined) {
        uint64_t set = 0;
        if (defined) defined->assign(n, false);
        for (uint64_t i = 0; i < n; i += 8) {
            uint8_t b = Byte();
            if (n - i < 8) b &= uint8_t(0xFF00 >> (n - i));
            set += uint64_t(std::popcount(b));
            if (defined)
                for (uint64_t k = 0; k < 8 && i + k < n; ++k) (*defined)[i + k] = (b >> (7 - k)) & 1;
        }
        return set;
    }
    void Digests(uint64_t n, std::vector<bool>* defined = nullptr) {
        uint64_t count = n;
        if (Byte() == 0)
            count = Bits(n, defined);
        else if (defined)
            defined->assign(n, true);
        Skip(count * 4);
    }

    void PackInfo(TStreams& s) {
        s.PackPos = Num();
        const uint64_t n = Count("packed streams");
        for (;;) {
            const uint64_t t = Num();
            if (t == kEnd) return;
            if (t == kSize) {
                s.PackSizes.clear();
                for (uint64_t i = 0; i < n; ++i) s.PackSizes.push_back(Num());
            } else if (t == kCRC) {
                Digests(n);
            } else {
                SkipData();
            }
        }
    }

    // One folder's coders and bindings; returns how many output streams it has.
    uint64_t Folder(std::vector<TCoder>* keep) {
        const uint64_t coders = Num();
        if (coders == 0 || coders > kMaxCoders) Fail("a folder has no coder or too many");
        uint64_t ins = 0, outs = 0;
        for (uint64_t c = 0; c < coders; ++c) {
            const uint8_t flags = Byte();
            if (flags & 0xC0) Fail("a coder record of an unknown kind");
            TCoder coder;
            coder.Id.assign(p_, p_ + std::min<ptrdiff_t>(flags & 0x0F, end_ - p_));
            Skip(flags & 0x0F);
            uint64_t out = 1;
            if (flags & 0x10) {
                coder.Inputs = Num();
                out = Num();
                if (coder.Inputs > kMaxCoders || out > kMaxCoders) Fail("a coder has too many streams");
            }
            if (flags & 0x20) {
                const uint64_t size = Num();
                coder.Props.assign(p_, p_ + std::min<uint64_t>(size, uint64_t(end_ - p_)));
                Skip(size);
            }
            ins += coder.Inputs;
            outs += out;
            if (keep) keep->push_back(std::move(coder));
        }
        if (outs == 0 || ins < outs - 1) Fail("a folder's coders are not bound together");
        for (uint64_t i = 0; i + 1 < outs; ++i) {
            Num();
            Num();
        }
        const uint64_t packed = ins - (outs - 1);
        if (packed > 1)
            for (uint64_t i = 0; i < packed; ++i) Num();
        return outs;
    }

    void UnpackInfo(TStreams& s) {
        if (Num() != kFolder) Fail("the header's folder record is missing");
        s.Folders = Count("folders");
        if (Byte() != 0) Fail("the folders are kept outside the header");
        std::vector<uint64_t> outs;
        for (uint64_t i = 0; i < s.Folders; ++i) outs.push_back(Folder(i == 0 ? &s.FirstFolder : nullptr));
        if (Num() != kCodersUnpackSize) Fail("the header's folder sizes are missing");
        for (uint64_t i = 0; i < s.Folders; ++i)
            for (uint64_t k = 0; k < outs[i]; ++k) {
                const uint64_t size = Num();
                if (i == 0) s.FirstFolderSizes.push_back(size);
            }
        s.FolderCrc.assign(s.Folders, false);
        for (;;) {
            const uint64_t t = Num();
            if (t == kEnd) return;
            if (t == kCRC)
                Digests(s.Folders, &s.FolderCrc);
            else
                SkipData();
        }
    }

    void SubStreams(TStreams& s) {
        std::vector<uint64_t> counts(s.Folders, 1);
        uint64_t t;
        for (;;) {
            t = Num();
            if (t == kNumUnpackStream) {
                uint64_t total = 0;
                for (uint64_t& c : counts) {
                    c = Num();
                    total += std::min(c, limit_ + 1);
                    if (total > limit_) Fail("the header claims more files than it can describe");
                }
                continue;
            }
            if (t == kCRC || t == kSize || t == kEnd) break;
            SkipData();
        }
        if (t == kSize) {
            for (const uint64_t c : counts)
                for (uint64_t k = 1; k < c; ++k) Num();
            t = Num();
        }
        for (; t != kEnd; t = Num()) {
            if (t == kCRC) {
                uint64_t unknown = 0;
                for (uint64_t i = 0; i < counts.size(); ++i)
                    if (counts[i] != 1 || !s.FolderCrc[i]) unknown += counts[i];
                Digests(unknown);
            } else {
                SkipData();
            }
        }
    }

    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t limit_;
};

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool ReadAt(TStream32& s, int64_t at, std::vector<uint8_t>& out) {
    return s.SetPosition(at) && s.ReadExact(out.data(), int64_t(out.size()));
}

// Unpacks an LZMA or LZMA2 header into exactly out.size() bytes.
bool Unpack(const TCoder& coder, const std::vector<uint8_t>& packed, std::vector<uint8_t>& out) {
    static const uint8_t kLzma[] = {3, 1, 1};
    lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (coder.Id == std::vector<uint8_t>(kLzma, kLzma + 3) && coder.Props.size() == 5)
        filters[0].id = LZMA_FILTER_LZMA1;
    else if (coder.Id == std::vector<uint8_t>{0x21} && coder.Props.size() == 1)
        filters[0].id = LZMA_FILTER_LZMA2;
    else
        return false;
    if (lzma_properties_decode(&filters[0], nullptr, coder.Props.data(), coder.Props.size()) != LZMA_OK)
        return false;
    // The dictionary never needs to be larger than what it unpacks to.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    options->dict_size = uint32_t(std::clamp<uint64_t>(out.size(), LZMA_DICT_SIZE_MIN, options->dict_size));
    // Streamed, not decoded in one call: a 7z header's LZMA has no end mark, and the one-call
    // decoder counts a full output buffer with nothing after it as damage.
    lzma_stream z = LZMA_STREAM_INIT;
    lzma_ret r = lzma_raw_decoder(&z, filters);
    free(filters[0].options);
    if (r != LZMA_OK) return false;
    z.next_in = packed.data();
    z.avail_in = packed.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    while (r == LZMA_OK && z.avail_out > 0) {
        const size_t before = z.avail_in + z.avail_out;
        r = lzma_code(&z, LZMA_RUN);
        if (z.avail_in + z.avail_out == before) break;
    }
    const size_t made = out.size() - z.avail_out;
    lzma_end(&z);
    return (r == LZMA_OK || r == LZMA_STREAM_END) && made == out.size();
}

} // namespace

std::string SevenZipHeaderFault(TStream32& s, int64_t start, int64_t size) {
    std::vector<uint8_t> head(32);
    if (size < 32 || !ReadAt(s, start, head)) return "the file is shorter than a 7z signature header";
    if (std::memcmp(head.data(), "7z\xBC\xAF\x27\x1C", 6) != 0) return "the 7z signature is missing";
    const uint64_t offset = Le64(&head[12]), length = Le64(&head[20]);
    const uint64_t room = uint64_t(size) - 32;
    if (length == 0) return "";
    if (offset > room || length > room - offset) return "the header database lies past the end of the file";
    std::vector<uint8_t> header(length);
    if (!ReadAt(s, start + 32 + int64_t(offset), header)) return "the header database cannot be read";

    // Each file costs the header at least a bit; the second bound stops a packed header from
    // describing more files than an archive of this size can plausibly hold.
    const uint64_t plausible = 16 * uint64_t(size) + 65536;
    for (int encodings = 0;; ++encodings) {
        THeaderWalk walk(header, std::min<uint64_t>(8 * header.size(), plausible) + 1);
        try {
            const uint64_t t = walk.Num();
            if (t == kHeader) {
                walk.Header();
                return "";
            }
            if (t != kEncodedHeader || encodings == kMaxEncodings)
                return "the header database is of an unknown kind";
            TStreams packed;
            walk.Streams(packed);
            static const std::vector<uint8_t> kAes = {0x06, 0xF1, 0x07, 0x01};
            for (const TCoder& c : packed.FirstFolder)
                if (c.Id == kAes) return ""; // the library says the headers are enciphered
            if (packed.FirstFolder.size() != 1 || packed.FirstFolder[0].Inputs != 1 ||
                packed.PackSizes.empty() || packed.FirstFolderSizes.size() != 1)
                return "the header database is packed in a way this reader does not take";
            const uint64_t at = packed.PackPos, packedSize = packed.PackSizes[0];
            const uint64_t unpacked = packed.FirstFolderSizes[0];
            if (at > room || packedSize > room - at) return "the packed header lies past the end of the file";
            if (unpacked > (uint64_t(64) << 20) + 64 * uint64_t(size))
                return "the packed header claims to unpack to far more than the archive holds";
            std::vector<uint8_t> in(packedSize), out(unpacked);
            if (!ReadAt(s, start + 32 + int64_t(at), in)) return "the packed header cannot be read";
            if (!Unpack(packed.FirstFolder[0], in, out))
                return "the header database is packed in a way this reader does not take, or is damaged";
            header = std::move(out);
        } catch (const TFault& f) {
            return f.Why;
        }
    }
}

} // namespace dav
