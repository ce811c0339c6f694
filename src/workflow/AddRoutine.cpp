#include "workflow/AddRoutine.h"

#include "compress/davCompress.h"
#include "compress/davZip.h"
#include "davBase.h"
#include "davFormats.h"
#include "davGbls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace workflow {

namespace {

// A FileSpec holds at most this many entries; more items go in further runs.
constexpr size_t kItemsPerRun = 100;

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

dav::TArcType AddTargetType(dav::TArcType detected, const std::string& archive) {
    // A .tar.gz or .tar.bz2 is updated as its TAR; a plain GZip or BZip2 file holds one file, and
    // BH's writer would not keep the old entries.
    const dav::TArcType type = dav::WriterTypeForArchive(detected, archive);
    switch (type) {
    case dav::atGZip:
    case dav::atBz2:
    case dav::atBh:
        return dav::atNA;
    default:
        return dav::MakeWriter(type) ? type : dav::atNA;
    }
}

bool CanAddTo(dav::TArcType detected, const std::string& archive) {
    return AddTargetType(detected, archive) != dav::atNA;
}

dav::TArcType NewArchiveType(const std::string& archive) {
    const dav::TArcType type = dav::WriterTypeForName(archive);
    return type == dav::atNA ? dav::atZip : type;
}

std::string ArchiveForItems(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    const std::string folder = FolderOf(items.front());
    std::string name = FileNamePart(folder);
    std::erase(name, ':');
    if (name.empty()) name = "archive";
    return (folder == "/" ? std::string() : folder) + "/" + name + ".zip";
}

TAddReport RunAdd(const TAddRequest& r, const TAddHooks& h) {
    TAddReport report;
    report.Archive = r.Archive;
    struct stat st;
    const bool exists = ::stat(r.Archive.c_str(), &st) == 0;
    dav::TArcType type = r.NewType;
    if (exists) {
        dav::TZipCommon probe;
        probe.SetArchiveFile(r.Archive);
        type = AddTargetType(probe.ArcType(), r.Archive);
        if (type == dav::atNA) {
            report.Fatal = report.Refused = true;
            report.Lines.push_back({0, r.Archive,
                                    "Files cannot be added to an archive of this type: it would be replaced "
                                    "by one holding only the new files."});
            return report;
        }
        // The new archive takes the old one's place by a rename: its folder must be writable, and
        // no answer changes that.
        if (::access(FolderOf(r.Archive).c_str(), W_OK) != 0) {
            report.Fatal = true;
            report.Lines.push_back(
                {0, r.Archive, "The archive's folder cannot be written to; nothing was added."});
            return report;
        }
        // Read-only as the file's attributes say (the owner may not write), even where the caller
        // could write anyway.
        if ((st.st_mode & S_IWUSR) == 0 || ::access(r.Archive.c_str(), W_OK) != 0) {
            if (!h.AskWriteReadOnly) {
                report.Fatal = true;
                report.Lines.push_back({0, r.Archive, "The archive is read-only; nothing was added."});
                return report;
            }
            if (!h.AskWriteReadOnly(r.Archive)) {
                report.Cancelled = true;
                return report;
            }
            // The owner's write right, as a read-only file is made normal; the other bits stay.
            if (!S_ISREG(st.st_mode) || ::chmod(r.Archive.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0 ||
                ::access(r.Archive.c_str(), W_OK) != 0) {
                report.Fatal = true;
                report.Lines.push_back({25136, r.Archive,
                                        std::string(dav::MessageText(25136)) +
                                            ": the archive cannot be made writable; nothing was added."});
                return report;
            }
        }
    } else if (type == dav::atNA) {
        type = NewArchiveType(r.Archive);
    }
    // GZip and BZip2 hold one file each: never more than one item, and never over an existing file.
    if ((type == dav::atGZip || type == dav::atBz2) && r.Items.size() > 1) {
        report.Fatal = report.Refused = true;
        report.Lines.push_back({0, r.Archive, "A GZip or BZip2 file holds one file only."});
        return report;
    }
    std::vector<std::string> folders, files;
    for (const std::string& item : r.Items) {
        std::string path = item;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        struct stat is;
        if (::lstat(path.c_str(), &is) != 0) {
            report.Lines.push_back({25192, path, dav::MessageText(25192)});
            ++report.Problems;
        } else if (S_ISDIR(is.st_mode)) {
            folders.push_back(path + "/*");
        } else {
            files.push_back(path);
        }
    }
    // A file inside a folder that is added whole comes with that folder, not a second time.
    std::erase_if(files, [&folders](const std::string& file) {
        for (const std::string& f : folders)
            if (file.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0) return true;
        return false;
    });
    bool confirm = true, replaceAll = true;
    bool finishing = false;
    for (const auto* group : {&folders, &files})
        for (size_t first = 0; first < group->size(); first += kItemsPerRun) {
            std::unique_ptr<dav::TCompressClass> w = dav::MakeWriter(type);
            if (!w) {
                report.Fatal = true;
                report.Lines.push_back({25244, r.Archive, dav::MessageText(25244)});
                return report;
            }
            dav::TCompressClass& c = *w;
            const auto checkCancel = [&] {
                if (!finishing && h.Cancelled && h.Cancelled() && !c.IsCancelled()) c.CancelProcess(true);
                return c.IsCancelled();
            };
            c.OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra,
                            const std::string&, int code) {
                if (code == dav::E_CANCELED) return;
                std::string text = dav::MessageText(code);
                if (!extra.empty() && extra != file) text += ": " + extra;
                report.Lines.push_back({code, file, text});
            };
            c.OnProgress = [&](dav::TZipCommon*, uint8_t byFile, uint8_t byArchive) {
                if (h.Progress) h.Progress(byFile, byArchive, {});
                checkCancel();
            };
            c.OnBegin = [&](dav::TZipCommon*, const std::string& name, int, bool& go) {
                if (h.Progress) h.Progress(0, -1, FileNamePart(name));
                if (checkCancel()) go = false;
            };
            c.OnTmpFileMoveBegin = [&](dav::TZipCommon*, const std::string&, const std::string&,
                                       bool& cancel) {
                cancel = false;
                finishing = true;
                if (h.Finishing) h.Finishing();
            };
            c.OnReplaceFile = [&](dav::TZipCommon*, const std::string& stored, const std::string&,
                                  dav::TDateTime date, dav::TDateTime newDate, int64_t size, int64_t newSize,
                                  int, int, bool& replace) {
                replace = replaceAll;
                if (!confirm || !h.AskReplace || checkCancel()) return;
                switch (
                    h.AskReplace(stored, TFileFacts{true, size, date}, TFileFacts{true, newSize, newDate})) {
                case oaYes:
                    replace = true;
                    break;
                case oaYesToAll:
                    confirm = false;
                    replace = replaceAll = true;
                    break;
                case oaNoToAll:
                    confirm = false;
                    replaceAll = false;
                    replace = false;
                    break;
                case oaNo:
                    replace = false;
                    break;
                case oaCancel:
                    replace = false;
                    c.CancelProcess(true);
                    break;
                }
            };
            c.SetArchiveFile(r.Archive);
            c.SetSwitch(dav::swAdd);
            c.SetRecurseDirs(group == &folders);
            c.SetIncludeHiddenDirs(true);
            c.SetStoreEmptySubDirs(true);
            // Stored names are relative to the folder the items were chosen in.
            c.SetStoredDirNames(dav::sdExplorer_UserDefineDefaultDir);
            c.SetDefaultDir(r.BaseDir.empty() && !r.Items.empty() ? FolderOf(r.Items.front()) : r.BaseDir);
            c.SetDeleteOptions(dav::doFinal);
            switch (r.Level) {
            case alNone:
                c.SetCompressMethod(dav::cmStore);
                break;
            case alMaximum:
            case alNormal:
            case alFast:
            case alSuperFast:
                c.SetCompressMethod(dav::cmDeflate);
                c.SetDeflateType(r.Level == alMaximum  ? dav::dtDeflateX
                                 : r.Level == alNormal ? dav::dtDeflateN
                                 : r.Level == alFast   ? dav::dtDeflateS
                                                       : dav::dtDeflateF);
                break;
            }
            if (r.Password) {
                c.SetPassword(*r.Password);
                c.SetEncryptionMethod(r.Aes ? dav::emAes2_256 : dav::emZip_V2);
            }
            c.SetFileSpec(dav::TStrings(
                group->begin() + static_cast<long>(first),
                group->begin() + static_cast<long>(std::min(group->size(), first + kItemsPerRun))));
            report.Added += c.Compress();
            if (c.IsCancelled()) {
                report.Cancelled = true;
                return report;
            }
            if (c.RunFailed()) {
                report.Fatal = true;
                return report;
            }
            report.Problems += c.ProblemCount();
            finishing = false;
        }
    return report;
}

bool CanEditComment(dav::TArcType type) {
    const std::unique_ptr<dav::TCompressClass> w = dav::MakeWriter(type);
    return dynamic_cast<dav::TZipBase*>(w.get()) != nullptr;
}

TAddReport SaveArchiveComment(const std::string& archive, const std::string& text) {
    TAddReport report;
    report.Archive = archive;
    dav::TZipCommon probe;
    probe.SetArchiveFile(archive);
    std::unique_ptr<dav::TCompressClass> w = dav::MakeWriter(probe.ArcType());
    auto* zip = dynamic_cast<dav::TZipBase*>(w.get());
    if (!zip) {
        report.Fatal = report.Refused = true;
        report.Lines.push_back({0, archive, "Archives of this type keep no comment."});
        return report;
    }
    zip->OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra,
                       const std::string&, int code) {
        std::string line = dav::MessageText(code);
        if (!extra.empty() && extra != file) line += ": " + extra;
        report.Lines.push_back({code, file, line, extra});
    };
    zip->OnTmpFileMoveBegin = [](dav::TZipCommon*, const std::string&, const std::string&, bool& cancel) {
        cancel = false;
    };
    zip->SetArchiveFile(archive);
    zip->SetDeleteOptions(dav::doFinal);
    const bool saved = zip->LoadComments() >= 0 && zip->SetArchiveComment(text) && zip->FinishComment(true);
    if (!saved) {
        zip->FinishComment(false);
        report.Fatal = true;
        if (report.Lines.empty()) report.Lines.push_back({0, archive, "The comment could not be saved."});
    }
    return report;
}

int TAddReport::ExitStatus() const {
    if (Fatal) return 2;
    if (Success()) return 0;
    return Added > 0 ? 1 : 2;
}

std::string TAddReport::Summary() const {
    if (Success()) return {};
    if (Refused || (Fatal && !Lines.empty())) return Lines.front().Text;
    if (Cancelled) return "Adding cancelled: the archive was left as it was.";
    return std::to_string(Added) + (Added == 1 ? " file was" : " files were") + " added, with " +
           std::to_string(std::max<size_t>(Lines.size(), size_t(Problems))) + " problems.";
}

std::string TAddReport::Details() const {
    std::string s;
    for (const TReportLine& l : Lines) {
        if (!l.Name.empty()) s += l.Name + ": ";
        s += l.Text;
        if (l.Code) s += " (" + std::to_string(l.Code) + ")";
        s += '\n';
    }
    return s;
}

} // namespace workflow
