// The external archiver: its output patterns, and pages of WIM images and ISO images made by the real
// tools, listed through it.
#include "ExternalArchiver.h"
#include "FormTestUtil.h"
#include "forms/MainForm.h"

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTabWidget>
#include <QTemporaryDir>

class ExternalArchiverTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString src_;
    QString image_; // a WIM image: a type only the external archiver reads

    // A tool that makes ISO images, when one is installed.
    static QStringList IsoCommand(const QString& out, const QString& dir) {
        if (!QStandardPaths::findExecutable("genisoimage").isEmpty())
            return {"genisoimage", "-quiet", "-R", "-J", "-o", out, dir};
        if (!QStandardPaths::findExecutable("xorriso").isEmpty())
            return {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out, dir};
        return {};
    }

  private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(tmp_.isValid());
        QVERIFY2(!ExternalArchiverProgram().isEmpty(), "7z is not installed");
        src_ = tmp_.filePath("src");
        QVERIFY(WriteFile(src_ + "/d/a.txt", "hello\n"));
        QVERIFY(WriteFile(src_ + "/d/sub/b.txt", QByteArray(1500, 'b')));
        QVERIFY(WriteFile(src_ + "/top.bin", "0123456789"));
        image_ = tmp_.filePath("test.wim");
        QVERIFY(RunTool("7z", {"a", "-bd", "-twim", image_, "d", "top.bin"}, src_));
    }

    void listOutputIsParsed_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<qint64>("totalFiles");
        QTest::addColumn<bool>("unsupported");
        const QString dashes =
            "------------------- ----- ------------ ------------  ------------------------";
        QTest::newRow("files, folders and totals")
            << QStringList{"   Date      Time    Attr         Size   Compressed  Name",
                           dashes,
                           "2024-05-17 12:30:00 D....            0            0  d",
                           "2024-05-17 12:30:00 ....A            6           16  d/a.txt",
                           "2024-05-17 12:30:00 ....A         1500               d/sub/b.txt",
                           dashes,
                           "2024-05-17 12:30:00               1506           16  2 files, 1 folders"}
            << QStringList{"d/a.txt", "d/sub/b.txt"} << qint64(2) << false;
        QTest::newRow("an entry named like the totals; totals without folders")
            << QStringList{dashes, "2024-05-17 12:30:00 ....A            1            1  3 files", dashes,
                           "2024-05-17 12:30:00                  1            1  1 files"}
            << QStringList{"3 files"} << qint64(1) << false;
        QTest::newRow("no date stored")
            << QStringList{dashes, "                    .....           10           10  x.bin", dashes}
            << QStringList{"x.bin"} << qint64(0) << false;
        QTest::newRow("older versions reject") << QStringList{"Error: /tmp/x.bin is not supported archive"}
                                               << QStringList{} << qint64(0) << true;
        QTest::newRow("newer versions reject")
            << QStringList{"ERROR: /tmp/x.bin : Cannot open the file as archive"} << QStringList{}
            << qint64(0) << true;
    }
    void listOutputIsParsed() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, names);
        QFETCH(qint64, totalFiles);
        QFETCH(bool, unsupported);
        const TExternalListing listing = ParseExternalList(lines);
        QStringList got;
        for (const TExternalEntry& e : listing.Entries) got << e.Name;
        QCOMPARE(got, names);
        QCOMPARE(listing.TotalFiles, totalFiles);
        QCOMPARE(listing.Unsupported, unsupported);
    }

    void wimListsInAPage() {
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(image_);
        QVERIFY(WaitListed(frame));
        QVERIFY(frame->UsedExternalArchiver());
        QCOMPARE(RowNames(frame), QStringList({"a.txt", "b.txt", "top.bin"}));
        QCOMPARE(TreePaths(frame), QStringList({"<root>/", "d/", "d/sub/"}));
        QVERIFY2(frame->StatusText()->text().startsWith("3 file(s) in archive (1,516 bytes), ratio "),
                 qPrintable(frame->StatusText()->text()));
        for (int r = 0; r < frame->Model()->rowCount(); ++r)
            if (frame->Model()->NameOf(r) == "b.txt") {
                QCOMPARE(frame->Model()->Row(r).Size, qint64(1500));
                QCOMPARE(frame->Model()->FolderOf(r), QString("d/sub"));
            }
        QVERIFY(SelectFolder(frame, "d/"));
        QVERIFY(WaitListed(frame));
        QCOMPARE(RowNames(frame), QStringList{"a.txt"});
    }

    void isoListsInAPage() {
        const QString iso = tmp_.filePath("test.iso");
        const QStringList cmd = IsoCommand(iso, src_);
        if (cmd.isEmpty()) QSKIP("neither genisoimage nor xorriso is installed");
        QVERIFY(RunTool(cmd[0], cmd.mid(1), tmp_.path()));
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(iso);
        QVERIFY(WaitListed(frame));
        // Read in process now, with the same page as the external archiver gave.
        QVERIFY(!frame->UsedExternalArchiver());
        QCOMPARE(RowNames(frame), QStringList({"a.txt", "b.txt", "top.bin"}));
        QCOMPARE(TreePaths(frame), QStringList({"<root>/", "d/", "d/sub/"}));
    }

    void fileNoOneReadsClosesItsPageWithTheWarning() {
        const QString junk = tmp_.filePath("junk.dat");
        QVERIFY(WriteFile(junk, QByteArray("this is no archive at all\n").repeated(40)));
        TMessageRecorder messages;
        Tf_main w;
        w.show();
        QPointer<TFrame1> frame = w.OpenArchive(junk);
        QTRY_VERIFY_WITH_TIMEOUT(frame.isNull(), 20000);
        QCOMPARE(w.Pager()->count(), 0);
        QCOMPARE(messages.Shown.size(), size_t(1));
        QCOMPARE(messages.Shown[0].Title, QString("Warning"));
        QCOMPARE(messages.Shown[0].Icon, QMessageBox::Information);
        QCOMPARE(messages.Shown[0].Text, QFileInfo(junk).absoluteFilePath() + " is not supported archive");
    }

    void extractKeepsOrDropsFolders_data() {
        QTest::addColumn<bool>("keepFolders");
        QTest::addColumn<QString>("expected");
        QTest::newRow("x") << true << "d/sub/b.txt";
        QTest::newRow("e") << false << "b.txt";
    }
    void extractKeepsOrDropsFolders() {
        QFETCH(bool, keepFolders);
        QFETCH(QString, expected);
        QTemporaryDir out;
        QStringList seen;
        QVERIFY(ExtractExternal(image_, out.path(), keepFolders, [&](const QString& n) { seen << n; }));
        QVERIFY(QFileInfo(out.filePath(expected)).isFile());
        QCOMPARE(QFileInfo(out.filePath(expected)).size(), qint64(1500));
        QVERIFY(seen.contains("d/sub/b.txt"));
    }

    void programFallsBackTo7zzThenToNothing() {
        const QByteArray path = qgetenv("PATH");
        QTemporaryDir bin;
        QVERIFY(WriteFile(bin.filePath("7zz"), "#!/bin/sh\nexit 0\n"));
        QFile(bin.filePath("7zz")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        qputenv("PATH", bin.path().toLocal8Bit());
        const QString fallback = ExternalArchiverProgram();
        QFile::remove(bin.filePath("7zz"));
        const QString missing = ExternalArchiverProgram();
        const TExternalListing none = ListExternal(image_);
        qputenv("PATH", path);
        QCOMPARE(fallback, bin.filePath("7zz"));
        QVERIFY(missing.isEmpty());
        QVERIFY(!none.Started);
        QVERIFY(none.Entries.isEmpty());
    }
};

QTEST_MAIN(ExternalArchiverTest)
#include "ExternalArchiver_test.moc"
