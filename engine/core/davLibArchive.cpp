#include "davLibArchive.h"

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
        if (archive_read_has_encrypted_entries(lib_) > 0) return TLibStatus::Encrypted;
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
