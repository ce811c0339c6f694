#include "davZip.h"

#include "davAES.h"
#include "davBZCompress.h"

#include "platform/TempNames.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

namespace dav {

namespace {

constexpr uint16_t kMadeBy = (3 << 8) | 63; // host 3 (Unix), format version 6.3
constexpr uint16_t kMethodStore = 0, kMethodDeflate = 8, kMethodBZip2 = 12, kMethodPpmd = 98;
// Order 16, 64 MB, restart when the memory is full: the parameter word 0x03FF.
constexpr TPpmdParams kPpmdParams{16, 64, 0};
constexpr uint16_t kZip64Id = 0x0001, kEngine64Id = 0x0064, kTimestampId = 0x5455, kUnicodePathId = 0x7075;

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, static_cast<uint16_t>(x));
    Put16(v, static_cast<uint16_t>(x >> 16));
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
    Put32(v, static_cast<uint32_t>(x));
    Put32(v, static_cast<uint32_t>(x >> 32));
}

// An extra field without the fields of the given ids.
std::vector<uint8_t> ExtraWithout(const uint8_t* p, size_t len, std::initializer_list<uint16_t> ids) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (len - pos >= 4) {
        const uint16_t id = GetLE16(p + pos);
        const size_t size = GetLE16(p + pos + 2);
        if (size > len - pos - 4) break; // a torn tail is dropped
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            out.insert(out.end(), p + pos, p + pos + 4 + size);
        pos += 4 + size;
    }
    return out;
}

bool HasNonAscii(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; });
}

// Bit 11 tells a reader the name is UTF-8; a renamed entry's flag follows its new name.
uint16_t NameFlags(uint16_t flags, const TCompressFileInfo& e) {
    flags = static_cast<uint16_t>(flags & ~kZipFlagUtf8);
    if (e.NameIsUtf8 && HasNonAscii(e.StoredName)) flags |= kZipFlagUtf8;
    return flags;
}

// Any of the end records' signatures inside a comment could be taken for the real end by a
// reader that scans backwards.
bool HoldsEndSignature(const std::string& text) {
    for (const char* sig : {"PK\x05\x06", "PK\x06\x06", "PK\x06\x07"})
        if (text.find(sig) != std::string::npos) return true;
    return false;
}

bool HasExtraId(const uint8_t* p, size_t len, uint16_t wanted) {
    size_t pos = 0;
    while (len - pos >= 4) {
        const uint16_t id = GetLE16(p + pos);
        const size_t size = GetLE16(p + pos + 2);
        if (id == wanted) return true;
        if (size > len - pos - 4) break;
        pos += 4 + size;
    }
    return false;
}

// A central record for the new archive: the ZIP64 field holds exactly the values that need it.
std::vector<uint8_t> BuildCentral(TCentralFileHeader c, const std::string& name,
                                  const std::vector<uint8_t>& extras, const uint8_t* comment,
                                  size_t commentLen, uint64_t unpacked, uint64_t packed, uint64_t offset,
                                  uint64_t threshold) {
    std::vector<uint8_t> z64;
    const auto field = [&](uint64_t v, uint32_t& low) {
        if (v >= threshold || v >= 0xFFFFFFFFull) {
            low = 0xFFFFFFFFu;
            Put64(z64, v);
        } else {
            low = static_cast<uint32_t>(v);
        }
    };
    field(unpacked, c.UncompressedSize);
    field(packed, c.CompressedSize);
    field(offset, c.RelativeOffsetOfLocalHeader);
    std::vector<uint8_t> extra;
    if (!z64.empty()) {
        Put16(extra, kZip64Id);
        Put16(extra, static_cast<uint16_t>(z64.size()));
        extra.insert(extra.end(), z64.begin(), z64.end());
        c.VersionNeeded = std::max<uint16_t>(c.VersionNeeded, 45);
    }
    extra.insert(extra.end(), extras.begin(), extras.end());
    if (extra.size() > 0xFFFF) extra.resize(0); // cannot happen with fields read from 16-bit lengths
    c.Signature = kSigCentral;
    c.FileNameLength = static_cast<uint16_t>(name.size());
    c.ExtraFieldLength = static_cast<uint16_t>(extra.size());
    c.FileCommentLength = static_cast<uint16_t>(commentLen);
    c.DiskNumberStart = 0;
    std::vector<uint8_t> rec(TCentralFileHeader::kSize);
    c.Serialize(rec.data());
    rec.insert(rec.end(), name.begin(), name.end());
    rec.insert(rec.end(), extra.begin(), extra.end());
    if (commentLen) rec.insert(rec.end(), comment, comment + commentLen);
    return rec;
}

int64_t ReadFully(TStream32& s, int64_t pos, void* buf, int64_t count) {
    if (s.Seek(pos, soBeginning) != pos) return -1;
    return s.Read(buf, count);
}

[[noreturn]] void OutputFailed(TStream32& out) {
    const auto* h = dynamic_cast<THandleStream32*>(&out);
    const int err = h ? h->LastError() : 0;
    throw EDavError(err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, err ? std::strerror(err) : "short write");
}

} // namespace

TZipBase::TZipBase() {
    FArcType = atZip;
    FCompressMethod = cmDeflate;
    FDefaultExt = ".zip";
}

TJar::TJar() {
    FArcType = atJar;
    FDefaultExt = ".jar";
}

bool TZipBase::SupportsMethod(TCompressMethod method) const {
    return method == cmStore || method == cmDeflate || method == cmBz2 || method == cmPPMDi;
}

// Java tools read store and Deflate only.
bool TJar::SupportsMethod(TCompressMethod method) const {
    return method == cmStore || method == cmDeflate;
}

void TZipBase::CheckSettings() {
    if (!SupportsMethod(FCompressMethod))
        throw EDavError(E_UNSUPPORTED_METHOD, "this method is not written here");
    const TEncryptionMethod em = FEncryptionMethod;
    if (em == emNone) return;
    if (FPassword.empty()) throw EDavError(kMsgPasswordNotAssigned);
    if (em == emZip_V2) return;
    if (IsAesMethod(em)) {
        if (FPassword.size() > kAesMaxPassword)
            throw EDavError(kMsgUnsupportedEncryption, "password too long for AES");
        return;
    }
    // Nothing is ever written unencrypted under an encryption the caller asked for.
    throw EDavError(kMsgUnsupportedEncryption);
}

