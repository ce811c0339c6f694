#include "davLibArchive.h"

#include "davSevenZipHeader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>

namespace dav {

namespace {

constexpr int64_t kBlock = 65536;

// Stored names come as "./a", "a/" or "/a" depending on the writer; the engine's names are plain
// relative paths, so the output-path rules see one form.
std::string PlainName(const char* raw) {
    std::string s = raw ? raw : "";
    while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s == "." ? std::string() : s;
}

uint64_t Digits(const uint8_t* p, int n, int base) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int c = p[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
        if (d >= base) return UINT64_MAX;
        v = v * base + d;
    }
    return v;
}

bool AllDigits(const uint8_t* p, int n, int base) {
    for (int i = 0; i < n; i += 8)
        if (Digits(p + i, std::min(8, n - i), base) == UINT64_MAX) return false;
    return true;
}

// The cpio headers (newc, crc, odc and binary) from the start whose name and data fit in the file:
// their count, plus one for the trailer when it is reached soundly.
int64_t SoundCpioHeaders(TStream32& s, int64_t start, int64_t size) {
    int64_t pos = start, count = 0;
    uint8_t h[110];
    for (;;) {
        if (s.Seek(pos, soBeginning) != pos || s.Read(h, 26) != 26) return count;
        uint64_t nameSize = 0, dataSize = 0;
        int64_t headerSize = 0;
        int align = 1;
        if (std::memcmp(h, "070701", 6) == 0 || std::memcmp(h, "070702", 6) == 0) {
            // Every field must be digits: the library skips ahead past a header that is not, to
            // whatever it finds further on, which this walk would never have looked at.
            if (s.Read(h + 26, 84) != 84 || !AllDigits(h + 6, 104, 16)) return count;
            dataSize = Digits(h + 54, 8, 16);
            nameSize = Digits(h + 94, 8, 16);
            headerSize = 110;
            align = 4;
        } else if (std::memcmp(h, "070707", 6) == 0) {
            if (s.Read(h + 26, 50) != 50 || !AllDigits(h + 6, 70, 8)) return count;
            nameSize = Digits(h + 59, 6, 8);
            dataSize = Digits(h + 65, 11, 8);
            headerSize = 76;
        } else if ((h[0] == 0xC7 && h[1] == 0x71) || (h[0] == 0x71 && h[1] == 0xC7)) {
            const bool le = h[0] == 0xC7;
            auto word = [&](int at) { return le ? h[at] | h[at + 1] << 8 : h[at] << 8 | h[at + 1]; };
            nameSize = static_cast<uint64_t>(word(20));
            dataSize = static_cast<uint64_t>(word(22)) << 16 | static_cast<uint64_t>(word(24));
            headerSize = 26;
            align = 2;
        } else {
            return count;
        }
        if (size - pos < headerSize) return count;
        const uint64_t room = static_cast<uint64_t>(size - pos - headerSize);
        if (nameSize == UINT64_MAX || dataSize == UINT64_MAX || nameSize > room || dataSize > room - nameSize)
            return count;
        uint8_t name[11] = {};
        if (nameSize == 11 && (s.Read(name, 11) != 11 || std::memcmp(name, "TRAILER!!!", 11) == 0))
            return count + 1;
        // Padding counts from the archive's start.
        auto up = [&](int64_t v) { return start + (v - start + align - 1) / align * align; };
        pos = up(pos + headerSize + static_cast<int64_t>(nameSize));
        pos = up(pos + static_cast<int64_t>(dataSize));
        ++count;
    }
}

} // namespace

TLibArchiveKind LibArchiveKindOf(TArcType type) {
    switch (type) {
    case atIso:
        return TLibArchiveKind::Iso;
    case atCpio:
        return TLibArchiveKind::Cpio;
    case atXar:
        return TLibArchiveKind::Xar;
    default:
        return TLibArchiveKind::SevenZip;
    }
}

