#include "davUUEncode.h"

#include "davGbls.h"
#include "extract/davUUDecode.h"

#include "platform/TempNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dav {

namespace {

constexpr char kUU[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr char kXX[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kVersion = "1.0";
constexpr size_t kFlushAt = 32768;

// The MIME type by extension, on its first four characters with the dot as mail programs of old
// did; text gets no charset, since nothing says the file is ASCII.
std::string ContentType(const std::string& name) {
    const std::string ext = UpperCase(ExtractFileExt(name)).substr(0, 4);
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {{".HTM", "text/html"},   {".TXT", "text/plain"}, {".GIF", "image/gif"},
                  {".JPG", "image/jpeg"},  {".AIF", "audio/aiff"}, {".AU", "audio/basic"},
                  {".SND", "audio/basic"}, {".AVI", "video/avi"},  {".RTF", "text/rtf"}};
    for (const auto& t : kTypes)
        if (ext == t.ext) return t.type;
    return "application/octet-stream";
}

// A MIME parameter: a quoted string for printable ASCII, else the RFC 2231 form in UTF-8.
std::string MimeParameter(const std::string& key, const std::string& value) {
    bool ascii = true;
    for (unsigned char c : value) ascii = ascii && c >= 0x20 && c < 0x7F;
    if (ascii) {
        std::string q;
        for (char c : value) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        return key + "=\"" + q + "\"";
    }
    std::string v = key + "*=utf-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            v += static_cast<char>(c);
        } else {
            v += '%';
            v += kHex[c >> 4];
            v += kHex[c & 15];
        }
    }
    return v;
}

// The volumes of a split ZIP whose last volume is path, first to last; just path for anything else.
// The end record's disk number says how many come before it, and each of them must be there.
std::vector<std::string> ZipVolumes(const std::string& path) {
    TZipCommon probe;
    probe.SetArchiveFile(path);
    if (probe.ArcType() != atZipMV) return {path};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {path};
    struct stat st {};
    std::vector<uint8_t> tail;
    if (::fstat(fd, &st) == 0 && st.st_size >= 22) {
        const int64_t n = std::min<int64_t>(st.st_size, 65535 + 22);
        tail.resize(static_cast<size_t>(n));
        if (::pread(fd, tail.data(), tail.size(), st.st_size - n) != n) tail.clear();
    }
    ::close(fd);
    for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
        if (tail[i] != 'P' || tail[i + 1] != 'K' || tail[i + 2] != 5 || tail[i + 3] != 6) continue;
        const int disks = tail[i + 4] | (tail[i + 5] << 8);
        std::vector<std::string> volumes;
        for (int d = 1; d <= disks && disks < TUUEncode::kMaxFiles; ++d)
            volumes.push_back(probe.MakeVolumeName(path, d));
        volumes.push_back(path);
        return volumes;
    }
    return {path};
}

} // namespace

TUUEncode::TUUEncode(TCompressMethod method) {
    FMimeRow = method == cmBase64;
    FArcType = FMimeRow ? atB64 : atUUE;
    FCompressMethod = SupportsMethod(method) ? method : cmUUEncode;
    FDefaultExt = OwnExt();
    FStoredDirNames = sdNone;
    FRecurseDirs = false;
}

TUUEncode::~TUUEncode() {
    DropParts();
}

bool TUUEncode::SupportsMethod(TCompressMethod method) const {
    return method == cmUUEncode || method == cmXXEncode || method == cmBase64;
}

std::string TUUEncode::OwnExt() const {
    return FCompressMethod == cmXXEncode ? ".xxe" : FCompressMethod == cmBase64 ? ".mim" : ".uue";
}

size_t TUUEncode::ClaimsName(const std::string& lowerName) const {
    const std::string e = LowerCase(ExtractFileExt(lowerName));
    const bool mine = FMimeRow ? (e == ".b64" || e == ".mim") : (e == ".uue" || e == ".uu" || e == ".xxe");
    return mine ? e.size() : 0;
}

void TUUEncode::SetArchiveFile(const std::string& name) {
    TCompBase::SetArchiveFile(name);
    const std::string ext = LowerCase(ExtractFileExt(FArchiveFile));
    if (ext == ".xxe")
        FCompressMethod = cmXXEncode;
    else if (ext == ".b64" || ext == ".mim")
        FCompressMethod = cmBase64;
    else if (ext == ".uue" || ext == ".uu")
        FCompressMethod = cmUUEncode;
}

