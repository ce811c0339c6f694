#include "forms/ArchFrame.h"

#include "AppMessages.h"
#include "WinSystemFunctionsUnit.h"
#include "davGbls.h"
#include "forms/TranslateFormUnit.h"
#include "workflow/AddRoutine.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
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
#include <QToolButton>
#include <QTreeWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace {

constexpr size_t kMaxErrorLines = 50;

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

// The file-type database loads its tables on first use, tens of milliseconds that must not fall
// on the window thread; it may be used from any thread.
const QMimeDatabase& MimeDatabase() {
    static const QMimeDatabase db;
    return db;
}
std::atomic<bool> mimeLoaded{false};

QString FormatDate(double value) {
    if (std::isnan(value)) return {};
    int y, mo, d, h, mi, s;
    dav::DecodeDateTime(value, y, mo, d, h, mi, s);
    return QString::asprintf("%02d.%02d.%04d %02d:%02d:%02d", d, mo, y, h, mi, s);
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
    const QMimeType mime = MimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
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
            // A size the format does not store (a bzip2 file's) is negative.
            return r.Size < 0 ? QStringLiteral("?") : QString::number(r.Size);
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

TFrame1::TFrame1(int pageNumber, const QString& archive, QWidget* parent)
    : QWidget(parent), pageNumber_(pageNumber), archive_(archive) {
    setObjectName(QStringLiteral("frm%1").arg(pageNumber));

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
    // Editable once a listing has shown that the type keeps a comment the engine can write.
    memo_->setReadOnly(true);
    memo_->installEventFilter(this);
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
    warning_ = new QLabel(this);
    warning_->setObjectName(QStringLiteral("l_damaged"));
    warning_->setPixmap(ThemeIcon("dialog-warning", QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    warning_->hide();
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
    bottom->addWidget(warning_);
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
    // Hiding the memo leaves it as surely as moving the focus away.
    connect(btnComment_, &QToolButton::toggled, this, [this](bool shown) {
        if (!shown) SaveComment();
    });
    connect(btnRefresh_, &QToolButton::clicked, this, &TFrame1::Refresh);
    connect(filter_->lineEdit(), &QLineEdit::returnPressed, this, &TFrame1::Refresh);
    connect(filter_, &QComboBox::activated, this, [this] { Refresh(); });
    connect(btnClose_, &QToolButton::clicked, this, [this] { emit closeRequested(pageNumber_); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { FolderClick(); });

    bridge_ = new TJobBridge(this);
    // A damaged archive may give an error for every entry: the count grows, the list does not.
    connect(bridge_, &TJobBridge::error, this, [this](const TJobError& error) {
        if (errors_.size() < kMaxErrorLines) errors_.push_back(error);
        ++errorCount_;
    });
    connect(bridge_, &TJobBridge::questionAsked, this, &TFrame1::AnswerQuestion);
    commentBridge_ = new TJobBridge(this);
}

TFrame1::~TFrame1() {
    StopListing();
    // An edit not yet saved is saved as the page closes; a save in progress finishes, so the
    // archive is never left half-written.
    SaveComment();
    commentBridge_->Stop();
}

namespace {

class TCommentJob : public TEngineJob {
  public:
    TCommentJob(std::string archive, std::string text)
        : archive_(std::move(archive)), text_(std::move(text)) {}
    QString Name() const override { return QStringLiteral("thComment"); }
    void Run(TJobContext&) override { report_ = workflow::SaveArchiveComment(archive_, text_); }
    void Finished(bool) override {
        if (OnDone) OnDone(report_);
    }
    std::function<void(const workflow::TAddReport&)> OnDone;

  private:
    std::string archive_, text_;
    workflow::TAddReport report_;
};

} // namespace

bool TFrame1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == memo_ && event->type() == QEvent::FocusOut) SaveComment();
    return QWidget::eventFilter(watched, event);
}

bool TFrame1::SavingComment() const {
    return commentBridge_->Running();
}

bool TFrame1::SaveComment() {
    if (memo_->isReadOnly() || !memo_->document()->isModified() || commentBridge_->Running()) return false;
    memo_->document()->setModified(false);
    // Typing that ends where it began rewrites nothing.
    if (memo_->toPlainText() == loadedComment_) return false;
    loadedComment_ = memo_->toPlainText();
    auto job = std::make_unique<TCommentJob>(archive_.toStdString(), loadedComment_.toStdString());
    job->OnDone = [this](const workflow::TAddReport& report) {
        if (!report.Success())
            ShowMessage(
                this, QMessageBox::Warning, QStringLiteral("Comment"),
                QStringLiteral("The comment was not saved: %1\n\n%2")
                    .arg(QString::fromStdString(report.Summary()), QString::fromStdString(report.Details())));
        // What the archive holds now, the comment included, is what the page shows.
        StartListing();
        emit commentSaved(report.Success());
    };
    return commentBridge_->Start(std::move(job));
}

namespace {

// A page drawn once off screen, in steps each well under the 50 ms the window may stop answering:
// the controls' styles, fonts and icons are then ready for the first real page. It lives as a child
// of the main window, so closing that window ends it.
class TFirstPagePreparer : public QObject {
  public:
    explicit TFirstPagePreparer(QObject* owner) : QObject(owner) {
        // After the main window's own first frame.
        Next(100);
    }

  private:
    void Next(int ms) {
        QTimer::singleShot(ms, this, [this] { Step(); });
    }
    void Step() {
        switch (step_++) {
        case 0:
            for (const auto& [name, fallback] : {std::pair{"text-x-generic", QStyle::SP_FileIcon},
                                                 {"folder", QStyle::SP_DirIcon},
                                                 {"document-edit", QStyle::SP_FileDialogContentsView},
                                                 {"view-refresh", QStyle::SP_BrowserReload},
                                                 {"window-close", QStyle::SP_DialogCloseButton},
                                                 {"package-x-generic", QStyle::SP_DriveHDIcon},
                                                 {"dialog-warning", QStyle::SP_MessageBoxWarning}})
                ThemeIcon(name, fallback).pixmap(16, 16);
            return Next(0);
        case 1:
            // The row's icon would wait for the file-type database here.
            if (!mimeLoaded) {
                --step_;
                return Next(20);
            }
            page_ = std::make_unique<TFrame1>(0, QStringLiteral("a.zip"));
            page_->setObjectName(QString());
            page_->resize(800, 500);
            page_->Model()->Append({TFileRow{"readme.txt", 0, 45000.5, 1234, 567, 54}}, {QString()});
            return Next(0);
        case 2:
            page_->ensurePolished();
            page_->layout()->activate();
            return Next(0);
        case 3:
            page_->FileList()->grab();
            return Next(0);
        case 4:
            page_->FolderTree()->grab();
            return Next(0);
        case 5:
            for (QWidget* w : std::initializer_list<QWidget*>{page_->FilterBox(), page_->FoldersButton(),
                                                              page_->CommentButton(), page_->CloseButton(),
                                                              page_->StatusText()})
                w->grab();
            return Next(0);
        default:
            page_.reset();
            deleteLater();
        }
    }

    int step_ = 0;
    std::unique_ptr<TFrame1> page_;
};

} // namespace

void TFrame1::PrepareFirstPage(QObject* context) {
    static bool loading = false;
    if (!loading) {
        loading = true;
        QThreadPool::globalInstance()->start([] {
            MimeDatabase().mimeTypeForFile(QStringLiteral("a.txt"), QMimeDatabase::MatchExtension);
            mimeLoaded = true;
        });
    }
    auto* preparer = new TFirstPagePreparer(context);
    preparer->setObjectName(QStringLiteral("firstPagePreparer"));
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

QString TFrame1::ErrorsText(const TJobError& first, qint64 count) {
    if (count <= 0) return {};
    QString text = QStringLiteral("The archive is damaged: %1 (%2)").arg(first.Text).arg(first.Code);
    if (count > 1) text += QStringLiteral(" and %1 more error(s)").arg(count - 1);
    return text;
}

QString TFrame1::NodePath(const QTreeWidgetItem* node) {
    QString path;
    for (; node && node->parent(); node = node->parent()) path.prepend(node->text(0) + QLatin1Char('/'));
    return path;
}

void TFrame1::ShowLoading(bool on) {
    loading_ = on;
    status_->setVisible(!on);
    warning_->setVisible(!on && damaged_);
    animation_->setVisible(on);
    loadingLabel_->setVisible(on);
}

void TFrame1::StopListing() {
    bridge_->Stop();
}

void TFrame1::StartListing() {
    // A new listing refills the memo: an edit is saved first.
    SaveComment();
    StopListing();
    model_->Clear();
    lastRowsShown_.invalidate(); // the first rows of a listing are drawn at once
    errors_.clear();
    errorCount_ = 0;
    damaged_ = false;
    ShowLoading(true);
    TListingRequest request;
    request.Archive = archive_;
    request.Mask = TrimText(filter_->currentText());
    if (request.Mask.isEmpty()) request.Mask = QStringLiteral("*.*");
    request.FolderFilter = folderFilter_;
    auto job = std::make_unique<TListingJob>(request);
    job->OnBatch = [this](TListingBatch& batch) {
        model_->Append(std::move(batch.Rows), batch.NewFolders);
        ShowRowsSoon();
    };
    job->OnDone = [this](TListingResult& result) { OnDone(result); };
    bridge_->Start(std::move(job));
}

void TFrame1::AnswerQuestion(const TJobQuestion& question) {
    const TQuestion& q = question.Question();
    if (q.Kind != TQuestionKind::DamagedDirectory) {
        question.Answer(q.Default);
        return;
    }
    // Only an explicit No stops: reading the local headers is what a damaged ZIP needs.
    const QMessageBox::StandardButton button =
        ShowMessage(this, QMessageBox::Warning, q.Title, q.Text, QMessageBox::Yes | QMessageBox::No);
    TAnswer answer;
    answer.Yes = button != QMessageBox::No;
    question.Answer(answer);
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

void TFrame1::ShowRowsSoon() {
    constexpr int kListingPaintMs = 250;
    if (!lastRowsShown_.isValid() || lastRowsShown_.elapsed() >= kListingPaintMs) {
        list_->setUpdatesEnabled(true);
        lastRowsShown_.start();
        return;
    }
    list_->setUpdatesEnabled(false);
    if (!rowsShownTimer_) {
        rowsShownTimer_ = new QTimer(this);
        rowsShownTimer_->setSingleShot(true);
        connect(rowsShownTimer_, &QTimer::timeout, this, [this] {
            list_->setUpdatesEnabled(true);
            lastRowsShown_.start();
        });
    }
    if (!rowsShownTimer_->isActive()) rowsShownTimer_->start(kListingPaintMs - int(lastRowsShown_.elapsed()));
}

void TFrame1::OnDone(TListingResult& result) {
    if (rowsShownTimer_) rowsShownTimer_->stop();
    lastRowsShown_.invalidate();
    list_->setUpdatesEnabled(true);
    arcType_ = result.Type;
    external_ = result.External;
    AddFolders(result.Folders);
    rootNode_->setExpanded(true);
    if (!result.External) memo_->setPlainText(result.Comment);
    loadedComment_ = memo_->toPlainText();
    // A directory read from the local headers is no base to write a new archive from.
    memo_->setReadOnly(result.External || result.DamagedDirectory || !workflow::CanEditComment(result.Type));
    memo_->document()->setModified(false);
    QStringList status;
    if (result.Declined)
        status << QStringLiteral("The central directory of the archive is damaged; nothing was listed.");
    else if (result.HaveTotals)
        status << TotalsText(result.Files, result.Size, result.Ratio);
    else if (result.External && !result.Started)
        status << QStringLiteral("The external archiver (7z) could not be started.");
    if (result.DamagedDirectory && !result.Declined)
        status << QStringLiteral("The central directory of the archive is damaged: the list comes from the "
                                 "local headers.");
    if (errorCount_ > 0) status << ErrorsText(errors_.front(), errorCount_);
    status_->setText(status.join(QStringLiteral(" \u2014 ")));
    // Every error, for whoever wants more than the first.
    QStringList lines;
    for (const TJobError& e : errors_) {
        QString line = QStringLiteral("%1 (%2)").arg(e.Text).arg(e.Code);
        if (!e.FileName.isEmpty()) line.prepend(e.FileName + QStringLiteral(": "));
        if (!e.ExtendedMsg.isEmpty()) line += QStringLiteral(": ") + e.ExtendedMsg;
        lines << line;
    }
    if (errorCount_ > qint64(errors_.size())) lines << QStringLiteral("...");
    status_->setToolTip(lines.join(QLatin1Char('\n')));
    damaged_ = result.DamagedDirectory || errorCount_ > 0;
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
