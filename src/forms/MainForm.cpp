/*
 * Builds the main window and routes its commands. The constructor creates the tool bar and menu
 * actions by object name and wires them to the tab pager, the extract dialog and the add workflow;
 * commands without a workflow show a "not available" message. Each opened archive gets a tab page
 * holding a TFrame1, identified by a page number from pageCounter_ and recorded in archives_.
 * PagerChange and SetJobRunning enable or disable actions by looking them up by name, and commands
 * that start a job check JobRunning. Command-line parameters are handled once on the first show;
 * their runs hide the window and end the application with the run's exit status through
 * EndCommandLine.
 */
#include "forms/MainForm.h"

#include "AppMessages.h"
#include "WinSystemFunctionsUnit.h"
#include "forms/AboutForm.h"
#include "forms/AddfilesForm.h"
#include "forms/ArchFrame.h"
#include "forms/PassProtectForm.h"
#include "forms/ExtractForms.h"
#include "davBase.h"
#include "forms/SettingsForm.h"
#include "forms/TranslateFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <vector>

// Maps the parameters to one command; anything that fits no form returns the command as
// default-constructed. Example: {"-x", "/tmp/out", "a.zip"} gives ckExtractTo with Folder
// "/tmp/out" and Archive "a.zip". {"-e", "a.zip", "b.zip"} has two items after -e, so it matches
// no form. A single existing file "Doc.HQX" gives ckEncode, because the extension test uses the
// lower-cased name.
TCommandLine ParseCommandLine(const QStringList& parameters) {
    QStringList p;
    for (const QString& raw : parameters) {
        QString t = TrimText(raw, -1);
        // Items may come quoted from the shell's context menu; the quotes are not part of the name.
        if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
            t = t.mid(1, t.size() - 2);
        p << t;
    }
    TCommandLine cmd;
    if (p.isEmpty()) return cmd;
    const QString& first = p[0];
    const QStringList rest = p.mid(1);
    if (first == QLatin1String("-e") && rest.size() == 1) {
        cmd.Kind = TCommandLine::ckExtractHere;
        cmd.Archive = rest[0];
    } else if (first == QLatin1String("-x") && rest.size() == 2) {
        cmd.Kind = TCommandLine::ckExtractTo;
        cmd.Folder = rest[0];
        cmd.Archive = rest[1];
    } else if (first == QLatin1String("-eto") && rest.size() == 1) {
        cmd.Kind = TCommandLine::ckExtractAsk;
        cmd.Archive = rest[0];
    } else if ((first == QLatin1String("-a") || first == QLatin1String("-ato")) && !rest.isEmpty()) {
        cmd.Kind = first == QLatin1String("-a") ? TCommandLine::ckAdd : TCommandLine::ckAddAsk;
        cmd.Items = rest;
    } else if (rest.isEmpty() && QFileInfo(first).isFile()) {
        const QString lower = first.toLower();
        const bool encoded = lower.endsWith(QLatin1String(".hqx")) || lower.endsWith(QLatin1String(".nblk"));
        cmd.Kind = encoded ? TCommandLine::ckEncode : TCommandLine::ckOpen;
        cmd.Archive = first;
    }
    return cmd;
}