void TUUEncode::CheckSettings() {
    if (FSwitch == swDelete || FSwitch == swRead)
        throw EDavError(kMsgWrongArchiveType, "an encoded file holds no entries to change");
    if (!SupportsMethod(FCompressMethod)) throw EDavError(E_UNSUPPORTED_METHOD, "not a mail encoding");
    DropParts();
    FOutputs.clear();
    FEncoded = false;
}

void TUUEncode::DropParts() {
    for (TPart& p : FParts) {
        if (p.Fd >= 0) ::close(p.Fd);
        if (!p.Temp.empty()) ::unlink(p.Temp.c_str());
    }
    FParts.clear();
}

void TUUEncode::CompressEntry(TStream32& out, TCompressFileInfo& entry) {
    if (entry.IsDir) throw TEntryFailed{0}; // a folder is no file to encode: nothing is said
    if (FEncoded) {
        ReportProblem(entry.SourcePath, kMsgWrongArchiveType, "an encoded file holds one file; not added");
        throw TEntryFailed{kMsgWrongArchiveType};
    }
    // A split ZIP goes volume after volume, each in a whole encoded file of its own that says
    // which volume of how many it is, so that the decoder walks on to the next.
    const std::vector<std::string> sources = ZipVolumes(entry.SourcePath);
    const int volumes = static_cast<int>(sources.size());
    int64_t size = 0;
    std::vector<struct stat> stats(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string name = ExtractFileName(sources[i]);
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F) {
                ReportProblem(sources[i], E_INVALID_NAME, "control characters cannot stand in a begin line");
                throw TEntryFailed{E_INVALID_NAME};
            }
        if (::stat(sources[i].c_str(), &stats[i]) != 0 || !S_ISREG(stats[i].st_mode)) {
            ReportProblem(sources[i], E_OPEN_FILE, "a volume of the split archive is missing");
            throw TEntryFailed{E_OPEN_FILE};
        }
        size += stats[i].st_size;
    }

    const bool b64 = FCompressMethod == cmBase64;
    const char* alphabet = b64 ? kB64 : FCompressMethod == cmXXEncode ? kXX : kUU;
    const int64_t perLine = b64 ? 57 : 45;
    const int64_t linesPerFile = FKBytesPerVolume > 0 ? std::max<int64_t>(1, 16LL * FKBytesPerVolume - 3) : 0;
    {
        int64_t files = 0;
        for (const struct stat& st : stats) {
            const int64_t lines = (st.st_size + perLine - 1) / perLine;
            files += linesPerFile > 0 ? std::max<int64_t>(1, (lines + linesPerFile - 1) / linesPerFile) : 1;
        }
        if (files > kMaxFiles)
            throw EDavError(E_MAX_VOLUMES, std::to_string(files) + " files would be needed; at most " +
                                               std::to_string(kMaxFiles) +
                                               " can be named: raise the part size");
    }

    // Text goes to the current output: the driver's file first, then each part of our own.
    std::string text;
    int partFd = -1;
    auto flush = [&]() {
        if (text.empty()) return;
        if (partFd < 0) {
            WriteOut(out, text.data(), static_cast<int64_t>(text.size()));
        } else {
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(partFd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE,
                                    FParts.back().Final + ": " + std::strerror(errno));
                done += static_cast<size_t>(n);
            }
        }
        text.clear();
    };
    std::string volume = FArchiveFile;
    int files = 1;
    int64_t linesHere = 0;
    auto nextFile = [&]() {
        flush();
        if (files >= kMaxFiles)
            throw EDavError(E_MAX_VOLUMES, "at most " + std::to_string(kMaxFiles) + " files can be named");
        volume = TUUDecode::NextVolumeName(volume, files);
        ++files;
        std::string folder = ExtractFileDir(FArchiveFile);
        if (folder.empty()) folder = ".";
        TPart part;
        part.Final = volume;
        part.Fd = platform::CreateTempFile(folder, "dav", part.Temp);
        if (part.Fd < 0) throw EDavError(E_OPEN_FILE, volume + ": " + std::strerror(errno));
        ::fchmod(part.Fd, 0666 & ~CurrentUmask());
        partFd = part.Fd;
        FParts.push_back(std::move(part));
        linesHere = 0;
    };
    auto line = [&](const uint8_t* p, size_t n) {
        if (linesPerFile > 0 && linesHere == linesPerFile) nextFile();
        ++linesHere;
        if (!b64) text += alphabet[n];
        for (size_t i = 0; i < n; i += 3) {
            const uint32_t b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
            const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
            text += alphabet[(v >> 18) & 63];
            text += alphabet[(v >> 12) & 63];
            text += b64 && i + 1 >= n ? '=' : alphabet[(v >> 6) & 63];
            text += b64 && i + 2 >= n ? '=' : alphabet[v & 63];
        }
        text += '\n';
        if (text.size() >= kFlushAt) flush();
    };

    int64_t done = 0;
    std::vector<uint8_t> buf(32768 + 64);
    for (int v = 0; v < volumes; ++v) {
        const std::string& source = sources[static_cast<size_t>(v)];
        const std::string name = ExtractFileName(source);
        const struct stat& st = stats[static_cast<size_t>(v)];
        if (v > 0) nextFile();
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | (FFollowLinks ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            ReportProblem(source, E_OPEN_FILE, std::strerror(errno));
            throw TEntryFailed{E_OPEN_FILE};
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};

        // The volume line comes first, where it is a header of the MIME part and text before the
        // begin line that uudecode passes over.
        if (volumes > 1)
            text += "X-Zip-Volume: " + std::to_string(v + 1) + " of " + std::to_string(volumes) + "\n";
        if (b64) {
            text += "MIME-Version: 1.0\n";
            text += "Content-Type: " + ContentType(name) + "; " + MimeParameter("name", name) + "\n";
            text += "Content-Transfer-Encoding: base64\n";
            // The size lets a reader know that a split part is not the whole file.
            text += "Content-Disposition: attachment; " + MimeParameter("filename", name) +
                    "; size=" + std::to_string(st.st_size) + "\n";
            text += std::string("X-Mailer: B64Encode ") + kVersion + " (Quoven Dale)\n\n";
        } else {
            text += std::string(FCompressMethod == cmXXEncode ? "XXEncode " : "UUEncode ") + kVersion +
                    " (Quoven Dale)\n\n";
            if (FWriteTableToFile)
                text += "table\n" + std::string(alphabet, 32) + "\n" + std::string(alphabet + 32, 32) + "\n";
            char mode[16];
            std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
            text += std::string("begin ") + mode + " " + name + "\n";
        }

        TRunningCrc crc;
        size_t have = 0;
        int64_t total = 0;
        bool eof = false;
        while (!eof) {
            if (IsCancelled()) throw EDavError(E_CANCELED);
            const int64_t got = ReadSource(fd, buf.data() + have, 32768);
            if (got < 0) {
                if (errno == EINTR) continue;
                ReportProblem(source, E_READ_FILE, std::strerror(errno));
                throw TEntryFailed{E_READ_FILE};
            }
            eof = got == 0;
            crc.Update(buf.data() + have, static_cast<size_t>(got));
            have += static_cast<size_t>(got);
            total += got;
            size_t at = 0;
            for (; have - at >= static_cast<size_t>(perLine); at += static_cast<size_t>(perLine))
                line(buf.data() + at, static_cast<size_t>(perLine));
            if (eof && have > at) {
                line(buf.data() + at, have - at);
                at = have;
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            DoProgress(size, std::min(done + total, size), FTotalBytes,
                       FDoneBytes + std::min(done + total, size));
        }
        done += total;
        if (!b64) {
            text += alphabet[0];
            text += "\nend\n" + std::to_string(total) + " bytes\n";
            if (v + 1 == volumes && files > 1) text += "encoded into " + std::to_string(files) + " file(s)\n";
        }
        // What a moved source is checked against before it is deleted: the file named, not the set.
        if (v + 1 == volumes) entry.WrittenCrc = crc.Final();
    }
    flush();
    FEncoded = true;
}

void TUUEncode::WriteDirectory(TStream32&, TCompressHeaderObj&) {
    if (!FEncoded) throw EDavError(kMsgNothingToDo, "no file was encoded");
    // The parts go into place before the first file, which the driver renames last: a reader that
    // finds the first finds the rest.
    FOutputs.assign(1, FArchiveFile);
    for (TPart& p : FParts) {
        if (::fsync(p.Fd) != 0 || ::close(p.Fd) != 0) {
            p.Fd = -1;
            throw EDavError(E_WRITE_FILE, p.Final + ": " + std::strerror(errno));
        }
        p.Fd = -1;
        if (::rename(p.Temp.c_str(), p.Final.c_str()) != 0)
            throw EDavError(E_WRITE_FILE, p.Final + ": " + std::strerror(errno));
        p.Temp.clear();
        FOutputs.push_back(p.Final);
    }
    FParts.clear();
}

} // namespace dav
