#include "davTar.h"

#include "davBZip.h"
#include "davGZip.h"
#include "davTarHeader.h"
#include "extract/davUnBZip.h"
#include "extract/davUnGZip.h"

#include "platform/TempNames.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace dav {

namespace {

constexpr size_t kCopyBlock = 256 * 1024;

// The old archive as the header reader's byte source, from a given offset up to a limit.
class TStreamSource : public TTarSource {
  public:
    TStreamSource(TStream32& s, int64_t from, int64_t limit) : s_(s), left_(limit - from) {
        ok_ = s_.Seek(from, soBeginning) == from;
    }
    int64_t Read(void* buffer, int64_t count) override {
        if (!ok_) return -1;
        auto* p = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        count = std::min(count, left_);
        while (done < count) {
            const int64_t n = s_.Read(p + done, count - done);
            if (n < 0) return -1;
            if (n == 0) break;
            done += n;
        }
        left_ -= done;
        return done;
    }

  private:
    TStream32& s_;
    int64_t left_;
    bool ok_ = true;
};

void CopyBytes(TStream32& old, int64_t from, int64_t count, std::vector<uint8_t>& buf,
               const std::function<void(const uint8_t*, int64_t)>& put, const std::string& archive) {
    if (old.Seek(from, soBeginning) != from) throw EDavError(E_SEEK, archive);
    while (count > 0) {
        const int64_t n = old.Read(buf.data(), std::min<int64_t>(count, int64_t(buf.size())));
        if (n <= 0) throw EDavError(E_READ_FILE, archive);
        put(buf.data(), n);
        count -= n;
    }
}

} // namespace

TTar::TTar() {
    FArcType = atTar;
    FCompressMethod = cmTar;
    FDefaultExt = ".tar";
    FStoreEmptySubDirs = true;
    FEveryFolder = true;
}

bool TTar::SupportsMethod(TCompressMethod method) const {
    return method == cmTar || method == cmStore;
}

std::string TTar::UserName(uid_t uid) {
    auto it = FUsers.find(uid);
    if (it != FUsers.end()) return it->second;
    std::string name;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) name = found->pw_name;
    if (name.size() > 31) name.clear(); // the field holds 32 bytes with its NUL; the id still tells
    return FUsers[uid] = name;
}

std::string TTar::GroupName(gid_t gid) {
    auto it = FGroups.find(gid);
    if (it != FGroups.end()) return it->second;
    std::string name;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) name = found->gr_name;
    if (name.size() > 31) name.clear();
    return FGroups[gid] = name;
}

void TTar::ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) {
    TStreamSource source(old, 0, size);
    TTarReader reader(source);
    TTarEntry e;
    for (;;) {
        const TTarStatus status = reader.Next(e);
        if (status == TTarStatus::End) break;
        if (status != TTarStatus::Entry)
            throw EDavError(E_BAD_HEADER, status == TTarStatus::Truncated
                                              ? "the archive ends inside an entry; it is left as it is"
                                              : "a damaged header; the archive is left as it is");
        const uint64_t end = e.DataOffset + e.Size + TarPadding(e.Size);
        if (end > static_cast<uint64_t>(size))
            throw EDavError(E_BAD_HEADER, e.Name + ": data runs past the end");
        TCompressFileInfo item;
        item.HasOld = true;
        item.EntryAction = eaCopy;
        item.StoredName = e.Name;
        item.NameIsUtf8 = ValidUtf8(e.Name);
        item.OldOffset = static_cast<int64_t>(e.HeaderOffset);
        item.OldEnd = static_cast<int64_t>(end);
        item.OldUnpacked = static_cast<int64_t>(e.RealSize);
        item.OldDosDate = UnixTimeToDosDate(e.MTime);
        list.Add(std::move(item));
    }
}