Tf_main::Tf_main(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("f_main"));
    setWindowIcon(
        QIcon::fromTheme(QStringLiteral("package-x-generic"), style()->standardIcon(QStyle::SP_DriveHDIcon)));

    // Tool bar: large buttons with their texts under them.
    toolBar_ = addToolBar(QStringLiteral("Toolbar"));
    toolBar_->setObjectName(QStringLiteral("tb_main"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar_->setIconSize(QSize(32, 32));
    toolBar_->setMinimumHeight(70);
    // The tool bar's own show/hide action is hidden; the checkable m_toolbar action in the View
    // menu controls visibility instead.
    toolBar_->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);

    QAction* btnNew = MakeAction("btn_new", "document-new", QStyle::SP_FileIcon);
    QAction* btnOpen = MakeAction("btn_open", "document-open", QStyle::SP_DialogOpenButton);
    QAction* btnAdd = MakeAction("btn_add", "list-add", QStyle::SP_FileDialogNewFolder);
    QAction* btnExtract = MakeAction("btn_extract", "archive-extract", QStyle::SP_DialogSaveButton);
    QAction* btnSplit = MakeAction("btn_split", "edit-cut", QStyle::SP_FileDialogDetailedView);
    QAction* btnWizard = MakeAction("btn_wizard", "tools-wizard", QStyle::SP_FileDialogInfoView);
    QAction* btnBatch = MakeAction("btn_batch", "view-list-details", QStyle::SP_FileDialogListView);
    // Add and Extract start disabled. PagerChange, called at the end of the constructor, enables
    // them only once a page exists.
    btnAdd->setEnabled(false);
    btnExtract->setEnabled(false);
    btnWizard->setVisible(false);
    toolBar_->addActions({btnNew, btnOpen, btnAdd, btnExtract, btnSplit, btnWizard, btnBatch});

    // Menus.
    auto menu = [this](const char* name) {
        QMenu* m = menuBar()->addMenu(QString());
        m->setObjectName(QLatin1String(name));
        return m;
    };
    // A fallback of -1 means no standard icon: MakeAction then uses an empty icon when the theme
    // lacks the named one.
    const int none = -1;
    QMenu* mFile = menu("m_file");
    QAction* mNew =
        MakeAction("m_new", "document-new", QStyle::SP_FileIcon, QKeySequence(QStringLiteral("Ctrl+N")));
    QAction* mOpen = MakeAction("m_open", "document-open", QStyle::SP_DialogOpenButton,
                                QKeySequence(QStringLiteral("Ctrl+O")));
    QAction* mClose = MakeAction("m_close", "document-close", none, QKeySequence(QStringLiteral("Ctrl+F4")));
    QAction* mMove = MakeAction("m_move", nullptr, none);
    QAction* mCopy = MakeAction("m_copy", nullptr, none);
    QAction* mRename = MakeAction("m_rename", nullptr, none, QKeySequence(QStringLiteral("Ctrl+R")));
    QAction* mDelete = MakeAction("m_delete", nullptr, none, QKeySequence(QStringLiteral("Ctrl+Alt+D")));
    QAction* mPrint = MakeAction("m_print", "document-print", none, QKeySequence(QStringLiteral("Ctrl+P")));
    QAction* mExport =
        MakeAction("m_export", "document-export", none, QKeySequence(QStringLiteral("Ctrl+Alt+X")));
    QAction* mExit = MakeAction("m_exit", "application-exit", none);
    mExit->setMenuRole(QAction::QuitRole);
    mFile->addActions({mNew, mOpen, mClose});
    mFile->addSeparator();
    mFile->addActions({mMove, mCopy, mRename, mDelete, mPrint, mExport});
    mFile->addSeparator();
    mFile->addAction(mExit);
    // Move, Copy, Rename and Delete are registered on the window with their shortcuts but stay
    // hidden and disabled, so those shortcuts trigger nothing.
    for (QAction* a : {mMove, mCopy, mRename, mDelete}) {
        a->setVisible(false);
        a->setEnabled(false);
    }

    QMenu* mEdit = menu("m_edit");
    QAction* mAdd = MakeAction("m_add", "list-add", none, QKeySequence(QStringLiteral("Ctrl+A")));
    QAction* mExtract =
        MakeAction("m_extract", "archive-extract", none, QKeySequence(QStringLiteral("Ctrl+E")));
    QAction* mDelete2 = MakeAction("m_delete2", nullptr, none);
    QAction* mSelect =
        MakeAction("m_select", "edit-select-all", none, QKeySequence(QStringLiteral("Ctrl+L")));
    QAction* mDeselect = MakeAction("m_deselect", nullptr, none, QKeySequence(QStringLiteral("Ctrl+D")));
    QAction* mPreferences =
        MakeAction("m_preferences", "preferences-system", none, QKeySequence(QStringLiteral("Ctrl+Alt+P")));
    mPreferences->setMenuRole(QAction::PreferencesRole);
    mEdit->addActions({mAdd, mExtract, mDelete2});
    mEdit->addSeparator();
    mEdit->addActions({mSelect, mDeselect});
    // The separator before Preferences is kept as an action so that it can be hidden together with
    // Select and Deselect.
    QAction* hiddenSeparator = mEdit->addSeparator();
    mEdit->addAction(mPreferences);
    mDelete2->setVisible(false);
    for (QAction* a : {mSelect, mDeselect, hiddenSeparator}) a->setVisible(false);
    mSelect->setEnabled(false);
    mDeselect->setEnabled(false);

    QMenu* mView = menu("m_view");
    QAction* mToolbar = MakeAction("m_toolbar", nullptr, none, QKeySequence(QStringLiteral("Ctrl+Alt+T")));
    mToolbar->setCheckable(true);
    mToolbar->setChecked(true);
    mView->addAction(mToolbar);

    QMenu* mTools = menu("m_tools");
    QAction* mWizard = MakeAction("m_wizard", nullptr, none, QKeySequence(QStringLiteral("Ctrl+W")));
    QAction* mBatch = MakeAction("m_batch", nullptr, none, QKeySequence(QStringLiteral("Ctrl+Alt+B")));
    QAction* mSplit = MakeAction("m_split", "edit-cut", none, QKeySequence(QStringLiteral("Ctrl+Alt+S")));
    QAction* mConvert = MakeAction("m_convert", nullptr, none, QKeySequence(QStringLiteral("Ctrl+Alt+C")));
    QAction* mUue = MakeAction("m_uue", nullptr, none, QKeySequence(QStringLiteral("Ctrl+U")));
    QAction* mVirus = MakeAction("m_virus", nullptr, none, QKeySequence(QStringLiteral("Ctrl+V")));
    QAction* mSfx = MakeAction("m_sfx", nullptr, none, QKeySequence(QStringLiteral("Ctrl+Alt+M")));
    mTools->addActions({mWizard, mBatch, mSplit});
    mTools->addSeparator();
    mTools->addActions({mConvert, mUue, mVirus, mSfx});
    mWizard->setVisible(false);

    // About sits in a Help menu, where a Linux desktop user looks for it.
    QMenu* mHelpMenu = menuBar()->addMenu(QStringLiteral("Help"));
    mHelpMenu->setObjectName(QStringLiteral("m_helpMenu"));
    QAction* mHelp = MakeAction("m_help", "help-contents", none);
    QAction* mAbout = MakeAction("m_about", "help-about", none);
    mAbout->setMenuRole(QAction::AboutRole);
    mHelp->setVisible(false);
    mHelpMenu->addActions({mHelp, mAbout});

    // Pages.
    pager_ = new QTabWidget(this);
    pager_->setObjectName(QStringLiteral("pager"));
    pager_->setDocumentMode(true);
    pager_->setTabsClosable(true);
    pager_->setMovable(true);
    setCentralWidget(pager_);
    connect(pager_, &QTabWidget::currentChanged, this, &Tf_main::PagerChange);
    connect(pager_, &QTabWidget::tabCloseRequested, this,
            [this](int index) { ClosePage(pager_->widget(index)->property("tag").toInt()); });

    openDialog_ = new TDialogSettings(QStringLiteral("OpenDialog1"), this);
    extract_ = new Tf_extract(this);
    // The extract dialog and the add run report when a run starts and ends; SetJobRunning turns
    // this into disabling and restoring the job commands.
    connect(extract_, &Tf_extract::runStarted, this, [this] { SetJobRunning(true); });
    connect(extract_, &Tf_extract::runFinished, this, [this] { SetJobRunning(false); });
    connect(btnExtract, &QAction::triggered, this, &Tf_main::btn_extractClick);
    addfiles_ = new Tf_addfiles(this);
    passprotect_ = new Tf_passprotect(this);
    addRun_ = new TAddRun(this);
    connect(addRun_, &TAddRun::runStarted, this, [this] { SetJobRunning(true); });
    connect(addRun_, &TAddRun::runFinished, this, [this] { SetJobRunning(false); });
    for (QAction* a : {btnNew, mNew}) connect(a, &QAction::triggered, this, &Tf_main::btn_newClick);
    for (QAction* a : {btnAdd, mAdd}) connect(a, &QAction::triggered, this, &Tf_main::btn_addClick);
    // Dropped files are added to the active page's archive (see dropEvent).
    setAcceptDrops(true);
    connect(mExtract, &QAction::triggered, this, &Tf_main::btn_extractClick);

    // Commands of this window.
    connect(btnOpen, &QAction::triggered, this, &Tf_main::btn_openClick);
    connect(mOpen, &QAction::triggered, this, &Tf_main::btn_openClick);
    connect(mClose, &QAction::triggered, this, [this] {
        if (TFrame1* f = ActiveFrame()) ClosePage(f->PageNumber());
    });
    connect(mExit, &QAction::triggered, this, &QWidget::close);
    connect(mToolbar, &QAction::toggled, toolBar_, &QWidget::setVisible);
    connect(mSelect, &QAction::triggered, this, [this] {
        if (TFrame1* f = ActiveFrame()) {
            f->FileList()->selectAll();
            f->FileList()->setFocus();
        }
    });
    connect(mDeselect, &QAction::triggered, this, [this] {
        if (TFrame1* f = ActiveFrame()) {
            f->FileList()->clearSelection();
            f->FileList()->setFocus();
        }
    });
    // settings_ and about_ are null-checked, since this constructor does not create them.
    connect(mPreferences, &QAction::triggered, this, [this] {
        if (!settings_) return;
        settings_->LoadSettings();
        settings_->ShowPage(0);
        settings_->exec();
    });
    connect(mAbout, &QAction::triggered, this, [this] {
        if (about_) about_->exec();
    });

    // The workflows of the other commands come with their own windows.
    const std::pair<std::vector<QAction*>, const char*> pending[] = {
        {{btnSplit, mSplit}, "Splitting a ZIP file"},
        {{btnWizard, mWizard}, "The wizard"},
        {{btnBatch, mBatch}, "The batch tool"},
        {{mConvert}, "Converting an archive"},
        {{mUue}, "The encoding tool"},
        {{mVirus}, "The virus scan"},
        {{mSfx}, "Making a self-extracting archive"},
        {{mPrint}, "Printing the content list"},
        {{mExport}, "Exporting the content list"},
    };
    // Each pending action shows the not-available message with its operation name. The name is
    // converted to a QString once and captured by value in that action's lambda.
    for (const auto& [actions, operation] : pending)
        for (QAction* a : actions)
            connect(a, &QAction::triggered, this,
                    [this, op = QString::fromLatin1(operation)] { NotAvailable(op); });

    Translate(this);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quoven Dale"));
    setWindowTitle(QStringLiteral("Quoven Dale"));
    resize(960, 640);
    // Called with no pages yet, so the archive-dependent actions start disabled.
    PagerChange();
}