void TZipBase::ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) {
    FZipLayoutFlags = 0;
    FOffsetAdjustment = 0;
    AttachCommentStream(&FComment);
    const int64_t cd = FindEndOfCentralDir(old, size, 0);
    AttachCommentStream(nullptr);
    const uint8_t flags = FZipLayoutFlags;
    if (cd < 0 || !(flags & kFlagCentral) || !(flags & kFlagEnd))
        throw EDavError(E_BAD_HEADER, "no central directory; the archive is left as it is");
    if (HeadersEnciphered()) throw EDavError(kMsgWrongArchiveType, "enciphered headers");
    if (EndHeader.NumberOfThisDisk != 0 && EndHeader.NumberOfThisDisk != 0xFFFF)
        throw EDavError(kMsgWrongArchiveType, "a volume of a spanned or split set");
    const uint64_t count = (flags & kFlagZip64End) ? Zip64EndHeader.TotalEntries : EndHeader.TotalEntries;
    const int64_t dirEnd = cd + CentralDirSize();
    if (count > static_cast<uint64_t>(size / 46) || dirEnd > size)
        throw EDavError(E_BAD_HEADER, "the end record counts more entries than the file holds");
    {
        const std::string text = FComment.Text();
        list.ArchiveComment.assign(text.begin(), text.end());
    }

    // The central records are read in order, the local headers mostly so: one buffered view for
    // each keeps a directory of many entries from costing several system calls an entry.
    TBufferedReadStream32 central(old), locals(old, 16384);
    int64_t pos = cd;
    uint8_t fixed[TCentralFileHeader::kSize];
    for (uint64_t i = 0; i < count; ++i) {
        if (ReadFully(central, pos, fixed, sizeof fixed) != int64_t(sizeof fixed) ||
            GetLE32(fixed) != kSigCentral)
            throw EDavError(E_BAD_HEADER, "central record " + std::to_string(i + 1) + " is missing");
        ReadZipHeaderRest(central, fixed, true);
        const TCentralFileHeader& c = CentralHeader;
        const int64_t recLen = 46 + int64_t(c.FileNameLength) + c.ExtraFieldLength + c.FileCommentLength;
        if (pos + recLen > size) throw EDavError(E_BAD_HEADER, "central record runs past the end");
        TCompressFileInfo item;
        item.HasOld = true;
        item.EntryAction = eaCopy;
        item.OldRecord.resize(static_cast<size_t>(recLen));
        if (ReadFully(central, pos, item.OldRecord.data(), recLen) != recLen)
            throw EDavError(E_READ_FILE, ArchiveFile());
        item.OldRecord.resize(static_cast<size_t>(recLen));
        item.StoredName = ZipEntryName(c.VersionMadeBy, c.GeneralFlags);
        const int64_t packed = (int64_t(HighPackedSize) << 32) | c.CompressedSize;
        item.OldUnpacked = (int64_t(HighUnpackedSize) << 32) | c.UncompressedSize;
        item.OldDosDate = (uint32_t(c.LastModDate) << 16) | c.LastModTime;
        const int64_t local =
            ((int64_t(HighHeaderOffset) << 32) | c.RelativeOffsetOfLocalHeader) + OffsetAdjustment();
        uint8_t lh[TLocalFileHeader::kSize];
        if (local < 0 || local + 30 > cd || ReadFully(locals, local, lh, 30) != 30 ||
            GetLE32(lh) != kSigLocal)
            throw EDavError(E_BAD_LOCAL_OFFSET, item.StoredName);
        TLocalFileHeader l;
        l.Parse(lh);
        int64_t end = local + 30 + l.FileNameLength + l.ExtraFieldLength + packed;
        if (c.GeneralFlags & kZipFlagDataDescriptor) {
            // The descriptor goes with the entry; its sizes are 8 bytes wide when the entry has ZIP64.
            std::vector<uint8_t> lextra(l.ExtraFieldLength);
            if (ReadFully(locals, local + 30 + l.FileNameLength, lextra.data(), l.ExtraFieldLength) !=
                l.ExtraFieldLength)
                throw EDavError(E_BAD_HEADER, item.StoredName);
            const bool wide = HasExtraId(lextra.data(), lextra.size(), kZip64Id);
            uint8_t sig[4] = {};
            if (end + 4 <= cd && ReadFully(locals, end, sig, 4) == 4 && GetLE32(sig) == kSigDescriptor)
                end += 4;
            end += 4 + (wide ? 16 : 8);
        }
        if (packed < 0 || end > cd)
            throw EDavError(E_BAD_HEADER, item.StoredName + ": data runs into the directory");
        item.OldOffset = local;
        item.OldEnd = end;
        list.Add(std::move(item));
        pos += recLen;
    }
    // Extents that overlap cannot be copied as separate entries.
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto& it : list.Items) spans.emplace_back(it.OldOffset, it.OldEnd);
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) throw EDavError(E_BAD_HEADER, "entries overlap");
    list.PrefixSize = spans.empty() ? 0 : spans.front().first;
}

void TZipBase::CopyRenamed(TStream32& old, TStream32& out, TCompressFileInfo& e) {
    uint8_t lh[TLocalFileHeader::kSize];
    if (ReadFully(old, e.OldOffset, lh, 30) != 30 || GetLE32(lh) != kSigLocal)
        throw EDavError(E_BAD_LOCAL_OFFSET, e.StoredName);
    TLocalFileHeader l;
    l.Parse(lh);
    std::vector<uint8_t> extra(l.ExtraFieldLength);
    const int64_t extraAt = e.OldOffset + 30 + l.FileNameLength;
    if (ReadFully(old, extraAt, extra.data(), l.ExtraFieldLength) != l.ExtraFieldLength)
        throw EDavError(E_READ_FILE, ArchiveFile());
    // The Unicode path field names the old name; a reader would prefer it to the new one.
    const std::vector<uint8_t> kept = ExtraWithout(extra.data(), extra.size(), {kUnicodePathId});
    l.FileNameLength = static_cast<uint16_t>(e.StoredName.size());
    l.ExtraFieldLength = static_cast<uint16_t>(kept.size());
    l.GeneralFlags = NameFlags(l.GeneralFlags, e);
    l.Serialize(lh);
    WriteOut(out, lh, 30);
    WriteOut(out, e.StoredName.data(), static_cast<int64_t>(e.StoredName.size()));
    WriteOut(out, kept.data(), static_cast<int64_t>(kept.size()));
    CopyOldBytes(old, out, extraAt + int64_t(extra.size()), e.OldEnd);
}

void TZipBase::CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& e) {
    e.NewOffset = out.Position();
    if (e.NewOffset < 0) OutputFailed(out);
    if (e.EntryAction == eaCopyRenamed)
        CopyRenamed(old, out, e);
    else
        CopyOldBytes(old, out, e.OldOffset, e.OldEnd);
    Placed(e);
}

// Local records hold no offset of their own, so a kept entry that keeps its name moves byte for byte.
bool TZipBase::CopiesAsIs(const TCompressFileInfo& e) const {
    return e.EntryAction == eaCopy;
}