void TTar::CompressEntry(TStream32& out, TCompressFileInfo& e) {
    TTarEntry h;
    h.Name = e.StoredName;
    int fd = -1;
    struct stat st = e.Source;
    if (e.IsDir) {
        h.TypeFlag = '5';
        if (h.Name.empty() || h.Name.back() != '/') h.Name += '/';
        struct stat now {};
        if (::lstat(e.SourcePath.c_str(), &now) == 0 && S_ISDIR(now.st_mode)) st = now;
    } else {
        fd = ::open(e.SourcePath.c_str(), O_RDONLY | O_CLOEXEC | (FollowLinks() ? 0 : O_NOFOLLOW));
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ReportProblem(e.SourcePath, E_OPEN_FILE, fd < 0 ? std::strerror(errno) : "not a regular file");
            if (fd >= 0) ::close(fd);
            if (OnEnd) OnEnd(this, e.StoredName, false);
            throw TEntryFailed{E_OPEN_FILE};
        }
        h.TypeFlag = '0';
        h.Size = static_cast<uint64_t>(st.st_size);
    }
    struct TCloser {
        int fd;
        ~TCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    h.Mode = st.st_mode & 07777;
    h.Uid = st.st_uid;
    h.Gid = st.st_gid;
    h.UName = UserName(st.st_uid);
    h.GName = GroupName(st.st_gid);
    h.MTime = FDateAttribute == daMaxFileDate ? FNewestMTime
              : FDateAttribute == daSysDate   ? static_cast<int64_t>(std::time(nullptr))
                                              : static_cast<int64_t>(st.st_mtime);
    const std::vector<uint8_t> head = TarHeaderBlocks(h);
    WriteOut(out, head.data(), static_cast<int64_t>(head.size()));

    // Exactly the size the header gives is copied: a file that shrank meanwhile is padded with
    // zeros, one that grew is cut, and either is reported.
    TRunningCrc crc;
    if (fd >= 0) {
        if (FBuffer.size() < kCopyBlock) FBuffer.resize(kCopyBlock);
        uint64_t left = h.Size;
        bool shrank = false;
        while (left > 0) {
            if (IsCancelled()) throw EDavError(E_CANCELED);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, FBuffer.size()));
            int64_t n = shrank ? 0 : ReadSource(fd, FBuffer.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                ReportProblem(e.SourcePath, E_READ_FILE, std::strerror(errno));
                if (OnEnd) OnEnd(this, e.StoredName, false);
                throw TEntryFailed{E_READ_FILE};
            }
            if (n == 0) {
                shrank = true;
                std::memset(FBuffer.data(), 0, want);
                n = static_cast<int64_t>(want);
            } else {
                crc.Update(FBuffer.data(), static_cast<size_t>(n));
            }
            WriteOut(out, FBuffer.data(), n);
            left -= static_cast<uint64_t>(n);
        }
        uint8_t probe = 0;
        if (shrank)
            ReportProblem(e.SourcePath, E_READ_FILE,
                          "the file shrank while it was archived; padded with zeros");
        else if (ReadSource(fd, &probe, 1) > 0)
            ReportProblem(e.SourcePath, E_READ_FILE,
                          "the file grew while it was archived; only its first " + std::to_string(h.Size) +
                              " bytes are stored");
        static const uint8_t zeros[512] = {};
        WriteOut(out, zeros, static_cast<int64_t>(TarPadding(h.Size)));
    }
    e.WrittenCrc = crc.Final();
}

void TTar::CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& e) {
    e.NewOffset = out.Position();
    if (e.EntryAction == eaCopyRenamed) {
        CopyRenamed(old, out, e);
        return;
    }
    if (FBuffer.size() < kCopyBlock) FBuffer.resize(kCopyBlock);
    CopyBytes(
        old, e.OldOffset, e.OldEnd - e.OldOffset, FBuffer,
        [&](const uint8_t* p, int64_t n) { WriteOut(out, p, n); }, ArchiveFile());
}