Tf_main::~Tf_main() {
    // Runs stop first; StopRun waits for the extraction worker, so no worker reports to a window
    // that is being destroyed.
    extract_->StopRun();
    addRun_->Stop();
    // Workers end before their pages go.
    for (TFrame1* f : findChildren<TFrame1*>()) f->StopListing();
}

// Creates an action owned by the window and added to it, so its shortcut works even when the
// action sits in no visible menu or tool bar. A null icon name leaves the action without an icon;
// a negative fallback gives a theme icon with no standard-icon fallback.
QAction* Tf_main::MakeAction(const char* name, const char* icon, int fallback, const QKeySequence& shortcut) {
    auto* a = new QAction(this);
    a->setObjectName(QLatin1String(name));
    if (icon) {
        const QIcon fb =
            fallback >= 0 ? style()->standardIcon(static_cast<QStyle::StandardPixmap>(fallback)) : QIcon();
        a->setIcon(QIcon::fromTheme(QLatin1String(icon), fb));
    }
    if (!shortcut.isEmpty()) a->setShortcut(shortcut);
    addAction(a);
    return a;
}

void Tf_main::NotAvailable(const QString& operation) {
    ShowMessage(this, QMessageBox::Information, QStringLiteral("Quoven Dale"), NotAvailableText(operation));
}