void TZipBase::Placed(TCompressFileInfo& e) {
    const bool renamed = e.EntryAction == eaCopyRenamed;
    // The central record is the one part that changes: its offset, and ZIP64 fields to suit.
    const uint8_t* r = e.OldRecord.data();
    TCentralFileHeader c;
    c.Parse(r);
    TMemoryStream32 mem;
    mem.Write(r, static_cast<int64_t>(e.OldRecord.size()));
    mem.Seek(46, soBeginning);
    uint8_t fixed[46];
    std::memcpy(fixed, r, 46);
    ReadZipHeaderRest(mem, fixed, true);
    const uint64_t packed = (uint64_t(HighPackedSize) << 32) | CentralHeader.CompressedSize;
    const uint64_t unpacked = (uint64_t(HighUnpackedSize) << 32) | CentralHeader.UncompressedSize;
    const std::string name =
        renamed ? e.StoredName : std::string(reinterpret_cast<const char*>(r + 46), c.FileNameLength);
    if (renamed) c.GeneralFlags = NameFlags(c.GeneralFlags, e);
    const std::vector<uint8_t> extras =
        renamed ? ExtraWithout(r + 46 + c.FileNameLength, c.ExtraFieldLength,
                               {kZip64Id, kEngine64Id, kUnicodePathId})
                : ExtraWithout(r + 46 + c.FileNameLength, c.ExtraFieldLength, {kZip64Id, kEngine64Id});
    const uint8_t* comment = r + 46 + c.FileNameLength + c.ExtraFieldLength;
    size_t commentLen = c.FileCommentLength;
    if (e.CommentEdited) {
        comment = e.Comment.data();
        commentLen = e.Comment.size();
    }
    e.NewRecord = BuildCentral(c, name, extras, comment, commentLen, unpacked, packed,
                               static_cast<uint64_t>(e.NewOffset), FZip64Threshold);
}

// Java's stream reader takes the manifest only when it comes first (after its folder, if any).
void TJar::ArrangeEntries(TCompressHeaderObj& list) {
    const auto rank = [](const TCompressFileInfo& e) {
        const std::string n = UpperCase(e.StoredName);
        return n == "META-INF/" ? 0 : n == "META-INF/MANIFEST.MF" ? 1 : 2;
    };
    std::stable_sort(
        list.Items.begin(), list.Items.end(),
        [&](const TCompressFileInfo& a, const TCompressFileInfo& b) { return rank(a) < rank(b); });
    list.ByName.clear();
    for (size_t i = 0; i < list.Items.size(); ++i) list.ByName.emplace(list.Items[i].StoredName, i);
}

// ---------------------------------------------------------------- comments

bool TZipBase::CommentAcceptable(const std::string& text) {
    if (text.size() <= 0xFFFF && !HoldsEndSignature(text)) return true;
    ReportError(ArchiveFile(),
                text.size() > 0xFFFF ? "a comment holds at most 65,535 bytes"
                                     : "a comment may not hold an end record",
                kMsgInvalidComment, "0");
    return false;
}

int TZipBase::LoadComments() {
    FCommentList.reset();
    try {
        TFileStream32 f(ArchiveFile(), fmOpenRead | fmShareDenyWrite);
        if (!f.IsOpen()) throw EDavError(E_OPEN_FILE, ArchiveFile());
        auto list = std::make_unique<TCompressHeaderObj>();
        if (f.Size() > 0) ReadDirectory(f, f.Size(), *list);
        FCommentList = std::move(list);
        return static_cast<int>(FCommentList->Items.size());
    } catch (const EDavError& e) {
        ReportError(ArchiveFile(), e.what(), e.Code, "0");
    } catch (const std::bad_alloc&) {
        ReportError(ArchiveFile(), "", E_OUT_OF_MEMORY, "0");
    }
    return -1;
}

bool TZipBase::GetEntryComment(int index, std::string& name, std::string& comment) const {
    if (!FCommentList || index < 0 || static_cast<size_t>(index) >= FCommentList->Items.size()) return false;
    const TCompressFileInfo& e = FCommentList->Items[static_cast<size_t>(index)];
    name = e.StoredName;
    if (e.CommentEdited) {
        comment.assign(e.Comment.begin(), e.Comment.end());
    } else {
        const uint8_t* r = e.OldRecord.data();
        const size_t at = 46 + size_t(GetLE16(r + 28)) + GetLE16(r + 30);
        comment.assign(reinterpret_cast<const char*>(r + at), GetLE16(r + 32));
    }
    return true;
}

bool TZipBase::SetEntryComment(int index, const std::string& text) {
    if (!FCommentList || index < 0 || static_cast<size_t>(index) >= FCommentList->Items.size()) return false;
    if (!CommentAcceptable(text)) return false;
    std::string name, current;
    GetEntryComment(index, name, current);
    if (current == text) return true;
    TCompressFileInfo& e = FCommentList->Items[static_cast<size_t>(index)];
    e.CommentEdited = true;
    e.Comment.assign(text.begin(), text.end());
    FCommentList->CommentsChanged = true;
    return true;
}

std::string TZipBase::GetArchiveComment() const {
    if (!FCommentList) return {};
    return std::string(FCommentList->ArchiveComment.begin(), FCommentList->ArchiveComment.end());
}

bool TZipBase::SetArchiveComment(const std::string& text) {
    if (!FCommentList || !CommentAcceptable(text)) return false;
    if (GetArchiveComment() == text) return true;
    FCommentList->ArchiveComment.assign(text.begin(), text.end());
    FCommentList->CommentsChanged = true;
    return true;
}

bool TZipBase::CommentChanged() const {
    return FCommentList && FCommentList->CommentsChanged;
}

namespace {

// Clears a run's list edit however the run ends.
struct TListEditScope {
    std::function<bool(TCompressHeaderObj&)>& Slot;
    ~TListEditScope() { Slot = nullptr; }
};

} // namespace

bool TZipBase::FinishComment(bool save) {
    const std::unique_ptr<TCompressHeaderObj> edits = std::move(FCommentList);
    if (!edits) return false;
    if (!save || !edits->CommentsChanged) return true;
    TListEditScope scope{FListEdit};
    FListEdit = [&edits](TCompressHeaderObj& list) {
        // The archive is read again for the run; it must still be the one the edits were made on.
        bool same = list.Items.size() == edits->Items.size();
        for (size_t i = 0; same && i < list.Items.size(); ++i)
            same = list.Items[i].OldRecord == edits->Items[i].OldRecord;
        if (!same) throw EDavError(E_BAD_HEADER, "the archive changed after its comments were loaded");
        for (size_t i = 0; i < list.Items.size(); ++i)
            if (edits->Items[i].CommentEdited) {
                list.Items[i].CommentEdited = true;
                list.Items[i].Comment = edits->Items[i].Comment;
            }
        list.ArchiveComment = edits->ArchiveComment;
        return true;
    };
    Compress();
    return !RunFailed();
}

