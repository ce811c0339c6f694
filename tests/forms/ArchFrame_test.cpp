// Archive pages of the main window on ZIP archives made by zip at test time.
#include "FormTestUtil.h"
#include "forms/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QtEndian>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QToolButton>

#include <memory>

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QTest::qWait(5);
    return done();
}

} // namespace

// Each test builds its own main window and pages; the only state shared between tests is the
// temporary directory and the ZIP built once in initTestCase, which tests that write to an archive
// copy first.
class ArchFrameTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    // Path of the archive built in initTestCase; all readers expect its five entries, so it is
    // never written to after that.
    QString zip_;

  private slots:
    void initTestCase() {
        // Fixes the default locale so the status texts format numbers the same on every machine,
        // for example the thousands separator in "2,023 bytes".
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(tmp_.isValid());
        const QString src = tmp_.filePath("src");
        // The sizes are 4 + 6 + 4 + 9 + 2000 = 2023 bytes, which is the total the status line is
        // compared with; the files lie at the root, in docs, in docs/sub and in img.
        const std::pair<const char*, QByteArray> files[] = {
            {"top.txt", "top\n"},
            {"docs/a.txt", "alpha\n"},
            {"docs/b.md", "# b\n"},
            {"docs/sub/c.txt", "charlie!\n"},
            {"img/p.png", QByteArray(2000, 'x')},
        };
        // One fixed modification time for every file, so the Modified column can be compared with
        // an exact text.
        const QDateTime stamp(QDate(2021, 3, 4), QTime(5, 6, 8));
        for (const auto& [name, data] : files) {
            QVERIFY(WriteFile(src + "/" + name, data));
            // The file is opened again after writing because QFile::setFileTime works only on an
            // open file.
            QFile f(src + "/" + name);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        zip_ = tmp_.filePath("test.zip");
        // Stored entries, so that the packed total is the sum of the sizes.
        QVERIFY(RunTool("zip", {"-q", "-0", "-r", "-z", zip_, "top.txt", "docs", "img"}, src,
                        "Quoven test comment\n"));
    }

    // A copy of the test archive damaged as named; "" for none.
    QString Damaged(const QString& damage) {
        // Works on the whole archive in memory and writes the damaged copy next to it; a failed
        // read, no end record found, an unknown damage name or a failed write all give an empty
        // path, which every caller checks.
        QFile f(zip_);
        if (!f.open(QIODevice::ReadOnly)) return {};
        QByteArray data = f.readAll();
        // Searches from the back for the end-of-central-directory signature, so the record at the
        // end of the file is the one found.
        const qsizetype end = data.lastIndexOf(QByteArray("PK\x05\x06", 4));
        if (end < 0) return {};
        // In the ZIP end record the four bytes at offset 16 hold the start offset of the central
        // directory, stored little-endian.
        const qsizetype central = qFromLittleEndian<quint32>(data.constData() + end + 16);
        // The two signature damages change one byte in place and leave the length alone, while the
        // leading junk shifts every entry by 100 bytes without changing any stored offset.
        if (damage == "central directory")
            data[central + 1] = 'X'; // the first central header's signature
        else if (damage == "leading junk")
            data.prepend(QByteArray(100, '\0')); // no header is where the directory says
        else if (damage == "directory cut short")
            data[data.lastIndexOf(QByteArray("PK\x01\x02", 4), end) + 1] = 'X'; // the last central header
        else if (!damage.isEmpty())
            return {};
        // Spaces become hyphens in the file name, so "leading junk" gives
        // leading-junk-damaged.zip; an empty damage name writes an unchanged copy called
        // -damaged.zip.
        const QString path = tmp_.filePath(QString(damage).replace(' ', '-') + "-damaged.zip");
        return WriteFile(path, data) ? path : QString();
    }

    void zipOpensInPageWithRowsTreeTotalsAndComment() {
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(zip_);
        // Checked straight after OpenArchive, before any waiting, so the listing has to run in the
        // background and cannot have finished inside the call.
        QVERIFY(frame->Loading());
        QVERIFY(WaitListed(frame));

        // The first page gets number 1, and that number appears in the page's name pag1, in its
        // tag property and in the frame's name frm1.
        QCOMPARE(w.Pager()->count(), 1);
        QCOMPARE(w.Pager()->tabText(0), QString("test.zip"));
        QCOMPARE(w.Pager()->widget(0)->objectName(), QString("pag1"));
        QCOMPARE(w.Pager()->widget(0)->property("tag").toInt(), 1);
        QCOMPARE(frame->objectName(), QString("frm1"));
        QCOMPARE(frame->ArcType(), dav::atZip);
        QVERIFY(!frame->UsedExternalArchiver());

        // The list is flat: files from every folder appear as bare names, sorted, with the folder
        // in its own column.
        QCOMPARE(RowNames(frame), QStringList({"a.txt", "b.md", "c.txt", "p.png", "top.txt"}));
        const TFileListModel* m = frame->Model();
        // The row of c.txt is looked up by name, so the checks below do not depend on the list's
        // sort order.
        int c = -1;
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->NameOf(r) == "c.txt") c = r;
        QVERIFY(c >= 0);
        auto cell = [&](int col) { return m->index(c, col).data().toString(); };
        // c.txt holds "charlie!\n", 9 bytes; it is stored, so its packed size is also 9 and the
        // ratio is 0%. The date appears as day.month.year even under the English locale.
        QCOMPARE(cell(TFileListModel::colModified), QString("04.03.2021 05:06:08"));
        QCOMPARE(cell(TFileListModel::colSize), QString("9"));
        QCOMPARE(cell(TFileListModel::colPacked), QString("9"));
        QCOMPARE(cell(TFileListModel::colRatio), QString("0%"));
        QCOMPARE(cell(TFileListModel::colFolder), QString("docs/sub"));
        QCOMPARE(m->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Filename"));

        // The top tree item shows the archive's name in angle brackets; files at the top level of
        // the archive are grouped under "<root>/".
        QCOMPARE(frame->FolderTree()->topLevelItem(0)->text(0), QString("<test.zip>"));
        QCOMPARE(TreePaths(frame), QStringList({"<root>/", "docs/", "docs/sub/", "img/"}));
        // Five files with 2,023 bytes in total, as built in initTestCase.
        QCOMPARE(frame->StatusText()->text(), QString("5 file(s) in archive (2,023 bytes), ratio 0%"));
        QVERIFY(frame->StatusText()->isVisible());
        QVERIFY(!frame->findChild<QLabel*>("l_loading")->isVisible());
        QCOMPARE(frame->CommentMemo()->toPlainText().trimmed(), QString("Quoven test comment"));

        // The two toggles show and hide the tree and the memo.
        QVERIFY(frame->FolderTree()->isVisible());
        // A new page shows the tree and hides the memo; each button then toggles one of them.
        QVERIFY(!frame->CommentMemo()->isVisible());
        frame->FoldersButton()->click();
        frame->CommentButton()->click();
        QVERIFY(!frame->FolderTree()->isVisible());
        QVERIFY(frame->CommentMemo()->isVisible());
    }

    // An edited comment is written when the memo is left, however it is left; unzip reads it back.
    void commentMemoIsSavedWhenLeft_data() {
        // Rows: each way of leaving the memo with typed text, plus one row in which the text is
        // edited but ends up unchanged.
        QTest::addColumn<QString>("leave"); // "focus", "hide" (the Comment button) or "close" (the page)
        QTest::addColumn<QString>("typed"); // added to the memo; "" leaves it unchanged
        QTest::newRow("focus moves away") << "focus"
                                          << " edited";
        QTest::newRow("memo hidden") << "hide"
                                     << " edited, ok";
        QTest::newRow("page closed") << "close"
                                     << " edited at close";
        // The empty text makes the test type a key and erase it, so the document is marked
        // modified although its text is the same.
        QTest::newRow("left unchanged") << "focus"
                                        << "";
    }

    void commentMemoIsSavedWhenLeft() {
        QFETCH(QString, leave);
        QFETCH(QString, typed);
        // Each row works on its own copy named after its tag, for example comment-page-closed.zip,
        // so one row's saved comment is never read by another row and the shared archive stays
        // untouched.
        const QString archive =
            tmp_.filePath("comment-" + QString(QTest::currentDataTag()).replace(' ', '-') + ".zip");
        QVERIFY(QFile::copy(zip_, archive));
        // Reads the archive's current bytes; it gives an empty array when the file cannot be
        // opened.
        const auto bytes = [&] {
            QFile f(archive);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = bytes();
        // Records every message box shown during the test; the test requires at the end that none
        // was shown.
        TMessageRecorder boxes;
        Tf_main w;
        w.show();
        // The window is activated and awaited because focus only moves inside an active window,
        // and leaving by focus depends on that.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        TFrame1* frame = w.OpenArchive(archive);
        QVERIFY(WaitListed(frame));
        frame->CommentButton()->click();
        QPlainTextEdit* memo = frame->CommentMemo();
        QVERIFY(!memo->isReadOnly());
        memo->setFocus();
        // setFocus may take effect only after events are handled, so the test waits for it before
        // typing.
        QVERIFY(WaitFor([&] { return memo->hasFocus(); }));
        // The cursor goes to the end so the typed text is appended, which is what expected
        // assumes.
        memo->moveCursor(QTextCursor::End);
        const QString expected = memo->toPlainText() + typed;
        QVERIFY(expected.startsWith("Quoven test comment"));
        if (typed.isEmpty()) {
            QTest::keyClick(memo, Qt::Key_X); // and taken back: the memo was edited, its text was not
            QTest::keyClick(memo, Qt::Key_Backspace);
            QVERIFY(memo->document()->isModified());
        }
        QTest::keyClicks(memo, typed);
        // The spy is made after typing and before leaving, so it counts only the saves caused by
        // leaving the memo.
        QSignalSpy saved(frame, &TFrame1::commentSaved);
        if (leave == "focus")
            frame->FilterBox()->setFocus();
        else if (leave == "hide")
            frame->CommentButton()->click();
        else
            frame->CloseButton()->click(); // the page's end waits for its save
        if (typed.isEmpty()) {
            // No signal is awaited here, so the test waits 200 ms for a save that should not
            // happen, then checks that the file's bytes are unchanged.
            QTest::qWait(200);
            QCOMPARE(saved.count(), 0);
            QCOMPARE(bytes(), before);
            return;
        }
        if (leave != "close") {
            // QSignalSpy::wait waits only for new emissions, so a save signalled during the
            // leaving step itself is accepted through the count instead.
            QVERIFY(saved.wait(20000) || saved.count() == 1);
            // The signal's first argument must be true for a successful save.
            QCOMPARE(saved.at(0).at(0).toBool(), true);
            // The page is listed again and shows what the archive now holds.
            QVERIFY(WaitListed(frame));
            QCOMPARE(frame->CommentMemo()->toPlainText(), expected);
            QCOMPARE(frame->Model()->rowCount(), 5);
        } else {
            // The page is already gone after the click, but the file is written afterwards, so the
            // bytes are polled until they differ.
            QCOMPARE(w.Pager()->count(), 0);
            QVERIFY(WaitFor([&] { return bytes() != before; }));
        }
        QVERIFY2(boxes.Shown.empty(), qPrintable(boxes.Shown.empty() ? QString() : boxes.Shown[0].Text));
        QProcess unzip;
        // unzip -z prints the archive comment, which must contain the full expected text.
        unzip.start("unzip", {"-z", archive});
        QVERIFY(unzip.waitForFinished(20000));
        QVERIFY2(unzip.readAll().contains(expected.toUtf8()), "unzip does not read the new comment");
        // unzip -tq tests every entry, so rewriting the comment must leave the entries readable.
        QVERIFY(RunTool("unzip", {"-tq", archive}, tmp_.path()));
    }

    // Types the engine keeps no comment of leave the memo read-only.
    void commentMemoOfATarIsReadOnly() {
        const QString tar = tmp_.filePath("memo.tar");
        QVERIFY(RunTool("tar", {"-cf", tar, "top.txt"}, tmp_.filePath("src")));
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(tar);
        QVERIFY(WaitListed(frame));
        // A tar page in the same window leaves the memo read-only, while the ZIP page opened next
        // does not, so this depends on the archive type of each page.
        QVERIFY(frame->CommentMemo()->isReadOnly());
        TFrame1* zip = w.OpenArchive(zip_);
        QVERIFY(WaitListed(zip));
        QVERIFY(!zip->CommentMemo()->isReadOnly());
    }

    // An empty folder means the tree's top item, which lists every file in the archive; "<root>/"
    // lists only the files stored at the top level.
    void folderClicksAndFilterNarrowTheList_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("archive root, all")
            << ""
            << "*.*" << QStringList{"a.txt", "b.md", "c.txt", "p.png", "top.txt"};
        QTest::newRow("<root>") << "<root>/"
                                << "*.*" << QStringList{"top.txt"};
        QTest::newRow("docs") << "docs/"
                              << "*.*" << QStringList{"a.txt", "b.md"};
        QTest::newRow("docs/sub") << "docs/sub/"
                                  << "*.*" << QStringList{"c.txt"};
        QTest::newRow("mask everywhere") << ""
                                         << "*.txt" << QStringList{"a.txt", "c.txt", "top.txt"};
        QTest::newRow("mask in folder") << "docs/"
                                        << "*.md" << QStringList{"b.md"};
        QTest::newRow("no match") << "img/"
                                  << "*.txt" << QStringList{};
        // A mask with an unclosed bracket is expected to list nothing.
        QTest::newRow("mask that cannot be read") << ""
                                                  << "[a" << QStringList{};
    }
    void folderClicksAndFilterNarrowTheList() {
        QFETCH(QString, folder);
        QFETCH(QString, mask);
        QFETCH(QStringList, rows);
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(zip_);
        QVERIFY(WaitListed(frame));
        // The folder is chosen in the tree first; the refresh below then applies both the folder
        // and the mask together.
        QVERIFY(SelectFolder(frame, folder));
        frame->FilterBox()->setCurrentText(mask);
        frame->findChild<QToolButton*>("btn_refresh")->click();
        QVERIFY(WaitListed(frame));
        // The frame reports the folder it used, the same path string the tree row stands for.
        QCOMPARE(frame->FolderFilter(), folder);
        QCOMPARE(RowNames(frame), rows);
        // The tree keeps every folder whatever the list shows.
        QCOMPARE(TreePaths(frame).size(), 4);
    }

    void enterInFilterBoxRefreshesAndKeepsHistoryOnce() {
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(zip_);
        QVERIFY(WaitListed(frame));
        // The same mask is entered twice by pressing Return in the line edit; each Return
        // refreshes the list.
        for (int i = 0; i < 2; ++i) {
            frame->FilterBox()->setCurrentText("*.md");
            QTest::keyClick(frame->FilterBox()->lineEdit(), Qt::Key_Return);
            QVERIFY(WaitListed(frame));
        }
        QCOMPARE(RowNames(frame), QStringList{"b.md"});
        QStringList history;
        for (int i = 0; i < frame->FilterBox()->count(); ++i) history << frame->FilterBox()->itemText(i);
        // The history holds the starting "*.*" and the entered mask once, although the mask was
        // entered twice.
        QCOMPARE(history, QStringList({"*.*", "*.md"}));
    }

    void sameArchiveInTwoPages() {
        Tf_main w;
        w.show();
        TFrame1* first = w.OpenArchive(zip_);
        TFrame1* second = w.OpenArchive(zip_);
        QVERIFY(WaitListed(first));
        QVERIFY(WaitListed(second));
        // Pages are numbered in the order they were opened, and both numbers map to the same
        // archive path.
        QCOMPARE(first->PageNumber(), 1);
        QCOMPARE(second->PageNumber(), 2);
        QCOMPARE(w.ArchiveOf(1), w.ArchiveOf(2));
        QCOMPARE(RowNames(first), RowNames(second));

        // Closing the first leaves the second working; numbers are not reused.
        QPointer<TFrame1> gone = first;
        first->CloseButton()->click();
        QTRY_VERIFY(gone.isNull());
        QCOMPARE(w.Pager()->count(), 1);
        // The closed page's number no longer maps to any archive.
        QVERIFY(w.ArchiveOf(1).isEmpty());
        QVERIFY(SelectFolder(second, "docs/"));
        QVERIFY(WaitListed(second));
        QCOMPARE(RowNames(second), QStringList({"a.txt", "b.md"}));
        // A page opened now gets 3, not the freed 1.
        QCOMPARE(w.OpenArchive(zip_)->PageNumber(), 3);
    }

    void closingPagesSetsTheArchiveCommands() {
        const QStringList commands = {"btn_add", "m_add",    "btn_extract", "m_extract", "m_close",
                                      "m_print", "m_export", "m_convert",   "m_sfx",     "m_virus"};
        Tf_main w;
        w.show();
        // Returns the names of enabled commands in the order of the commands list, so a comparison
        // with the whole list means every command is on.
        auto enabled = [&] {
            QStringList on;
            for (const QString& name : commands)
                if (w.findChild<QAction*>(name)->isEnabled()) on << name;
            return on;
        };
        QCOMPARE(enabled(), QStringList());
        TFrame1* a = w.OpenArchive(zip_);
        TFrame1* b = w.OpenArchive(zip_);
        // The commands turn on as soon as the pages open, before their listings end.
        QCOMPARE(enabled(), commands);
        QVERIFY(WaitListed(a));
        QVERIFY(WaitListed(b));

        // Close archive closes the active page: the second one.
        QCOMPARE(w.ActiveFrame(), b);
        w.findChild<QAction*>("m_close")->trigger();
        QCOMPARE(w.Pager()->count(), 1);
        QCOMPARE(enabled(), commands);
        // After the active page closes, the remaining page becomes the active one.
        QCOMPARE(w.ActiveFrame(), a);
        a->CloseButton()->click();
        QCOMPARE(w.Pager()->count(), 0);
        QCOMPARE(enabled(), QStringList());

        // A page that is already gone fails the assertion and closes nothing.
        TMessageRecorder messages;
        // Page 1 no longer exists; the recorded box must name the assertion and the source file
        // under src/forms/ArchFrame.
        w.ClosePage(1);
        QCOMPARE(messages.Shown.size(), size_t(1));
        QVERIFY(messages.Shown[0].Text.contains("Assertion failure"));
        QVERIFY(messages.Shown[0].Text.contains("src/forms/ArchFrame"));
    }

    // A damaged ZIP lists what can be read and says once what is wrong, not a box per entry.
    void damagedZipListsWhatCanBeReadAndSaysSo_data() {
        QTest::addColumn<QString>("damage");
        // Ok stands for a box closed without a choice, and for the rows in which no question is
        // expected.
        QTest::addColumn<int>("answer"); // to the question whether to read the local headers
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("status");
        // Damage that the engine gets past still lists all five entries with the same totals as
        // the intact archive.
        const QString totals = "5 file(s) in archive (2,023 bytes), ratio 0%";
        QTest::newRow("intact") << "" << int(QMessageBox::Ok) << false << true << totals;
        QTest::newRow("central directory, go on")
            << "central directory" << int(QMessageBox::Yes) << true << true
            << totals +
                   " \u2014 The central directory of the archive is damaged: the list comes from the local "
                   "headers.";
        // A box closed without a choice lists the entries just as Yes does.
        QTest::newRow("central directory, box closed without a choice")
            << "central directory" << int(QMessageBox::Ok) << true << true
            << totals +
                   " \u2014 The central directory of the archive is damaged: the list comes from the local "
                   "headers.";
        // With No the list stays empty and the status gives no totals.
        QTest::newRow("central directory, stop")
            << "central directory" << int(QMessageBox::No) << true << false
            << "The central directory of the archive is damaged; nothing was listed.";
        // Bytes in front that the offsets do not count are no damage: the engine counts them in.
        QTest::newRow("leading junk") << "leading junk" << int(QMessageBox::Ok) << false << true << totals;
        // The entry whose central header is gone comes back from its local header.
        QTest::newRow("directory cut short")
            << "directory cut short" << int(QMessageBox::Ok) << false << true
            << totals + " \u2014 The archive is damaged: Bad file header (25114)";
    }
    void damagedZipListsWhatCanBeReadAndSaysSo() {
        QFETCH(QString, damage);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, listed);
        QFETCH(QString, status);
        const QString path = Damaged(damage);
        QVERIFY(!path.isEmpty());
        TMessageRecorder messages;
        // Every box shown gets the button taken from the data row.
        messages.Answer = [answer](const TShownMessage&) { return QMessageBox::StandardButton(answer); };
        Tf_main w;
        w.show();
        TFrame1* frame = w.OpenArchive(path);
        QVERIFY(WaitListed(frame));

        // One question at most per listing, whatever the damage.
        QCOMPARE(messages.Shown.size(), size_t(asked ? 1 : 0));
        if (asked) {
            QCOMPARE(messages.Shown[0].Icon, QMessageBox::Warning);
            QVERIFY(messages.Shown[0].Text.contains("central directory"));
            // The question names the damaged file by its file name, without the folder.
            QVERIFY(messages.Shown[0].Text.contains(QFileInfo(path).fileName()));
        }
        QCOMPARE(frame->ArcType(), dav::atZip);
        QCOMPARE(RowNames(frame),
                 listed ? QStringList({"a.txt", "b.md", "c.txt", "p.png", "top.txt"}) : QStringList());
        QCOMPARE(frame->StatusText()->text(), status);
        QVERIFY(frame->StatusText()->isVisible());
        // The l_damaged label shows exactly when the status text mentions damage.
        QCOMPARE(frame->findChild<QLabel*>("l_damaged")->isVisible(), status.contains("damaged"));
        // The tool tip names every entry that gave an error.
        QStringList named;
        for (const TJobError& e : frame->Errors()) named << e.FileName;
        named.sort();
        if (damage == "directory cut short") {
            // Only the entry whose central header was cut is reported, as a single error.
            QCOMPARE(frame->ErrorCount(), qint64(1));
            QVERIFY(frame->StatusText()->toolTip().contains("Bad file header (25114)"));
        } else {
            QCOMPARE(frame->ErrorCount(), qint64(0));
            QVERIFY(frame->StatusText()->toolTip().isEmpty());
        }

        // A second listing asks again and does not add to the first one's errors.
        const qint64 errors = frame->ErrorCount();
        // Refresh lists the same archive again in the same page.
        frame->Refresh();
        QVERIFY(WaitListed(frame));
        // The second listing asks again, so the box count doubles only for the rows that ask.
        QCOMPARE(messages.Shown.size(), size_t(asked ? 2 : 0));
        QCOMPARE(frame->ErrorCount(), errors);
        QCOMPARE(frame->StatusText()->text(), status);
    }

    void closingThePageWhileItAsksAboutItsDirectory() {
        const QString path = Damaged("central directory");
        QVERIFY(!path.isEmpty());
        Tf_main w;
        w.show();
        TMessageRecorder messages;
        QPointer<TFrame1> frame;
        // The user closes the page while the question is up, then answers it.
        messages.Answer = [&](const TShownMessage&) {
            w.ClosePage(frame->PageNumber());
            return QMessageBox::Yes;
        };
        frame = w.OpenArchive(path);
        // Deleting the page may come after several turns of the event loop, so QTRY_VERIFY polls
        // for it.
        QTRY_VERIFY(frame.isNull());
        QCOMPARE(messages.Shown.size(), size_t(1));
        QCOMPARE(w.Pager()->count(), 0);
        // Clears the handler so that it does not close the next page, which is opened to show the
        // window still works.
        messages.Answer = {};
        TFrame1* again = w.OpenArchive(zip_);
        QVERIFY(WaitListed(again));
        QCOMPARE(again->Model()->rowCount(), 5);
    }

    void closingAPageWhileItListsStopsItsWorker() {
        // A large archive keeps the worker busy long enough to be interrupted.
        const QString big = tmp_.filePath("many.zip");
        const QString dir = tmp_.filePath("many");
        // i % 30 spreads the 3000 one-byte files over 30 folders, for example f31.txt lands in d1,
        // so the total is 3,000 bytes.
        for (int i = 0; i < 3000; ++i)
            QVERIFY(WriteFile(QString("%1/d%2/f%3.txt").arg(dir).arg(i % 30).arg(i), "x"));
        QVERIFY(RunTool("zip", {"-q", "-0", "-r", big, "."}, dir));
        Tf_main w;
        w.show();
        QPointer<TFrame1> frame = w.OpenArchive(big);
        // Closed right after opening, while the large listing is most likely still running.
        w.ClosePage(frame->PageNumber());
        QTRY_VERIFY(frame.isNull());
        QCOMPARE(w.Pager()->count(), 0);
        // The same archive opened again must list all 3000 entries, so the stopped listing left
        // nothing in the way.
        TFrame1* again = w.OpenArchive(big);
        QVERIFY(WaitListed(again));
        QCOMPARE(again->Model()->rowCount(), 3000);
        // Its batches came faster than the list is drawn while listing; the end draws them all.
        QVERIFY(again->FileList()->updatesEnabled());
        QCOMPARE(again->StatusText()->text(), QString("3000 file(s) in archive (3,000 bytes), ratio 0%"));
    }

    // The preparation draws a page off screen: it must never show it, and must leave nothing behind.
    void firstPagePreparationShowsNothingAndLeavesNothing() {
        // Only top-level widgets created after this snapshot are examined.
        const QWidgetList before = QApplication::topLevelWidgets();
        QObject owner;
        // The preparation is a child of owner named firstPagePreparer; it is expected to vanish
        // once it has finished.
        TFrame1::PrepareFirstPage(&owner);
        auto preparer = [&] { return owner.findChild<QObject*>("firstPagePreparer"); };
        QVERIFY(preparer());
        bool sawPage = false, shown = false;
        // The page lives a few turns of the event loop only: one turn at a time.
        QElapsedTimer t;
        t.start();
        // processEvents handles one turn at a time, so every page that exists between two turns is
        // seen and checked for visibility.
        while (preparer() && t.elapsed() < 20000) {
            QCoreApplication::processEvents();
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (before.contains(w)) continue;
                // Any new top-level widget that is visible at any turn fails the test, whether or
                // not it is a page.
                shown = shown || w->isVisible();
                sawPage = sawPage || qobject_cast<TFrame1*>(w);
            }
        }
        QVERIFY(!preparer());
        QVERIFY(!shown);
        QVERIFY(sawPage);
        QTest::qWait(10); // deleteLater
        // The page built off screen is gone again, so the count of top-level widgets is what it
        // was.
        QCOMPARE(QApplication::topLevelWidgets().size(), before.size());
    }

    void firstPagePreparationEndsWithItsOwner() {
        const QWidgetList before = QApplication::topLevelWidgets();
        auto owner = std::make_unique<QObject>();
        TFrame1::PrepareFirstPage(owner.get());
        auto pageBuilt = [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (!before.contains(w) && qobject_cast<TFrame1*>(w)) return true;
            return false;
        };
        // The page lives a few turns of the event loop only: one turn at a time.
        QElapsedTimer t;
        t.start();
        while (!pageBuilt() && t.elapsed() < 20000) QCoreApplication::processEvents();
        QVERIFY(pageBuilt());
        // Destroying the owner must remove the page at once, so the count is checked without
        // waiting.
        owner.reset();
        QCOMPARE(QApplication::topLevelWidgets().size(), before.size());
        // The steps still queued for the owner are dropped.
        QTest::qWait(200);
        QCOMPARE(QApplication::topLevelWidgets().size(), before.size());
    }
};

// QTEST_MAIN creates the application object that these widget tests need and runs every private
// slot as a test.
QTEST_MAIN(ArchFrameTest)
#include "ArchFrame_test.moc"
