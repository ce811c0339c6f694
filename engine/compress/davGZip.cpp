#include "davGZip.h"

#include "davDeflatePipeline.h"

#include "platform/TempNames.h"
#include "platform/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace dav {

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, void* data, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

namespace {

constexpr size_t kChunk = 256 * 1024;

// "notes.txt" as the n-th of several files of that name: "notes (n).txt".
std::string Numbered(const std::string& baseName, int n) {
    const size_t dot = baseName.rfind('.');
    const std::string tag = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return baseName + tag;
    return baseName.substr(0, dot) + tag + baseName.substr(dot);
}

} // namespace

int GZipLevel(TDeflateType type) {
    switch (type) {
    case dtDeflateS:
        return 0;
    case dtDeflateF:
        return 1;
    case dtDeflateX:
        return 9;
    default:
        return 6;
    }
}

int WorkerThreads(int asked) {
    if (asked > 0) return std::min(asked, 64);
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
}

namespace {

void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The member as the pipeline deflates it: the header zlib would write, the pieces in order, the
// trailer from the pieces' CRCs combined. False with errno set; ESTALE when the file read
// otherwise than fstat found it (then nothing can be trusted of what was written).
bool GZipPiped(int inFd, int outFd, uint64_t inSize, int level, const std::string& name, int64_t mtime,
               uint32_t& crc, int64_t& size, const std::atomic<bool>* cancel, int threads) {
    std::vector<uint8_t> head = {0x1F, 0x8B, 8, static_cast<uint8_t>(name.empty() ? 0 : 0x08)};
    PutLE32(head, mtime > 0 && mtime <= 0xFFFFFFFFll ? static_cast<uint32_t>(mtime) : 0);
    head.push_back(level == 9 ? 2 : level <= 1 ? 4 : 0); // XFL as zlib sets it
    head.push_back(3);                                   // OS: Unix
    head.insert(head.end(), name.begin(), name.end());
    if (!name.empty()) head.push_back(0);
    if (!WriteAll(outFd, head.data(), head.size())) return false;

    const auto stopped = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    threads = WorkerThreads(threads);
    TDeflatePipeline pipeline(
        {{std::string(), inSize, inFd}}, level, false, threads == 1 ? 0 : threads,
        [](int fd, void* b, size_t n) { return static_cast<int64_t>(::read(fd, b, n)); }, stopped);
    uint32_t sum = 0;
    uint64_t total = 0;
    const size_t pieces = pipeline.PieceCount(0);
    for (size_t k = 0; k < pieces; ++k) {
        TDeflatePipeline::TPiece piece;
        if (!pipeline.Take(0, k, piece, stopped)) {
            errno = ECANCELED;
            return false;
        }
        if (!piece.Ok) {
            errno = ESTALE;
            return false;
        }
        sum = k == 0
                  ? piece.Crc
                  : static_cast<uint32_t>(crc32_combine(sum, piece.Crc, static_cast<z_off_t>(piece.RawSize)));
        total += piece.RawSize;
        if (!WriteAll(outFd, piece.Data.data(), piece.Data.size())) return false;
    }
    std::vector<uint8_t> tail;
    PutLE32(tail, sum);
    PutLE32(tail, static_cast<uint32_t>(total));
    if (!WriteAll(outFd, tail.data(), tail.size())) return false;
    crc = sum;
    size = static_cast<int64_t>(total);
    return true;
}

} // namespace

