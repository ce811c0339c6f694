// The extract workflow through the real windows, on archives made at test time by zip and 7z: the
// dialog, the overwrite and password prompts (answered by clicking their buttons), Cancel in the
// progress window, the external program, and the window program's extract switches.
#include "FormTestUtil.h"
#include "forms/ExtractForms.h"
#include "forms/ExtractProgressForm.h"
#include "forms/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTemporaryDir>

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QTest::qWait(5);
    return done();
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The program under test must not start a file manager.
struct TNoFolderOpening {
    QStringList Opened;
    TNoFolderOpening() {
        SetFolderOpener([this](const QString& f) { Opened << f; });
    }
    ~TNoFolderOpening() { SetFolderOpener({}); }
};

bool NeedTool(const QString& tool) {
    if (!QStandardPaths::findExecutable(tool).isEmpty()) return true;
    if (qEnvironmentVariableIsSet("CI") || qEnvironmentVariableIsSet("KESTRAFIL_INTEROP"))
        qFatal("%s is needed by this test", qPrintable(tool));
    return false;
}

// Saves a picture of a window in the build folder, for the README and for a look at the layout.
void Screenshot(QWidget* w, const QString& name) {
    const QString dir = QStringLiteral(QT_TESTCASE_BUILDDIR "/screenshots");
    QDir().mkpath(dir);
    w->grab().save(dir + "/" + name + ".png");
}

template <class T> T* Visible(QObject* root) {
    for (T* w : root->findChildren<T*>())
        if (w->isVisible()) return w;
    return nullptr;
}

} // namespace

class ExtractFormsTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString src_, zip_, two_;
    TNoFolderOpening opener_;

    // Opens archive in a main window, selects the rows named (none: no selection) and starts the
    // dialog's extraction into target; returns the dialog.
    Tf_extract* StartExtract(Tf_main& main, const QString& archive, const QString& target,
                             const QStringList& rows = {}, int overwrite = 0) {
        TFrame1* frame = main.OpenArchive(archive);
        if (!WaitListed(frame)) return nullptr;
        QTableView* list = frame->FileList();
        for (int r = 0; r < frame->Model()->rowCount(); ++r)
            if (rows.contains(frame->Model()->NameOf(r)))
                list->selectionModel()->select(frame->Model()->index(r, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        main.findChild<QAction*>("m_extract")->trigger();
        Tf_extract* form = main.ExtractForm();
        if (!form->isVisible()) return nullptr;
        form->FolderBox()->setCurrentText(target);
        form->Explore()->setChecked(false);
        form->OverwriteBox()->setCurrentIndex(overwrite);
        Screenshot(form, "extract");
        QTest::mouseClick(form->ExtractButton(), Qt::LeftButton);
        return form;
    }

  private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        src_ = tmp_.filePath("src");
        const std::pair<const char*, QByteArray> files[] = {
            {"a.txt", "alpha\n"},
            {"b.txt", "bravo\n"},
            {"docs/c.txt", "charlie\n"},
            {"docs/odd[1]*.txt", "a name, not a mask\n"},
            {"docs/odd1x.txt", "matched by the mask, not chosen\n"},
        };
        for (const auto& [name, data] : files) QVERIFY(WriteFile(src_ + "/" + name, data));
        zip_ = tmp_.filePath("test.zip");
        QVERIFY(RunTool("zip", {"-q", "-r", zip_, "a.txt", "b.txt", "docs"}, src_));
        two_ = tmp_.filePath("two.zip");
        QVERIFY(RunTool("zip", {"-q", two_, "a.txt", "b.txt"}, src_));
    }

    void extractsTheSelectedRowsByTheirExactNames() {
        Tf_main main;
        const QString target = tmp_.filePath("selected/new/folder");
        Tf_extract* form = StartExtract(main, zip_, target, {"odd[1]*.txt", "a.txt"});
        QVERIFY(form);
        QVERIFY(WaitFor([&] { return !form->Running(); }));
        QVERIFY(form->LastReport() && form->LastReport()->Success());
        QCOMPARE(form->LastReport()->Extracted, 2);
        QCOMPARE(ReadAll(target + "/docs/odd[1]*.txt"), QByteArray("a name, not a mask\n"));
        QCOMPARE(ReadAll(target + "/a.txt"), QByteArray("alpha\n"));
        QVERIFY(!QFile::exists(target + "/docs/odd1x.txt"));
        QVERIFY(!QFile::exists(target + "/b.txt"));
        QVERIFY(!form->isVisible());
        // The folder joins the history of the dialog.
        QCOMPARE(form->FolderBox()->itemText(0), target);
    }

    void overwritePrompt_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("cancelled");
        // The first prompt gets the answer of the row; a second prompt, where one comes, gets Yes.
        QTest::newRow("yes") << "btn_yes" << 2 << QByteArray("alpha\n") << QByteArray("bravo\n") << false;
        QTest::newRow("no") << "btn_no" << 2 << QByteArray("old") << QByteArray("bravo\n") << false;
        QTest::newRow("yes to all") << "btn_yes2all" << 1 << QByteArray("alpha\n") << QByteArray("bravo\n")
                                    << false;
        QTest::newRow("no to all") << "btn_no2all" << 1 << QByteArray("old") << QByteArray("old") << false;
        QTest::newRow("cancel") << "btn_cancel" << 1 << QByteArray("old") << QByteArray("old") << true;
        QTest::newRow("escape skips") << "Escape" << 2 << QByteArray("old") << QByteArray("bravo\n") << false;
    }

    void overwritePrompt() {
        QFETCH(QString, first);
        QFETCH(int, prompts);
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, cancelled);
        TMessageRecorder boxes;
        const QString target = tmp_.filePath("over-" + QString(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(WriteFile(target + "/a.txt", "old"));
        QVERIFY(WriteFile(target + "/b.txt", "old"));
        Tf_main main;
        Tf_extract* form = StartExtract(main, two_, target);
        QVERIFY(form);
        int asked = 0;
        while (WaitFor([&] { return !form->Running() || Visible<Tf_overwrite>(&main); })) {
            Tf_overwrite* box = Visible<Tf_overwrite>(&main);
            if (!box) break;
            ++asked;
            if (asked == 1) {
                // Both files are shown with their sizes and dates.
                QCOMPARE(box->findChild<QLabel*>("l_file_name_replace")->text(), target + "/a.txt");
                QVERIFY(box->findChild<QLabel*>("l_file_info_replace")->text().startsWith("3 bytes, "));
                QVERIFY(box->findChild<QLabel*>("l_file_info_replace_to")->text().startsWith("6 bytes, "));
                Screenshot(box, "overwrite");
            }
            const QString button = asked == 1 ? first : QStringLiteral("btn_yes");
            if (button == "Escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                QTest::mouseClick(box->findChild<QPushButton*>(button), Qt::LeftButton);
            QVERIFY(WaitFor([&] { return !box->isVisible(); }));
        }
        QVERIFY(!form->Running());
        QCOMPARE(asked, prompts);
        QCOMPARE(ReadAll(target + "/a.txt"), a);
        QCOMPARE(ReadAll(target + "/b.txt"), b);
        QVERIFY(form->LastReport());
        QCOMPARE(form->LastReport()->Cancelled, cancelled);
        QCOMPARE(boxes.Shown.size(), size_t(cancelled ? 1 : 0));
    }

    void passwordPrompt_data() {
        QTest::addColumn<QStringList>("answers"); // "" clicks Cancel
        QTest::addColumn<bool>("extracted");
        QTest::newRow("wrong, then right") << QStringList{"wrong", "secret"} << true;
        QTest::newRow("cancel") << QStringList{""} << false;
    }

    void passwordPrompt() {
        QFETCH(QStringList, answers);
        QFETCH(bool, extracted);
        if (!NeedTool("7z")) QSKIP("7z is not installed");
        const QString archive = tmp_.filePath("enc.zip");
        if (!QFile::exists(archive))
            QVERIFY(RunTool("7z", {"a", "-bd", "-tzip", "-psecret", "-mem=AES256", archive, "a.txt"}, src_));
        TMessageRecorder boxes;
        const QString target = tmp_.filePath("pw-" + QString(QTest::currentDataTag()).replace(' ', '-'));
        Tf_main main;
        Tf_extract* form = StartExtract(main, archive, target);
        QVERIFY(form);
        for (const QString& answer : answers) {
            QVERIFY(WaitFor([&] { return Visible<Tf_password>(&main) != nullptr; }));
            Tf_password* box = Visible<Tf_password>(&main);
            QVERIFY(box->findChild<QLabel*>("l_entry")->text().contains("a.txt"));
            auto* edit = box->findChild<QLineEdit*>("AdvEdit1");
            QVERIFY(edit->text().isEmpty()); // never prefilled
            Screenshot(box, "password");
            if (answer.isEmpty()) {
                QTest::mouseClick(box->findChild<QPushButton*>("btn_cancel"), Qt::LeftButton);
            } else {
                QTest::keyClicks(edit, answer);
                QTest::mouseClick(box->findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
            }
            QVERIFY(WaitFor([&] { return !box->isVisible(); }));
        }
        QVERIFY(WaitFor([&] { return !form->Running(); }));
        QCOMPARE(QFile::exists(target + "/a.txt"), extracted);
        if (extracted) QCOMPARE(ReadAll(target + "/a.txt"), QByteArray("alpha\n"));
        QCOMPARE(form->LastReport()->Cancelled, !extracted);
        QVERIFY2(form->LastReport()->Success() == extracted, form->LastReport()->Details().c_str());
        // Typed passwords are not kept by the prompt.
        if (auto* box = main.findChild<Tf_password*>()) QVERIFY(box->Password().isEmpty());
    }

    void cancelStopsALargeExtraction() {
        const QString dir = tmp_.filePath("large");
        QVERIFY(WriteFile(dir + "/first.txt", "first\n"));
        {
            QFile big(dir + "/big.bin");
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(qint64(768) << 20)); // zeros: quick to pack, long to write out
        }
        QVERIFY(WriteFile(dir + "/last.txt", "last\n"));
        const QString archive = tmp_.filePath("large.zip");
        QVERIFY(RunTool("zip", {"-q", "-1", archive, "first.txt", "big.bin", "last.txt"}, dir));
        QFile::remove(dir + "/big.bin");
        TMessageRecorder boxes;
        const QString target = tmp_.filePath("large-out");
        Tf_main main;
        Tf_extract* form = StartExtract(main, archive, target);
        QVERIFY(form);
        Tf_extractprogress* progress = form->ProgressWindow();
        QVERIFY(progress->isVisible());
        QVERIFY(WaitFor([&] { return !form->Running() || QFile::exists(target + "/big.bin"); }));
        QVERIFY(form->Running());
        Screenshot(progress, "extractprogress");
        QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return !form->Running(); }));
        QVERIFY(!progress->isVisible());
        QVERIFY(form->LastReport()->Cancelled);
        QVERIFY2(form->LastReport()->Extracted == 1,
                 qPrintable(QString("%1 extracted; big.bin %2 bytes")
                                .arg(form->LastReport()->Extracted)
                                .arg(QFileInfo(target + "/big.bin").size())));
        QCOMPARE(ReadAll(target + "/first.txt"), QByteArray("first\n"));
        QVERIFY(!QFile::exists(target + "/big.bin")); // no half-written file is left
        QVERIFY(!QFile::exists(target + "/last.txt"));
        QCOMPARE(boxes.Shown.size(), size_t(1));
        QVERIFY(boxes.Shown[0].Text.startsWith("Extraction cancelled: 1 file extracted."));
    }

    // A WIM image: a type only the external archiver reads.
    void externalArchiverExtractsAWim() {
        if (!NeedTool("7z")) QSKIP("7z is not installed");
        const QString archive = tmp_.filePath("test.wim");
        QVERIFY(RunTool("7z", {"a", "-bd", "-twim", archive, "a.txt", "docs"}, src_));
        const QString target = tmp_.filePath("seven");
        Tf_main main;
        Tf_extract* form = StartExtract(main, archive, target);
        QVERIFY(form);
        QCOMPARE(form->ProgressWindow()->Mode(), Tf_extractprogress::pmExternal);
        QVERIFY(WaitFor([&] { return !form->Running(); }));
        QVERIFY(form->LastReport()->External);
        QVERIFY(form->LastReport()->Success());
        QCOMPARE(ReadAll(target + "/a.txt"), QByteArray("alpha\n"));
        QCOMPARE(ReadAll(target + "/docs/c.txt"), QByteArray("charlie\n"));
    }

    void commandLineExtraction_data() {
        QTest::addColumn<QString>("archive"); // "damaged" corrupts one entry of the test archive
        QTest::addColumn<QString>("folder");  // relative to the temporary folder
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("summary"); // of the report box, "" for none
        QTest::newRow("all well") << "test.zip"
                                  << "cl-ok" << 0 << "";
        QTest::newRow("one entry fails") << "damaged"
                                         << "cl-damaged" << 1 << "1 of 5 files could not be extracted.";
        QTest::newRow("no archive") << "missing.zip"
                                    << "cl-missing" << 2 << "";
        QTest::newRow("target cannot be made") << "test.zip"
                                               << "src/a.txt/sub" << 2 << "Unable to create directory";
    }

    void commandLineExtraction() {
        QFETCH(QString, archive);
        QFETCH(QString, folder);
        QFETCH(int, status);
        QFETCH(QString, summary);
        QString path = tmp_.filePath(archive);
        if (archive == "damaged") {
            path = tmp_.filePath("damaged.zip");
            QVERIFY(RunTool("zip",
                            {"-q", "-0", "-D", path, "a.txt", "b.txt", "docs/c.txt", "docs/odd1x.txt",
                             "docs/odd[1]*.txt"},
                            src_));
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QByteArray data = f.readAll();
            const qsizetype at = data.indexOf("bravo");
            QVERIFY(at > 0);
            data[at] = 'B';
            QVERIFY(f.seek(0));
            QCOMPARE(f.write(data), data.size());
        }
        TMessageRecorder boxes;
        Tf_main main;
        main.ProcessCommandLine({"-x", tmp_.filePath(folder), path});
        QVERIFY(WaitFor([&] { return main.CommandLineStatus() >= 0; }));
        QVERIFY2(main.CommandLineStatus() == status,
                 qPrintable(boxes.Shown.empty() ? QString() : boxes.Shown[0].Text));
        QVERIFY(!main.isVisible());
        if (status == 0) {
            QVERIFY(boxes.Shown.empty());
            QCOMPARE(ReadAll(tmp_.filePath(folder) + "/docs/c.txt"), QByteArray("charlie\n"));
        } else {
            QCOMPARE(boxes.Shown.size(), size_t(1));
            QVERIFY2(boxes.Shown[0].Text.contains(summary), qPrintable(boxes.Shown[0].Text));
        }
        if (archive == "damaged") {
            QVERIFY(boxes.Shown[0].Text.contains("b.txt"));
            QCOMPARE(ReadAll(tmp_.filePath(folder) + "/a.txt"), QByteArray("alpha\n"));
        }
    }

    void nestedTarIsAsked_data() {
        QTest::addColumn<bool>("members");
        QTest::newRow("the members") << true;
        QTest::newRow("the TAR itself") << false;
    }

    // A .tar.gz from the window asks whether to go into the TAR, and does what the answer says.
    void nestedTarIsAsked() {
        QFETCH(bool, members);
        const QString archive = tmp_.filePath("nested.tar.gz");
        QVERIFY(RunTool("tar", {"-czf", archive, "a.txt", "docs/c.txt"}, src_));
        const QString folder = tmp_.filePath(members ? "nested-members" : "nested-tar");
        TMessageRecorder boxes;
        boxes.Answer = [members](const TShownMessage&) {
            return members ? QMessageBox::Yes : QMessageBox::No;
        };
        Tf_main main;
        main.ProcessCommandLine({"-x", folder, archive});
        QVERIFY(WaitFor([&] { return main.CommandLineStatus() >= 0; }));
        QCOMPARE(main.CommandLineStatus(), 0);
        QCOMPARE(boxes.Shown.size(), size_t(1));
        QVERIFY2(boxes.Shown[0].Text.contains("nested.tar"), qPrintable(boxes.Shown[0].Text));
        if (members) {
            QCOMPARE(ReadAll(folder + "/docs/c.txt"), QByteArray("charlie\n"));
            QVERIFY(!QFile::exists(folder + "/nested.tar"));
        } else {
            QVERIFY(QFile::exists(folder + "/nested.tar"));
            QVERIFY(!QFile::exists(folder + "/a.txt"));
        }
    }

    // The built program itself, started as the shell would start it.
    void programExtractsFromTheCommandLine() {
        const QString target = tmp_.filePath("program-out");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", tmp_.filePath("config"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KESTRAFIL_PROGRAM), {"-x", target, zip_});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(ReadAll(target + "/docs/odd[1]*.txt"), QByteArray("a name, not a mask\n"));
        QCOMPARE(ReadAll(target + "/b.txt"), QByteArray("bravo\n"));
    }
};

QTEST_MAIN(ExtractFormsTest)
#include "ExtractForms_test.moc"