// Looks the frame up by the object name "frm<n>". ClosePage clears frame names, so a frame that is
// closing no longer matches.
TFrame1* Tf_main::Frame(int pageNumber) const {
    return findChild<TFrame1*>(QStringLiteral("frm%1").arg(pageNumber));
}

// The current tab widget is the page, and the frame is its child; the result is null when there
// are no tabs.
TFrame1* Tf_main::ActiveFrame() const {
    QWidget* page = pager_->currentWidget();
    return page ? page->findChild<TFrame1*>() : nullptr;
}

// Returns an empty string for a page number that is not recorded, for example one already closed.
QString Tf_main::ArchiveOf(int pageNumber) const {
    auto it = archives_.find(pageNumber);
    return it == archives_.end() ? QString() : it->second;
}

TFrame1* Tf_main::OpenArchive(const QString& archive) {
    // Page numbers only grow, so a number is never reused and opening the same archive twice gives
    // two pages. Example: after opening three archives and closing the second, the next page gets
    // 4, not 2.
    const int n = ++pageCounter_;
    const QString path = QFileInfo(archive).absoluteFilePath();
    archives_[n] = path;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pag%1").arg(n));
    page->setProperty("tag", n);
    // The frame gets the absolute path, which AddItems compares against when it looks for an open
    // page of an archive.
    auto* frame = new TFrame1(n, path, page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    const int index = pager_->addTab(page, QFileInfo(path).fileName());
    pager_->setTabToolTip(index, path);
    pager_->setCurrentIndex(index);
    connect(frame, &TFrame1::closeRequested, this, &Tf_main::ClosePage);
    // The rows take the keyboard: arrows and Shift select at once.
    frame->FileList()->setFocus();
    frame->StartListing();
    PagerChange();
    return frame;
}

void Tf_main::ClosePage(int pageNumber) {
    TFrame1* frame = Frame(pageNumber);
    auto* page = findChild<QWidget*>(QStringLiteral("pag%1").arg(pageNumber));
    // If either the frame or the page can no longer be found by name, an error box is shown and
    // nothing changes.
    if (!frame || !page) {
        ShowMessage(this, QMessageBox::Critical, QStringLiteral("Quoven Dale"),
                    QStringLiteral("Assertion failure (src/forms/ArchFrame)"));
        return;
    }
    // The listing worker stops before the page leaves the tab widget and is scheduled for
    // deletion.
    frame->StopListing();
    pager_->removeTab(pager_->indexOf(page));
    // The names go at once, so that the page counts as closed before it is deleted.
    frame->setObjectName(QString());
    page->setObjectName(QString());
    // deleteLater, not delete, because the request can come from the frame's own closeRequested
    // signal, which must not delete its sender while it is being emitted.
    page->deleteLater();
    archives_.erase(pageNumber);
    PagerChange();
}

// Enables the named archive commands when at least one page exists and disables them otherwise;
// names that match no action are skipped.
void Tf_main::PagerChange() {
    const bool any = pager_->count() > 0;
    for (const char* name : {"btn_add", "m_add", "btn_extract", "m_extract", "m_close", "m_print", "m_export",
                             "m_convert", "m_sfx", "m_virus"})
        if (auto* a = findChild<QAction*>(QLatin1String(name))) a->setEnabled(any);
}

void Tf_main::btn_openClick() {
    QFileDialog dialog(this, openDialog_->title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(openDialog_->NameFilters() << QStringLiteral("All files (*)"));
    // Only one existing file can be chosen; "All files" is appended after the stored name filters.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    OpenFile(dialog.selectedFiles().first());
}

void Tf_main::OpenFile(const QString& path) {
    const QString lower = path.toLower();
    // Uses the same extension test as ParseCommandLine: .hqx and .nblk, in any case, show the
    // encoding tool message instead of being opened.
    if (lower.endsWith(QLatin1String(".hqx")) || lower.endsWith(QLatin1String(".nblk")))
        NotAvailable(QStringLiteral("The encoding tool"));
    else
        OpenArchive(path);
}

void Tf_main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Command-line work runs only on the first show. It is queued with a zero timer, so it starts
    // from the event loop after the show event has returned.
    if (commandLineDone_) return;
    commandLineDone_ = true;
    if (!commandLine_.isEmpty()) QTimer::singleShot(0, this, [this] { ProcessCommandLine(commandLine_); });
    TFrame1::PrepareFirstPage(this);
}

void Tf_main::ProcessCommandLine(const QStringList& parameters) {
    const TCommandLine cmd = ParseCommandLine(parameters);
    switch (cmd.Kind) {
    case TCommandLine::ckNone:
        break;
    case TCommandLine::ckOpen:
        OpenArchive(cmd.Archive);
        break;
    case TCommandLine::ckEncode:
        NotAvailable(QStringLiteral("The encoding tool"));
        break;
    case TCommandLine::ckExtractHere:
        // -e extracts into the folder that holds the archive.
        ExtractFromCommandLine(cmd.Archive, QFileInfo(cmd.Archive).absolutePath(), false);
        break;
    case TCommandLine::ckExtractTo:
        ExtractFromCommandLine(cmd.Archive, cmd.Folder, false);
        break;
    case TCommandLine::ckExtractAsk: {
        // The window hides before the folder dialog, which has no parent. Cancelling the dialog
        // ends the application with status 2.
        hide();
        const QString folder = QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Extract to"),
                                                                 QFileInfo(cmd.Archive).absolutePath());
        if (folder.isEmpty()) {
            EndCommandLine(2);
            break;
        }
        ExtractFromCommandLine(cmd.Archive, folder, false);
        break;
    }
    case TCommandLine::ckAdd: {
        QStringList items;
        for (const QString& i : cmd.Items) items << QFileInfo(i).absoluteFilePath();
        std::vector<std::string> paths;
        for (const QString& i : items) paths.push_back(i.toStdString());
        // The archive path comes from workflow::ArchiveForItems, applied to the absolute paths of
        // the items.
        AddFromCommandLine(QString::fromStdString(workflow::ArchiveForItems(paths)), items);
        break;
    }
    case TCommandLine::ckAddAsk: {
        hide();
        QStringList items;
        for (const QString& i : cmd.Items) items << QFileInfo(i).absoluteFilePath();
        // The dialog starts in the folder of the first item; ParseCommandLine only accepts -ato
        // with at least one item, so that item exists.
        const QString archive = QFileDialog::getSaveFileName(
            nullptr, QStringLiteral("New archive"), QFileInfo(items.value(0)).absolutePath(),
            QStringLiteral("Zip archive (*.zip);;JavaSoft archive (*.jar)"));
        if (archive.isEmpty()) {
            EndCommandLine(2);
            break;
        }
        AddFromCommandLine(archive, items);
        break;
    }
    }
}