bool GZipFd(int inFd, int outFd, int level, const std::string& name, int64_t mtime, uint32_t& crc,
            int64_t& size, const std::atomic<bool>* cancel, int threads) {
    crc = 0;
    size = 0;
    struct stat st {};
    if (level >= 1 && ::fstat(inFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::lseek(inFd, 0, SEEK_CUR) == 0) {
        const off_t outStart = ::lseek(outFd, 0, SEEK_CUR);
        if (GZipPiped(inFd, outFd, static_cast<uint64_t>(st.st_size), std::min(level, 9), name, mtime, crc,
                      size, cancel, threads))
            return true;
        // A file that changed under the pipeline is taken again from the start, as it is now.
        if (errno != ESTALE || outStart < 0 || ::ftruncate(outFd, outStart) != 0 ||
            ::lseek(outFd, outStart, SEEK_SET) != outStart || ::lseek(inFd, 0, SEEK_SET) != 0)
            return false;
        crc = 0;
        size = 0;
    }
    z_stream z{};
    if (deflateInit2(&z, std::clamp(level, 0, 9), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        errno = ENOMEM;
        return false;
    }
    // zlib writes XFL from the level (2 at 9, 4 at 1 and below) and the OS byte given here.
    std::string fname = name;
    gz_header h{};
    h.os = 3;
    h.time = mtime > 0 && mtime <= 0xFFFFFFFFll ? static_cast<uLong>(mtime) : 0;
    h.name = fname.empty() ? Z_NULL : reinterpret_cast<Bytef*>(fname.data());
    deflateSetHeader(&z, &h);
    std::vector<uint8_t> in(kChunk), out(kChunk);
    uLong running = crc32(0, Z_NULL, 0);
    bool ok = true;
    for (bool last = false; ok && !last;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            errno = ECANCELED;
            ok = false;
            break;
        }
        const ssize_t n = ReadSome(inFd, in.data(), in.size());
        if (n < 0) {
            ok = false;
            break;
        }
        last = n == 0;
        running = crc32(running, in.data(), static_cast<uInt>(n));
        size += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                errno = EIO;
                ok = false;
                break;
            }
            if (!WriteAll(outFd, out.data(), out.size() - z.avail_out)) {
                ok = false;
                break;
            }
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    crc = static_cast<uint32_t>(running);
    return ok;
}

// ---------------------------------------------------------------- the run of single-stream writers

TStreamFileWriter::TStreamFileWriter() {
    FConfirmOverwrites = true;
}

void TStreamFileWriter::Run() {
    CheckSettings();
    if (FSwitch == swDelete)
        throw EDavError(kMsgWrongArchiveType, "a compressed file holds one file; there is nothing to delete");
    if (FSwitch == swRead) return;
    if (FFileSpec.empty()) throw EDavError(kMsgNothingToDo, "no file named");
    std::string folder = ExtractFileDir(FArchiveFile);
    if (folder.empty()) folder = FDefaultDir.empty() ? "." : ExcludeTrailingSlash(FDefaultDir);
    if (!DirExists(folder)) throw EDavError(E_INVALID_DIR, folder);

    TCompressHeaderObj list;
    bool changed = false;
    const bool folders = FStoreEmptySubDirs;
    FStoreEmptySubDirs = false; // a folder has no stream of its own
    try {
        ScanDisk(list, changed);
    } catch (...) {
        FStoreEmptySubDirs = folders;
        throw;
    }
    FStoreEmptySubDirs = folders;
    std::vector<const TCompressFileInfo*> files;
    for (const auto& it : list.Items)
        if (!it.IsDir && it.EntryAction == eaCompress) {
            files.push_back(&it);
            FTotalBytes += it.Source.st_size;
        }
    if (files.empty()) throw EDavError(kMsgNothingToDo, "no file found");

    std::set<std::string> taken; // outputs of this run
    int count = 0;
    for (const TCompressFileInfo* f : files) {
        if (IsCancelled()) throw EDavError(E_CANCELED);
        const std::string base = ExtractFileName(f->SourcePath);
        std::string output = files.size() == 1 && !FArchiveFile.empty()
                                 ? FArchiveFile
                                 : IncludeTrailingSlash(folder) + base + FDefaultExt;
        if (taken.count(output)) {
            std::string proposed;
            for (int n = 2; proposed.empty() || taken.count(proposed); ++n)
                proposed = IncludeTrailingSlash(folder) + Numbered(base, n) + FDefaultExt;
            bool rename = true;
            if (OnRenameDupeFile) {
                std::string given = proposed;
                OnRenameDupeFile(this, f->SourcePath, given, rename);
                if (!given.empty()) proposed = given;
            }
            if (!rename || taken.count(proposed)) {
                ReportProblem(f->SourcePath, E_INVALID_NAME,
                              output + " is the output of another file; skipped");
                continue;
            }
            output = proposed;
        }
        taken.insert(output);
        struct stat ost {};
        if (::stat(output.c_str(), &ost) == 0) {
            if (ost.st_dev == f->Source.st_dev && ost.st_ino == f->Source.st_ino) {
                ReportProblem(f->SourcePath, 25191, output);
                if (OnEnd) OnEnd(this, output, false);
                continue;
            }
            TOverwriteMode mode = FConfirmOverwrites ? omSkip : omOverwrite;
            if (FConfirmOverwrites) {
                if (!OnFileExists) throw EDavError(E_EVENT_NOT_ASSIGNED, "OnFileExists");
                OnFileExists(this, output, UnixTimeToDateTime(f->Source.st_mtime), mode);
            }
            if (mode != omOverwrite) continue;
        }
        bool go = true;
        SetEntryName(f->SourcePath);
        if (OnBegin) OnBegin(this, f->SourcePath, ++count, go);
        if (!go) continue;
        const bool ok = WriteOne(*f, output);
        if (ok) ++FCompressed;
        if (OnEnd) OnEnd(this, output, ok);
        FDoneBytes += f->Source.st_size;
        DoProgress(0, 0, FTotalBytes, FDoneBytes);
    }
    if (IsCancelled()) throw EDavError(E_CANCELED);
}

bool TStreamFileWriter::WriteOne(const TCompressFileInfo& f, const std::string& output) {
    const std::string& src = f.SourcePath;
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | (FFollowLinks ? 0 : O_NOFOLLOW));
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ReportProblem(src, E_OPEN_FILE, in < 0 ? std::strerror(errno) : "not a regular file");
        if (in >= 0) ::close(in);
        return false;
    }
    std::string folder = ExtractFileDir(output);
    if (folder.empty()) folder = ".";
    std::string temp;
    const int out = platform::CreateTempFile(folder, "dav", temp);
    if (out < 0) {
        ReportProblem(output, E_CREATE_FILE, std::strerror(errno));
        ::close(in);
        return false;
    }
    const int64_t mtime = FDateAttribute == daMaxFileDate ? FNewestMTime
                          : FDateAttribute == daSysDate   ? static_cast<int64_t>(std::time(nullptr))
                                                          : static_cast<int64_t>(st.st_mtime);
    uint32_t crc = 0;
    int64_t size = 0;
    bool ok = PackFile(in, out, ExtractFileName(src), mtime, crc, size);
    int err = errno;
    ::close(in);
    if (ok) {
        // As gzip and bzip2 leave it: the source's permission bits and times on the output.
        ::fchmod(out, st.st_mode & 0777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        ok = ::fsync(out) == 0;
        err = errno;
    }
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), output.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (IsCancelled()) throw EDavError(E_CANCELED);
        ReportProblem(output, err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, std::strerror(err));
        return false;
    }
    if (FSwitch == swMove) {
        // Only a source that is still what was compressed goes, and only now its output is in place.
        struct stat now {};
        const bool same = ::lstat(src.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_size == size &&
                          now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                          now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
        std::string error;
        if (!same)
            ReportProblem(src, kMsgDeleteFailed, "changed while it was compressed; kept");
        else if (!(FDeleteOptions == doAllowUndo ? platform::MoveToTrash(src, &error)
                                                 : ::unlink(src.c_str()) == 0))
            ReportProblem(src, kMsgDeleteFailed, error.empty() ? std::strerror(errno) : error);
        else if (OnDeleteFile)
            OnDeleteFile(this, src, 1, 1);
    }
    (void)crc;
    return true;
}

// ---------------------------------------------------------------- TGZip

TGZip::TGZip() {
    FArcType = atGZip;
    FCompressMethod = cmDeflate;
    FDefaultExt = ".gz";
}

bool TGZip::SupportsMethod(TCompressMethod method) const {
    return method == cmDeflate || method == cmStore;
}

bool TGZip::PackFile(int inFd, int outFd, const std::string& baseName, int64_t mtime, uint32_t& crc,
                     int64_t& size) {
    const int level = FCompressMethod == cmStore ? 0 : GZipLevel(FDeflateType);
    return GZipFd(inFd, outFd, level, baseName, mtime, crc, size, &FCancel, FThreads);
}

} // namespace dav
