#include "forms/ArchFrame.h"

#include "AppMessages.h"
#include "ExternalArchiver.h"
#include "WinSystemFunctionsUnit.h"
#include "davGbls.h"
#include "forms/TranslateFormUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace {

constexpr int kMaxCommentBytes = 65535;

// Cached: the style builds a standard icon by decoding every size of its picture, which costs
// milliseconds per call, and a tree may hold thousands of folders.
QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
    static QHash<QString, QIcon> cache;
    const QString key = QLatin1String(name);
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    QIcon icon = QIcon::fromTheme(key);
    if (icon.isNull()) icon = QApplication::style()->standardIcon(fallback);
    cache.insert(key, icon);
    return icon;
}

QString FormatDate(double value) {
    if (std::isnan(value)) return {};
    int y, mo, d, h, mi, s;
    dav::DecodeDateTime(value, y, mo, d, h, mi, s);
    return QString::asprintf("%02d.%02d.%04d %02d:%02d:%02d", d, mo, y, h, mi, s);
}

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

// ---------------------------------------------------------------- TFileListModel

int TFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count_;
}
int TFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

const TFileRow& TFileListModel::Row(int row) const {
    if (lastChunk_ >= chunks_.size() || row < chunkStarts_[lastChunk_] ||
        row >= chunkStarts_[lastChunk_] + static_cast<int>(chunks_[lastChunk_].size())) {
        lastChunk_ = static_cast<size_t>(std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), row) -
                                         chunkStarts_.begin() - 1);
    }
    return chunks_[lastChunk_][static_cast<size_t>(row - chunkStarts_[lastChunk_])];
}

QString TFileListModel::NameOf(int row) const {
    return QString::fromStdString(Row(row).Name);
}

QString TFileListModel::FolderOf(int row) const {
    QString f = folders_.value(Row(row).Folder);
    if (f.endsWith(QLatin1Char('/'))) f.chop(1);
    return f;
}