void TZipBase::CompressEntry(TStream32& out, TCompressFileInfo& e) {
    const std::string& path = e.SourcePath;
    if (e.IsDir) {
        TLocalFileHeader l;
        l.VersionNeeded = 10;
        const uint32_t dos = UnixTimeToDosDate(e.Source.st_mtime);
        l.LastModTime = static_cast<uint16_t>(dos);
        l.LastModDate = static_cast<uint16_t>(dos >> 16);
        l.GeneralFlags = e.NameIsUtf8 && std::any_of(e.StoredName.begin(), e.StoredName.end(),
                                                     [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; })
                             ? kZipFlagUtf8
                             : 0;
        std::vector<uint8_t> ts;
        Put16(ts, kTimestampId);
        Put16(ts, 5);
        ts.push_back(1);
        Put32(ts, static_cast<uint32_t>(e.Source.st_mtime));
        l.FileNameLength = static_cast<uint16_t>(e.StoredName.size());
        l.ExtraFieldLength = static_cast<uint16_t>(ts.size());
        e.NewOffset = out.Position();
        uint8_t h[30];
        l.Serialize(h);
        WriteOut(out, h, 30);
        WriteOut(out, e.StoredName.data(), static_cast<int64_t>(e.StoredName.size()));
        WriteOut(out, ts.data(), static_cast<int64_t>(ts.size()));
        TCentralFileHeader c;
        c.VersionMadeBy = kMadeBy;
        c.VersionNeeded = 10;
        c.GeneralFlags = l.GeneralFlags;
        c.LastModTime = l.LastModTime;
        c.LastModDate = l.LastModDate;
        c.ExternalAttributes = (uint32_t(e.Source.st_mode & 0xFFFF) << 16) | 0x10;
        e.NewRecord = BuildCentral(c, e.StoredName, ts, nullptr, 0, 0, 0, static_cast<uint64_t>(e.NewOffset),
                                   FZip64Threshold);
        e.WrittenCrc = 0;
        return;
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (FFollowLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        ReportProblem(path, E_OPEN_FILE, std::strerror(errno));
        throw TEntryFailed{E_OPEN_FILE};
    }
    struct TFd {
        int fd;
        ~TFd() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ReportProblem(path, kMsgInvalidAttribute, "not a regular file");
        throw TEntryFailed{kMsgInvalidAttribute};
    }
    e.Source = st;

    uint16_t method = kMethodDeflate;
    if (FCompressMethod == cmStore || st.st_size == 0)
        method = kMethodStore;
    else if (FCompressMethod == cmBz2)
        method = kMethodBZip2;
    else if (FCompressMethod == cmPPMDi)
        method = kMethodPpmd;
    const std::string ext = LowerCase(ExtractFileExt(path));
    if (!ext.empty() &&
        std::find(FStoreFilesOfType.begin(), FStoreFilesOfType.end(), ext) != FStoreFilesOfType.end())
        method = kMethodStore;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // ZIP64 sizes are reserved in the local header when the data could reach the threshold.
    bool local64 = size + size / 16 + 1024 >= FZip64Threshold;
    const int64_t start = out.Position();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const TTry r = WriteData(out, e, fd, method, local64);
        if (r == TTry::Done) return;
        if (!out.SetSize(start) || out.Seek(start, soBeginning) != start) OutputFailed(out);
        if (r == TTry::AsStored) method = kMethodStore;
        if (r == TTry::WithZip64) local64 = true;
    }
    ReportProblem(path, E_WRITE_FILE, "the file keeps changing while it is read");
    throw TEntryFailed{E_WRITE_FILE};
}