// Each selected row becomes "folder/name", or just the name when the folder is empty; folder
// "docs" and name "a.txt" give "docs/a.txt". The list is empty without an active frame or a
// selection model.
QStringList Tf_main::SelectedNames() const {
    QStringList names;
    TFrame1* f = ActiveFrame();
    if (!f || !f->FileList()->selectionModel()) return names;
    for (const QModelIndex& i : f->FileList()->selectionModel()->selectedRows()) {
        const QString folder = f->Model()->FolderOf(i.row());
        const QString name = f->Model()->NameOf(i.row());
        names << (folder.isEmpty() ? name : folder + QLatin1Char('/') + name);
    }
    return names;
}

void Tf_main::btn_extractClick() {
    TFrame1* f = ActiveFrame();
    // Ignored without a page or while a job runs. open() shows the dialog without blocking, and
    // the dialog starts the run itself.
    if (!f || JobRunning()) return;
    extract_->Prepare(f->ArchiveFile(), SelectedNames());
    extract_->open();
}

// Ending a run restores the archive commands through PagerChange; starting one disables the
// commands named below.
void Tf_main::SetJobRunning(bool running) {
    if (!running) {
        PagerChange();
        return;
    }
    // One job at a time: every command that would start a second waits for its end.
    for (const char* name : {"btn_add", "m_add", "btn_extract", "m_extract", "btn_new", "m_new"})
        if (auto* a = findChild<QAction*>(QLatin1String(name))) a->setEnabled(false);
}

