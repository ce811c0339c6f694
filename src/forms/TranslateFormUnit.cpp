#include "TranslateFormUnit.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QWidget>

namespace {

#define ALL_SUPPORTED                                                                                        \
    "*.ACE;*.ARJ;*.BZIP2;*.BZ2;*.CAB;*.EXE;*.GZ;*.HXS;*.GZIP;*.JAR;*.RAR;*.TAR;*.LZH;*.ZIP;*.ZIPX;*.UUE;*."  \
    "Z;*.7Z;"                                                                                                \
    "*.HXS;*.CHM;*.CPIO;*.DEB;*.DMG;*.ISO;*.LZMA;*.MSI;*.RPM;*.WIM;*.HFS;*.XAR;*.APK;*.ARC;*.KMZ;*.XPI;*."   \
    "R00;"                                                                                                   \
    "*.R01;*.A01;*.PAK;*.TGZ;"
#define ALL_SUPPORTED_TAIL "*.LHA"

const std::vector<TTranslateRow> kTable = {
    {"btn_new", "Caption", "New"},
    {"btn_open", "Caption", "Open"},
    {"btn_add", "Caption", "Add"},
    {"btn_extract", "Caption", "Extract"},
    {"btn_view", "Caption", "View"},
    {"btn_install", "Caption", "Install"},
    {"btn_search", "Caption", "Search"},
    {"btn_split", "Caption", "Split"},
    {"btn_backup", "Caption", "Backup"},
    {"btn_wizard", "Caption", "Wizard"},
    {"btn_batch", "Caption", "Batch"},
    {"btn_cancel", "Caption", "Cancel"},
    {"btn_ok", "Caption", "OK"},
    {"btn_classic", "Caption", "Quoven Dale Classic"},
    {"btn_back", "Caption", "< Back"},
    {"btn_next", "Caption", "Next >"},
    {"btn_close", "Caption", "Close"},
    {"btn_extract", "Caption", "Extract"},
    {"btn_yes", "Caption", "&Yes"},
    {"btn_yes2all", "Caption", "Y&es to all"},
    {"btn_no", "Caption", "&No"},
    {"btn_no2all", "Caption", "N&o to all"},
    {"btn_select_zip", "Caption", "Select zip file..."},
    {"btn_select_folder", "Caption", "Select folder..."},
    {"btn_explore", "Caption", "Explore"},
    {"btn_explore2", "Caption", "Explore"},
    {"btn_select_folder2", "Caption", "Select folder..."},
    {"btn_remove", "Caption", "Remove"},
    {"btn_convert", "Caption", "Convert"},
    {"btn_all", "Caption", "All"},
    {"btn_none", "Caption", "None"},
    {"m_file", "Caption", "File"},
    {"m_edit", "Caption", "Edit"},
    {"m_view", "Caption", "View"},
    {"m_tools", "Caption", "Tools"},
    {"m_backup", "Caption", "Backup"},
    {"m_help", "Caption", "Help"},
    {"m_new", "Caption", "New archive"},
    {"m_open", "Caption", "Open archive"},
    {"m_close", "Caption", "Close archive"},
    {"m_move", "Caption", "Move archive"},
    {"m_copy", "Caption", "Copy archive"},
    {"m_move_dest", "Caption", "New destination"},
    {"m_copy_dest", "Caption", "New destination"},
    {"m_rename", "Caption", "Rename archive"},
    {"m_delete", "Caption", "Delete archive"},
    {"m_print", "Caption", "Print"},
    {"m_export", "Caption", "Export"},
    {"m_exit", "Caption", "Exit"},
    {"m_add", "Caption", "Add"},
    {"m_extract", "Caption", "Extract"},
    {"m_delete2", "Caption", "Delete"},
    {"m_select", "Caption", "Select all"},
    {"m_deselect", "Caption", "Unselect all"},
    {"m_preferences", "Caption", "Preferences"},
    {"m_toolbar", "Caption", "Toolbar"},
    {"m_sfx", "Caption", "Make .exe file"},
    {"m_wizard", "Caption", "Wizards"},
    {"m_batch", "Caption", "Batch tool"},
    {"m_split", "Caption", "Split ZIP file"},
    {"m_convert", "Caption", "Convert"},
    {"m_uue", "Caption", "Nobrelock, BinHex && UUEncode"},
    {"m_virus", "Caption", "Virus scan"},
    {"m_virus_soft", "Caption", "Anti-virus software"},
    {"m_about", "Caption", "About Quoven Dale"},
    {"SaveDialog1", "Title", "New archive"},
    {"SaveDialog1", "Filter",
     "BZip2 (*.bz2)|*.bz2|Microsoft Cabinet (*.cab)|*.cab|Unix GZ (*.gz)|*.gz|JavaSoft archive (*.jar)|*.jar|"
     "Lzh archive (*.lzh)|*.lzh|Unix tape archive (*.tar)|*.tar|Zip archive (*.zip)|*.zip|"
     "Zipx archive (*.zipx)|*.zipx"},
    {"SaveDialog2", "Title", "New self-extracting archive"},
    {"SaveDialog2", "Filter", ".exe (Self-extracting)|*.exe"},
    {"SaveDlgExport", "Filter", ".csv (Comma separated)|*.csv|.txt (Text file)|*.txt"},
    {"OpenDialog1", "Title", "Open archive"},
    {"OpenDialog1", "Filter", "All supported files|" ALL_SUPPORTED "*.NBLK;*.HQX;" ALL_SUPPORTED_TAIL},
    {"OpenDialogWizard", "Title", "Open archive"},
    {"OpenDialogWizard", "Filter", "All supported files|" ALL_SUPPORTED ALL_SUPPORTED_TAIL},
    {"OpenDialog3", "Title", "Select your anti-virus"},
    {"OpenDialog3", "Filter", "Applications|*.exe"},
    {"AdvFileNameEdit1", "Filter", "All supported files|" ALL_SUPPORTED "*.NBLK;*.HQX;" ALL_SUPPORTED_TAIL},
    {"AdvFileNameEdit2", "Filter", "ZIP files|*.ZIP;*.ZIPX"},
    {"l_compress_files", "Caption", "Compress files"},
    {"l_msg_please_select", "Caption",
     "Please select the files and/or folders you wish to add to your archive.\rClick Add to start "
     "compressing the "
     "selected files."},
    {"l_compression", "Caption", "Compression:"},
    {"l_volume", "Caption", "Volume size:"},
    {"l_addfrom", "Caption", "Add from:"},
    {"l_split", "Caption", "Split ZIP file in multiple volumes"},
    {"l_msg_split", "Caption",
     "Select the ZIP file you wish to split, enter the name and size of the multi-volume ZIP file and click "
     "OK to "
     "create it."},
    {"l_filename", "Caption", "Filename:"},
    {"l_saveas", "Caption", "Save as:"},
    {"l_wz_mes1", "Caption", "Tell the Wizard what you would like to do - he is here to help!"},
    {"l_wz_mes2", "Caption", "Find the zip file you wish to unzip"},
    {"l_wz_mes3", "Caption", "Where do you want to place your unzipped files?"},
    {"l_wz_mes4", "Caption", "Please wait, decompressing files..."},
    {"l_wz_mes5", "Caption", "Congratulations! You have unzipped a zip file!"},
    {"l_wz_mes6", "Caption", "Please name your new zip file"},
    {"l_wz_mes7", "Caption", "Select files to add to your zip file"},
    {"l_wz_mes8", "Caption", "Please wait, compression files..."},
    {"l_wz_mes9", "Caption", "Congratulations! You have created a zip file!"},
    {"l_wz_msg1", "Caption", "Name of your zip file:"},
    {"l_wz_msg2", "Caption",
     "Type the name of your zip file above or click the Select zip file button below to look for the file."},
    {"l_wz_msg3", "Caption", "Place my unzipped files in this folder:"},
    {"l_wz_msg4", "Caption",
     "Type a name above or click the Select Folder button below to select a folder to store your unzipped "
     "files "
     "in."},
    {"l_wz_msg5", "Caption",
     "Please wait while the files in the zip file you selected are being unzipped. \rThis may take a while."},
    {"l_wz_msg6", "Caption",
     "The files in the selected zip file have been unzipped (extracted) to the requested folder. Select an "
     "action "
     "below or click Close to end the Quoven Dale  Wizard."},
    {"l_wz_msg7", "Caption", "Explore the folder in which the files from the zip file were unzipped."},
    {"l_wz_msg8", "Caption", "Name of your new zip file:"},
    {"l_wz_msg9", "Caption",
     "Type a name above or click the \"Select folder\" button below to select a folder to store your zip "
     "file"},
    {"l_wz_msg10", "Caption",
     "Click Add to select files or folders to compress, or drag them from Windows Explorer and drop them on "
     "the "
     "list below. Click Next to continue."},
    {"l_wz_msg12", "Caption",
     "Please wait while the files you selected are being compressed. This may take a while."},
    {"l_wz_msg13", "Caption",
     "The files you selected have successfully been compressed. Select an action below or Close to end "
     "Quoven "
     "Dale Wizard"},
    {"l_wz_msg14", "Caption", "Explore the folder in which the zip was created."},
    {"l_extract", "Caption", "Extract files from archive"},
    {"l_msg_extract", "Caption",
     "Select a folder to store your extracted (unzipped) files in, either by using the folder tree.\rClick "
     "Extract "
     "to proceed"},
    {"l_cur_file", "Caption", "Current file"},
    {"l_total", "Caption", "Total archive"},
    {"l_cur_file2", "Caption", "Current file"},
    {"l_total2", "Caption", "Total archive"},
    {"l_please_wait", "Caption", "Please wait ..."},
    {"l_uuencode", "Caption", "Nobrelock, BinHex && UUEncode Archive"},
    {"l_msg_uuencode", "Caption",
     "Select archive or encoded file and path to save. Click OK to encode or decode."},
    {"l_uue_kb", "Caption", "KB per file:"},
    {"l_owervrite", "Caption", "Owervrite:"},
    {"l_replace_this", "Caption", "Replcae this file"},
    {"l_with_this", "Caption", "With this file"},
    {"l_password", "Caption", "Archive is password protected"},
    {"l_msg_password", "Caption",
     "A file in the archive is password protected. Enter the password used when creating the archive."},
    {"l_password1", "Caption", "Password:"},
    {"l_export", "Caption", "Export Content List"},
    {"l_msg_export", "Caption", "Select the type of file you wish to export the archive content list to"},
    {"l_separator", "Caption", "Separator:"},
    {"l_files", "Caption", "Files:"},
    {"l_passprotect", "Caption", "Encript files in archiv"},
    {"l_msg_pass_protect", "Caption",
     "You have selected to encrypt (password protect) files in your archive. Enter your password twice and "
     "click "
     "OK to continue."},
    {"l_passprotect1", "Caption", "Enter password:"},
    {"l_passprotect2", "Caption", "Repeat password (for verification):"},
    {"l_batch", "Caption", "The Quoven Dale Batch Tool"},
    {"l_msg_batch", "Caption", "Select one or more files you wish to extract with from the list below"},
    {"l_drive", "Caption", "Drive:"},
    {"l_saveIn", "Caption", "Save in:"},
    {"l_archiveType", "Caption", "Archive type:"},
    {"l_convert", "Caption", "Convert archive to another format"},
    {"l_msg_convert", "Caption",
     "Select the folder to create your new archive in, select the type of archive you wish to convert to and "
     "click Convert"},
    {"l_virusSoft", "Caption", "Anti-virus software"},
    {"l_msg_virusSoft", "Caption", "Select your antivirus software and enter the parameters"},
    {"l_location", "Caption", "Location:"},
    {"l_parameters", "Caption", "Parameters:"},
    {"l_loading", "Caption", "Loading"},
    {"l_applicationName", "Caption", "Quoven Dale 1.0"},
    {"l_linkAbout", "Caption", "About Quoven Dale in WEB"},
    {"l_linkEULA", "Caption", "License in WEB"},
    {"l_acknowledgments", "Caption", "Acknowledgments"},
    {"l_settings", "Caption", "Quoven Dale Preferences"},
    {"l_msg_settings", "Caption",
     "You can configure level of Windows integration you wish programm to use. Click an entry in the tree "
     "below "
     "to see more configuration options."},
    {"l_key1", "Caption", "Key1"},
    {"l_key2", "Caption", "Key2"},
    {"l_key3", "Caption", "Key3"},
    {"cb_confirm_attribut", "Caption", "Set original attributes"},
    {"cb_store_dir", "Caption", "Create original folders"},
    {"cb_explore", "Caption", "Explore files after extracting"},
    {"cb_encrypt", "Caption", "Encrypt (password protect) files"},
    {"r_files", "Caption", "Files"},
    {"r_methoduue", "Caption", "Method"},
    {"g_options", "Caption", "Options"},
    {"r_type_action", "Caption", "Select an action from the list and click Next to continue."},
    // The acknowledgments box: the outside components and where they live.
    {"l_ack1", "Caption", "Qt application framework"},
    {"l_ack1_link", "Caption", "https://www.qt.io"},
    {"l_ack2", "Caption", "zlib compression library"},
    {"l_ack2_link", "Caption", "https://zlib.net"},
    {"l_ack3", "Caption", "7-Zip command-line archiver, for the formats read through it"},
    {"l_ack3_link", "Caption", "https://www.7-zip.org"},
};

// The one row of the combo table names no control of the program; it stays for the mechanism.
const std::vector<TTranslateComboRow> kComboTable = {
    {"ComboBoxUnused", {"", "", ""}},
};

const TTranslateRow* FindRow(const QString& name, const char* property) {
    for (const TTranslateRow& row : kTable) {
        if (name.compare(QLatin1String(row.Component), Qt::CaseInsensitive) != 0) continue;
        if (!property ||
            QLatin1String(row.Property).compare(QLatin1String(property), Qt::CaseInsensitive) == 0)
            return &row;
    }
    return nullptr;
}

// Widgets that show "&" as a mnemonic take the text as it is; the others show one ampersand.
bool UsesMnemonics(QObject* o) {
    return qobject_cast<QAbstractButton*>(o) || qobject_cast<QAction*>(o) || qobject_cast<QMenu*>(o) ||
           qobject_cast<QGroupBox*>(o);
}

void SetQtProperty(QObject* o, const char* name, const QString& value) {
    if (o->metaObject()->indexOfProperty(name) >= 0) o->setProperty(name, value);
}

void ApplyRow(QObject* o, const TTranslateRow& row) {
    const QString prop = QString::fromLatin1(row.Property).toLower();
    const QString text = TranslatedText(row.Text, !UsesMnemonics(o));
    if (prop == QLatin1String("caption")) {
        if (auto* menu = qobject_cast<QMenu*>(o))
            menu->setTitle(text);
        else if (auto* group = qobject_cast<QGroupBox*>(o))
            group->setTitle(text);
        else if (o->metaObject()->indexOfProperty("text") >= 0)
            o->setProperty("text", text);
        else if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow())
            w->setWindowTitle(text);
    } else if (prop == QLatin1String("text")) {
        if (auto* combo = qobject_cast<QComboBox*>(o))
            combo->setEditText(text);
        else
            SetQtProperty(o, "text", text);
    } else if (prop == QLatin1String("hint")) {
        SetQtProperty(o, "toolTip", text);
    } else if (prop == QLatin1String("title")) {
        if (o->metaObject()->indexOfProperty("title") >= 0)
            o->setProperty("title", text);
        else if (auto* w = qobject_cast<QWidget*>(o))
            w->setWindowTitle(text);
    }
}

} // namespace

