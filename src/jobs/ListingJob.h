// Lists one archive on a worker: detection, then the engine's listing component or the external
// archiver as the format table routes it, with the folder filter applied and every folder
// collected. Pages use it, and so can anything else that needs an archive's entries as rows.
#pragma once

#include "jobs/EngineJob.h"

#include "davConsts.h"

#include <QStringList>

#include <functional>
#include <string>
#include <vector>

struct TFileRow {
    std::string Name; // the file part of the entry's name, UTF-8 (short names need no allocation)
    int Folder = 0;   // index into the folder table that the batches build up
    double Date = 0;  // TDateTime; NaN when the archive stores none
    qint64 Size = 0;
    qint64 Packed = 0;
    int Ratio = 0;
};

struct TListingRequest {
    QString Archive;
    QString Mask = QStringLiteral("*.*");
    // "" (all entries), "<root>/" (entries without a folder) or "folder/sub/".
    QString FolderFilter;
};

struct TListingBatch {
    std::vector<TFileRow> Rows;
    QStringList NewFolders; // extend the folder table that the rows' Folder indexes point into
};

struct TListingResult {
    dav::TArcType Type = dav::atNA;
    bool External = false;
    bool Started = true;      // the external archiver could be started
    bool Unsupported = false; // the external archiver rejected the archive
    bool HaveTotals = false;
    qint64 Files = 0;
    qint64 Size = 0;
    int Ratio = 0;
    QString Comment;
    QStringList Folders; // every folder of the listing, in first-seen order
    // The ZIP directory was damaged; Declined when the user chose not to read the local headers.
    bool DamagedDirectory = false;
    bool Declined = false;
    bool Cancelled = false;
};

class TListingJob : public TEngineJob {
  public:
    explicit TListingJob(TListingRequest request) : request_(std::move(request)) {}

    // Both run on the window thread.
    std::function<void(TListingBatch& batch)> OnBatch;
    std::function<void(TListingResult& result)> OnDone;

    QString Name() const override { return QStringLiteral("thOpenArchive"); }
    void Run(TJobContext& context) override;
    void Finished(bool cancelled) override;

  private:
    TListingRequest request_;
    TListingResult result_; // the worker's until Finished
};
