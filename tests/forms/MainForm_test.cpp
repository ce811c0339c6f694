// The main window: caption, menus and shortcuts, and the command line.
#include "FormTestUtil.h"
#include "forms/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolBar>

// Registers the enum with the meta-type system so the data table of commandLineIsParsed can hold a
// TCommandLine::TKind column and QFETCH can read it back.
Q_DECLARE_METATYPE(TCommandLine::TKind)

class MainFormTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    // The archive built by initTestCase. Qt Test runs initTestCase before any _data function, so
    // the data rows that put this path into their expected values see it already filled in.
    QString zip_;

  private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        QVERIFY(WriteFile(tmp_.filePath("src/a.txt"), "a\n"));
        zip_ = tmp_.filePath("cmd.zip");
        // zip runs inside src with the bare name a.txt, so the entry is stored as "a.txt" with no
        // folder part. That is why the extraction rows later expect e/a.txt and out/a.txt.
        QVERIFY(RunTool("zip", {"-q", zip_, "a.txt"}, tmp_.filePath("src")));
        // A text file whose first line is the header of that encoding. The parser must classify it
        // as an encoding job (ckEncode) rather than as an archive to open.
        QVERIFY(WriteFile(tmp_.filePath("mac.HQX"), "(This file must be converted with BinHex 4.0)\n"));
    }

    void captionAndSize() {
        Tf_main w;
        w.show();
        // Sizes are only checked once the window is exposed, after the window system has laid it
        // out.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Quoven Dale"));
        QVERIFY(w.width() >= 640 && w.height() >= 400);
        QVERIFY(w.ToolBar()->height() >= 70);
    }

    // Each row gives the object name of a QAction and the state it has on a fresh window with no
    // archive open. Commands that work on an open archive start disabled, and every row with
    // visible false also has enabled false.
    void commandsStartAsTheWindowDefinesThem_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled"); // Qt disables what is hidden
        QTest::newRow("m_new") << "m_new"
                               << "New archive"
                               << "Ctrl+N" << true << true;
        QTest::newRow("m_open") << "m_open"
                                << "Open archive"
                                << "Ctrl+O" << true << true;
        QTest::newRow("m_close") << "m_close"
                                 << "Close archive"
                                 << "Ctrl+F4" << true << false;
        QTest::newRow("m_rename") << "m_rename"
                                  << "Rename archive"
                                  << "Ctrl+R" << false << false;
        QTest::newRow("m_delete") << "m_delete"
                                  << "Delete archive"
                                  << "Ctrl+Alt+D" << false << false;
        QTest::newRow("m_print") << "m_print"
                                 << "Print"
                                 << "Ctrl+P" << true << false;
        QTest::newRow("m_export") << "m_export"
                                  << "Export"
                                  << "Ctrl+Alt+X" << true << false;
        QTest::newRow("m_add") << "m_add"
                               << "Add"
                               << "Ctrl+A" << true << false;
        QTest::newRow("m_extract") << "m_extract"
                                   << "Extract"
                                   << "Ctrl+E" << true << false;
        QTest::newRow("m_select") << "m_select"
                                  << "Select all"
                                  << "Ctrl+L" << false << false;
        QTest::newRow("m_preferences") << "m_preferences"
                                       << "Preferences"
                                       << "Ctrl+Alt+P" << true << true;
        QTest::newRow("m_toolbar") << "m_toolbar"
                                   << "Toolbar"
                                   << "Ctrl+Alt+T" << true << true;
        QTest::newRow("m_wizard") << "m_wizard"
                                  << "Wizards"
                                  << "Ctrl+W" << false << false;
        // "&&" is an escaped ampersand: the action shows a single "&" and gets no mnemonic.
        QTest::newRow("m_uue") << "m_uue"
                               << "Nobrelock, BinHex && UUEncode"
                               << "Ctrl+U" << true << true;
        QTest::newRow("m_virus") << "m_virus"
                                 << "Virus scan"
                                 << "Ctrl+V" << true << false;
        QTest::newRow("m_sfx") << "m_sfx"
                               << "Make .exe file"
                               << "Ctrl+Alt+M" << true << false;
        // Toolbar buttons carry no shortcut. QKeySequence("") is the empty sequence, so the
        // comparison checks that none is set.
        QTest::newRow("btn_open") << "btn_open"
                                  << "Open"
                                  << "" << true << true;
        QTest::newRow("btn_extract") << "btn_extract"
                                     << "Extract"
                                     << "" << true << false;
        QTest::newRow("btn_wizard") << "btn_wizard"
                                    << "Wizard"
                                    << "" << false << false;
    }
    void commandsStartAsTheWindowDefinesThem() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, shortcut);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        Tf_main w;
        // findChild matches on objectName, so each action must carry exactly the name in its row.
        // QVERIFY stops the row before a null would be dereferenced.
        auto* a = w.findChild<QAction*>(name);
        QVERIFY(a);
        QCOMPARE(a->text(), text);
        QCOMPARE(a->shortcut(), QKeySequence(shortcut));
        QCOMPARE(a->isVisible(), visible);
        QCOMPARE(a->isEnabled(), enabled);
    }

    void menusAndToolbarToggle() {
        Tf_main w;
        // The window is shown because QWidget::isVisible is false for a child of a hidden window.
        // Without show() the toolbar checks below could not tell the two states apart.
        w.show();
        QStringList titles;
        for (QAction* a : w.menuBar()->actions()) titles << a->text();
        QCOMPARE(titles, QStringList({"File", "Edit", "View", "Tools", "Help"}));
        w.findChild<QAction*>("m_toolbar")->trigger();
        QVERIFY(!w.ToolBar()->isVisible());
        w.findChild<QAction*>("m_toolbar")->trigger();
        QVERIFY(w.ToolBar()->isVisible());
    }

    // Calls ParseCommandLine directly, with no window. Blanks around a path are trimmed. A path
    // that does not exist gives ckNone with an empty archive. -x reads the folder first and the
    // archive second, and gives ckNone when the archive is missing. An unknown switch gives
    // ckNone. The add kinds leave Archive empty and put the files in Items.
    void commandLineIsParsed_data() {
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<TCommandLine::TKind>("kind");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("nothing") << QStringList{} << TCommandLine::ckNone << ""
                                 << "" << QStringList{};
        QTest::newRow("archive, blanks trimmed")
            << QStringList{"  " + zip_ + " "} << TCommandLine::ckOpen << zip_ << "" << QStringList{};
        QTest::newRow("BinHex file") << QStringList{tmp_.filePath("mac.HQX")} << TCommandLine::ckEncode
                                     << tmp_.filePath("mac.HQX") << "" << QStringList{};
        QTest::newRow("missing file") << QStringList{tmp_.filePath("none.zip")} << TCommandLine::ckNone << ""
                                      << "" << QStringList{};
        QTest::newRow("-e") << QStringList{"-e", zip_} << TCommandLine::ckExtractHere << zip_ << ""
                            << QStringList{};
        QTest::newRow("-x") << QStringList{"-x", "/tmp/out", zip_} << TCommandLine::ckExtractTo << zip_
                            << "/tmp/out" << QStringList{};
        QTest::newRow("-x without archive") << QStringList{"-x", "/tmp/out"} << TCommandLine::ckNone << ""
                                            << "" << QStringList{};
        QTest::newRow("-eto") << QStringList{"-eto", zip_} << TCommandLine::ckExtractAsk << zip_ << ""
                              << QStringList{};
        // The first item carries literal double quotes and the second has none; both come out
        // unquoted.
        QTest::newRow("-a, quotes removed")
            << QStringList{"-a", "\"/d/a.txt\"", "/d/b"} << TCommandLine::ckAdd << ""
            << "" << QStringList{"/d/a.txt", "/d/b"};
        QTest::newRow("-ato") << QStringList{"-ato", "/d/a.txt"} << TCommandLine::ckAddAsk << ""
                              << "" << QStringList{"/d/a.txt"};
        QTest::newRow("unknown switch") << QStringList{"-q", zip_} << TCommandLine::ckNone << ""
                                        << "" << QStringList{};
    }
    void commandLineIsParsed() {
        QFETCH(QStringList, params);
        QFETCH(TCommandLine::TKind, kind);
        QFETCH(QString, archive);
        QFETCH(QString, folder);
        QFETCH(QStringList, items);
        // All four fields are compared, so each row also requires the fields it does not use to
        // stay empty.
        const TCommandLine cmd = ParseCommandLine(params);
        QCOMPARE(cmd.Kind, kind);
        QCOMPARE(cmd.Archive, archive);
        QCOMPARE(cmd.Folder, folder);
        QCOMPARE(cmd.Items, items);
    }

    // pages is the number of tabs in the pager afterwards. stillShown false means the command
    // makes the window go away once it is done. made is a file the command must create.
    void commandLineActsOnFirstShow_data() {
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("message"); // empty: none
        QTest::addColumn<bool>("stillShown");
        QTest::addColumn<QString>("made"); // a file the command makes, relative to the temporary folder
        QTest::newRow("archive opens a page") << QStringList{zip_} << 1 << "" << true << "";
        QTest::newRow("missing file: empty window")
            << QStringList{tmp_.filePath("none.zip")} << 0 << "" << true << "";
        QTest::newRow("BinHex file") << QStringList{tmp_.filePath("mac.HQX")} << 0
                                     << "The encoding tool is not available yet" << true << "";
        // Extracts a copy placed in e/, so that "here" means e/ and src stays untouched. The test
        // function makes a fresh copy before this row runs.
        QTest::newRow("-e") << QStringList{"-e", tmp_.filePath("e/cmd.zip")} << 0 << "" << false << "e/a.txt";
        QTest::newRow("-x") << QStringList{"-x", tmp_.filePath("out"), zip_} << 0 << "" << false
                            << "out/a.txt";
        // The folder and save dialogs are cancelled: the program ends having done nothing.
        QTest::newRow("-eto cancelled") << QStringList{"-eto", zip_} << 0 << "" << false << "";
        // Adding the single file src/a.txt must create src/src.zip: the new archive takes the name
        // of the folder holding the item and is placed in that folder.
        QTest::newRow("-a") << QStringList{"-a", tmp_.filePath("src/a.txt")} << 0 << "" << false
                            << "src/src.zip";
        QTest::newRow("-ato cancelled")
            << QStringList{"-ato", tmp_.filePath("src/a.txt")} << 0 << "" << false << "";
    }
    void commandLineActsOnFirstShow() {
        QFETCH(QStringList, params);
        QFETCH(int, pages);
        QFETCH(QString, message);
        QFETCH(bool, stillShown);
        QFETCH(QString, made);
        if (params.value(0) == "-e") {
            QVERIFY(QDir().mkpath(tmp_.filePath("e")));
            // QFile::copy does not overwrite an existing file, so any copy left from an earlier
            // run is removed first.
            QFile::remove(tmp_.filePath("e/cmd.zip"));
            QVERIFY(QFile::copy(zip_, tmp_.filePath("e/cmd.zip")));
        }
        // The snapshot is taken after the -e copy is made, so that copy does not count as
        // something the command made.
        const QStringList before = QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Installed before the window exists, so every message box the command raises is recorded
        // and answered with Ok instead of blocking. Its destructor removes the hook at the end of
        // the row.
        TMessageRecorder messages;
        // Cancels every file dialog the command opens.
        QTimer canceller;
        // A modal file dialog runs its own event loop, and the timer fires inside that loop. Only
        // QFileDialog is rejected; message boxes are left to the recorder's hook.
        connect(&canceller, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) d->reject();
        });
        canceller.start(10);
        Tf_main w;
        // The command is acted on when the window is shown, so it has to be set before show().
        w.SetCommandLine(params);
        w.show();
        QTest::qWait(50);
        // For rows that end the window, this waits up to 30 s for CommandLineStatus to become
        // non-negative, which these rows take as finished. The values checked below are 0 when a
        // file was made and 2 when nothing was; for example the -x row gives 0 and "-eto
        // cancelled" gives 2.
        if (!stillShown) QTRY_VERIFY_WITH_TIMEOUT(w.CommandLineStatus() >= 0, 30000);
        QCOMPARE(w.Pager()->count(), pages);
        QCOMPARE(w.isVisible(), stillShown);
        if (message.isEmpty()) {
            QCOMPARE(messages.Shown.size(), size_t(0));
        } else {
            QCOMPARE(messages.Shown.size(), size_t(1));
            // startsWith allows more text after the expected start. QVERIFY2 prints the actual
            // text if the check fails.
            QVERIFY2(messages.Shown[0].Text.startsWith(message), qPrintable(messages.Shown[0].Text));
        }
        if (made.isEmpty()) {
            // Nothing was made.
            QCOMPARE(QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            // Status 2 is only required from rows that end the window. Rows that keep the window
            // open and make nothing are not checked for status.
            if (!stillShown) QCOMPARE(w.CommandLineStatus(), 2);
        } else {
            QVERIFY(QFileInfo::exists(tmp_.filePath(made)));
            QCOMPARE(w.CommandLineStatus(), 0);
        }
        // Only the row that opens an archive has a page. Its listing must finish within
        // WaitListed's 20 s.
        if (pages == 1) QVERIFY(WaitListed(w.ActiveFrame()));
        // A second show does not act again.
        w.hide();
        // hide() followed by show() delivers a second show event. An unchanged page count shows
        // the command was not run again.
        w.show();
        QTest::qWait(20);
        QCOMPARE(w.Pager()->count(), pages);
    }
};

// QTEST_MAIN supplies main() and runs every private slot as a test. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(MainFormTest)
#include "MainForm_test.moc"
