/*
 * Builds the Preferences dialog: a two-row tree on the left switches a stacked widget between the
 * file-type checklist and the anti-virus program fields, tree row N showing page N. The
 * constructor loads the anti-virus path and parameters from the "Anti-virus" group and shows the
 * first page. OK first registers the checked types as a desktop entry for this program, then
 * stores the two anti-virus fields and accepts. Cancel stores nothing and registers nothing.
 */
#include "forms/SettingsForm.h"

#include "WinSystemFunctionsUnit.h"
#include "forms/TranslateFormUnit.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The checklist places type index i at row i / 4, column i % 4; CheckedTypes and SetTypeChecked
// use the same mapping to find a type's cell.
constexpr int kTypeColumns = 4;
// The desktop entry's file name, written under the applications location and also handed to
// xdg-mime as the default handler.
const char* const kDesktopFileName = "quoven-dale.desktop";

} // namespace

// Built once on first call. Its order fixes each type's cell in the checklist, so reordering it
// moves the check boxes; the entries are upper case with a leading dot, and MimeTypesOf lowercases
// them.
const QStringList& Tf_settings::FileTypes() {
    static const QStringList types = {
        ".001",  ".7Z",  ".A01",  ".ACE", ".APK",  ".ARC", ".ARJ", ".BZ2", ".CAB", ".CHM", ".CPIO",
        ".NBLK", ".DEB", ".DMG",  ".GZ",  ".GZIP", ".HFS", ".HQX", ".HXS", ".ISO", ".JAR", ".KMZ",
        ".LHA",  ".LZH", ".LZMA", ".MSI", ".PAK",  ".R00", ".R01", ".RAR", ".RPM", ".TAR", ".TGZ",
        ".UU",   ".UUE", ".WIM",  ".XAR", ".XPI",  ".Z",   ".ZIP", ".ZIPX"};
    return types;
}

