// The page of one open archive: folder tree, file list, filter box, comment memo and status line.
// The listing runs on the page's own worker thread; the rows reach the widgets on the window
// thread in batches, so the worker never touches a widget.
#pragma once

#include "davRirED.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QSplitter;
class QTableView;
class QThread;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

struct TFileRow {
    std::string Name; // the file part of the entry's name, UTF-8 (short names need no allocation)
    int Folder = 0;   // index into the model's folder table
    double Date = 0;  // TDateTime; NaN when the archive stores none
    qint64 Size = 0;
    qint64 Packed = 0;
    int Ratio = 0;
};

// The file list: every batch from the worker is kept whole as one chunk, so appending costs the
// window thread no copying and a million rows stay cheap to show.
class TFileListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum TColumn { colName, colModified, colSize, colPacked, colRatio, colFolder, colCount };
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Clear();
    // newFolders extend the folder table that the rows' Folder indexes point into.
    void Append(std::vector<TFileRow>&& rows, const QStringList& newFolders);
    const TFileRow& Row(int row) const;
    QString NameOf(int row) const;
    // The folder of a row as shown: '/' separated, without a trailing '/'.
    QString FolderOf(int row) const;

  private:
    std::vector<std::vector<TFileRow>> chunks_;
    std::vector<int> chunkStarts_; // the first row of each chunk
    int count_ = 0;
    mutable size_t lastChunk_ = 0; // views ask for neighbouring rows
    QStringList folders_;
    mutable QHash<QString, QIcon> icons_;
    QIcon IconFor(const QString& name) const;
};

class TFrame1 : public QWidget {
    Q_OBJECT
  public:
    TFrame1(int pageNumber, const QString& archive, QWidget* parent = nullptr);
    ~TFrame1() override;

    int PageNumber() const { return pageNumber_; }
    const QString& ArchiveFile() const { return archive_; }
    // Known after the first listing.
    dav::TArcType ArcType() const { return arcType_; }
    bool UsedExternalArchiver() const { return external_; }
    bool Loading() const { return loading_; }
    // "" (all entries), "<root>/" (entries without a folder) or "folder/sub/".
    const QString& FolderFilter() const { return folderFilter_; }
    // The page's listing component; the worker owns it while a listing runs, so use it only
    // when Loading() is false.
    dav::TRirED& RirED1() { return rired_; }

    // Lists the archive again with the filter box's mask and the selected folder, cancelling a
    // listing that still runs.
    void StartListing();
    // The folder-click handler: the selected node becomes the folder filter, then the list is read.
    void FolderClick();
    // The refresh button (and Enter in the filter box).
    void Refresh();
    // Stops a running listing and waits for its worker.
    void StopListing();

    // A node's folder path: the texts below the root node, each followed by '/'.
    static QString NodePath(const QTreeWidgetItem* node);

    // Controls, for the main window and the tests.
    QTreeWidget* FolderTree() const { return tree_; }
    QTableView* FileList() const { return list_; }
    TFileListModel* Model() const { return model_; }
    QComboBox* FilterBox() const { return filter_; }
    QPlainTextEdit* CommentMemo() const { return memo_; }
    QLabel* StatusText() const { return status_; }
    QToolButton* FoldersButton() const { return btnFolders_; }
    QToolButton* CommentButton() const { return btnComment_; }
    QToolButton* CloseButton() const { return btnClose_; }

    // The totals text of the status line.
    static QString TotalsText(qint64 files, qint64 size, int ratio);

  signals:
    void closeRequested(int pageNumber);
    // Emitted on the window thread when a listing has filled the page.
    void listingFinished();

  private:
    struct TBatch;
    struct TResult;
    void ShowLoading(bool on);
    void RunWorker(int generation, QString archive, std::string mask, std::string folderFilter);
    void OnBatch(int generation, TBatch& batch);
    void OnDone(int generation, TResult& result);
    void AddFolders(const QStringList& folders);

    int pageNumber_;
    QString archive_;
    dav::TRirED rired_;
    dav::TArcType arcType_ = dav::atNA;
    bool external_ = false;
    bool loading_ = false;
    int generation_ = 0;
    QString folderFilter_;
    QThread* worker_ = nullptr;
    std::atomic<bool> cancel_{false};

    QTreeWidget* tree_ = nullptr;
    QTreeWidgetItem* rootNode_ = nullptr;
    QHash<QString, QTreeWidgetItem*> folderNodes_; // by folder path
    QTableView* list_ = nullptr;
    TFileListModel* model_ = nullptr;
    QComboBox* filter_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* animation_ = nullptr;
    QLabel* loadingLabel_ = nullptr;
    QToolButton* btnFolders_ = nullptr;
    QToolButton* btnComment_ = nullptr;
    QToolButton* btnRefresh_ = nullptr;
    QToolButton* btnClose_ = nullptr;
};
