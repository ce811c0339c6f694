// Translation, the preferences window with its settings store and file-type registration, and the
// about and acknowledgments boxes.
#include "FormTestUtil.h"
#include "forms/AboutForm.h"
#include "forms/SettingsForm.h"
#include "forms/TranslateFormUnit.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

class SettingsFormTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    // The PATH in force before initTestCase changed it; cleanupTestCase puts it back.
    QByteArray path_;

  private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        // INI settings for the user scope go to the temporary folder, so the QSettings used by the
        // form and by the tests read and write there. XDG_DATA_HOME likewise sends the .desktop
        // file to tmp/data, where the registration test looks for it.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, tmp_.filePath("config"));
        qputenv("XDG_DATA_HOME", tmp_.filePath("data").toLocal8Bit());
        // A stand-in for xdg-mime that writes down how it was called.
        QVERIFY(WriteFile(
            tmp_.filePath("bin/xdg-mime"),
            QString("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(tmp_.filePath("xdg-mime.log")).toUtf8()));
        // The script needs the owner's read and execute bits for sh to run it. Its folder goes
        // first in PATH so it is found ahead of any system copy.
        QFile(tmp_.filePath("bin/xdg-mime")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        path_ = qgetenv("PATH");
        qputenv("PATH", tmp_.filePath("bin").toLocal8Bit() + ":" + path_);
    }
    void cleanupTestCase() { qputenv("PATH", path_); }

    // Translate looks up each child by object name and sets the property that fits the widget's
    // kind: text for labels and buttons, title for menus and group boxes, and title and name
    // filters for a TDialogSettings.
    void translateSetsTextsByKindOfControl() {
        QWidget form;
        auto* label = new QLabel(&form);
        label->setObjectName("l_uuencode");
        auto* multiLine = new QLabel(&form);
        multiLine->setObjectName("L_MSG_PLEASE_SELECT"); // names compare without case
        auto* button = new QPushButton(&form);
        button->setObjectName("btn_yes");
        auto* twice = new QPushButton(&form);
        twice->setObjectName("btn_extract");
        auto* menu = new QMenu(&form);
        menu->setObjectName("m_file");
        auto* group = new QGroupBox(&form);
        group->setObjectName("g_options");
        auto* dialog = new TDialogSettings("SaveDialog1", &form);
        // A name absent from the table leaves the widget's existing text unchanged.
        auto* stranger = new QLabel("as it was", &form);
        stranger->setObjectName("l_not_in_the_table");
        Translate(&form);
        QCOMPARE(label->text(), QString("Nobrelock, BinHex & UUEncode Archive"));
        QVERIFY(multiLine->text().contains("archive.\nClick Add"));
        QCOMPARE(button->text(), QString("&Yes"));
        QCOMPARE(twice->text(), QString("Extract"));
        QCOMPARE(menu->title(), QString("File"));
        QCOMPARE(group->title(), QString("Options"));
        QCOMPARE(dialog->title, QString("New archive"));
        QCOMPARE(dialog->NameFilters().first(), QString("BZip2 (*.bz2 *.BZ2)"));
        QCOMPARE(dialog->NameFilters().size(), 8);
        QCOMPARE(stranger->text(), QString("as it was"));
    }

    void settingsLoadAndSaveTheAntiVirus() {
        {
            QSettings reg(QSettings::IniFormat, QSettings::UserScope, "Quoven Dale", "Quoven Dale");
            reg.setValue("Anti-virus/path", "/usr/bin/clamscan");
            reg.setValue("Anti-virus/param", "-r");
        }
        Tf_settings form;
        QCOMPARE(form.windowTitle(), QString("Preferences"));
        QCOMPARE(form.findChild<QLabel*>("l_settings")->text(), QString("Quoven Dale Preferences"));
        QCOMPARE(form.CurrentPage(), 0);
        form.ShowPage(1);
        QCOMPARE(form.CurrentPage(), 1);
        auto* location = form.findChild<QLineEdit*>("e_location");
        auto* params = form.findChild<QLineEdit*>("e_parameters");
        QCOMPARE(location->text(), QString("/usr/bin/clamscan"));
        QCOMPARE(params->text(), QString("-r"));

        location->setText("/opt/scan/bin/scan");
        params->setText("--all");
        // The click handler is called directly. It must accept the dialog and store both fields,
        // which a new QSettings then reads back from the file.
        form.btn_okClick();
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QSettings reg(QSettings::IniFormat, QSettings::UserScope, "Quoven Dale", "Quoven Dale");
        QCOMPARE(reg.value("Anti-virus/path").toString(), QString("/opt/scan/bin/scan"));
        QCOMPARE(reg.value("Anti-virus/param").toString(), QString("--all"));
    }

    void okRegistersTheCheckedTypesThroughADesktopFile() {
        // The log is removed first, so it holds only the calls made by this click.
        QFile::remove(tmp_.filePath("xdg-mime.log"));
        Tf_settings form;
        // A fresh form starts with all 41 types checked.
        QCOMPARE(form.CheckedTypes(), Tf_settings::FileTypes());
        QCOMPARE(Tf_settings::FileTypes().size(), 41);
        form.findChild<QPushButton*>("btn_None")->click();
        QVERIFY(form.CheckedTypes().isEmpty());
        form.SetTypeChecked(".ZIP", true);
        form.SetTypeChecked(".7Z", true);
        form.btn_okClick();

        QFile desktop(tmp_.filePath("data/applications/quoven-dale.desktop"));
        QVERIFY(desktop.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(desktop.readAll());
        QVERIFY(text.contains("Name=Quoven Dale\n"));
        // The application path is quoted, followed by the %f field code for a single file.
        QVERIFY(text.contains("Exec=\"" + QCoreApplication::applicationFilePath() + "\" %f\n"));
        QCOMPARE(text.count("application/zip"), 1);
        QCOMPARE(text.count("application/x-7z-compressed"), 1);
        QVERIFY(!text.contains("x-iso9660"));

        QFile log(tmp_.filePath("xdg-mime.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // trimmed() drops the newline that echo adds. The call must begin with "default", then the
        // desktop file's name, then the checked types.
        const QString call = QString::fromUtf8(log.readAll()).trimmed();
        QVERIFY2(call.startsWith("default quoven-dale.desktop "), qPrintable(call));
        QVERIFY(call.contains("application/zip"));
        QVERIFY(call.contains("application/x-7z-compressed"));
    }

    void aboutBoxOpensTheAcknowledgments() {
        Tf_acknowledgments ack;
        Tf_about about(&ack);
        QCOMPARE(about.findChild<QLabel*>("l_applicationName")->text(), QString("Quoven Dale 1.0"));
        QCOMPARE(about.findChild<TLinkLabel*>("l_linkAbout")->Url(), QUrl(Tf_about::kAboutUrl));
        QCOMPARE(ack.windowTitle(), QString("Acknowledgments"));
        QCOMPARE(ack.findChild<TLinkLabel*>("l_ack1_link")->Url(), QUrl("https://www.qt.io"));

        QString shown;
        // A zero-delay timer is queued before the click. It fires inside the event loop of the
        // dialog the click opens, records that dialog's title and accepts it so the click returns.
        // If no dialog opens, shown stays empty and the comparison fails.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                shown = modal->windowTitle();
                static_cast<QDialog*>(modal)->accept();
            }
        });
        auto* link = about.findChild<TLinkLabel*>("l_acknowledgments");
        QTest::mouseClick(link, Qt::LeftButton);
        QCOMPARE(shown, QString("Acknowledgments"));
    }
};

// Supplies main() and runs each private slot as a test. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(SettingsFormTest)
#include "SettingsForm_test.moc"