void Tf_main::ExtractFromCommandLine(const QString& archive, const QString& folder, bool createPath) {
    // The window hides, so the progress window opens without a visible parent and becomes
    // application-modal. The report's exit status becomes the process's exit code.
    hide();
    workflow::TExtractRequest r;
    r.Archive = QFileInfo(archive).absoluteFilePath().toStdString();
    // A relative folder is resolved against the working directory and cleaned; "out/../x" from
    // /home/u gives "/home/u/x".
    r.TargetDir = QDir::cleanPath(QDir(folder).absolutePath()).toStdString();
    r.CreateTargetPath = createPath;
    const bool started = extract_->RunExtractor(
        r, false, [this](const workflow::TExtractReport& report) { EndCommandLine(report.ExitStatus()); });
    // RunExtractor returns false while another run goes; the command line then ends with status 2.
    if (!started) EndCommandLine(2);
}

void Tf_main::closeEvent(QCloseEvent* event) {
    // The question is asked only in an interactive session. EndCommandLine sets commandLineStatus_
    // before it calls close(), so a command-line end stops the runs without asking.
    if (JobRunning() && commandLineStatus_ < 0) {
        if (ShowMessage(this, QMessageBox::Question, QStringLiteral("Quoven Dale"),
                        QStringLiteral("A job is running. Cancel it and close?"),
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    // Both runs are told to stop whether or not one is going, before the window actually closes.
    extract_->StopRun();
    addRun_->Stop();
    QMainWindow::closeEvent(event);
}

void Tf_main::EndCommandLine(int status) {
    // The status is set before close() so that closeEvent skips its question.
    commandLineStatus_ = status;
    close();
    // The window was hidden all along, so its closing is no last window closing.
    QCoreApplication::exit(status);
}

bool Tf_main::JobRunning() const {
    return extract_->Running() || addRun_->Running();
}

void Tf_main::btn_newClick() {
    if (JobRunning()) return;
    // Ignored while a job runs. The chosen filter decides the extension appended to the name
    // below.
    QFileDialog dialog(this, QStringLiteral("New archive"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const std::pair<QString, QString> filters[] = {
        {QStringLiteral("Zip archive (*.zip)"), QStringLiteral(".zip")},
        {QStringLiteral("JavaSoft archive (*.jar)"), QStringLiteral(".jar")},
    };
    QStringList names;
    for (const auto& f : filters) names << f.first;
    dialog.setNameFilters(names);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    QString path = dialog.selectedFiles().first();
    // The name takes the extension of the filter chosen.
    for (const auto& f : filters)
        if (dialog.selectedNameFilter() == f.first && !path.endsWith(f.second, Qt::CaseInsensitive))
            path += f.second;
    NewArchive(path);
}

void Tf_main::NewArchive(const QString& archive) {
    if (JobRunning()) return;
    const QString path = QFileInfo(archive).absoluteFilePath();
    // An existing file is probed for its type. If AddTargetType gives any type other than atNA,
    // the add keeps that type; otherwise the type comes from the name through NewArchiveType.
    if (QFileInfo::exists(path)) {
        // The save dialog asked already: the old file goes only when the new archive is complete.
        dav::TZipCommon probe;
        probe.SetArchiveFile(path.toStdString());
        const dav::TArcType type = workflow::AddTargetType(probe.ArcType(), path.toStdString());
        if (type != dav::atNA) {
            AskAndAdd(path, type);
            return;
        }
    }
    AskAndAdd(path, workflow::NewArchiveType(path.toStdString()));
}

void Tf_main::btn_addClick() {
    TFrame1* f = ActiveFrame();
    if (!f || JobRunning()) return;
    // Two checks come before the dialog: the archive type must accept additions, and the archive's
    // folder must be writable.
    if (!workflow::CanAddTo(f->ArcType(), f->ArchiveFile().toStdString())) {
        ShowMessage(this, QMessageBox::Information, QStringLiteral("Add files"),
                    QStringLiteral("Files cannot be added to an archive of this type: its entries would be "
                                   "lost. Create a new archive instead."));
        return;
    }
    // The new archive replaces the old one in its folder: no answer helps when that folder cannot
    // be written. A read-only archive itself is asked about when the run meets it.
    if (!QFileInfo(QFileInfo(f->ArchiveFile()).absolutePath()).isWritable()) {
        ShowMessage(this, QMessageBox::Information, QStringLiteral("Add files"),
                    QStringLiteral("The archive's folder cannot be written to, so nothing can be added to "
                                   "the archive."));
        return;
    }
    AskAndAdd(f->ArchiveFile(), f->ArcType());
}

// Both dialogs open without blocking and are answered through one-shot connections. Any earlier
// accepted handler is removed before a new one is connected, and each handler removes itself when
// it runs, so a reused dialog never runs an earlier add's handler.
void Tf_main::AskAndAdd(const QString& archive, dav::TArcType type) {
    addfiles_->Prepare(type, QFileInfo(archive).absolutePath());
    disconnect(addfiles_, &QDialog::accepted, this, nullptr);
    connect(addfiles_, &QDialog::accepted, this, [this, archive] {
        disconnect(addfiles_, &QDialog::accepted, this, nullptr);
        const QStringList items = addfiles_->Items();
        const workflow::TAddLevel level = addfiles_->Level();
        if (!addfiles_->Encrypt()) {
            AddItems(archive, items, level, std::nullopt, true);
            return;
        }
        // Encryption was asked for: without a password nothing is added, never unencrypted files.
        passprotect_->Reset();
        disconnect(passprotect_, &QDialog::accepted, this, nullptr);
        connect(passprotect_, &QDialog::accepted, this, [this, archive, items, level] {
            disconnect(passprotect_, &QDialog::accepted, this, nullptr);
            const QString password = passprotect_->Password();
            const bool aes = passprotect_->Aes();
            passprotect_->Reset();
            AddItems(archive, items, level, password, aes);
        });
        // Cancelling the password dialog only drops the pending accepted handler, so nothing is
        // added.
        connect(passprotect_, &QDialog::rejected, this,
                [this] { disconnect(passprotect_, &QDialog::accepted, this, nullptr); });
        passprotect_->open();
    });
    addfiles_->open();
}

// Builds the request and starts the add run, returning whether it started. After the run, in an
// interactive session with a visible window and at least one entry added, the archive's open page
// is listed again, or a new page is opened for it. Then done gets the report.
bool Tf_main::AddItems(const QString& archive, const QStringList& items, workflow::TAddLevel level,
                       const std::optional<QString>& password, bool aes,
                       std::function<void(const workflow::TAddReport&)> done) {
    workflow::TAddRequest r;
    r.Archive = archive.toStdString();
    for (const QString& i : items) r.Items.push_back(i.toStdString());
    r.Level = level;
    if (password) r.Password = password->toStdString();
    r.Aes = aes;
    return addRun_->Start(r, [this, archive, done = std::move(done)](const workflow::TAddReport& report) {
        if (commandLineStatus_ < 0 && isVisible() && report.Added > 0) {
            TFrame1* page = nullptr;
            // If several pages match, the last one found is used. Frames of closed pages lost
            // their names in ClosePage and are skipped even before they are deleted.
            for (TFrame1* f : findChildren<TFrame1*>())
                if (!f->objectName().isEmpty() && f->ArchiveFile() == QFileInfo(archive).absoluteFilePath())
                    page = f;
            if (page)
                page->StartListing();
            else
                OpenArchive(archive);
        }
        if (done) done(report);
    });
}

void Tf_main::AddFromCommandLine(const QString& archive, const QStringList& items) {
    hide();
    // A run that does not start ends the command line with status 2; otherwise the report's exit
    // status ends it.
    if (!AddItems(archive, items, workflow::alNormal, std::nullopt, true,
                  [this](const workflow::TAddReport& report) { EndCommandLine(report.ExitStatus()); }))
        EndCommandLine(2);
}

void Tf_main::dragEnterEvent(QDragEnterEvent* event) {
    // A drag is offered only for URLs, with an active page and no job running; otherwise the drop
    // is refused at the outset.
    if (event->mimeData()->hasUrls() && ActiveFrame() && !JobRunning()) event->acceptProposedAction();
}

void Tf_main::dropEvent(QDropEvent* event) {
    TFrame1* f = ActiveFrame();
    if (!f || JobRunning()) return;
    QStringList items;
    for (const QUrl& u : event->mimeData()->urls())
        if (u.isLocalFile()) items << QDir::cleanPath(u.toLocalFile());
    if (items.isEmpty()) return;
    // The drop is accepted before the type check, so a refused archive type shows its message
    // instead of the drop just bouncing back.
    event->acceptProposedAction();
    if (!workflow::CanAddTo(f->ArcType(), f->ArchiveFile().toStdString())) {
        ShowMessage(this, QMessageBox::Information, QStringLiteral("Add files"),
                    QStringLiteral("Files cannot be added to an archive of this type: its entries would be "
                                   "lost. Create a new archive instead."));
        return;
    }
    AddItems(f->ArchiveFile(), items, workflow::alNormal, std::nullopt, true);
}
