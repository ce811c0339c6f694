#include "forms/MainForm.h"

#include "AppMessages.h"
#include "WinSystemFunctionsUnit.h"
#include "forms/AboutForm.h"
#include "forms/ArchFrame.h"
#include "forms/SettingsForm.h"
#include "forms/TranslateFormUnit.h"

#include <QApplication>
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
    toolBar_->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);

    QAction* btnNew = MakeAction("btn_new", "document-new", QStyle::SP_FileIcon);
    QAction* btnOpen = MakeAction("btn_open", "document-open", QStyle::SP_DialogOpenButton);
    QAction* btnAdd = MakeAction("btn_add", "list-add", QStyle::SP_FileDialogNewFolder);
    QAction* btnExtract = MakeAction("btn_extract", "archive-extract", QStyle::SP_DialogSaveButton);
    QAction* btnSplit = MakeAction("btn_split", "edit-cut", QStyle::SP_FileDialogDetailedView);
    QAction* btnWizard = MakeAction("btn_wizard", "tools-wizard", QStyle::SP_FileDialogInfoView);
    QAction* btnBatch = MakeAction("btn_batch", "view-list-details", QStyle::SP_FileDialogListView);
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
        {{btnNew, mNew}, "Creating a new archive"},
        {{btnAdd, mAdd}, "Adding files"},
        {{btnExtract, mExtract}, "Extracting"},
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
    for (const auto& [actions, operation] : pending)
        for (QAction* a : actions)
            connect(a, &QAction::triggered, this,
                    [this, op = QString::fromLatin1(operation)] { NotAvailable(op); });

    Translate(this);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quoven Dale"));
    setWindowTitle(QStringLiteral("Quoven Dale"));
    resize(960, 640);
    PagerChange();
}

Tf_main::~Tf_main() {
    // Workers end before their pages go.
    for (TFrame1* f : findChildren<TFrame1*>()) f->StopListing();
}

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

TFrame1* Tf_main::Frame(int pageNumber) const {
    return findChild<TFrame1*>(QStringLiteral("frm%1").arg(pageNumber));
}

TFrame1* Tf_main::ActiveFrame() const {
    QWidget* page = pager_->currentWidget();
    return page ? page->findChild<TFrame1*>() : nullptr;
}

QString Tf_main::ArchiveOf(int pageNumber) const {
    auto it = archives_.find(pageNumber);
    return it == archives_.end() ? QString() : it->second;
}

TFrame1* Tf_main::OpenArchive(const QString& archive) {
    const int n = ++pageCounter_;
    const QString path = QFileInfo(archive).absoluteFilePath();
    archives_[n] = path;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pag%1").arg(n));
    page->setProperty("tag", n);
    auto* frame = new TFrame1(n, path, page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    const int index = pager_->addTab(page, QFileInfo(path).fileName());
    pager_->setTabToolTip(index, path);
    pager_->setCurrentIndex(index);
    connect(frame, &TFrame1::closeRequested, this, &Tf_main::ClosePage);
    frame->StartListing();
    PagerChange();
    return frame;
}

void Tf_main::ClosePage(int pageNumber) {
    TFrame1* frame = Frame(pageNumber);
    auto* page = findChild<QWidget*>(QStringLiteral("pag%1").arg(pageNumber));
    if (!frame || !page) {
        ShowMessage(this, QMessageBox::Critical, QStringLiteral("Quoven Dale"),
                    QStringLiteral("Assertion failure (src/forms/ArchFrame)"));
        return;
    }
    frame->StopListing();
    pager_->removeTab(pager_->indexOf(page));
    // The names go at once, so that the page counts as closed before it is deleted.
    frame->setObjectName(QString());
    page->setObjectName(QString());
    page->deleteLater();
    archives_.erase(pageNumber);
    PagerChange();
}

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
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    OpenFile(dialog.selectedFiles().first());
}

void Tf_main::OpenFile(const QString& path) {
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".hqx")) || lower.endsWith(QLatin1String(".nblk")))
        NotAvailable(QStringLiteral("The encoding tool"));
    else
        OpenArchive(path);
}

void Tf_main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (commandLineDone_) return;
    commandLineDone_ = true;
    if (!commandLine_.isEmpty()) QTimer::singleShot(0, this, [this] { ProcessCommandLine(commandLine_); });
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
    case TCommandLine::ckExtractTo:
    case TCommandLine::ckExtractAsk:
        // Called from the shell to extract and end: without the extract workflow it says so and ends.
        NotAvailable(QStringLiteral("Extracting from the command line"));
        close();
        break;
    case TCommandLine::ckAdd:
    case TCommandLine::ckAddAsk:
        NotAvailable(QStringLiteral("Adding files from the command line"));
        close();
        break;
    }
}