const std::vector<TTranslateRow>& TranslationTable() {
    return kTable;
}
const std::vector<TTranslateComboRow>& TranslationComboTable() {
    return kComboTable;
}

QString TranslatedText(const char* text, bool plainAmpersands) {
    QString s = QString::fromUtf8(text);
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (plainAmpersands) s.replace(QLatin1String("&&"), QLatin1String("&"));
    return s;
}

void Translate(QWidget* form) {
    const QList<QObject*> children = form->findChildren<QObject*>();
    for (QObject* o : children) {
        const QString name = o->objectName();
        if (name.isEmpty()) continue;
        if (const TTranslateRow* first = FindRow(name, nullptr)) ApplyRow(o, *first);
        if (const TTranslateRow* filter = FindRow(name, "Filter"))
            SetQtProperty(o, "filter", QString::fromUtf8(filter->Text));
        if (const TTranslateRow* ext = FindRow(name, "DefaultExt"))
            SetQtProperty(o, "defaultExt", QString::fromUtf8(ext->Text));
        if (auto* combo = qobject_cast<QComboBox*>(o)) {
            QStringList items;
            for (const TTranslateComboRow& row : kComboTable) {
                if (name.compare(QLatin1String(row.Component), Qt::CaseInsensitive) != 0) continue;
                for (const char* item : row.Items) items << QString::fromUtf8(item);
            }
            if (!items.isEmpty()) {
                combo->clear();
                combo->addItems(items);
                combo->setCurrentIndex(0);
            }
        }
    }
}

TDialogSettings::TDialogSettings(const QString& name, QObject* parent) : QObject(parent) {
    setObjectName(name);
}

QStringList TDialogSettings::NameFilters() const {
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            for (const QString& variant : {p.toLower(), p.toUpper()})
                if (!patterns.contains(variant)) patterns << variant;
        }
        // A description that already ends in its patterns, as "Zip archive (*.zip)", keeps them once.
        QString desc = parts[i];
        const qsizetype paren = desc.lastIndexOf(QLatin1String(" ("));
        if (paren > 0 && desc.endsWith(QLatin1Char(')'))) desc.truncate(paren);
        result << QStringLiteral("%1 (%2)").arg(desc, patterns.join(QLatin1Char(' ')));
    }
    return result;
}
