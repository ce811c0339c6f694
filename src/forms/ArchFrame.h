// The page of one open archive: folder tree, file list, filter box, comment memo and status line.
// The listing runs as a job on the page's bridge; the rows reach the widgets on the window thread in
// batches, so the worker never touches a widget.
#pragma once

#include "jobs/EngineJob.h"
#include "jobs/ListingJob.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QSplitter;
class QTableView;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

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
    // The first engine errors of the last listing, in the order they came, and how many there were.
    const std::vector<TJobError>& Errors() const { return errors_; }
    qint64 ErrorCount() const { return errorCount_; }
    TJobBridge* Bridge() const { return bridge_; }

    // Lists the archive again with the filter box's mask and the selected folder, cancelling a
    // listing that still runs.
    void StartListing();
    // The folder-click handler: the selected node becomes the folder filter, then the list is read.
    void FolderClick();
    // The refresh button (and Enter in the filter box).
    void Refresh();
    // Stops a running listing and waits for its worker.
    void StopListing();
    // Saves an edited comment memo through the engine on a worker; the page is listed again
    // afterwards. False when there was nothing to save. Called when the memo is left.
    bool SaveComment();
    bool SavingComment() const;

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

    // Does, in short steps on the window thread's idle time and on a worker, what the first page
    // of a process would otherwise do at once while it opens: the file-type database, the icons and
    // the first drawing of the page's controls. It works as a child of context named
    // "firstPagePreparer", which deletes itself when done; steps left when context goes are dropped.
    static void PrepareFirstPage(QObject* context);

    // The totals text of the status line.
    static QString TotalsText(qint64 files, qint64 size, int ratio);
    // What the status line adds for the errors of a listing: the first one with its number, and
    // how many more there were; empty without errors.
    static QString ErrorsText(const TJobError& first, qint64 count);

  signals:
    void closeRequested(int pageNumber);
    // Emitted on the window thread when a listing has filled the page.
    void listingFinished();
    // Emitted on the window thread when a comment save has ended.
    void commentSaved(bool ok);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ShowLoading(bool on);
    void OnDone(TListingResult& result);
    void AnswerQuestion(const TJobQuestion& question);
    void AddFolders(const QStringList& folders);

    int pageNumber_;
    QString archive_;
    dav::TArcType arcType_ = dav::atNA;
    bool external_ = false;
    bool loading_ = false;
    // While rows stream in, the list is drawn at most every kListingPaintMs: each drawing costs the
    // window thread milliseconds that the listing's own thread needs on a two-core machine.
    void ShowRowsSoon();
    QElapsedTimer lastRowsShown_;
    QTimer* rowsShownTimer_ = nullptr;
    bool damaged_ = false;
    QString folderFilter_;
    TJobBridge* bridge_ = nullptr;
    TJobBridge* commentBridge_ = nullptr; // a save must not be stopped by a new listing
    QString loadedComment_;               // what the archive held when last listed or saved
    std::vector<TJobError> errors_;
    qint64 errorCount_ = 0;

    QTreeWidget* tree_ = nullptr;
    QTreeWidgetItem* rootNode_ = nullptr;
    QHash<QString, QTreeWidgetItem*> folderNodes_; // by folder path
    QTableView* list_ = nullptr;
    TFileListModel* model_ = nullptr;
    QComboBox* filter_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* warning_ = nullptr;
    QProgressBar* animation_ = nullptr;
    QLabel* loadingLabel_ = nullptr;
    QToolButton* btnFolders_ = nullptr;
    QToolButton* btnComment_ = nullptr;
    QToolButton* btnRefresh_ = nullptr;
    QToolButton* btnClose_ = nullptr;
};