TZipBase::TTry TZipBase::WriteData(TStream32& out, TCompressFileInfo& e, int fd, uint16_t method,
                                   bool local64) {
    const TEncryptionMethod em = FEncryptionMethod;
    const bool aes = IsAesMethod(em);
    const bool traditional = em == emZip_V2;
    const int64_t mtime = FDateAttribute == daSysDate       ? static_cast<int64_t>(std::time(nullptr))
                          : FDateAttribute == daMaxFileDate ? FNewestMTime
                                                            : static_cast<int64_t>(e.Source.st_mtime);
    const uint32_t dos = UnixTimeToDosDate(mtime);
    const bool nonAscii = std::any_of(e.StoredName.begin(), e.StoredName.end(),
                                      [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; });

    TLocalFileHeader l;
    l.GeneralFlags = (nonAscii && e.NameIsUtf8) ? kZipFlagUtf8 : 0;
    if (aes || traditional) l.GeneralFlags |= kZipFlagEncrypted;
    // The traditional header's check byte comes from the time, so no CRC pass over the file is
    // needed before its data; the CRC and sizes follow in a descriptor.
    if (traditional) l.GeneralFlags |= kZipFlagDataDescriptor;
    uint16_t need = 10;
    if (method == kMethodDeflate) {
        need = 20;
        const TDeflateType dt = FDeflateType;
        l.GeneralFlags |= dt == dtDeflateX ? 2 : dt == dtDeflateF ? 4 : dt == dtDeflateS ? 6 : 0;
    }
    if (traditional) need = std::max<uint16_t>(need, 20);
    if (local64) need = std::max<uint16_t>(need, 45);
    if (method == kMethodBZip2) need = std::max<uint16_t>(need, 46);
    if (method == kMethodPpmd) need = std::max<uint16_t>(need, 63);
    if (aes) need = std::max<uint16_t>(need, 51);
    l.VersionNeeded = need;
    l.CompressionMethod = aes ? kAesMethod : method;
    l.LastModTime = static_cast<uint16_t>(dos);
    l.LastModDate = static_cast<uint16_t>(dos >> 16);
    if (local64) l.CompressedSize = l.UncompressedSize = 0xFFFFFFFFu;

    std::vector<uint8_t> tail; // extra fields after the ZIP64 one, shared with the central record
    Put16(tail, kTimestampId);
    Put16(tail, 5);
    tail.push_back(1);
    Put32(tail, static_cast<uint32_t>(mtime));
    if (aes) {
        Put16(tail, kAesExtraId);
        Put16(tail, 7);
        Put16(tail, AesVersionOf(em));
        tail.push_back('A');
        tail.push_back('E');
        tail.push_back(AesStrengthOf(em));
        Put16(tail, method);
    }
    std::vector<uint8_t> extra;
    if (local64) {
        Put16(extra, kZip64Id);
        Put16(extra, 16);
        Put64(extra, 0);
        Put64(extra, 0);
    }
    extra.insert(extra.end(), tail.begin(), tail.end());
    l.FileNameLength = static_cast<uint16_t>(e.StoredName.size());
    l.ExtraFieldLength = static_cast<uint16_t>(extra.size());

    const int64_t start = out.Position();
    uint8_t h[30];
    l.Serialize(h);
    WriteOut(out, h, 30);
    WriteOut(out, e.StoredName.data(), static_cast<int64_t>(e.StoredName.size()));
    WriteOut(out, extra.data(), static_cast<int64_t>(extra.size()));
    const int64_t dataStart = out.Position();

    TZipCrypto crypto(FSeedDataKeys.Record());
    std::unique_ptr<TdavAES> aesCipher;
    TStreamCipher* cipher = nullptr;
    int64_t overhead = 0;
    if (traditional) {
        const auto header =
            MakeEncryptionHeader(crypto, FPassword, uint32_t(dos) << 16, FSeedDataKeys.Record());
        WriteOut(out, header.data(), static_cast<int64_t>(header.size()));
        cipher = &crypto;
        overhead = kEncryptionHeaderSize;
    } else if (aes) {
        aesCipher = std::make_unique<TdavAES>(nullptr, &out);
        if (!aesCipher->StartEncryption(FPassword, AesStrengthOf(em))) OutputFailed(out);
        cipher = aesCipher.get();
        overhead = AesOverhead(AesStrengthOf(em));
    }

    uint64_t unpacked = 0;
    uint32_t pipedCrc = 0;
    const bool piped = method == kMethodDeflate && !cipher && PipedData(out, e, unpacked, pipedCrc);
    std::unique_ptr<TCompressStream> deflater;
    std::unique_ptr<TBZCompressStream> bzip;
    if (method == kMethodDeflate && !piped)
        deflater = std::make_unique<TCompressStream>(out, int(FDeflateType), Z_DEFAULT_STRATEGY, cipher);
    if (method == kMethodBZip2) bzip = std::make_unique<TBZCompressStream>(out, 9, cipher);
    const bool ppmd = method == kMethodPpmd;
    if (ppmd) {
        if (!FPpmd)
            FPpmd = std::make_unique<TPpmdEncoder>([this](const uint8_t* data, int64_t count) {
                const uint8_t* p = data;
                if (FPpmdCipher) {
                    FPpmdBuffer.assign(data, data + count);
                    FPpmdCipher->Encipher(FPpmdBuffer.data(), FPpmdBuffer.size());
                    p = FPpmdBuffer.data();
                }
                return FPpmdOut->Write(p, count) == count;
            });
        FPpmdOut = &out;
        FPpmdCipher = cipher;
        const TPpmdStatus st = FPpmd->Start(kPpmdParams);
        if (st == psNoMemory) throw EDavError(E_OUT_OF_MEMORY, "PPMd model");
        if (st != psOk) OutputFailed(out);
    }

    if (!piped && ::lseek(fd, 0, SEEK_SET) != 0) {
        ReportProblem(e.SourcePath, E_SEEK, std::strerror(errno));
        throw TEntryFailed{E_SEEK};
    }
    TRunningCrc crc;
    std::vector<uint8_t>& buf = FReadBuffer;
    if (buf.empty()) buf.resize(262144);
    while (!piped) {
        const int64_t n = ReadSource(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error is not the end of the file: the entry fails and what was there stays.
            ReportProblem(e.SourcePath, E_READ_FILE, std::strerror(errno));
            throw TEntryFailed{E_READ_FILE};
        }
        if (n == 0) break;
        crc.Update(buf.data(), static_cast<size_t>(n));
        unpacked += static_cast<uint64_t>(n);
        if (deflater) {
            if (deflater->Write(buf.data(), n) != n) OutputFailed(out);
        } else if (bzip) {
            if (bzip->Write(buf.data(), n) != n) OutputFailed(out);
        } else if (ppmd) {
            if (FPpmd->Write(buf.data(), n) != psOk) OutputFailed(out);
        } else {
            if (cipher) cipher->Encipher(buf.data(), static_cast<size_t>(n));
            WriteOut(out, buf.data(), n);
        }
        FDoneBytes += n;
        DoProgress(e.Source.st_size, static_cast<int64_t>(unpacked), FTotalBytes, FDoneBytes);
        if (IsCancelled()) throw EDavError(E_CANCELED);
    }
    if (deflater && !deflater->Finish()) OutputFailed(out);
    if (bzip && !bzip->Finish()) OutputFailed(out);
    if (ppmd && FPpmd->Finish() != psOk) OutputFailed(out);
    FDoneBytes -= static_cast<int64_t>(unpacked); // the driver counts the whole file once
    deflater.reset();
    bzip.reset();
    if (aesCipher && !aesCipher->FinishEncryption()) OutputFailed(out);
    const int64_t dataEnd = out.Seek(0, soEnd);
    const uint64_t packed = static_cast<uint64_t>(dataEnd - dataStart);
    if (method != kMethodStore && packed - static_cast<uint64_t>(overhead) >= unpacked) return TTry::AsStored;
    if (!local64 && (packed >= FZip64Threshold || unpacked >= FZip64Threshold || packed >= 0xFFFFFFFFull ||
                     unpacked >= 0xFFFFFFFFull))
        return TTry::WithZip64;

    const uint32_t crcValue = piped ? pipedCrc : crc.Final();
    // AE-2 leaves the CRC out: the authentication code protects the data instead.
    const uint32_t storedCrc = aes && AesVersionOf(em) == 2 ? 0 : crcValue;
    if (traditional) {
        std::vector<uint8_t> d;
        Put32(d, kSigDescriptor);
        Put32(d, storedCrc);
        if (local64) {
            Put64(d, packed);
            Put64(d, unpacked);
        } else {
            Put32(d, static_cast<uint32_t>(packed));
            Put32(d, static_cast<uint32_t>(unpacked));
        }
        WriteOut(out, d.data(), static_cast<int64_t>(d.size()));
    } else {
        std::vector<uint8_t> p;
        Put32(p, storedCrc);
        Put32(p, local64 ? 0xFFFFFFFFu : static_cast<uint32_t>(packed));
        Put32(p, local64 ? 0xFFFFFFFFu : static_cast<uint32_t>(unpacked));
        if (out.Seek(start + 14, soBeginning) != start + 14) OutputFailed(out);
        WriteOut(out, p.data(), 12);
        if (local64) {
            std::vector<uint8_t> z;
            Put64(z, unpacked);
            Put64(z, packed);
            const int64_t at = start + 30 + int64_t(e.StoredName.size()) + 4;
            if (out.Seek(at, soBeginning) != at) OutputFailed(out);
            WriteOut(out, z.data(), 16);
        }
        if (out.Seek(0, soEnd) < 0) OutputFailed(out);
    }

    TCentralFileHeader c;
    c.VersionMadeBy = kMadeBy;
    c.VersionNeeded = need;
    c.GeneralFlags = l.GeneralFlags;
    c.CompressionMethod = l.CompressionMethod;
    c.LastModTime = l.LastModTime;
    c.LastModDate = l.LastModDate;
    c.Crc32 = storedCrc;
    const mode_t mode = e.Source.st_mode;
    c.ExternalAttributes = (uint32_t(mode & 0xFFFF) << 16) | 0x20 | ((mode & S_IWUSR) ? 0 : 0x01);
    e.NewOffset = start;
    e.WrittenCrc = crcValue;
    e.NewRecord = BuildCentral(c, e.StoredName, tail, nullptr, 0, unpacked, packed,
                               static_cast<uint64_t>(start), FZip64Threshold);
    FTotalUnpackedSize += static_cast<int64_t>(unpacked);
    FTotalPackedSize += static_cast<int64_t>(packed);
    return TTry::Done;
}

