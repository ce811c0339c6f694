// The New and Add workflows through the real windows: the add dialog, the password dialog, the
// replace prompt, the "-a" switch and the refusals; zip's unzip and 7z check what was written.
#include "FormTestUtil.h"
#include "forms/AddfilesForm.h"
#include "forms/ExtractForms.h"
#include "forms/MainForm.h"
#include "forms/PassProtectForm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

// Polls every 5 ms, and QTest::qWait handles pending events meanwhile, so the windows and
// background runs keep moving while the test waits. After the time limit (60 s by default) done()
// is asked once more, so a state reached just at the end still counts. False means the wait ran
// out.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QTest::qWait(5);
    return done();
}

// Runs a tool; its exit code and merged output.
std::pair<int, QString> Tool(const QString& program, const QStringList& args) {
    // Standard output and standard error are merged into one stream, so a tool's complaint lands
    // in the same string that the test prints on failure.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // A tool that cannot start, or that runs past 60 s, gives code -1 and no output. The test then
    // fails on the code instead of hanging.
    if (!p.waitForStarted() || !p.waitForFinished(60000)) return {-1, {}};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

// True when the tool is on the PATH. When it is missing and CI or KESTRAFIL_INTEROP is set, qFatal
// stops the whole run, so interop checks cannot be skipped quietly there. Elsewhere it returns
// false and the caller skips the test.
bool NeedTool(const QString& tool) {
    if (!QStandardPaths::findExecutable(tool).isEmpty()) return true;
    if (qEnvironmentVariableIsSet("CI") || qEnvironmentVariableIsSet("KESTRAFIL_INTEROP"))
        qFatal("%s is needed by this test", qPrintable(tool));
    return false;
}

// Saves a picture of a window in the build folder, for the README and for a look at the layout.
void Screenshot(QWidget* w, const QString& name) {
    // QT_TESTCASE_BUILDDIR is joined to the literal at compile time. mkpath creates the folder
    // when needed, and a failed save is ignored, so pictures never decide a result.
    const QString dir = QStringLiteral(QT_TESTCASE_BUILDDIR "/screenshots");
    QDir().mkpath(dir);
    w->grab().save(dir + "/" + name + ".png");
}

// findChildren searches all descendants. The first child of type T that is visible is returned, or
// nullptr if none is. This lets the test find the prompt that is on screen even when hidden
// instances of the same type exist.
template <class T> T* Visible(QObject* root) {
    for (T* w : root->findChildren<T*>())
        if (w->isVisible()) return w;
    return nullptr;
}

} // namespace

