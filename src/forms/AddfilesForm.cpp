#include "forms/AddfilesForm.h"

#include "AppMessages.h"
#include "forms/ExtractForms.h"
#include "forms/ExtractProgressForm.h"
#include "jobs/AddJob.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeView>
#include <QVBoxLayout>

Tf_addfiles::Tf_addfiles(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_addfiles"));
    setWindowTitle(QStringLiteral("Add files"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Compress files"), this);
    title->setObjectName(QStringLiteral("l_compress"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* msg = new QLabel(QStringLiteral("Please select the files and/or folders you wish to add to your "
                                          "archive.\nClick Add to start compressing the selected files."),
                           this);
    msg->setObjectName(QStringLiteral("l_msg_compress"));
    layout->addWidget(title);
    layout->addWidget(msg);

    auto* from = new QHBoxLayout;
    auto* fromLabel = new QLabel(QStringLiteral("Add from:"), this);
    fromLabel->setObjectName(QStringLiteral("l_addfrom"));
    folder_ = new QLineEdit(this);
    folder_->setObjectName(QStringLiteral("e_folder"));
    auto* up = new QPushButton(QStringLiteral("Up"), this);
    up->setObjectName(QStringLiteral("btn_up"));
    up->setAutoDefault(false);
    from->addWidget(fromLabel);
    from->addWidget(folder_, 1);
    from->addWidget(up);
    layout->addLayout(from);

    // One view for both kinds: files and folders are selected together.
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    model_->setReadOnly(true);
    view_ = new QTreeView(this);
    view_->setObjectName(QStringLiteral("ShellList"));
    view_->setModel(model_);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(false);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    view_->setMinimumSize(520, 260);
    layout->addWidget(view_, 1);
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &Tf_addfiles::SelectionChanged);
    connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) {
        if (model_->isDir(i)) folder_->setText(model_->filePath(i));
    });
    connect(folder_, &QLineEdit::textChanged, this, [this](const QString& dir) {
        if (QFileInfo(dir).isDir()) view_->setRootIndex(model_->setRootPath(dir));
    });
    connect(up, &QPushButton::clicked, this, [this] {
        QDir d(folder_->text());
        if (d.cdUp()) folder_->setText(d.absolutePath());
    });

    auto* grid = new QGridLayout;
    auto* filesLabel = new QLabel(QStringLiteral("Files:"), this);
    filesLabel->setObjectName(QStringLiteral("l_files"));
    files_ = new QComboBox(this);
    files_->setObjectName(QStringLiteral("ComboBox1"));
    files_->setEditable(true);
    files_->setInsertPolicy(QComboBox::NoInsert);
    auto* compressionLabel = new QLabel(QStringLiteral("Compression:"), this);
    compressionLabel->setObjectName(QStringLiteral("l_compression"));
    compression_ = new QComboBox(this);
    compression_->setObjectName(QStringLiteral("ComboBox2"));
    auto* volumeLabel = new QLabel(QStringLiteral("Volume size:"), this);
    volumeLabel->setObjectName(QStringLiteral("l_volume"));
    volume_ = new QComboBox(this);
    volume_->setObjectName(QStringLiteral("ComboBox3"));
    encrypt_ = new QCheckBox(QStringLiteral("Encrypt (password protect) files"), this);
    encrypt_->setObjectName(QStringLiteral("cb_encrypt"));
    grid->addWidget(filesLabel, 0, 0);
    grid->addWidget(files_, 0, 1);
    grid->addWidget(compressionLabel, 1, 0);
    grid->addWidget(compression_, 1, 1);
    grid->addWidget(volumeLabel, 2, 0);
    grid->addWidget(volume_, 2, 1);
    grid->addWidget(encrypt_, 3, 1);
    layout->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    btnAdd_ = new QPushButton(QStringLiteral("Add"), this);
    btnAdd_->setObjectName(QStringLiteral("btn_add"));
    btnAdd_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("btn_cancel"));
    cancel->setAutoDefault(false);
    buttons->addStretch();
    buttons->addWidget(btnAdd_);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(btnAdd_, &QPushButton::clicked, this, &Tf_addfiles::btn_addClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void Tf_addfiles::Prepare(dav::TArcType type, const QString& folder) {
    folder_->setText(folder);
    files_->clearEditText();
    // Names may be typed at once, as paths or in the folder shown.
    files_->setFocus();
    view_->clearSelection();
    compression_->clear();
    encrypt_->setChecked(false);
    const bool zipLike =
        type == dav::atZip || type == dav::atJar || type == dav::atZipMV || type == dav::atZipExe;
    if (zipLike || type == dav::atGZip) {
        compression_->addItems({QStringLiteral("Maximum"), QStringLiteral("Normal"), QStringLiteral("Fast"),
                                QStringLiteral("Super Fast")});
        if (zipLike) compression_->addItem(QStringLiteral("None"));
        compression_->setCurrentIndex(1);
    }
    compression_->setEnabled(compression_->count() > 0);
    encrypt_->setEnabled(zipLike);
    // The writer cannot write a split set yet: a ZIP shows the sizes it will offer, fixed at
    // "Do not split archive", and says why.
    volume_->clear();
    volume_->setToolTip({});
    if (zipLike) {
        volume_->addItems({QStringLiteral("1 MB"), QStringLiteral("1.2 MB Floppy"),
                           QStringLiteral("1.44 MB Floppy"), QStringLiteral("2.88 MB Floppy"),
                           QStringLiteral("100 MB Zip disk"), QStringLiteral("250 MB Zip disk"),
                           QStringLiteral("650 MB CD-ROM"), QStringLiteral("700 MB CD-ROM"),
                           QStringLiteral("4700 MB DVD"), QStringLiteral("Do not split archive")});
        volume_->setCurrentIndex(volume_->count() - 1);
        volume_->setToolTip(QStringLiteral("Splitting while adding is not available yet: the engine writes "
                                           "the archive whole."));
    }
    volume_->setEnabled(false);
}

QString Tf_addfiles::Folder() const {
    return folder_->text();
}

QStringList Tf_addfiles::SplitNames(const QString& text) {
    QStringList names;
    static const QRegularExpression re(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1).isNull() ? m.captured(2) : m.captured(1);
        if (!name.isEmpty()) names << name;
    }
    return names;
}

QStringList Tf_addfiles::Items() const {
    QStringList items;
    const QDir base(folder_->text());
    for (const QString& name : SplitNames(files_->currentText())) {
        const QFileInfo fi(base, name);
        if (fi.exists() || fi.isSymLink()) items << QDir::cleanPath(fi.absoluteFilePath());
    }
    items.removeDuplicates();
    return items;
}

workflow::TAddLevel Tf_addfiles::Level() const {
    if (!compression_->isEnabled() || compression_->currentIndex() < 0) return workflow::alNormal;
    return static_cast<workflow::TAddLevel>(compression_->currentIndex());
}

bool Tf_addfiles::Encrypt() const {
    return encrypt_->isEnabled() && encrypt_->isChecked();
}

void Tf_addfiles::SelectionChanged() {
    QStringList quoted;
    for (const QModelIndex& i : view_->selectionModel()->selectedRows())
        quoted << QLatin1Char('"') + model_->fileName(i) + QLatin1Char('"');
    files_->setEditText(quoted.join(QLatin1Char(' ')));
}

void Tf_addfiles::btn_addClick() {
    if (Items().isEmpty()) {
        ShowMessage(this, QMessageBox::Information, windowTitle(),
                    QStringLiteral("Select the files and folders to add."));
        return;
    }
    accept();
}

// ---------------------------------------------------------------- TAddRun

TAddRun::TAddRun(QWidget* window) : QObject(window), window_(window) {
    bridge_ = new TJobBridge(this);
    answerer_ = new TPromptAnswerer(window);
    answerer_->Attach(bridge_);
    progress_ = new Tf_extractprogress(window);
}

TAddRun::~TAddRun() {
    Stop();
}

bool TAddRun::Running() const {
    return bridge_->Running();
}

void TAddRun::Stop() {
    answerer_->CloseAll();
    bridge_->Stop();
    progress_->Stop();
}

QString TAddRun::ReportText(const workflow::TAddReport& report) {
    QString text = QString::fromStdString(report.Summary());
    const QStringList lines =
        QString::fromStdString(report.Details()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    constexpr int kShown = 20;
    if (!lines.isEmpty() && !report.Refused)
        text += QStringLiteral("\n\n") + lines.mid(0, kShown).join(QLatin1Char('\n'));
    if (lines.size() > kShown) text += QStringLiteral("\n... and %1 more").arg(lines.size() - kShown);
    return text;
}

bool TAddRun::Start(const workflow::TAddRequest& request,
                    std::function<void(const workflow::TAddReport& report)> done) {
    if (bridge_->Running()) return false;
    auto job = std::make_unique<TAddJob>(request);
    job->OnFinishing = [this] { progress_->Finishing(); };
    job->OnDone = [this, done = std::move(done)](const workflow::TAddReport& report) {
        lastReport_ = report;
        answerer_->CloseAll();
        progress_->Stop();
        if (!report.Success())
            ShowMessage(window_->isVisible() ? window_ : nullptr,
                        report.Cancelled ? QMessageBox::Information : QMessageBox::Warning,
                        QStringLiteral("Compressing files"), ReportText(report));
        if (done) done(report);
        emit runFinished();
    };
    if (!bridge_->Start(std::move(job))) return false;
    progress_->Start(bridge_, Tf_extractprogress::pmCompress);
    emit runStarted();
    return true;
}