void TZipBase::BeginEntries(TCompressHeaderObj& list) {
    FPipeline.reset();
    FPiped.clear();
    const TDeflateType dt = FDeflateType;
    if (FCompressMethod != cmDeflate || FEncryptionMethod != emNone || dt == dtDeflateS) return;
    std::vector<TDeflatePipeline::TSource> sources;
    for (const auto& e : list.Items) {
        if (e.EntryAction != eaCompress || e.IsDir || e.Source.st_size <= 0) continue;
        const std::string ext = LowerCase(ExtractFileExt(e.SourcePath));
        if (!ext.empty() &&
            std::find(FStoreFilesOfType.begin(), FStoreFilesOfType.end(), ext) != FStoreFilesOfType.end())
            continue;
        FPiped.emplace(&e, sources.size());
        sources.push_back({e.SourcePath, static_cast<uint64_t>(e.Source.st_size)});
    }
    if (sources.empty()) return;
    int threads = FThreads;
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    FPipeline = std::make_unique<TDeflatePipeline>(
        std::move(sources),
        dt == dtDeflateF   ? 1
        : dt == dtDeflateX ? 9
                           : 6,
        FFollowLinks, threads == 1 ? 0 : threads,
        [this](int fd, void* buffer, size_t count) { return ReadSource(fd, buffer, count); },
        [this] { return IsCancelled(); });
}

void TZipBase::EndEntries() {
    FPipeline.reset();
    FPiped.clear();
}

// Writes an entry's Deflate data from the pipeline. False, with the output back where it was, when
// the entry is not there or the file read otherwise than the scan found it: the caller then reads
// the file itself, which reports any fault.
bool TZipBase::PipedData(TStream32& out, const TCompressFileInfo& e, uint64_t& unpacked, uint32_t& crc) {
    if (!FPipeline) return false;
    const auto found = FPiped.find(&e);
    if (found == FPiped.end()) return false;
    const size_t source = found->second;
    FPiped.erase(found); // a retry of this entry reads the file itself
    const int64_t start = out.Position();
    const size_t pieces = FPipeline->PieceCount(source);
    const auto cancelled = [this] { return IsCancelled(); };
    uint64_t total = 0;
    uint32_t sum = 0;
    bool ok = true;
    for (size_t k = 0; ok && k < pieces; ++k) {
        TDeflatePipeline::TPiece piece;
        if (!FPipeline->Take(source, k, piece, cancelled)) {
            if (IsCancelled()) throw EDavError(E_CANCELED);
            ok = false;
            break;
        }
        ok = piece.Ok;
        if (!ok) break;
        sum = k == 0
                  ? piece.Crc
                  : static_cast<uint32_t>(crc32_combine(sum, piece.Crc, static_cast<z_off_t>(piece.RawSize)));
        total += piece.RawSize;
        WriteOut(out, piece.Data.data(), static_cast<int64_t>(piece.Data.size()));
        FPipeline->GiveBack(std::move(piece.Data));
        FDoneBytes += static_cast<int64_t>(piece.RawSize);
        DoProgress(e.Source.st_size, static_cast<int64_t>(total), FTotalBytes, FDoneBytes);
        if (IsCancelled()) throw EDavError(E_CANCELED);
    }
    if (ok && total == static_cast<uint64_t>(e.Source.st_size)) {
        unpacked = total;
        crc = sum;
        return true;
    }
    FDoneBytes -= static_cast<int64_t>(total);
    if (!out.SetSize(start) || out.Seek(start, soBeginning) != start) OutputFailed(out);
    return false;
}

void TZipBase::WriteDirectory(TStream32& out, TCompressHeaderObj& list) {
    const uint64_t cdStart = static_cast<uint64_t>(out.Position());
    FDirectoryStart = static_cast<int64_t>(cdStart);
    uint64_t count = 0;
    std::vector<uint8_t> buf;
    for (const auto& it : list.Items) {
        if (it.EntryAction == eaDrop || it.NewRecord.empty()) continue;
        buf.insert(buf.end(), it.NewRecord.begin(), it.NewRecord.end());
        ++count;
        if (buf.size() >= 65536) {
            WriteOut(out, buf.data(), static_cast<int64_t>(buf.size()));
            buf.clear();
        }
    }
    WriteOut(out, buf.data(), static_cast<int64_t>(buf.size()));
    const uint64_t cdEnd = static_cast<uint64_t>(out.Position());
    const uint64_t cdSize = cdEnd - cdStart;
    const uint64_t t = FZip64Threshold;
    const uint64_t countLimit = std::min<uint64_t>(t, 0xFFFF);
    const bool bigCount = count >= countLimit, bigSize = cdSize >= t || cdSize >= 0xFFFFFFFFull,
               bigOffset = cdStart >= t || cdStart >= 0xFFFFFFFFull;
    std::vector<uint8_t> tail;
    if (bigCount || bigSize || bigOffset) {
        TZip64EndOfCentralDir z;
        z.VersionMadeBy = kMadeBy;
        z.VersionNeeded = 45;
        z.EntriesOnThisDisk = z.TotalEntries = count;
        z.CentralDirSize = cdSize;
        z.CentralDirOffset = cdStart;
        TZip64Locator loc;
        loc.Zip64EndOffset = cdEnd;
        loc.TotalDisks = 1;
        uint8_t rec[TZip64EndOfCentralDir::kSize + TZip64Locator::kSize];
        z.Serialize(rec);
        loc.Serialize(rec + TZip64EndOfCentralDir::kSize);
        tail.insert(tail.end(), rec, rec + sizeof rec);
    }
    TEndOfCentralDir end;
    end.EntriesOnThisDisk = end.TotalEntries = bigCount ? 0xFFFF : static_cast<uint16_t>(count);
    end.CentralDirSize = bigSize ? 0xFFFFFFFFu : static_cast<uint32_t>(cdSize);
    end.CentralDirOffset = bigOffset ? 0xFFFFFFFFu : static_cast<uint32_t>(cdStart);
    const size_t commentLen = std::min<size_t>(list.ArchiveComment.size(), 0xFFFF);
    end.CommentLength = static_cast<uint16_t>(commentLen);
    uint8_t rec[TEndOfCentralDir::kSize];
    end.Serialize(rec);
    tail.insert(tail.end(), rec, rec + sizeof rec);
    tail.insert(tail.end(), list.ArchiveComment.begin(),
                list.ArchiveComment.begin() + static_cast<long>(commentLen));
    WriteOut(out, tail.data(), static_cast<int64_t>(tail.size()));
}