// A renamed entry gets headers of its own (its long-name header, if any, goes with it) in front
// of its old data; the old headers, pax records included, are read for everything but the name.
void TTar::CopyRenamed(TStream32& old, TStream32& out, TCompressFileInfo& e) {
    TStreamSource source(old, e.OldOffset, e.OldEnd);
    TTarReader reader(source);
    TTarEntry h;
    if (reader.Next(h) != TTarStatus::Entry) throw EDavError(E_BAD_HEADER, e.StoredName);
    const std::string oldName = h.Name;
    if (h.TypeFlag == 'S' || h.RealSize != h.Size) {
        // A sparse file's map lives in its old headers; rebuilt ones would lose it.
        ReportProblem(oldName, E_INVALID_NAME, "a sparse entry keeps its name");
        e.StoredName = oldName;
        e.EntryAction = eaCopy;
        CopyEntry(old, out, e);
        return;
    }
    h.Name = e.StoredName;
    if (h.Kind == TTarKind::Directory && (h.Name.empty() || h.Name.back() != '/')) h.Name += '/';
    if (h.TypeFlag == 'D' || h.TypeFlag == '\0') h.TypeFlag = h.Kind == TTarKind::Directory ? '5' : '0';
    if (h.TypeFlag == '7') h.TypeFlag = '0';
    const std::vector<uint8_t> head = TarHeaderBlocks(h);
    WriteOut(out, head.data(), static_cast<int64_t>(head.size()));
    if (FBuffer.size() < kCopyBlock) FBuffer.resize(kCopyBlock);
    const int64_t data = static_cast<int64_t>(h.Size + TarPadding(h.Size));
    CopyBytes(
        old, e.OldOffset + static_cast<int64_t>(h.DataOffset), data, FBuffer,
        [&](const uint8_t* p, int64_t n) { WriteOut(out, p, n); }, ArchiveFile());
}

void TTar::WriteDirectory(TStream32& out, TCompressHeaderObj&) {
    const int64_t pos = out.Position();
    if (pos < 0) throw EDavError(E_SEEK, ArchiveFile());
    const std::vector<uint8_t> end(TarEndLength(static_cast<uint64_t>(pos)), 0);
    WriteOut(out, end.data(), static_cast<int64_t>(end.size()));
}

// ---------------------------------------------------------------- TAR inside a compressed stream

size_t TTarStreamed::ClaimsName(const std::string& lowerName) const {
    size_t best = 0;
    for (const std::string& s : Suffixes())
        if (lowerName.size() > s.size() && lowerName.compare(lowerName.size() - s.size(), s.size(), s) == 0)
            best = std::max(best, s.size());
    return best;
}

void TTarStreamed::Run() {
    CheckSettings();
    const std::string archive = FArchiveFile;
    std::string folder = ExtractFileDir(archive);
    if (folder.empty()) folder = archive[0] == '/' ? "/" : ".";
    if (!DirExists(folder)) throw EDavError(E_INVALID_DIR, folder);
    struct stat ast {};
    const bool exists = ::stat(archive.c_str(), &ast) == 0;
    if (exists && !S_ISREG(ast.st_mode)) throw EDavError(E_INVALID_NAME, archive + " is not a regular file");

    struct TTemp {
        std::string path;
        int fd = -1;
        ~TTemp() {
            if (fd >= 0) ::close(fd);
            if (!path.empty()) ::unlink(path.c_str());
        }
    } tar, packed;
    tar.fd = platform::CreateTempFile(folder, "dav", tar.path);
    if (tar.fd < 0) throw EDavError(E_CREATE_FILE, folder + ": " + std::strerror(errno));
    if (exists && ast.st_size > 0) {
        if (!Unpack(archive, tar.fd))
            throw EDavError(E_BAD_HEADER, archive + ": its compressed data is damaged; it is left as it is");
    }
    struct stat before {};
    ::fstat(tar.fd, &before);
    ::close(tar.fd);
    tar.fd = -1;

    // The TAR run works on the temporary file; the archive itself is never taken in.
    if (exists) FNotArchived.emplace_back(ast.st_dev, ast.st_ino);
    FArchiveFile = tar.path;
    try {
        RunUpdate();
    } catch (...) {
        FArchiveFile = archive;
        FNotArchived.clear();
        throw;
    }
    FArchiveFile = archive;
    FNotArchived.clear();
    // The driver replaces the file it works on only when something changed.
    struct stat after {};
    if (::stat(tar.path.c_str(), &after) != 0 || after.st_ino == before.st_ino) {
        FMoved = TCompressHeaderObj{};
        if (!exists) throw EDavError(kMsgNothingToDo, archive);
        return;
    }

    tar.fd = ::open(tar.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (tar.fd < 0) throw EDavError(E_OPEN_FILE, tar.path + ": " + std::strerror(errno));
    packed.fd = platform::CreateTempFile(folder, "dav", packed.path);
    if (packed.fd < 0) throw EDavError(E_CREATE_FILE, folder + ": " + std::strerror(errno));
    // The name the TAR goes by once decompressed, as gzip would have stored it.
    std::string stored = ExtractFileName(archive);
    const std::string lower = LowerCase(stored);
    if (const size_t n = ClaimsName(lower)) stored = stored.substr(0, stored.size() - n) + ".tar";
    if (!Pack(tar.fd, packed.fd, stored, static_cast<int64_t>(std::time(nullptr))))
        throw EDavError(IsCancelled()     ? E_CANCELED
                        : errno == ENOSPC ? E_DISK_FULL
                                          : E_WRITE_FILE,
                        archive + ": " + std::strerror(errno));
    ::fchmod(packed.fd, exists ? ast.st_mode & 07777 : 0666 & ~CurrentUmask());
    if (::fsync(packed.fd) != 0) throw EDavError(E_WRITE_FILE, packed.path + ": " + std::strerror(errno));
    if (IsCancelled()) throw EDavError(E_CANCELED);
    if (::rename(packed.path.c_str(), archive.c_str()) != 0)
        throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, archive + ": " + std::strerror(errno));
    packed.path.clear();
    if (FSwitch == swMove) DeleteMoved(FMoved);
    FMoved = TCompressHeaderObj{};
}

