#include "forms/ExtractForms.h"

#include "AppMessages.h"
#include "forms/ExtractProgressForm.h"
#include "davBase.h"
#include "davFormats.h"
#include "jobs/ExtractJob.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

namespace {

std::function<void(const QString&)>& FolderOpener() {
    static std::function<void(const QString&)> opener;
    return opener;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}

constexpr int kHistory = 10;
const char* const kHistoryKey = "Extract/History";

} // namespace

void SetFolderOpener(std::function<void(const QString& folder)> opener) {
    FolderOpener() = std::move(opener);
}

void OpenFolder(const QString& folder) {
    if (FolderOpener())
        FolderOpener()(folder);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// ---------------------------------------------------------------- Tf_overwrite

Tf_overwrite::Tf_overwrite(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_overwrite"));
    setWindowTitle(QStringLiteral("Overwrite?"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto label = [this, layout](const char* name, const QString& text = {}) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QLatin1String(name));
        l->setTextFormat(Qt::PlainText);
        layout->addWidget(l);
        return l;
    };
    replaceThis_ = label("l_replace_this");
    name_ = label("l_file_name_replace");
    info_ = label("l_file_info_replace");
    withThis_ = label("l_with_this");
    nameTo_ = label("l_file_name_replace_to");
    infoTo_ = label("l_file_info_replace_to");
    auto* buttons = new QHBoxLayout;
    const std::pair<const char*, std::pair<QString, workflow::TOverwriteAnswer>> rows[] = {
        {"btn_yes", {QStringLiteral("Yes"), workflow::oaYes}},
        {"btn_yes2all", {QStringLiteral("Yes to all"), workflow::oaYesToAll}},
        {"btn_no", {QStringLiteral("No"), workflow::oaNo}},
        {"btn_no2all", {QStringLiteral("No to all"), workflow::oaNoToAll}},
        {"btn_cancel", {QStringLiteral("Cancel"), workflow::oaCancel}},
    };
    for (const auto& [name, row] : rows) {
        QPushButton* b = Button(this, name, row.first);
        connect(b, &QPushButton::clicked, this, [this, a = row.second] { Answered(a); });
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
}

void Tf_overwrite::SetFiles(const QString& fileName, const QString& existing, const QString& incoming,
                            bool adding) {
    setWindowTitle(adding ? QStringLiteral("Replace?") : QStringLiteral("Overwrite?"));
    replaceThis_->setText(adding ? QStringLiteral("Replace the entry in the archive")
                                 : QStringLiteral("Replace the existing file"));
    withThis_->setText(adding ? QStringLiteral("with this file?")
                              : QStringLiteral("with this one from the archive?"));
    name_->setText(fileName);
    nameTo_->setText(fileName);
    info_->setText(existing);
    infoTo_->setText(incoming);
    answer_ = workflow::oaNo;
}

void Tf_overwrite::showEvent(QShowEvent* event) {
    // Wide enough for the whole name, with some room to spare.
    const int need = QFontMetrics(name_->font()).horizontalAdvance(name_->text()) + 15 +
                     2 * layout()->contentsMargins().left();
    if (width() < need) resize(need, height());
    QDialog::showEvent(event);
}

void Tf_overwrite::Answered(workflow::TOverwriteAnswer answer) {
    answer_ = answer;
    accept();
}

void Tf_overwrite::reject() {
    answer_ = workflow::oaNo;
    QDialog::reject();
}

// ---------------------------------------------------------------- Tf_password

Tf_password::Tf_password(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_password"));
    setWindowTitle(QStringLiteral("Archive is password protected"));
    auto* layout = new QVBoxLayout(this);
    entry_ = new QLabel(this);
    entry_->setObjectName(QStringLiteral("l_entry"));
    entry_->setTextFormat(Qt::PlainText);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("AdvEdit1"));
    edit_->setEchoMode(QLineEdit::Password);
    layout->addWidget(entry_);
    layout->addWidget(edit_);
    auto* buttons = new QHBoxLayout;
    QPushButton* ok = Button(this, "btn_ok", QStringLiteral("OK"));
    ok->setDefault(true);
    QPushButton* cancel = Button(this, "btn_cancel", QStringLiteral("Cancel"));
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setMinimumWidth(360);
}

void Tf_password::SetEntry(const QString& entry) {
    entry_->setText(QStringLiteral("Password for %1:").arg(entry));
    edit_->clear();
    edit_->setFocus();
}

QString Tf_password::Password() const {
    return edit_->text();
}

void Tf_password::ClearPassword() {
    edit_->clear();
}

// ---------------------------------------------------------------- TPromptAnswerer

TPromptAnswerer::TPromptAnswerer(QWidget* parentWindow) : QObject(parentWindow), window_(parentWindow) {}

void TPromptAnswerer::Attach(TJobBridge* bridge) {
    connect(bridge, &TJobBridge::questionAsked, this, &TPromptAnswerer::Ask);
}

void TPromptAnswerer::CloseAll() {
    if (overwrite_ && overwrite_->isVisible()) overwrite_->reject();
    if (password_) {
        password_->ClearPassword();
        if (password_->isVisible()) password_->reject();
    }
}

void TPromptAnswerer::Ask(const TJobQuestion& question) {
    const TQuestion& q = question.Question();
    QWidget* parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : window_;
    switch (q.Kind) {
    case TQuestionKind::Overwrite: {
        if (!overwrite_) overwrite_ = new Tf_overwrite(window_);
        overwrite_->setParent(parent, overwrite_->windowFlags());
        overwrite_->SetFiles(q.FileName, q.Text, q.Detail, q.Value == QLatin1String("replace"));
        Tf_overwrite* box = overwrite_;
        disconnect(box, &QDialog::finished, nullptr, nullptr);
        connect(box, &QDialog::finished, this, [box, question] {
            TAnswer a;
            a.Yes = true;
            a.Choice = box->Answer();
            question.Answer(a);
        });
        box->open();
        break;
    }
    case TQuestionKind::Password: {
        if (!password_) password_ = new Tf_password(window_);
        password_->setParent(parent, password_->windowFlags());
        password_->SetEntry(q.FileName);
        Tf_password* box = password_;
        disconnect(box, &QDialog::finished, nullptr, nullptr);
        connect(box, &QDialog::finished, this, [box, question](int result) {
            TAnswer a;
            a.Yes = result == QDialog::Accepted;
            if (a.Yes) a.Value = box->Password();
            box->ClearPassword(); // typed passwords are not kept in the window
            question.Answer(a);
        });
        box->open();
        break;
    }
    case TQuestionKind::ReadOnlyArchive:
    case TQuestionKind::NestedTar: {
        TAnswer a;
        a.Yes = ShowMessage(parent, QMessageBox::Question, q.Title, q.Text,
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        question.Answer(a);
        break;
    }
    case TQuestionKind::DamagedDirectory:
    case TQuestionKind::NextVolume: {
        const bool yes = ShowMessage(parent, QMessageBox::Question, q.Title, q.Text,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        TAnswer a = q.Default;
        a.Yes = yes && (q.Kind == TQuestionKind::DamagedDirectory || q.Default.Yes);
        question.Answer(a);
        break;
    }
    }
}

// ---------------------------------------------------------------- Tf_extract

Tf_extract::Tf_extract(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_extract"));
    setWindowTitle(QStringLiteral("Extract to"));
    auto* layout = new QVBoxLayout(this);

    auto* l_extract = new QLabel(QStringLiteral("Extract to folder:"), this);
    l_extract->setObjectName(QStringLiteral("l_extract"));
    layout->addWidget(l_extract);
    auto* row = new QHBoxLayout;
    folder_ = new QComboBox(this);
    folder_->setObjectName(QStringLiteral("c_folder"));
    folder_->setEditable(true);
    folder_->setInsertPolicy(QComboBox::NoInsert);
    folder_->setMinimumWidth(380);
    folder_->addItems(QSettings().value(QLatin1String(kHistoryKey)).toStringList());
    QPushButton* browse = Button(this, "btn_browse", QStringLiteral("Browse..."));
    row->addWidget(folder_, 1);
    row->addWidget(browse);
    layout->addLayout(row);
    connect(browse, &QPushButton::clicked, this, &Tf_extract::Browse);

    files_ = new QGroupBox(QStringLiteral("Files"), this);
    files_->setObjectName(QStringLiteral("r_files"));
    auto* filesLayout = new QVBoxLayout(files_);
    rbAll_ = new QRadioButton(QStringLiteral("All files in archive"), files_);
    rbAll_->setObjectName(QStringLiteral("r_files_all"));
    rbSelected_ = new QRadioButton(QStringLiteral("Selected files"), files_);
    rbSelected_->setObjectName(QStringLiteral("r_files_selected"));
    rbAll_->setChecked(true);
    filesLayout->addWidget(rbAll_);
    filesLayout->addWidget(rbSelected_);

    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    options->setObjectName(QStringLiteral("g_options"));
    auto* grid = new QGridLayout(options);
    overwriteLabel_ = new QLabel(QStringLiteral("Overwrite:"), options);
    overwriteLabel_->setObjectName(QStringLiteral("l_owervrite"));
    overwrite_ = new QComboBox(options);
    overwrite_->setObjectName(QStringLiteral("c_overwrite"));
    overwrite_->addItems({QStringLiteral("Ask befor overwrite"), QStringLiteral("Always owerwrite"),
                          QStringLiteral("Never overwrite")});
    attributes_ = new QCheckBox(QStringLiteral("Restore file attributes"), options);
    attributes_->setObjectName(QStringLiteral("cb_confirm_attribut"));
    storeDir_ = new QCheckBox(QStringLiteral("Use stored folder names"), options);
    storeDir_->setObjectName(QStringLiteral("cb_store_dir"));
    explore_ = new QCheckBox(QStringLiteral("Open the folder afterwards"), options);
    explore_->setObjectName(QStringLiteral("cb_explore"));
    for (QCheckBox* c : {attributes_, storeDir_, explore_}) c->setChecked(true);
    grid->addWidget(overwriteLabel_, 0, 0);
    grid->addWidget(overwrite_, 0, 1);
    grid->addWidget(attributes_, 1, 0, 1, 2);
    grid->addWidget(storeDir_, 2, 0, 1, 2);
    grid->addWidget(explore_, 3, 0, 1, 2);

    auto* middle = new QHBoxLayout;
    middle->addWidget(files_);
    middle->addWidget(options);
    layout->addLayout(middle);

    auto* buttons = new QHBoxLayout;
    btnExtract_ = Button(this, "btn_extract", QStringLiteral("Extract"));
    btnExtract_->setDefault(true);
    btnCancel_ = Button(this, "btn_cancel", QStringLiteral("Cancel"));
    buttons->addStretch();
    buttons->addWidget(btnExtract_);
    buttons->addWidget(btnCancel_);
    layout->addLayout(buttons);
    connect(btnExtract_, &QPushButton::clicked, this, &Tf_extract::btn_extractClick);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);

    bridge_ = new TJobBridge(this);
    answerer_ = new TPromptAnswerer(this);
    answerer_->Attach(bridge_);
    progress_ = new Tf_extractprogress(this);
}

Tf_extract::~Tf_extract() {
    StopRun();
}

void Tf_extract::Prepare(const QString& archive, const QStringList& selectedNames) {
    archive_ = archive;
    selected_ = selectedNames;
    folder_->setCurrentText(QDir::toNativeSeparators(QFileInfo(archive).absolutePath()));
    rbSelected_->setEnabled(!selectedNames.isEmpty());
    if (selectedNames.isEmpty())
        rbAll_->setChecked(true);
    else
        rbSelected_->setChecked(true);
}

void Tf_extract::Browse() {
    const QString dir =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Extract to"), folder_->currentText());
    if (!dir.isEmpty()) folder_->setCurrentText(dir);
}

void Tf_extract::RememberFolder(const QString& folder) {
    const int at = folder_->findText(folder);
    if (at >= 0) folder_->removeItem(at);
    folder_->insertItem(0, folder);
    while (folder_->count() > kHistory) folder_->removeItem(folder_->count() - 1);
    folder_->setCurrentIndex(0);
    QStringList items;
    for (int i = 0; i < folder_->count(); ++i) items << folder_->itemText(i);
    QSettings().setValue(QLatin1String(kHistoryKey), items);
}

void Tf_extract::btn_extractClick() {
    const QString folder = folder_->currentText().trimmed();
    if (folder.isEmpty()) {
        ShowMessage(this, QMessageBox::Warning, windowTitle(),
                    QStringLiteral("Choose the folder to extract to."));
        return;
    }
    workflow::TExtractRequest r;
    r.Archive = archive_.toStdString();
    r.TargetDir = QDir::cleanPath(QDir(folder).absolutePath()).toStdString();
    if (rbSelected_->isChecked()) {
        std::vector<std::string> names;
        names.reserve(selected_.size());
        for (const QString& n : selected_) names.push_back(n.toStdString());
        r.Names = std::move(names);
    }
    r.UseStoredDirs = storeDir_->isChecked();
    r.RestoreAttributes = attributes_->isChecked();
    r.Overwrite = static_cast<workflow::TOverwriteChoice>(qBound(0, overwrite_->currentIndex(), 2));
    RememberFolder(folder);
    btnExtract_->setEnabled(false);
    if (!RunExtractor(r, explore_->isChecked(), [this](const workflow::TExtractReport&) {
            btnExtract_->setEnabled(true);
            accept();
        }))
        btnExtract_->setEnabled(true);
}

bool Tf_extract::Running() const {
    return bridge_->Running();
}

void Tf_extract::StopRun() {
    answerer_->CloseAll();
    bridge_->Stop();
    progress_->Stop();
}

void Tf_extract::CancelRun() {
    bridge_->Cancel();
}

QString Tf_extract::ReportText(const workflow::TExtractReport& report) {
    QString text = QString::fromStdString(report.Summary());
    const QStringList lines =
        QString::fromStdString(report.Details()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    constexpr int kShown = 20;
    if (!lines.isEmpty()) text += QStringLiteral("\n\n") + lines.mid(0, kShown).join(QLatin1Char('\n'));
    if (lines.size() > kShown) text += QStringLiteral("\n... and %1 more").arg(lines.size() - kShown);
    return text;
}

bool Tf_extract::RunExtractor(const workflow::TExtractRequest& request, bool explore,
                              std::function<void(const workflow::TExtractReport& report)> done) {
    if (bridge_->Running()) return false;
    auto job = std::make_unique<TExtractJob>(request);
    const QString target = QString::fromStdString(request.TargetDir);
    job->OnDone = [this, explore, target, done = std::move(done)](const workflow::TExtractReport& report) {
        lastReport_ = report;
        answerer_->CloseAll();
        progress_->Stop();
        QWidget* owner = isVisible() ? static_cast<QWidget*>(this) : parentWidget();
        bool open = explore && report.Success();
        if (!report.Success()) {
            const QMessageBox::StandardButtons buttons =
                report.Fatal ? QMessageBox::Ok : QMessageBox::Ok | QMessageBox::Open;
            const QMessageBox::Icon icon = report.Cancelled ? QMessageBox::Information : QMessageBox::Warning;
            open = ShowMessage(owner, icon, QStringLiteral("Extracting files"), ReportText(report),
                               buttons) == QMessageBox::Open;
        }
        if (open) OpenFolder(target);
        if (done) done(report);
        emit runFinished();
    };
    const bool external = dav::ExtractRoute(
                              [&] {
                                  dav::TZipCommon probe;
                                  probe.SetArchiveFile(request.Archive);
                                  return probe.ArcType();
                              }(),
                              request.Archive) == dav::frExternal;
    if (!bridge_->Start(std::move(job))) return false;
    progress_->Start(bridge_, external ? Tf_extractprogress::pmExternal : Tf_extractprogress::pmExtract);
    emit runStarted();
    return true;
}