Tf_settings::Tf_settings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_settings"));
    setModal(true);

    auto* header = new QWidget(this);
    auto* picture = new QLabel(header);
    picture->setPixmap(QIcon::fromTheme(QStringLiteral("preferences-system"),
                                        style()->standardIcon(QStyle::SP_FileDialogDetailedView))
                           .pixmap(48, 48));
    auto* title = new QLabel(header);
    title->setObjectName(QStringLiteral("l_settings"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* message = new QLabel(header);
    message->setObjectName(QStringLiteral("l_msg_settings"));
    message->setWordWrap(true);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->addWidget(title);
    headerTexts->addWidget(message);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->addWidget(picture, 0, Qt::AlignTop);
    headerLayout->addLayout(headerTexts, 1);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("TreeView1"));
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(false);
    tree_->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("Associations")}));
    tree_->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("Applications")}));
    tree_->setFixedWidth(150);

    // Associations: the file types in four columns, all checked.
    auto* assoc = new QWidget(this);
    types_ = new QTableWidget(assoc);
    types_->setObjectName(QStringLiteral("clb_types"));
    // Rounds up so a partial last row still gets a row: the 41 types give (41 + 3) / 4 = 11 rows,
    // the last holding only ".ZIPX" in column 0 and three cells without an item.
    const int rows = static_cast<int>((FileTypes().size() + kTypeColumns - 1) / kTypeColumns);
    types_->setRowCount(rows);
    types_->setColumnCount(kTypeColumns);
    types_->horizontalHeader()->hide();
    types_->verticalHeader()->hide();
    types_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    types_->setShowGrid(false);
    types_->setSelectionMode(QAbstractItemView::NoSelection);
    types_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int i = 0; i < FileTypes().size(); ++i) {
        auto* item = new QTableWidgetItem(FileTypes()[i]);
        // The cells can be checked but not selected or edited. Every listed type starts checked,
        // so a first OK associates all of them.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        types_->setItem(i / kTypeColumns, i % kTypeColumns, item);
    }
    // Neither button gets text here; like the header labels, they are named so Translate can find
    // them.
    auto* all = new QPushButton(assoc);
    all->setObjectName(QStringLiteral("btn_All"));
    auto* none = new QPushButton(assoc);
    none->setObjectName(QStringLiteral("btn_None"));
    connect(all, &QPushButton::clicked, this, [this] { SetAllChecked(true); });
    connect(none, &QPushButton::clicked, this, [this] { SetAllChecked(false); });
    auto* assocButtons = new QHBoxLayout;
    assocButtons->addStretch(1);
    assocButtons->addWidget(all);
    assocButtons->addWidget(none);
    auto* assocLayout = new QVBoxLayout(assoc);
    assocLayout->setContentsMargins(0, 0, 0, 0);
    assocLayout->addWidget(types_, 1);
    assocLayout->addLayout(assocButtons);

    // Applications: the anti-virus program and its parameters.
    auto* apps = new QWidget(this);
    auto* group = new QGroupBox(apps);
    group->setObjectName(QStringLiteral("l_virusSoft"));
    auto* groupMessage = new QLabel(group);
    groupMessage->setObjectName(QStringLiteral("l_msg_virusSoft"));
    groupMessage->setWordWrap(true);
    auto* locationLabel = new QLabel(group);
    locationLabel->setObjectName(QStringLiteral("l_location"));
    location_ = new QLineEdit(group);
    location_->setObjectName(QStringLiteral("e_location"));
    auto* browse = new QToolButton(group);
    browse->setObjectName(QStringLiteral("btn_browseAntiVirus"));
    browse->setText(QStringLiteral("..."));
    browse->setIcon(
        QIcon::fromTheme(QStringLiteral("document-open"), style()->standardIcon(QStyle::SP_DirOpenIcon)));
    connect(browse, &QToolButton::clicked, this, &Tf_settings::BrowseAntiVirus);
    auto* paramLabel = new QLabel(group);
    paramLabel->setObjectName(QStringLiteral("l_parameters"));
    parameters_ = new QLineEdit(group);
    parameters_->setObjectName(QStringLiteral("e_parameters"));
    auto* locationRow = new QHBoxLayout;
    locationRow->addWidget(location_, 1);
    locationRow->addWidget(browse);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(groupMessage);
    groupLayout->addWidget(locationLabel);
    groupLayout->addLayout(locationRow);
    groupLayout->addWidget(paramLabel);
    groupLayout->addWidget(parameters_);
    auto* appsLayout = new QVBoxLayout(apps);
    appsLayout->setContentsMargins(0, 0, 0, 0);
    appsLayout->addWidget(group);
    appsLayout->addStretch(1);

    pages_ = new QStackedWidget(this);
    pages_->addWidget(assoc);
    pages_->addWidget(apps);
    // Tree rows and stacked pages were added in the same order, so a row's index is its page's
    // index; a null item, as when the current item is cleared, leaves the page as it is.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) pages_->setCurrentIndex(tree_->indexOfTopLevelItem(item));
    });

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("btn_ok"));
    auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("btn_cancel"));
    connect(ok, &QPushButton::clicked, this, &Tf_settings::btn_okClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(tree_);
    body->addWidget(pages_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);

    // Its title is the caption of the anti-virus file dialog.
    openDialog3_ = new TDialogSettings(QStringLiteral("OpenDialog3"), this);

    Translate(this);
    // Set after Translate, so this title is the one shown whatever Translate does to the window
    // title.
    setWindowTitle(QStringLiteral("Preferences"));
    resize(620, 440);
    LoadSettings();
    ShowPage(0);
}

void Tf_settings::ShowPage(int index) {
    // Selecting the tree row normally switches the page through currentItemChanged; the page is
    // also set directly so it follows the index even when that row was already current.
    if (QTreeWidgetItem* item = tree_->topLevelItem(index)) tree_->setCurrentItem(item);
    pages_->setCurrentIndex(index);
}

int Tf_settings::CurrentPage() const {
    return pages_->currentIndex();
}

// A missing key reads as an empty QVariant and so as empty text in the field.
void Tf_settings::LoadSettings() {
    auto reg = OpenRegistry();
    reg->beginGroup(QStringLiteral("Anti-virus"));
    location_->setText(reg->value(QStringLiteral("path")).toString());
    parameters_->setText(reg->value(QStringLiteral("param")).toString());
    reg->endGroup();
}

