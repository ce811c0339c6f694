#include "jobs/ListingJob.h"

#include "ExternalArchiver.h"
#include "davFormats.h"
#include "davGbls.h"
#include "davRirED.h"

#include <QFileInfo>

#include <limits>
#include <unordered_map>

namespace {

constexpr int kMaxCommentBytes = 65535;

// "yyyy-mm-dd" and "HH:MM:SS" of the external archiver; NaN when the archive stores no date.
double ParseExternalDate(const QString& date, const QString& time) {
    if (date.size() != 10) return std::numeric_limits<double>::quiet_NaN();
    int h = 0, mi = 0, s = 0;
    if (time.size() == 8) {
        h = time.mid(0, 2).toInt();
        mi = time.mid(3, 2).toInt();
        s = time.mid(6, 2).toInt();
    }
    dav::TDateTime out = 0;
    if (!dav::TryEncodeDateTime(date.mid(0, 4).toInt(), date.mid(5, 2).toInt(), date.mid(8, 2).toInt(), h, mi,
                                s, out))
        return std::numeric_limits<double>::quiet_NaN();
    return out;
}

} // namespace

void TListingJob::Run(TJobContext& context) {
    using namespace dav;
    const std::string archive = request_.Archive.toStdString();
    const std::string folderFilter = request_.FolderFilter.toStdString();
    TListingResult& result = result_;
    std::unordered_map<std::string, int> folderIndex;
    std::string lastFolder;
    int lastIndex = -1;
    qsizetype sentFolders = 0;

    TRowBatcher<TFileRow> rows([&](std::vector<TFileRow>&& batch) {
        auto b = std::make_shared<TListingBatch>();
        b->Rows = std::move(batch);
        while (sentFolders < result.Folders.size()) b->NewFolders << result.Folders[sentFolders++];
        context.Post([onBatch = OnBatch, b] {
            if (onBatch) onBatch(*b);
        });
    });
    // Files the folder, applies the folder filter and keeps the row; the name is '/' separated.
    auto add = [&](const std::string& name, double date, qint64 size, qint64 packed, int ratio) {
        const size_t slash = name.rfind('/');
        const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
        if (fileStart == name.size()) return; // a folder entry
        if (lastIndex < 0 || name.compare(0, fileStart, lastFolder) != 0 || lastFolder.size() != fileStart) {
            lastFolder.assign(name, 0, fileStart);
            auto [it, inserted] = folderIndex.try_emplace(lastFolder, static_cast<int>(folderIndex.size()));
            if (inserted) result.Folders << QString::fromStdString(lastFolder);
            lastIndex = it->second;
        }
        const bool shown = folderFilter.empty() || folderFilter == lastFolder ||
                           (folderFilter == "<root>/" && lastFolder.empty());
        if (shown) rows.Add(TFileRow{name.substr(fileStart), lastIndex, date, size, packed, ratio});
    };

    // One component per run: its handlers point into this run's context.
    TRirED rired;
    rired.SetTranslateOemChar(false);
    context.ForwardEvents(rired);
    rired.OnCorruptZipHeader = [&, ask = rired.OnCorruptZipHeader](TZipCommon* sender, THeaderTypeState flags,
                                                                   bool& cancel) {
        result.DamagedDirectory = true;
        ask(sender, flags, cancel);
        result.Declined = cancel && !context.Cancelled();
    };
    // Detection reads the file, so it runs here and not on the window thread.
    rired.SetArchiveFile(archive);
    rired.SetFileSpec({request_.Mask.toStdString()});
    result.Type = rired.ArcType();
    result.External = ListingRoute(result.Type, archive) != frEngine;

    if (!result.External && !context.Cancelled()) {
        rired.OnRead = [&](TZipCommon* sender, int64_t, int) {
            if (context.CheckCancel(*sender)) return;
            add(sender->EntryName(), sender->FileDate(), sender->UnpackedSize(), sender->PackedSize(),
                sender->Ratio());
        };
        // Every header passes here, also those the mask leaves out, so a cancel is seen at once.
        rired.OnReadFile = [&](TZipCommon* sender, const std::string&) { context.CheckCancel(*sender); };
        rired.OnTotals = [&](TZipCommon*, int64_t, int64_t packSize, int ratio, int numFiles) {
            result.HaveTotals = true;
            result.Files = numFiles;
            result.Size = result.Type == atBz2 ? QFileInfo(request_.Archive).size() : packSize;
            result.Ratio = ratio;
        };
        rired.Activate();
        std::string comment = rired.MainComment().Text();
        if (comment.size() > kMaxCommentBytes) comment.resize(kMaxCommentBytes);
        result.Comment = QString::fromUtf8(comment);
    } else if (result.External && !context.Cancelled()) {
        const TExternalListing listing = ListExternal(request_.Archive, [&] { return context.Cancelled(); });
        result.Started = listing.Started;
        result.Unsupported = listing.Unsupported;
        for (const TExternalEntry& e : listing.Entries) {
            if (context.Cancelled()) break;
            const std::string name = e.Name.toStdString();
            bool selected = false;
            try {
                selected = rired.EntrySelected(name);
            } catch (const std::exception&) {
                // A mask that cannot be read selects nothing, as in the engine's own listing.
            }
            if (selected)
                add(name, ParseExternalDate(e.Date, e.Time), e.Size, e.Packed,
                    ExternalRatio(e.Size, e.Packed));
        }
        if (listing.HaveTotals) {
            result.HaveTotals = true;
            result.Files = listing.TotalFiles;
            result.Size = listing.TotalSizeEmpty ? QFileInfo(request_.Archive).size() : listing.TotalSize;
            result.Ratio = ExternalRatio(listing.TotalSize, listing.TotalPacked);
        }
    }
    rows.Flush();
}

void TListingJob::Finished(bool cancelled) {
    result_.Cancelled = cancelled;
    if (OnDone) OnDone(result_);
}