TLibArchiveReader::TLibArchiveReader(TStream32& stream, int64_t offset, TLibArchiveKind kind)
    : stream_(stream), offset_(std::max<int64_t>(offset, 0)), buffer_(kBlock) {
    size_ = std::max<int64_t>(stream_.Size() - offset_, 0);
    if (kind == TLibArchiveKind::Cpio) soundHeaders_ = SoundCpioHeaders(stream_, offset_, offset_ + size_);
    if (kind == TLibArchiveKind::SevenZip) {
        damage_ = SevenZipHeaderFault(stream_, offset_, size_);
        openFailed_ = !damage_.empty();
    }
    lib_ = archive_read_new();
    switch (kind) {
    case TLibArchiveKind::SevenZip:
        archive_read_support_format_7zip(lib_);
        break;
    case TLibArchiveKind::Iso:
        archive_read_support_format_iso9660(lib_);
        break;
    case TLibArchiveKind::Cpio:
        archive_read_support_format_cpio(lib_);
        break;
    case TLibArchiveKind::Xar:
        archive_read_support_format_xar(lib_);
        break;
    }
    archive_read_set_read_callback(lib_, ReadCallback);
    archive_read_set_seek_callback(lib_, SeekCallback);
    archive_read_set_skip_callback(lib_, SkipCallback);
    archive_read_set_callback_data(lib_, this);
}

TLibArchiveReader::~TLibArchiveReader() {
    archive_read_free(lib_);
}

long TLibArchiveReader::ReadCallback(struct archive*, void* self, const void** buffer) {
    auto* r = static_cast<TLibArchiveReader*>(self);
    *buffer = r->buffer_.data();
    const int64_t want = std::min<int64_t>(kBlock, r->size_ - r->pos_);
    if (want <= 0) return 0;
    if (r->stream_.Seek(r->offset_ + r->pos_, soBeginning) != r->offset_ + r->pos_) return -1;
    const int64_t got = r->stream_.Read(r->buffer_.data(), want);
    if (got < 0) return -1;
    r->pos_ += got;
    return static_cast<long>(got);
}

int64_t TLibArchiveReader::SeekCallback(struct archive*, void* self, int64_t offset, int whence) {
    auto* r = static_cast<TLibArchiveReader*>(self);
    int64_t to = offset;
    if (whence == SEEK_CUR)
        to = r->pos_ + offset;
    else if (whence == SEEK_END)
        to = r->size_ + offset;
    if (to < 0) return ARCHIVE_FATAL;
    r->pos_ = std::min(to, r->size_);
    return r->pos_;
}

int64_t TLibArchiveReader::SkipCallback(struct archive*, void* self, int64_t request) {
    auto* r = static_cast<TLibArchiveReader*>(self);
    const int64_t step = std::clamp<int64_t>(request, 0, r->size_ - r->pos_);
    r->pos_ += step;
    return step;
}

