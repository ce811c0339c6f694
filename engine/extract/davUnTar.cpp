#include "davUnTar.h"

#include "davRirED_tar.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav {

namespace {

TDecodeResult CopyMember(TDecodeJob& job) {
    return static_cast<TUnTar&>(job.Owner).CopyCurrent(job.Out);
}

constexpr TDecoderRow kDecoders[] = {{0, CopyMember}};

// The name the masks and the hard links see: a folder's trailing "/" left out.
std::string MemberName(const std::string& stored) {
    std::string s = stored;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

int64_t Clamped(uint64_t v) {
    return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
}

constexpr size_t kCopyBlock = 65536;

} // namespace

TUnTar::TUnTar() {
    FRestoreFolders = true;
}

TUnTar::~TUnTar() {
    if (FLinkSource >= 0) ::close(FLinkSource);
}

std::span<const TDecoderRow> TUnTar::Decoders() const {
    return kDecoders;
}

TDecodeResult TUnTar::CopyCurrent(TEntrySink& sink) {
    std::vector<uint8_t> buf(kCopyBlock);
    if (FLinkSource >= 0) {
        int64_t left = FEntry.UnpackedSize;
        while (left > 0) {
            const ssize_t got = ::read(FLinkSource, buf.data(), std::min<size_t>(buf.size(), size_t(left)));
            if (got <= 0) {
                ReportError(FEntry.StoredName, "the file it links to changed while it was copied",
                            E_READ_FILE, FVolumeName);
                return drReported;
            }
            left -= got;
            if (!sink.Write(buf.data(), got)) return sink.Failed() ? drWriteFailed : drCancelled;
        }
        SetCrcResult(FEntry.Crc);
        return drOk;
    }
    while (FDataLeft > 0) {
        const int64_t want = static_cast<int64_t>(std::min<uint64_t>(FDataLeft, buf.size()));
        const int64_t got = FReader->ReadData(buf.data(), want);
        if (got <= 0) {
            // A size field that runs past the end of the file: nothing after it can be found.
            ReportError(FEntry.StoredName, "the archive ends inside the member's data", E_READ_FILE,
                        FVolumeName);
            sink.Abandon(Clamped(FDataLeft));
            FStop = true;
            return drReported;
        }
        FDataLeft -= static_cast<uint64_t>(got);
        if (!sink.Write(buf.data(), got)) return sink.Failed() ? drWriteFailed : drCancelled;
    }
    SetCrcResult(FEntry.Crc);
    return drOk;
}

void TUnTar::SkipMember(const TTarEntry& member, const std::string& why) {
    if (Target() != etFiles) {
        // Nothing of it would be written: its header read well, which is all a test can tell.
        if (OnEnd) OnEnd(this, FEntry.StoredName, true);
        return;
    }
    ReportError(MemberName(member.Name), why, 26800, FVolumeName); // "Skipped File"
}

void TUnTar::CopyHardLink(const TTarEntry& member) {
    const auto it = FWritten.find(MemberName(member.LinkName));
    const std::string target = "'" + member.LinkName + "'";
    if (Target() != etFiles) return SkipMember(member, "");
    if (it == FWritten.end())
        return SkipMember(member, "a hard link to " + target + ", a file this run did not extract");
    const TWritten& w = it->second;
    if (FEntry.OutputPath == w.Path) return SkipMember(member, "a hard link to itself");
    const int fd = ::open(w.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // Only the very file this run wrote is read: anything else now standing at its name is not ours.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != w.Device ||
        st.st_ino != w.Inode || st.st_size != w.Size) {
        if (fd >= 0) ::close(fd);
        return SkipMember(member,
                          "a hard link to " + target + ", whose file has changed since it was extracted");
    }
    FLinkSource = fd;
    FEntry.PackedSize = 0;
    FEntry.UnpackedSize = w.Size;
    FTotalUnpacked = SaturatingAdd(FTotalUnpacked, w.Size);
    FRunRemaining = SaturatingAdd(FRunRemaining, w.Size);
    TEntryParts parts;
    parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
        TDecodeJob job{*this, *FArchive, nullptr, 0, w.Size, sink};
        return decoder(job);
    };
    const std::string name = FEntry.StoredName;
    try {
        if (ExtractEntry(parts)) {
            struct stat made {};
            if (::lstat(FEntry.OutputPath.c_str(), &made) == 0)
                FWritten[name] = {FEntry.OutputPath, made.st_dev, made.st_ino, w.Size};
        }
    } catch (const EDavError&) {
    }
    ::close(FLinkSource);
    FLinkSource = -1;
}