QIcon TFileListModel::IconFor(const QString& name) const {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot >= 0 ? name.mid(dot + 1).toLower() : QString();
    auto it = icons_.constFind(suffix);
    if (it != icons_.constEnd()) return *it;
    static const QMimeDatabase db;
    const QMimeType mime = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(mime.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
    if (icon.isNull()) icon = ThemeIcon("text-x-generic", QStyle::SP_FileIcon);
    icons_.insert(suffix, icon);
    return icon;
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count_) return {};
    const TFileRow& r = Row(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case colName:
            return QString::fromStdString(r.Name);
        case colModified:
            return FormatDate(r.Date);
        case colSize:
            return QString::number(r.Size);
        case colPacked:
            return QString::number(r.Packed);
        case colRatio:
            return QString::number(r.Ratio) + QLatin1Char('%');
        case colFolder:
            return FolderOf(index.row());
        }
        break;
    case Qt::DecorationRole:
        if (index.column() == colName) return IconFor(QString::fromStdString(r.Name));
        break;
    case Qt::TextAlignmentRole:
        if (index.column() == colSize || index.column() == colPacked || index.column() == colRatio)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    return {};
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) {
        static const char* const titles[colCount] = {"Filename", "Modified", "Size",
                                                     "Packed",   "Ratio",    "Folder"};
        if (section >= 0 && section < colCount) return QString::fromLatin1(titles[section]);
    } else if (role == Qt::TextAlignmentRole) {
        const bool right = section == colSize || section == colPacked || section == colRatio;
        return QVariant::fromValue((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    return {};
}

void TFileListModel::Clear() {
    beginResetModel();
    chunks_.clear();
    chunkStarts_.clear();
    lastChunk_ = 0;
    count_ = 0;
    folders_.clear();
    endResetModel();
}

void TFileListModel::Append(std::vector<TFileRow>&& rows, const QStringList& newFolders) {
    folders_ += newFolders;
    if (rows.empty()) return;
    const int added = static_cast<int>(rows.size());
    beginInsertRows({}, count_, count_ + added - 1);
    chunkStarts_.push_back(count_);
    chunks_.push_back(std::move(rows));
    count_ += added;
    endInsertRows();
}

// ---------------------------------------------------------------- TFrame1

struct TFrame1::TBatch {
    std::vector<TFileRow> Rows;
    QStringList NewFolders;
};

struct TFrame1::TResult {
    dav::TArcType Type = dav::atNA;
    bool External = false;
    bool Started = true;
    bool Unsupported = false;
    bool HaveTotals = false;
    qint64 Files = 0;
    qint64 Size = 0;
    int Ratio = 0;
    QString Comment;
    QStringList Folders; // every folder of the listing, in first-seen order
};

TFrame1::TFrame1(int pageNumber, const QString& archive, QWidget* parent)
    : QWidget(parent), pageNumber_(pageNumber), archive_(archive) {
    setObjectName(QStringLiteral("frm%1").arg(pageNumber));
    rired_.SetTranslateOemChar(false);

    // Top bar.
    btnFolders_ = new QToolButton(this);
    btnFolders_->setObjectName(QStringLiteral("btn_folders"));
    btnFolders_->setText(QStringLiteral("Folders"));
    btnFolders_->setIcon(ThemeIcon("folder", QStyle::SP_DirIcon));
    btnFolders_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnFolders_->setCheckable(true);
    btnFolders_->setChecked(true);
    btnFolders_->setAutoRaise(true);
    btnComment_ = new QToolButton(this);
    btnComment_->setObjectName(QStringLiteral("btn_comment"));
    btnComment_->setText(QStringLiteral("Comment"));
    btnComment_->setIcon(ThemeIcon("document-edit", QStyle::SP_FileDialogContentsView));
    btnComment_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnComment_->setCheckable(true);
    btnComment_->setAutoRaise(true);
    auto* filterLabel = new QLabel(QStringLiteral("Filter:"), this);
    filterLabel->setObjectName(QStringLiteral("l_filter"));
    filter_ = new QComboBox(this);
    filter_->setObjectName(QStringLiteral("cb_filter"));
    filter_->setEditable(true);
    filter_->setInsertPolicy(QComboBox::NoInsert);
    filter_->addItem(QStringLiteral("*.*"));
    filter_->setCurrentText(QStringLiteral("*.*"));
    filter_->setMinimumWidth(160);
    filterLabel->setBuddy(filter_);
    btnRefresh_ = new QToolButton(this);
    btnRefresh_->setObjectName(QStringLiteral("btn_refresh"));
    btnRefresh_->setIcon(ThemeIcon("view-refresh", QStyle::SP_BrowserReload));
    btnRefresh_->setAutoRaise(true);
    btnClose_ = new QToolButton(this);
    btnClose_->setObjectName(QStringLiteral("btn_closeArchive"));
    btnClose_->setIcon(ThemeIcon("window-close", QStyle::SP_DialogCloseButton));
    btnClose_->setAutoRaise(true);
    btnFolders_->setToolTip(QStringLiteral("Display archive folder tree"));
    btnComment_->setToolTip(QStringLiteral("Display archive comment"));
    btnRefresh_->setToolTip(QStringLiteral("Click here to refresh the file list"));
    btnClose_->setToolTip(QStringLiteral("Close the current archive"));
    auto* top = new QHBoxLayout;
    top->setContentsMargins(4, 2, 4, 2);
    top->addWidget(btnFolders_);
    top->addWidget(btnComment_);
    top->addSpacing(12);
    top->addWidget(filterLabel);
    top->addWidget(filter_);
    top->addWidget(btnRefresh_);
    top->addStretch(1);
    top->addWidget(btnClose_);

    // Folder tree and file list.
    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("tv_folders"));
    tree_->setHeaderHidden(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    rootNode_ = new QTreeWidgetItem(
        tree_, QStringList{QLatin1Char('<') + QFileInfo(archive).fileName() + QLatin1Char('>')});
    rootNode_->setIcon(0, ThemeIcon("package-x-generic", QStyle::SP_DriveHDIcon));
    auto* rootChild = new QTreeWidgetItem(rootNode_, QStringList{QStringLiteral("<root>")});
    rootChild->setIcon(0, ThemeIcon("folder", QStyle::SP_DirIcon));
    tree_->setCurrentItem(rootNode_);
    rootNode_->setExpanded(true);

    model_ = new TFileListModel(this);
    list_ = new QTableView(this);
    list_->setObjectName(QStringLiteral("ListView1"));
    list_->setModel(model_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(false);
    list_->setWordWrap(false);
    list_->setAlternatingRowColors(true);
    list_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Folder paths keep both their start and their last folder in view.
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
    list_->setIconSize(QSize(16, 16));
    QHeaderView* header = list_->horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(TFileListModel::colName, QHeaderView::Stretch);
    header->resizeSection(TFileListModel::colModified, 140);
    header->resizeSection(TFileListModel::colSize, 75);
    header->resizeSection(TFileListModel::colPacked, 75);
    header->resizeSection(TFileListModel::colRatio, 55);
    header->resizeSection(TFileListModel::colFolder, 120);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("Splitter1"));
    split->addWidget(tree_);
    split->addWidget(list_);
    split->setStretchFactor(1, 1);
    split->setSizes({200, 600});

    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName(QStringLiteral("Memo1"));
    // Saving an edited comment needs the ZIP writer; until it exists the memo only shows.
    memo_->setReadOnly(true);
    memo_->hide();
    auto* vsplit = new QSplitter(Qt::Vertical, this);
    vsplit->setObjectName(QStringLiteral("Splitter2"));
    vsplit->addWidget(split);
    vsplit->addWidget(memo_);
    vsplit->setStretchFactor(0, 1);
    vsplit->setCollapsible(0, false);

    // Status line.
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("l_status"));
    animation_ = new QProgressBar(this);
    animation_->setObjectName(QStringLiteral("AdvPicture1"));
    animation_->setRange(0, 0);
    animation_->setTextVisible(false);
    animation_->setFixedWidth(160);
    animation_->setMaximumHeight(status_->sizeHint().height());
    animation_->hide();
    loadingLabel_ = new QLabel(this);
    loadingLabel_->setObjectName(QStringLiteral("l_loading"));
    loadingLabel_->hide();
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(6, 2, 6, 2);
    bottom->addWidget(status_, 1);
    bottom->addWidget(animation_);
    bottom->addWidget(loadingLabel_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(top);
    layout->addWidget(vsplit, 1);
    layout->addLayout(bottom);

    Translate(this);

    connect(btnFolders_, &QToolButton::toggled, tree_, &QWidget::setVisible);
    connect(btnComment_, &QToolButton::toggled, memo_, &QWidget::setVisible);
    connect(btnRefresh_, &QToolButton::clicked, this, &TFrame1::Refresh);
    connect(filter_->lineEdit(), &QLineEdit::returnPressed, this, &TFrame1::Refresh);
    connect(filter_, &QComboBox::activated, this, [this] { Refresh(); });
    connect(btnClose_, &QToolButton::clicked, this, [this] { emit closeRequested(pageNumber_); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { FolderClick(); });
}

TFrame1::~TFrame1() {
    StopListing();
}

QString TFrame1::TotalsText(qint64 files, qint64 size, int ratio) {
    // The C locale writes no group separators; English does, and is what a C-locale user reads.
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("%1 file(s) in archive (%2 bytes), ratio %3%")
        .arg(files)
        .arg(locale.toString(size))
        .arg(ratio);
}

QString TFrame1::NodePath(const QTreeWidgetItem* node) {
    QString path;
    for (; node && node->parent(); node = node->parent()) path.prepend(node->text(0) + QLatin1Char('/'));
    return path;
}

void TFrame1::ShowLoading(bool on) {
    loading_ = on;
    status_->setVisible(!on);
    animation_->setVisible(on);
    loadingLabel_->setVisible(on);
}

void TFrame1::StopListing() {
    if (!worker_) return;
    // The worker cancels its own component on its next entry: calling the component from here
    // would race with the worker over its fields.
    cancel_.store(true);
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    cancel_.store(false);
}

void TFrame1::StartListing() {
    StopListing();
    model_->Clear();
    const int generation = ++generation_;
    ShowLoading(true);
    QString mask = TrimText(filter_->currentText());
    if (mask.isEmpty()) mask = QStringLiteral("*.*");
    worker_ = QThread::create(
        [this, generation, archive = archive_, mask = mask.toStdString(),
         folder = folderFilter_.toStdString()] { RunWorker(generation, archive, mask, folder); });
    worker_->setObjectName(QStringLiteral("thOpenArchive"));
    worker_->start(QThread::HighPriority);
}

void TFrame1::RunWorker(int generation, QString archive, std::string mask, std::string folderFilter) {
    using namespace dav;
    auto result = std::make_shared<TResult>();
    auto batch = std::make_shared<TBatch>();
    std::unordered_map<std::string, int> folderIndex;
    std::string lastFolder;
    int lastIndex = -1;
    int sentFolders = 0;
    size_t flushAt = 512;
    QElapsedTimer sinceFlush;
    sinceFlush.start();
    batch->Rows.reserve(flushAt);

    auto flush = [&] {
        while (sentFolders < result->Folders.size()) batch->NewFolders << result->Folders[sentFolders++];
        if (batch->Rows.empty() && batch->NewFolders.isEmpty()) return;
        QMetaObject::invokeMethod(
            this, [this, generation, batch] { OnBatch(generation, *batch); }, Qt::QueuedConnection);
        batch = std::make_shared<TBatch>();
        flushAt = std::min<size_t>(flushAt * 2, 32768);
        batch->Rows.reserve(flushAt);
        sinceFlush.restart();
    };
    // Files the folder, applies the folder filter and keeps the row; the name is '/' separated.
    auto add = [&](const std::string& name, double date, qint64 size, qint64 packed, int ratio) {
        const size_t slash = name.rfind('/');
        const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
        if (fileStart == name.size()) return; // a folder entry
        if (lastIndex < 0 || name.compare(0, fileStart, lastFolder) != 0 || lastFolder.size() != fileStart) {
            lastFolder.assign(name, 0, fileStart);
            auto [it, inserted] = folderIndex.try_emplace(lastFolder, static_cast<int>(folderIndex.size()));
            if (inserted) result->Folders << QString::fromStdString(lastFolder);
            lastIndex = it->second;
        }
        const bool shown = folderFilter.empty() || folderFilter == lastFolder ||
                           (folderFilter == "<root>/" && lastFolder.empty());
        if (!shown) return;
        batch->Rows.push_back(TFileRow{name.substr(fileStart), lastIndex, date, size, packed, ratio});
        if (batch->Rows.size() >= flushAt || ((batch->Rows.size() & 1023) == 0 && sinceFlush.elapsed() >= 40))
            flush();
    };

    // Detection reads the file, so it runs here and not on the window thread.
    rired_.SetArchiveFile(archive.toStdString());
    rired_.SetFileSpec({mask});
    result->Type = rired_.ArcType();
    result->External = ListingRoute(result->Type, archive.toStdString()) != frEngine;

    if (!result->External && !cancel_.load()) {
        rired_.OnRead = [&](TZipCommon* sender, int64_t, int) {
            if (cancel_.load(std::memory_order_relaxed)) {
                sender->CancelProcess(true);
                return;
            }
            add(sender->EntryName(), sender->FileDate(), sender->UnpackedSize(), sender->PackedSize(),
                sender->Ratio());
        };
        rired_.OnTotals = [&](TZipCommon*, int64_t, int64_t packSize, int ratio, int numFiles) {
            result->HaveTotals = true;
            result->Files = numFiles;
            result->Size = result->Type == atBz2 ? QFileInfo(archive).size() : packSize;
            result->Ratio = ratio;
        };
        rired_.Activate();
        rired_.OnRead = nullptr;
        rired_.OnTotals = nullptr;
        std::string comment = rired_.MainComment().Text();
        if (comment.size() > kMaxCommentBytes) comment.resize(kMaxCommentBytes);
        result->Comment = QString::fromUtf8(comment);
    } else if (result->External && !cancel_.load()) {
        const TExternalListing listing = ListExternal(archive, [this] { return cancel_.load(); });
        result->Started = listing.Started;
        result->Unsupported = listing.Unsupported;
        for (const TExternalEntry& e : listing.Entries) {
            if (cancel_.load(std::memory_order_relaxed)) break;
            const std::string name = e.Name.toStdString();
            bool selected = false;
            try {
                selected = rired_.EntrySelected(name);
            } catch (const std::exception&) {
                // A mask that cannot be read selects nothing, as in the engine's own listing.
            }
            if (selected)
                add(name, ParseExternalDate(e.Date, e.Time), e.Size, e.Packed,
                    ExternalRatio(e.Size, e.Packed));
        }
        if (listing.HaveTotals) {
            result->HaveTotals = true;
            result->Files = listing.TotalFiles;
            result->Size = listing.TotalSizeEmpty ? QFileInfo(archive).size() : listing.TotalSize;
            result->Ratio = ExternalRatio(listing.TotalSize, listing.TotalPacked);
        }
    }
    flush();
    QMetaObject::invokeMethod(
        this, [this, generation, result] { OnDone(generation, *result); }, Qt::QueuedConnection);
}

void TFrame1::OnBatch(int generation, TBatch& batch) {
    if (generation != generation_) return;
    model_->Append(std::move(batch.Rows), batch.NewFolders);
}

void TFrame1::AddFolders(const QStringList& folders) {
    const QSignalBlocker block(tree_);
    tree_->setUpdatesEnabled(false);
    const QIcon folderIcon = ThemeIcon("folder", QStyle::SP_DirIcon);
    for (const QString& folder : folders) {
        if (folder.isEmpty() || folderNodes_.contains(folder)) continue;
        QTreeWidgetItem* parent = rootNode_;
        qsizetype start = 0;
        while (start < folder.size()) {
            const qsizetype slash = folder.indexOf(QLatin1Char('/'), start);
            const qsizetype end = slash < 0 ? folder.size() : slash + 1;
            const QString prefix = folder.left(end);
            QTreeWidgetItem*& node = folderNodes_[prefix];
            if (!node) {
                node = new QTreeWidgetItem(parent,
                                           QStringList{folder.mid(start, end - start - (slash < 0 ? 0 : 1))});
                node->setIcon(0, folderIcon);
            }
            parent = node;
            start = end;
        }
    }
    tree_->setUpdatesEnabled(true);
}

void TFrame1::OnDone(int generation, TResult& result) {
    if (generation != generation_) return;
    if (worker_) {
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
    }
    arcType_ = result.Type;
    external_ = result.External;
    AddFolders(result.Folders);
    rootNode_->setExpanded(true);
    if (!result.External) memo_->setPlainText(result.Comment);
    if (result.HaveTotals)
        status_->setText(TotalsText(result.Files, result.Size, result.Ratio));
    else if (result.External && !result.Started)
        status_->setText(QStringLiteral("The external archiver (7z) could not be started."));
    else
        status_->clear();
    ShowLoading(false);
    emit listingFinished();
    if (result.Unsupported) {
        // The box runs its own event loop, in which the user may close the page first.
        const QPointer<TFrame1> self(this);
        const int page = pageNumber_;
        ShowMessage(this, QMessageBox::Information, QStringLiteral("Warning"),
                    archive_ + QStringLiteral(" is not supported archive"));
        if (self) emit closeRequested(page);
    }
}

void TFrame1::FolderClick() {
    QTreeWidgetItem* node = tree_->currentItem();
    if (!node) return;
    folderFilter_ = node == rootNode_ ? QString() : NodePath(node);
    StartListing();
}

void TFrame1::Refresh() {
    const QString text = filter_->currentText();
    if (filter_->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0) filter_->addItem(text);
    if (!tree_->currentItem()) {
        const QSignalBlocker block(tree_);
        tree_->setCurrentItem(rootNode_);
        rootNode_->setExpanded(true);
    }
    FolderClick();
}