TLibStatus TLibArchiveReader::Next(TLibArchiveEntry& entry) {
    if (openFailed_) return TLibStatus::Damaged;
    auto failure = [&] {
        // The library's own encryption query reads freed state once a header failed: its message
        // says it instead.
        const char* why = archive_error_string(lib_);
        return why && std::strstr(why, "encrypted") ? TLibStatus::Encrypted : TLibStatus::Damaged;
    };
    if (!opened_) {
        opened_ = true;
        if (archive_read_open1(lib_) != ARCHIVE_OK) {
            openFailed_ = true;
            return failure();
        }
    }
    for (;;) {
        if (soundHeaders_ >= 0 && headersRead_ >= soundHeaders_) {
            damage_ = "a header's sizes run past the end of the file";
            return TLibStatus::Damaged;
        }
        ++headersRead_;
        struct archive_entry* ae = nullptr;
        const int rc = archive_read_next_header(lib_, &ae);
        if (rc == ARCHIVE_EOF) return TLibStatus::End;
        if (rc < ARCHIVE_WARN) return failure();
        entry = TLibArchiveEntry{};
        const char* utf8 = archive_entry_pathname_utf8(ae);
        entry.Name = PlainName(utf8 ? utf8 : archive_entry_pathname(ae));
        // An image's root folder is the target folder itself.
        if (entry.Name.empty() && archive_entry_filetype(ae) == AE_IFDIR) continue;
        entry.Index = index_++;
        entry.SizeKnown = archive_entry_size_is_set(ae) != 0;
        entry.Size =
            entry.SizeKnown ? static_cast<uint64_t>(std::max<int64_t>(archive_entry_size(ae), 0)) : 0;
        entry.MTime = archive_entry_mtime_is_set(ae) ? archive_entry_mtime(ae) : 0;
        entry.Mode = archive_entry_perm(ae) & 07777;
        blockLeft_ = 0;
        entrySizeKnown_ = entry.SizeKnown;
        entryLeft_ = entry.Size;
        entry.Encrypted = archive_entry_is_encrypted(ae) != 0;
        if (const char* hard = archive_entry_hardlink(ae)) {
            entry.Kind = TLibEntryKind::HardLink;
            entry.LinkTarget = PlainName(hard);
        } else {
            switch (archive_entry_filetype(ae)) {
            case AE_IFREG:
                entry.Kind = TLibEntryKind::File;
                break;
            case AE_IFDIR:
                entry.Kind = TLibEntryKind::Directory;
                break;
            case AE_IFLNK: {
                entry.Kind = TLibEntryKind::SymLink;
                const char* target = archive_entry_symlink(ae);
                entry.LinkTarget = target ? target : "";
                break;
            }
            default:
                entry.Kind = TLibEntryKind::Other;
                break;
            }
        }
        return TLibStatus::Entry;
    }
}

// Blocks are taken in order and their offsets ignored: none of these formats stores holes, and the
// library's XAR reader gives offsets that run on from the previous entry, so honouring them would
// pad the entry with the size of the one before. A warning on a data block is a verdict (a 7z
// CRC mismatch comes that way), so it fails the entry.
int64_t TLibArchiveReader::ReadData(void* buffer, int64_t count) {
    for (;;) {
        if (blockLeft_ > 0 && (!entrySizeKnown_ || entryLeft_ > 0)) {
            int64_t n = std::min(count, blockLeft_);
            if (entrySizeKnown_) n = std::min<int64_t>(n, static_cast<int64_t>(entryLeft_));
            std::memcpy(buffer, block_, static_cast<size_t>(n));
            block_ += n;
            blockLeft_ -= n;
            entryLeft_ -= static_cast<uint64_t>(n);
            return n;
        }
        // Past the stated size the rest is drained unseen: the library checks the entry at its end.
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(lib_, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return 0;
        if (rc != ARCHIVE_OK) return -1;
        block_ = static_cast<const uint8_t*>(block);
        blockLeft_ = static_cast<int64_t>(size);
    }
}

std::string TLibArchiveReader::Error() const {
    if (!damage_.empty()) return damage_;
    const char* why = archive_error_string(lib_);
    return why ? why : "";
}

bool LibArchiveNeedsExternal(const std::string& fileName, TLibArchiveKind kind) {
    TFileStream32 file(fileName, fmOpenRead | fmShareDenyNone);
    if (!file.IsOpen()) return false; // the engine reports why it cannot be opened
    TLibArchiveReader reader(file, 0, kind);
    TLibArchiveEntry e;
    for (bool first = true;; first = false) {
        switch (reader.Next(e)) {
        case TLibStatus::Entry:
            if (e.Encrypted) return true;
            break;
        case TLibStatus::End:
            return false;
        case TLibStatus::Encrypted:
            return true;
        case TLibStatus::Damaged:
            return first;
        }
    }
}

} // namespace dav