// The result keeps the order of FileTypes. The loop covers only indices of listed types, so the
// empty cells of the last row are never read.
QStringList Tf_settings::CheckedTypes() const {
    QStringList checked;
    for (int i = 0; i < FileTypes().size(); ++i) {
        const QTableWidgetItem* item = types_->item(i / kTypeColumns, i % kTypeColumns);
        if (item->checkState() == Qt::Checked) checked << item->text();
    }
    return checked;
}

void Tf_settings::SetTypeChecked(const QString& type, bool checked) {
    // A type not in the list gives -1 and is ignored; matching is exact, so ".zip" in lower case
    // is not found.
    const int i = static_cast<int>(FileTypes().indexOf(type));
    if (i >= 0)
        types_->item(i / kTypeColumns, i % kTypeColumns)
            ->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void Tf_settings::SetAllChecked(bool checked) {
    for (const QString& type : FileTypes()) SetTypeChecked(type, checked);
}

void Tf_settings::BrowseAntiVirus() {
    // Programs on Linux carry no extension, so the dialog lists every file.
    const QString file = QFileDialog::getOpenFileName(this, openDialog3_->title, location_->text(),
                                                      QStringLiteral("Applications (*)"));
    if (!file.isEmpty()) location_->setText(file);
}

// Each extension becomes a dummy file name matched by extension only, e.g. ".ZIP" gives "x.zip".
// Unknown extensions yield the default type and are skipped, and a MIME type reached by two
// extensions is kept once.
QStringList Tf_settings::MimeTypesOf(const QStringList& types) {
    QMimeDatabase db;
    QStringList mimes;
    for (const QString& type : types) {
        const QMimeType mime =
            db.mimeTypeForFile(QStringLiteral("x") + type.toLower(), QMimeDatabase::MatchExtension);
        if (!mime.isValid() || mime.isDefault()) continue;
        if (!mimes.contains(mime.name())) mimes << mime.name();
    }
    return mimes;
}

QString Tf_settings::RegisterFileTypes(const QStringList& checkedTypes, const QString& programPath) {
    // An empty result means nothing was written; on success the full path of the entry is
    // returned.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) return {};
    const QStringList mimes = MimeTypesOf(checkedTypes);
    // The program path is quoted for the Exec key, whose own escapes are '"', '`', '$' and '\'.
    QString exec = programPath;
    // The backslash is escaped first so the backslashes added for the other characters are not
    // doubled; "/opt/a$b" becomes "/opt/a\$b".
    for (const char* special : {"\\", "\"", "`", "$"})
        exec.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
    QString text =
        QStringLiteral("[Desktop Entry]\nType=Application\nName=Quoven Dale\n"
                       "Comment=Open, browse and extract archives\nIcon=package-x-generic\n"
                       "Exec=\"%1\" %f\nTerminal=false\nCategories=Utility;Archiving;Compression;\n")
            .arg(exec);
    // With no checked type resolving to a MIME type the entry is still written, but without a
    // MimeType line, and xdg-mime is not run.
    if (!mimes.isEmpty()) text += QStringLiteral("MimeType=%1;\n").arg(mimes.join(QLatin1Char(';')));
    const QString path = dir + QLatin1Char('/') + QLatin1String(kDesktopFileName);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any earlier entry in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) return {};
    // Makes this entry the default application for each collected MIME type.
    if (!mimes.isEmpty())
        RunHidden(QStringLiteral("xdg-mime"),
                  QStringList{QStringLiteral("default"), QLatin1String(kDesktopFileName)} + mimes, true);
    // Tells the desktop that the associations changed; its absence changes nothing.
    if (!QStandardPaths::findExecutable(QStringLiteral("update-desktop-database")).isEmpty())
        RunHidden(QStringLiteral("update-desktop-database"), {dir}, true);
    return path;
}

void Tf_settings::btn_okClick() {
    // The registration result is ignored: the anti-virus fields are stored and the dialog accepted
    // even when no entry could be written.
    RegisterFileTypes(CheckedTypes(), QCoreApplication::applicationFilePath());
    auto reg = OpenRegistry();
    reg->beginGroup(QStringLiteral("Anti-virus"));
    reg->setValue(QStringLiteral("path"), location_->text());
    reg->setValue(QStringLiteral("param"), parameters_->text());
    reg->endGroup();
    // Flushes the new values to storage right away instead of waiting for the settings object to
    // be destroyed.
    reg->sync();
    accept();
}