void TUnTar::ExtractMember(const TTarEntry& member) {
    const std::string name = MemberName(member.Name);
    if (!Selected(name)) return;
    const bool folder = member.Kind == TTarKind::Directory;
    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    e.StoredName = name;
    e.Method = 0;
    e.PackedSize = e.UnpackedSize = Clamped(member.Size);
    e.DosDate = UnixTimeToDosDate(member.MTime);
    e.UnixTime = member.MTime;
    e.UnixMode = member.Mode & 0777;
    e.Attributes = folder ? 0x10 : 0;
    e.OutputPath = Target() == etFiles ? OutputPath(folder ? name + "/" : name) : name;
    FDataLeft = member.Size;

    switch (member.Kind) {
    case TTarKind::File:
        if (member.TypeFlag == 'S' || member.RealSize != member.Size) {
            ReportError(name, "a sparse file", E_UNSUPPORTED_METHOD, FVolumeName);
            SkipAccounting();
            EndEntryFailed();
            return;
        }
        break;
    case TTarKind::Directory:
        break;
    case TTarKind::HardLink:
        return CopyHardLink(member);
    case TTarKind::SymLink:
        return SkipMember(member, "a symbolic link to '" + member.LinkName + "', and links are never made");
    case TTarKind::CharDevice:
        return SkipMember(member, "a character device");
    case TTarKind::BlockDevice:
        return SkipMember(member, "a block device");
    case TTarKind::Fifo:
        return SkipMember(member, "a FIFO");
    case TTarKind::Other:
        return SkipMember(member, member.TypeFlag == 'V' ? "a volume label"
                                                         : std::string("a member of type '") +
                                                               member.TypeFlag + "', which is not extracted");
    }

    TEntryParts parts;
    parts.Method = 0;
    parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
        TDecodeJob job{*this, *FArchive, nullptr, e.PackedSize, e.UnpackedSize, sink};
        return decoder(job);
    };
    try {
        if (ExtractEntry(parts) && !folder && Target() == etFiles) {
            struct stat made {};
            if (::lstat(e.OutputPath.c_str(), &made) == 0 && S_ISREG(made.st_mode))
                FWritten[name] = {e.OutputPath, made.st_dev, made.st_ino, made.st_size};
        }
    } catch (const EDavError&) {
        // The entry ends; the next one goes on.
    }
}

void TUnTar::ExtractEntries(TStream32* archive) {
    if (!archive && !FSource) return;
    const int64_t start = std::max<int64_t>(FArchiveOffset, 0);
    FWritten.clear();
    FStop = false;
    if (FSource) {
        // One pass only: the totals are what the caller knows of the TAR's size.
        FTotalPacked = FTotalUnpacked = std::max<int64_t>(FSizeHint, 0);
    } else {
        // The totals for progress: headers only, the data passed over.
        TTarFileSource source(*archive, start);
        TTarReader reader(source);
        TTarEntry m;
        while (!IsCancelled() && reader.Next(m) == TTarStatus::Entry) {
            if (m.Kind != TTarKind::File || !Selected(MemberName(m.Name))) continue;
            FTotalPacked = SaturatingAdd(FTotalPacked, Clamped(m.Size));
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked, Clamped(m.Size));
            FNewestDate = std::max(FNewestDate, UnixTimeToDosDate(m.MTime));
        }
    }
    FRunRemaining = FTotalUnpacked;

    // A streamed TAR has no archive stream; the decoders never read it.
    TMemoryStream32 none;
    std::optional<TTarFileSource> fileSource;
    if (!FSource) fileSource.emplace(*archive, start);
    TTarReader reader(FSource ? *FSource : static_cast<TTarSource&>(*fileSource));
    FReader = &reader;
    FArchive = archive ? archive : &none;
    while (!IsCancelled() && !FStop) {
        TTarEntry m;
        const TTarStatus status = reader.Next(m);
        if (status == TTarStatus::End) break;
        if (status == TTarStatus::Damaged) {
            ReportError(FArchiveFile,
                        "a damaged header after " + std::to_string(reader.Count()) + " members, at offset " +
                            std::to_string(reader.Position()),
                        E_BAD_HEADER, FVolumeName);
            break;
        }
        if (status == TTarStatus::Truncated) {
            ReportError(FArchiveFile, "the archive ends inside a member", E_READ_FILE, FVolumeName);
            break;
        }
        ExtractMember(m);
    }
    FReader = nullptr;
    FArchive = nullptr;
}

} // namespace dav