// QTest runs the private slots in the order they are declared, with initTestCase once before them.
// Each row that writes files gets its own folder under tmp_, so rows do not see each other's
// archives.
class AddfilesFormTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    // Holds a.txt, docs/c.txt and docs/deep/d.txt, written once and only read by the tests.
    QString src_;

    // Fills the visible add dialog and clicks Add.
    static bool AddInDialog(Tf_main& main, const QString& folder, const QString& names, int level = 1,
                            bool encrypt = false) {
        // Returns false when the dialog never shows. level is an index into the compression box,
        // not a compression level.
        Tf_addfiles* add = main.AddfilesForm();
        if (!WaitFor([&] { return add->isVisible(); })) return false;
        add->FolderEdit()->setText(folder);
        add->FilesBox()->setEditText(names);
        add->CompressionBox()->setCurrentIndex(level);
        add->EncryptBox()->setChecked(encrypt);
        QTest::qWait(100); // the folder view fills in the background
        Screenshot(add, "addfiles");
        QTest::mouseClick(add->AddButton(), Qt::LeftButton);
        // The dialog closing after Add is taken as acceptance. A refused input would leave it
        // open, and the helper would return false.
        return !add->isVisible();
    }

  private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        src_ = tmp_.filePath("src");
        QVERIFY(WriteFile(src_ + "/a.txt", "alpha alpha alpha alpha\n"));
        QVERIFY(WriteFile(src_ + "/docs/c.txt", "charlie\n"));
        QVERIFY(WriteFile(src_ + "/docs/deep/d.txt", "delta\n"));
    }

    // aes picks whether the traditional button is ticked. method is the text looked for in the
    // output of 7z l -slt.
    void newArchiveWithFilesAFolderAndAPassword_data() {
        QTest::addColumn<bool>("aes");
        QTest::addColumn<QString>("method"); // as 7z names the cipher
        QTest::newRow("AES-256, the default") << true << "AES-256";
        QTest::newRow("traditional") << false << "ZipCrypto";
    }

    void newArchiveWithFilesAFolderAndAPassword() {
        QFETCH(bool, aes);
        QFETCH(QString, method);
        if (!NeedTool("7z")) QSKIP("7z is not installed");
        TMessageRecorder boxes;
        const QString archive = tmp_.filePath(aes ? "new-aes.zip" : "new-zc.zip");
        Tf_main main;
        main.show();
        main.NewArchive(archive);
        // One file and one folder are named, each in quotes, as the names box takes them.
        QVERIFY(AddInDialog(main, src_, "\"a.txt\" \"docs\"", 1, true));
        Tf_passprotect* pass = main.PassProtectForm();
        QVERIFY(WaitFor([&] { return pass->isVisible(); }));
        QVERIFY(pass->AesButton()->isChecked());
        // AES must be the default choice, and the traditional choice must carry a warning in its
        // label.
        QVERIFY(pass->TraditionalButton()->text().contains("weak"));
        Screenshot(pass, "passprotect");
        if (!aes) pass->TraditionalButton()->setChecked(true);
        QTest::keyClicks(pass->Edit1(), "Pw-1");
        QTest::keyClicks(pass->Edit2(), "Pw-1");
        QTest::mouseClick(pass->findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
        QVERIFY(!pass->isVisible());
        // The add runs in the background. The test waits for it to stop and then requires a
        // successful report, whose summary is shown on failure.
        QVERIFY(WaitFor([&] { return !main.AddRun()->Running(); }));
        QVERIFY2(main.AddRun()->LastReport()->Success(), main.AddRun()->LastReport()->Summary().c_str());
        QVERIFY(boxes.Shown.empty());
        // The new archive is open in a page.
        QCOMPARE(main.Pager()->count(), 1);
        QVERIFY(WaitListed(main.ActiveFrame()));
        QCOMPARE(main.ActiveFrame()->Model()->rowCount(), 3);

        // 7z must both test the entries with the password and list the nested path, so the folder
        // was added recursively.
        const auto [testCode, testOut] = Tool("7z", {"t", "-pPw-1", archive});
        QVERIFY2(testCode == 0, qPrintable(testOut));
        const auto [listCode, listOut] = Tool("7z", {"l", "-slt", "-pPw-1", archive});
        QCOMPARE(listCode, 0);
        QVERIFY2(listOut.contains("Path = docs/deep/d.txt"), qPrintable(listOut));
        QVERIFY2(listOut.contains("Path = a.txt"), qPrintable(listOut));
        QVERIFY2(listOut.contains(method), qPrintable(listOut));
        // unzip is asked only in the traditional row, the cipher it reads. The row proves the
        // stored data opens outside 7z as well.
        if (!aes) {
            const auto [unzipCode, unzipOut] = Tool("unzip", {"-P", "Pw-1", "-p", archive, "docs/c.txt"});
            QCOMPARE(unzipCode, 0);
            QCOMPARE(unzipOut, QString("charlie\n"));
        }
        // A wrong password has to fail, which shows the entries are really encrypted.
        const auto [wrongCode, wrongOut] = Tool("7z", {"t", "-pwrong", archive});
        QVERIFY2(wrongCode != 0, qPrintable(wrongOut));
    }

    // said is the text expected in the one message box that follows OK. An empty said means that
    // row clicks only Cancel.
    void passwordDialogAddsNothingWithoutAPassword_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("said"); // the message of the OK click, "" for Cancel
        // Passwords that differ only in letter case must be refused, so the comparison is
        // case-sensitive.
        QTest::newRow("letter case differs") << "Secret"
                                             << "secret"
                                             << "do not match";
        QTest::newRow("empty") << ""
                               << ""
                               << "Enter a password";
        QTest::newRow("cancel") << "x"
                                << "x"
                                << "";
    }

    void passwordDialogAddsNothingWithoutAPassword() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, said);
        TMessageRecorder boxes;
        const QString archive = tmp_.filePath("never.zip");
        Tf_main main;
        main.show();
        main.NewArchive(archive);
        QVERIFY(AddInDialog(main, src_, "\"a.txt\"", 1, true));
        Tf_passprotect* pass = main.PassProtectForm();
        QVERIFY(WaitFor([&] { return pass->isVisible(); }));
        // The dialog must open with both fields empty.
        QVERIFY(pass->Edit1()->text().isEmpty() && pass->Edit2()->text().isEmpty());
        QTest::keyClicks(pass->Edit1(), first);
        QTest::keyClicks(pass->Edit2(), second);
        if (!said.isEmpty()) {
            QTest::mouseClick(pass->findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
            QCOMPARE(boxes.Shown.size(), size_t(1));
            QVERIFY2(boxes.Shown[0].Text.contains(said), qPrintable(boxes.Shown[0].Text));
            QVERIFY(pass->isVisible()); // the dialog stays, its fields as they were
            QCOMPARE(pass->Edit2()->text(), second);
        }
        // Every row ends with Cancel, including the rows where OK was refused first.
        QTest::mouseClick(pass->findChild<QPushButton*>("btn_cancel"), Qt::LeftButton);
        QVERIFY(!pass->isVisible());
        QTest::qWait(50);
        // After Cancel no run may be started, no archive file may appear and no page may open.
        QVERIFY(!main.AddRun()->Running());
        QVERIFY(!QFile::exists(archive));
        QCOMPARE(main.Pager()->count(), 0);
        // The next showing starts empty.
        QVERIFY(pass->Edit1()->text().isEmpty());
    }

    // button is the objectName of the prompt's button, or "Escape" for the key. content is what
    // r.txt holds in the archive afterwards, so Escape must act like No.
    void replacedFileIsAskedAbout_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("content");
        QTest::newRow("yes") << "btn_yes"
                             << "new content\n";
        QTest::newRow("no") << "btn_no"
                            << "old\n";
        QTest::newRow("escape keeps the entry") << "Escape"
                                                << "old\n";
    }

    void replacedFileIsAskedAbout() {
        QFETCH(QString, button);
        QFETCH(QString, content);
        // Each row gets its own folder, named from its data tag with spaces turned into hyphens,
        // so every row starts from a fresh archive.
        const QString dir = tmp_.filePath("replace-" + QString(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(WriteFile(dir + "/r.txt", "old\n"));
        const QString archive = dir + "/r.zip";
        // zip runs inside dir with a relative name, so the entry is stored as plain r.txt with no
        // folder part.
        QVERIFY(RunTool("zip", {"-q", archive, "r.txt"}, dir));
        // The file on disk changes after zipping. The prompt's labels then show the two sizes:
        // "old\n" is 4 bytes and "new content\n" is 12 bytes.
        QVERIFY(WriteFile(dir + "/r.txt", "new content\n"));
        TMessageRecorder boxes;
        Tf_main main;
        main.show();
        TFrame1* frame = main.OpenArchive(archive);
        QVERIFY(WaitListed(frame));
        main.findChild<QAction*>("m_add")->trigger();
        QVERIFY(AddInDialog(main, dir, "r.txt"));
        // The replace prompt appears only once the run reaches the entry, so the test waits for
        // it.
        QVERIFY(WaitFor([&] { return Visible<Tf_overwrite>(&main) != nullptr; }));
        Tf_overwrite* box = Visible<Tf_overwrite>(&main);
        QCOMPARE(box->windowTitle(), QString("Replace?"));
        QCOMPARE(box->findChild<QLabel*>("l_file_name_replace")->text(), QString("r.txt"));
        QVERIFY(box->findChild<QLabel*>("l_file_info_replace")->text().startsWith("4 bytes"));
        QVERIFY(box->findChild<QLabel*>("l_file_info_replace_to")->text().startsWith("12 bytes"));
        if (button == "Escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else
            QTest::mouseClick(box->findChild<QPushButton*>(button), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return !main.AddRun()->Running(); }));
        const auto [code, out] = Tool("unzip", {"-p", archive, "r.txt"});
        QCOMPARE(code, 0);
        QCOMPARE(out, content);
        // The page was listed again.
        QVERIFY(WaitListed(frame));
        QCOMPARE(frame->Model()->rowCount(), 1);
    }

    // A read-only archive is asked about when the run meets it: Yes makes it writable and adds,
    // No leaves it as it was.
    void readOnlyArchiveIsAskedAbout_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }

    void readOnlyArchiveIsAskedAbout() {
        QFETCH(bool, yes);
        const QString dir = tmp_.filePath(yes ? "ro-yes" : "ro-no");
        QVERIFY(WriteFile(dir + "/old.txt", "old\n"));
        QVERIFY(WriteFile(dir + "/new.txt", "new\n"));
        const QString archive = dir + "/ro.zip";
        QVERIFY(RunTool("zip", {"-q", archive, "old.txt"}, dir));
        // Only read bits are set, for owner and group, so the archive cannot be written until the
        // user agrees.
        QVERIFY(QFile::setPermissions(archive, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        TMessageRecorder boxes;
        // The row is read through currentDataTag when the box is shown. The read-only question
        // gets Yes or No, and any other box gets Ok.
        boxes.Answer = [](const TShownMessage& box) {
            return box.Title == "Read-only archive"
                       ? (QTest::currentDataTag() == QString("yes") ? QMessageBox::Yes : QMessageBox::No)
                       : QMessageBox::Ok;
        };
        Tf_main main;
        main.show();
        TFrame1* frame = main.OpenArchive(archive);
        QVERIFY(WaitListed(frame));
        main.findChild<QAction*>("m_add")->trigger();
        QVERIFY(AddInDialog(main, dir, "new.txt"));
        QVERIFY(WaitFor([&] { return !main.AddRun()->Running(); }));
        QVERIFY(!boxes.Shown.empty());
        QCOMPARE(boxes.Shown[0].Title, QString("Read-only archive"));
        QVERIFY(boxes.Shown[0].Text.contains(archive));
        const auto [code, out] = Tool("unzip", {"-Z1", archive});
        QCOMPARE(code, 0);
        // Names are sorted because unzip -Z1 lists them in archive order, which the test does not
        // pin.
        QStringList names = out.split('\n', Qt::SkipEmptyParts);
        names.sort();
        QCOMPARE(names, yes ? QStringList({"new.txt", "old.txt"}) : QStringList({"old.txt"}));
        // Yes must give the owner write permission back. No must leave the file as it was, and the
        // run must report failure.
        QCOMPARE(bool(QFileInfo(archive).permissions() & QFileDevice::WriteOwner), yes);
        QCOMPARE(main.AddRun()->LastReport()->Success(), yes);
    }

    // The writer cannot split yet: a ZIP shows its volume sizes fixed at no split and says why;
    // types without volumes show none.
    void volumeChoiceFollowsTheWriter_data() {
        // items is the number of entries the volume box should hold: ten for ZIP and JAR, none for
        // GZIP and TAR.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("items");
        QTest::newRow("zip") << int(dav::atZip) << 10;
        QTest::newRow("jar") << int(dav::atJar) << 10;
        QTest::newRow("gzip") << int(dav::atGZip) << 0;
        QTest::newRow("tar") << int(dav::atTar) << 0;
    }

    void volumeChoiceFollowsTheWriter() {
        QFETCH(int, type);
        QFETCH(int, items);
        Tf_addfiles add;
        // The first Prepare fills the box as for a ZIP. The second must empty it again for types
        // without volumes.
        add.Prepare(dav::atZip, src_); // a ZIP before: nothing of it may stay
        add.Prepare(static_cast<dav::TArcType>(type), src_);
        QComboBox* box = add.VolumeBox();
        // The object name ties the accessor to the form's box named ComboBox3.
        QCOMPARE(box->objectName(), QString("ComboBox3"));
        QCOMPARE(box->count(), items);
        QVERIFY(!box->isEnabled());
        if (items > 0) {
            QCOMPARE(box->currentText(), QString("Do not split archive"));
            // Index 2 holds the first floppy size, after the no-split entry.
            QCOMPARE(box->itemText(2), QString("1.44 MB Floppy"));
            QVERIFY(box->toolTip().contains("not available"));
        } else {
            QVERIFY(box->toolTip().isEmpty());
        }
    }

    void typesThatWouldLoseTheirEntriesAreRefused() {
        const QString dir = tmp_.filePath("gz");
        QVERIFY(WriteFile(dir + "/g.txt", "gee\n"));
        // gzip -k keeps g.txt beside g.txt.gz.
        QVERIFY(RunTool("gzip", {"-k", "g.txt"}, dir));
        // The archive's bytes are captured before the attempt. If the file cannot be opened, an
        // empty array stands in.
        const QByteArray before = [&] {
            QFile f(dir + "/g.txt.gz");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        TMessageRecorder boxes;
        Tf_main main;
        main.show();
        QVERIFY(WaitListed(main.OpenArchive(dir + "/g.txt.gz")));
        // The refusal comes at once: exactly one box, no add dialog, and the archive byte for byte
        // as before.
        main.findChild<QAction*>("m_add")->trigger();
        QCOMPARE(boxes.Shown.size(), size_t(1));
        QVERIFY(boxes.Shown[0].Text.contains("cannot be added"));
        QVERIFY(!main.AddfilesForm()->isVisible());
        QFile f(dir + "/g.txt.gz");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    // A compressed TAR is updated as its TAR: the old members stay beside the new file.
    void compressedTarKeepsItsMembers_data() {
        // flag is tar's compression switch: -z for gzip and -j for bzip2. The same flag is used to
        // create the archive and to list it.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flag");
        QTest::newRow("tar.gz") << "t.tar.gz"
                                << "-z";
        QTest::newRow("tbz") << "t.tbz"
                             << "-j";
    }

    void compressedTarKeepsItsMembers() {
        QFETCH(QString, name);
        QFETCH(QString, flag);
        const QString dir = tmp_.filePath("ctar-" + QString(QTest::currentDataTag()));
        QVERIFY(WriteFile(dir + "/old.txt", "old\n"));
        QVERIFY(WriteFile(dir + "/new.txt", "new\n"));
        const QString archive = dir + "/" + name;
        QVERIFY(RunTool("tar", {"-c", flag, "-f", archive, "old.txt"}, dir));
        TMessageRecorder boxes;
        boxes.Answer = [](const TShownMessage&) { return QMessageBox::No; }; // the members, not the TAR
        Tf_main main;
        main.show();
        TFrame1* frame = main.OpenArchive(archive);
        QVERIFY(WaitListed(frame));
        main.findChild<QAction*>("m_add")->trigger();
        QVERIFY(AddInDialog(main, dir, "new.txt"));
        QVERIFY(WaitFor([&] { return !main.AddRun()->Running(); }));
        QVERIFY(main.AddRun()->LastReport()->Success());
        // Listing the members with the same flag checks that the updated file is still compressed
        // the same way and still holds old.txt.
        const auto [code, out] = Tool("tar", {"-t", flag, "-f", archive});
        QCOMPARE(code, 0);
        QStringList names = out.split('\n', Qt::SkipEmptyParts);
        names.sort();
        QCOMPARE(names, QStringList({"new.txt", "old.txt"}));
    }

    void addSwitchCreatesTheArchiveInTheItemsFolder() {
        const QString dir = tmp_.filePath("project");
        QVERIFY(WriteFile(dir + "/one.txt", "one\n"));
        QVERIFY(WriteFile(dir + "/sub/two.txt", "two\n"));
        TMessageRecorder boxes;
        Tf_main main;
        // The folder that holds the archive is added too: the archive must not go into itself.
        main.ProcessCommandLine({"-a", dir + "/one.txt", dir});
        // CommandLineStatus stays negative while the switch is being handled. A value of zero or
        // more is its result.
        QVERIFY(WaitFor([&] { return main.CommandLineStatus() >= 0; }));
        QVERIFY(boxes.Shown.empty());
        QCOMPARE(main.CommandLineStatus(), 0);
        // The archive is named after the folder, project, and is written inside that folder.
        const QString archive = dir + "/project.zip";
        const auto [code, out] = Tool("unzip", {"-Z1", archive});
        QCOMPARE(code, 0);
        QStringList names = out.split('\n', Qt::SkipEmptyParts);
        names.sort();
        // No entry may end in .zip, which would mean the archive had swallowed itself while adding
        // its own folder.
        QVERIFY2(!names.join(' ').contains(".zip"), qPrintable(names.join(' ')));
        QCOMPARE(names, QStringList({"one.txt", "sub/two.txt"}));
        // -tq tests every entry's data quietly, and only the exit code is checked.
        const auto [tcode, tout] = Tool("unzip", {"-tq", archive});
        QVERIFY2(tcode == 0, qPrintable(tout));
    }

    void addSwitchWithNothingToAdd() {
        TMessageRecorder boxes;
        Tf_main main;
        // The only item does not exist, so there is nothing to add.
        main.ProcessCommandLine({"-a", tmp_.filePath("nothing/here.txt")});
        QVERIFY(WaitFor([&] { return main.CommandLineStatus() >= 0; }));
        // Status 2 is expected, with one box to explain it, and no archive named after the missing
        // folder.
        QCOMPARE(main.CommandLineStatus(), 2);
        QCOMPARE(boxes.Shown.size(), size_t(1));
        QVERIFY(!QFile::exists(tmp_.filePath("nothing/nothing.zip")));
    }
};

// QTEST_MAIN builds the application object and runs the slots. The moc include is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(AddfilesFormTest)
#include "AddfilesForm_test.moc"