// ---------------------------------------------------------------- spanning

namespace {

constexpr int64_t kDiskMargin = 10000; // what a disk must offer beyond what goes on it

std::string DiskLabel(int number) {
    char label[16];
    std::snprintf(label, sizeof label, "PKBACK# %03d", number);
    return label;
}

} // namespace

// The disks of one spanned set, one in the drive at a time. Each part is written into a temporary
// file on its disk and takes the archive's name only once it is complete, so no disk ever holds a
// torn part under that name, and an archive the disk held before stays until then.
class TDiskSpanObj {
  public:
    TDiskSpanObj(TZipBase& owner, std::string target, bool existed)
        : owner_(owner), target_(std::move(target)), existed_(existed) {}
    ~TDiskSpanObj() {
        if (fd_ >= 0) ::close(fd_);
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        // Found only while the first disk is in the drive; elsewhere the path names nothing.
        if (!firstPart_.empty()) ::unlink(firstPart_.c_str());
    }
    TDiskSpanObj(const TDiskSpanObj&) = delete;
    TDiskSpanObj& operator=(const TDiskSpanObj&) = delete;

    // Finishes the part in the drive (if any) and readies the next disk with at least required
    // bytes free beyond the margin.
    void NextDisk(int64_t required);
    // Finishes the part in the drive: synced, named, the disk labelled. The first part of an
    // update keeps its temporary name until the last part is written (FinishSet).
    void Finish(bool last);
    // Finishes the last part, then names the first part, asking for the first disk again when
    // the set went on to others: an archive the first disk held stays until the set is whole.
    void FinishSet();
    void Put(const uint8_t* data, int64_t count);
    int64_t Room() const { return room_; }
    int64_t Free() const { return free_; }
    int64_t Position() const { return position_; }
    int Index() const { return number_ - 1; }

  private:
    [[noreturn]] void Cancelled() {
        owner_.CancelProcess(true);
        throw EDavError(E_CANCELED);
    }
    void Prepare(int64_t required);

    TZipBase& owner_;
    std::string target_;
    bool existed_;
    int number_ = 0; // of the disk in the drive, from 1
    std::set<uint32_t> used_;
    int fd_ = -1;
    std::string tempPath_;
    std::string firstPart_; // the first disk's part, not yet named
    uint32_t firstSerial_ = 0;
    int64_t room_ = 0, free_ = 0, position_ = 0;
};

void TDiskSpanObj::Prepare(int64_t required) {
    TDiskManager& dm = owner_.DiskManager();
    const int64_t reserve = number_ == 1 ? std::max<int64_t>(owner_.LeaveSpaceOnFirstDisk(), 0) : 0;
    const int64_t needed = required + reserve;
    // The first disk of an update is the one in the drive already; every other is asked for.
    bool ask = number_ > 1 || !existed_ || owner_.Switch() != swAdd;
    bool overwriteAllowed = false;
    // A host that keeps answering without changing anything would be asked for ever.
    for (int attempt = 0;; ++attempt) {
        if (attempt >= 1000 || owner_.IsCancelled()) Cancelled();
        if (ask) {
            if (!owner_.OnInsertDisk) throw EDavError(E_EVENT_NOT_ASSIGNED, "OnInsertDisk");
            bool cancel = false;
            owner_.OnInsertDisk(&owner_, std::to_string(number_), cancel);
            if (cancel) Cancelled();
        }
        ask = true;
        if (!dm.CheckDrive(target_)) throw EDavError(E_NOT_ACCESSIBLE, target_);
        // A disk that already holds a part of this set is refused and asked for again.
        if (used_.count(dm.SerialNumber())) continue;
        if (dm.IsReadOnly()) {
            if (!owner_.OnDiskWriteProtectErr) throw EDavError(25172, target_);
            bool abort = true;
            owner_.OnDiskWriteProtectErr(&owner_, abort);
            if (abort) Cancelled();
            ask = false;
            continue;
        }
        if (dm.TotalSpace() < needed + kDiskMargin)
            throw EDavError(kMsgNoSpace, "a disk of " + std::to_string(dm.TotalSpace()) +
                                             " bytes cannot take a part of " + std::to_string(needed) +
                                             " bytes");
        struct stat st;
        if (!overwriteAllowed && !(number_ == 1 && existed_) && ::stat(target_.c_str(), &st) == 0) {
            if (!owner_.OnDiskSpanFileExists) throw EDavError(E_EVENT_NOT_ASSIGNED, "OnFileExists");
            TOverwriteMode mode = omOverwrite;
            owner_.OnDiskSpanFileExists(&owner_, target_, UnixTimeToDateTime(st.st_mtime), mode);
            if (mode == omSkip) Cancelled();
            overwriteAllowed = true;
        }
        if (dm.FreeSpace() < needed + kDiskMargin) {
            if (!owner_.OnClearDisk) throw EDavError(E_EVENT_NOT_ASSIGNED, "OnClearDisk");
            bool cancel = false;
            owner_.OnClearDisk(&owner_, dm.Root(), needed + kDiskMargin, dm.FreeSpace(), dm.TotalSpace(),
                               cancel);
            if (cancel) Cancelled();
            ask = false;
            continue;
        }
        break;
    }
    used_.insert(dm.SerialNumber());
    free_ = dm.FreeSpace();
    room_ = free_ - reserve;
    position_ = 0;
    fd_ = platform::CreateTempFile(ExtractFileDir(target_), "dav", tempPath_);
    if (fd_ < 0) throw EDavError(E_CREATE_FILE, target_ + ": " + std::strerror(errno));
}

void TDiskSpanObj::NextDisk(int64_t required) {
    if (fd_ >= 0) Finish(false);
    ++number_;
    Prepare(required);
}

void TDiskSpanObj::Put(const uint8_t* data, int64_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            throw EDavError(err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, target_ + ": " + std::strerror(err));
        }
        data += n;
        count -= n;
        position_ += n;
        room_ -= n;
    }
}