void TTarStreamed::Committed(const TCompressHeaderObj& list) {
    // Sources go only once the compressed archive is in place, not when the inner TAR is.
    FMoved = list;
}

namespace {

// The old archive's TAR, decoded by the extractors' own source: an update reads exactly what
// extraction reads.
template <class TSource> bool DecodeInto(const std::string& archive, int outFd) {
    TFileStream32 in(archive, fmOpenRead | fmShareDenyNone);
    if (!in.IsOpen()) return false;
    TSource source(in);
    std::vector<char> buf(1 << 18);
    for (;;) {
        const int64_t n = source.Read(buf.data(), static_cast<int64_t>(buf.size()));
        if (n < 0) return false;
        if (n == 0) return source.ErrorCode() == 0;
        if (!WriteAll(outFd, buf.data(), static_cast<size_t>(n))) return false;
    }
}

} // namespace

TTarGZ::TTarGZ() {
    FArcType = atTarGz;
    FCompressMethod = cmTarGz;
    FDefaultExt = ".tgz";
}

bool TTarGZ::SupportsMethod(TCompressMethod method) const {
    return method == cmTarGz || method == cmDeflate;
}

bool TTarGZ::Unpack(const std::string& archive, int outFd) {
    return DecodeInto<TGZipSource>(archive, outFd);
}

bool TTarGZ::Pack(int inFd, int outFd, const std::string& storedName, int64_t mtime) {
    uint32_t crc = 0;
    int64_t size = 0;
    return GZipFd(inFd, outFd, GZipLevel(FDeflateType), storedName, mtime, crc, size, &FCancel, FThreads);
}

TTarBZ::TTarBZ() {
    FArcType = atTarBz;
    FCompressMethod = cmTarBz;
    FDefaultExt = ".tbz";
}

bool TTarBZ::SupportsMethod(TCompressMethod method) const {
    return method == cmTarBz || method == cmBz2;
}

bool TTarBZ::Unpack(const std::string& archive, int outFd) {
    return DecodeInto<TBZip2Source>(archive, outFd);
}

bool TTarBZ::Pack(int inFd, int outFd, const std::string&, int64_t) {
    uint32_t crc = 0;
    int64_t size = 0;
    return BZip2Fd(inFd, outFd, FCompressLevel, crc, size, &FCancel, FThreads);
}

} // namespace dav