void TDiskSpanObj::Finish(bool last) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        throw EDavError(E_WRITE_FILE, target_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    TDiskManager& dm = owner_.DiskManager();
    if (number_ == 1 && existed_ && !last) {
        firstPart_ = tempPath_;
        firstSerial_ = dm.SerialNumber();
    } else if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        throw EDavError(E_WRITE_FILE, target_ + ": " + std::strerror(errno));
    }
    tempPath_.clear();
    const std::string label = DiskLabel(number_);
    std::string error;
    if (dm.VolumeLabel() != label && !dm.SetVolumeLabel(target_, label, error))
        owner_.ReportError(target_, error, 25154, "0");
}

void TDiskSpanObj::FinishSet() {
    Finish(true);
    if (firstPart_.empty()) return;
    TDiskManager& dm = owner_.DiskManager();
    for (int attempt = 0;; ++attempt) {
        if (attempt >= 1000 || owner_.IsCancelled()) Cancelled();
        if (!owner_.OnInsertDisk) throw EDavError(E_EVENT_NOT_ASSIGNED, "OnInsertDisk");
        bool cancel = false;
        owner_.OnInsertDisk(&owner_, "1", cancel);
        if (cancel) Cancelled();
        if (!dm.CheckDrive(target_)) throw EDavError(E_NOT_ACCESSIBLE, target_);
        struct stat st;
        if (dm.SerialNumber() == firstSerial_ && ::stat(firstPart_.c_str(), &st) == 0) break;
    }
    if (::rename(firstPart_.c_str(), target_.c_str()) != 0)
        throw EDavError(E_WRITE_FILE, target_ + ": " + std::strerror(errno));
    firstPart_.clear();
}

bool TZipBase::SpansDisks(const std::string& target) {
    const std::string folder = ExtractFileDir(target);
    if (!DirExists(folder.empty() ? "." : folder)) return false;
    TDiskManager& dm = DiskManager();
    if (!dm.CheckDrive(target) || dm.DriveType() != platform::dtRemovable) return false;
    return dm.IsFloppy() || FSpanDisks;
}

void TZipBase::WriteSpanned(TStream32& built, TCompressHeaderObj& list, const std::string& target,
                            bool existed) {
    const int64_t total = built.Seek(0, soEnd);
    std::vector<TCompressFileInfo*> entries;
    for (auto& it : list.Items)
        if (it.EntryAction != eaDrop && !it.NewRecord.empty()) entries.push_back(&it);
    // Disk numbers and offsets are rewritten in 32-bit fields; ZIP64 sets are not spanned here.
    bool wide = total >= 0xFFFFFFFFll || entries.size() >= 0xFFFF;
    for (const TCompressFileInfo* e : entries)
        wide = wide || HasExtraId(e->NewRecord.data() + 46 + GetLE16(&e->NewRecord[28]),
                                  GetLE16(&e->NewRecord[30]), kZip64Id);
    if (wide) throw EDavError(25256, "a set that needs ZIP64 records is not spanned");

    TDiskSpanObj disks(*this, target, existed);
    disks.NextDisk(0);
    if (total + kDiskMargin > disks.Free()) {
        // Marks the first disk of a set that goes on to others.
        uint8_t marker[4];
        PutLE32(marker, kSigDescriptor);
        disks.Put(marker, 4);
    }
    std::vector<uint8_t> buf(65536);
    const auto read = [&](int64_t at, int64_t count) {
        if (built.Seek(at, soBeginning) != at || built.Read(buf.data(), count) != count)
            throw EDavError(E_READ_FILE, "the built archive");
    };
    // Data may break anywhere; each disk is filled to its room.
    const auto copySplit = [&](int64_t from, int64_t to) {
        while (from < to) {
            if (IsCancelled()) throw EDavError(E_CANCELED);
            if (disks.Room() <= 0) disks.NextDisk(0);
            const int64_t n = std::min({to - from, disks.Room(), int64_t(buf.size())});
            read(from, n);
            disks.Put(buf.data(), n);
            from += n;
        }
    };
    // A header stays on one disk.
    const auto keepWhole = [&](int64_t count) {
        if (disks.Room() < count) disks.NextDisk(count);
    };

    std::vector<std::pair<int, int64_t>> placed(entries.size()); // disk index, offset on it
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries[a]->NewOffset < entries[b]->NewOffset; });
    int64_t cursor = 0;
    int done = 0;
    for (size_t i : order) {
        TCompressFileInfo& e = *entries[i];
        copySplit(cursor, e.NewOffset);
        uint8_t lh[30];
        read(e.NewOffset, 30);
        std::memcpy(lh, buf.data(), 30);
        const int64_t headerLen = 30 + int64_t(GetLE16(lh + 26)) + GetLE16(lh + 28);
        keepWhole(headerLen);
        placed[i] = {disks.Index(), disks.Position()};
        read(e.NewOffset, headerLen);
        disks.Put(buf.data(), headerLen);
        cursor = e.NewOffset + headerLen;
        DoProgress(0, 0, static_cast<int64_t>(entries.size()), ++done);
    }
    copySplit(cursor, FDirectoryStart);

    // The whole directory and the end record go on one disk, where readers look for them.
    std::vector<uint8_t> dir;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::vector<uint8_t> rec = entries[i]->NewRecord;
        PutLE16(&rec[34], static_cast<uint16_t>(placed[i].first));
        PutLE32(&rec[42], static_cast<uint32_t>(placed[i].second));
        dir.insert(dir.end(), rec.begin(), rec.end());
    }
    const size_t commentLen = std::min<size_t>(list.ArchiveComment.size(), 0xFFFF);
    keepWhole(static_cast<int64_t>(dir.size() + TEndOfCentralDir::kSize + commentLen));
    if (disks.Index() > 0xFFFE) throw EDavError(E_MAX_VOLUMES, target);
    TEndOfCentralDir end;
    end.NumberOfThisDisk = end.DiskWithCentralDir = static_cast<uint16_t>(disks.Index());
    end.EntriesOnThisDisk = end.TotalEntries = static_cast<uint16_t>(entries.size());
    end.CentralDirSize = static_cast<uint32_t>(dir.size());
    end.CentralDirOffset = static_cast<uint32_t>(disks.Position());
    end.CommentLength = static_cast<uint16_t>(commentLen);
    uint8_t rec[TEndOfCentralDir::kSize];
    end.Serialize(rec);
    dir.insert(dir.end(), rec, rec + sizeof rec);
    dir.insert(dir.end(), list.ArchiveComment.begin(),
               list.ArchiveComment.begin() + static_cast<long>(commentLen));
    disks.Put(dir.data(), static_cast<int64_t>(dir.size()));
    disks.FinishSet();
}

} // namespace dav
