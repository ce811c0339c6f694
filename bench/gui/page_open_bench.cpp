// Opens a page of the main window on a ZIP of 100,000 entries and compares the time until the
// page is full and usable with the engine's own listing of the same archive (an empty OnRead),
// in the same run. It also records the longest gap between ticks of a 5 ms timer on the window
// thread while the page lists, which is how long the window stops answering. The process is
// fresh: the first open pays whatever a user's first open pays, and is reported on its own.
//
//   page_open_bench [--trace] [--at-start] [ENTRIES] [RUNS]
//                     the timing (default 100000 entries, best of 5); --trace prints every event
//                     the window thread took over 10 ms for; --at-start opens the first page
//                     before the window's first frame, as for an archive on the command line
//   page_open_bench --screenshot PNG ARCHIVE       saves a picture of a page showing ARCHIVE
//
// The archive is written once by the small writer below and kept in bench/out/.
#include "davRirED.h"
#include "forms/ArchFrame.h"
#include "forms/MainForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QTreeWidget>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Times every event the window thread dispatches, so the bench can say what a long gap was made
// of. Only the outermost dispatch counts: nested event loops would count their events twice.
class TTimedApp : public QApplication {
  public:
    using QApplication::QApplication;
    double TraceOverMs = -1; // print each dispatch longer than this; negative: print nothing
    double LongestMs = 0;    // the longest dispatch since the last Reset
    QString LongestWhat;
    bool Painted = false; // a frame has been drawn

    void Reset() {
        LongestMs = 0;
        LongestWhat.clear();
    }
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        const int type = event->type();
        QString what;
        if (TraceOverMs >= 0 || type != QEvent::Timer) // QMetaCallEvent and friends get their class
            what = QStringLiteral("%1 %2 '%3'")
                       .arg(type)
                       .arg(QString::fromLatin1(receiver->metaObject()->className()))
                       .arg(receiver->objectName());
        ++depth_;
        QElapsedTimer t;
        t.start();
        const double cpu0 = ThreadCpuMs();
        const bool done = QApplication::notify(receiver, event);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // On a loaded machine the thread also waits for a core; the processor time tells the two apart.
        what += QStringLiteral(", %1 ms on the processor").arg(ThreadCpuMs() - cpu0, 0, 'f', 1);
        --depth_;
        if (type == QEvent::UpdateRequest || type == QEvent::Expose || type == QEvent::Paint) Painted = true;
        if (ms > LongestMs) {
            LongestMs = ms;
            LongestWhat = what;
        }
        if (TraceOverMs >= 0 && ms > TraceOverMs)
            std::fprintf(stderr, "  slow event %7.1f ms: %s\n", ms, qPrintable(what));
        return done;
    }

  private:
    static double ThreadCpuMs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    }
    int depth_ = 0;
};

void Put16(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
    Put32(s, uint32_t(v));
    Put32(s, uint32_t(v >> 32));
}

// Stored entries "dirNNN/fileNNNNNN.txt" holding their number; ZIP64 end records past 65535.
bool WriteZip(const QString& path, int count) {
    const uint32_t dosTime = (12u << 11) | (30u << 5), dosDate = ((2024u - 1980u) << 9) | (5u << 5) | 17u;
    std::string local, central;
    local.reserve(size_t(count) * 60);
    central.reserve(size_t(count) * 70);
    for (int i = 0; i < count; ++i) {
        char name[64];
        const int nameLen = std::snprintf(name, sizeof name, "dir%03d/file%06d.txt", i / 1000, i);
        const std::string data = std::to_string(i) + "\n";
        const uint32_t crc =
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
        const uint32_t offset = uint32_t(local.size());
        Put32(local, 0x04034B50);
        for (uint32_t v : {10u, 0u, 0u, dosTime, dosDate}) Put16(local, v);
        for (uint32_t v : {crc, uint32_t(data.size()), uint32_t(data.size())}) Put32(local, v);
        Put16(local, uint32_t(nameLen));
        Put16(local, 0);
        local.append(name, size_t(nameLen));
        local += data;
        Put32(central, 0x02014B50);
        for (uint32_t v : {0x0314u, 10u, 0u, 0u, dosTime, dosDate}) Put16(central, v);
        for (uint32_t v : {crc, uint32_t(data.size()), uint32_t(data.size())}) Put32(central, v);
        for (uint32_t v : {uint32_t(nameLen), 0u, 0u, 0u, 0u}) Put16(central, v);
        Put32(central, 0100644u << 16);
        Put32(central, offset);
        central.append(name, size_t(nameLen));
    }
    std::string end;
    const uint64_t dirOffset = local.size(), dirSize = central.size();
    if (count > 0xFFFF) {
        const uint64_t zip64End = dirOffset + dirSize;
        Put32(end, 0x06064B50);
        Put64(end, 44);
        Put16(end, 45);
        Put16(end, 45);
        Put32(end, 0);
        Put32(end, 0);
        Put64(end, uint64_t(count));
        Put64(end, uint64_t(count));
        Put64(end, dirSize);
        Put64(end, dirOffset);
        Put32(end, 0x07064B50);
        Put32(end, 0);
        Put64(end, zip64End);
        Put32(end, 1);
    }
    const uint32_t shortCount = count > 0xFFFF ? 0xFFFFu : uint32_t(count);
    Put32(end, 0x06054B50);
    for (uint32_t v : {0u, 0u, shortCount, shortCount}) Put16(end, v);
    Put32(end, uint32_t(dirSize));
    Put32(end, uint32_t(dirOffset));
    Put16(end, 0);
    QFile f(path + ".part");
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (const std::string* part : {&local, &central, &end})
        if (f.write(part->data(), qint64(part->size())) != qint64(part->size())) return false;
    f.close();
    QFile::remove(path);
    return QFile::rename(path + ".part", path);
}

double EngineListingMs(const QString& zip, int& listed) {
    dav::TRirED rired;
    rired.SetArchiveFile(zip.toStdString());
    rired.SetFileSpec({"*.*"});
    int n = 0;
    rired.OnRead = [&](dav::TZipCommon*, int64_t, int) { ++n; };
    QElapsedTimer t;
    t.start();
    rired.Activate();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    listed = n;
    return ms;
}

struct TPageRun {
    double FullMs = 0;
    double OpenCallMs = 0;   // OpenArchive itself, before the event loop runs again
    double LongestGapMs = 0; // between ticks of the window thread's timer, the open call included
    double LongestEventMs = 0;
    QString LongestEvent;
    int Rows = 0;
};

// The longest gap between ticks of a 5 ms timer on the window thread over ms milliseconds.
double IdleGapMs(int ms) {
    QElapsedTimer clock;
    qint64 lastTick = 0, longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    clock.start();
    ticker.start();
    loop.exec();
    return double(std::max(longest, clock.nsecsElapsed() - lastTick)) / 1e6;
}

TPageRun OpenPage(TTimedApp& app, Tf_main& w, const QString& zip) {
    TPageRun run;
    QElapsedTimer gapClock;
    qint64 lastTick = 0, longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = gapClock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    QEventLoop loop;
    app.Reset();
    QElapsedTimer t;
    t.start();
    gapClock.start();
    ticker.start();
    TFrame1* frame = w.OpenArchive(zip);
    run.OpenCallMs = double(t.nsecsElapsed()) / 1e6;
    QObject::connect(frame, &TFrame1::listingFinished, &loop, &QEventLoop::quit);
    if (frame->Loading()) loop.exec();
    run.FullMs = double(t.nsecsElapsed()) / 1e6;
    // The page is full; what the user sees of it is the next frame, which is part of the open.
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents();
    // The gap still open when the listing ended counts too.
    longest = std::max(longest, gapClock.nsecsElapsed() - lastTick);
    ticker.stop();
    run.LongestGapMs = double(longest) / 1e6;
    run.LongestEventMs = app.LongestMs;
    run.LongestEvent = app.LongestWhat;
    run.Rows = frame->Model()->rowCount();
    w.ClosePage(frame->PageNumber());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return run;
}

int Screenshot(const QString& png, const QString& archive) {
    Tf_main w;
    w.show();
    TFrame1* frame = w.OpenArchive(archive);
    QEventLoop loop;
    QObject::connect(frame, &TFrame1::listingFinished, &loop, &QEventLoop::quit);
    if (frame->Loading()) loop.exec();
    frame->FolderTree()->expandAll();
    frame->FileList()->selectRow(1);
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
    return w.grab().save(png) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TTimedApp app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == "--screenshot") return Screenshot(args[1], args[2]);
    bool atStart = false;
    while (!args.isEmpty() && (args[0] == "--trace" || args[0] == "--at-start")) {
        if (args[0] == "--trace")
            app.TraceOverMs = 10;
        else
            atStart = true;
        args.removeFirst();
    }

    const int entries = args.size() > 0 ? args[0].toInt() : 100000;
    const int runs = args.size() > 1 ? args[1].toInt() : 5;
    QDir().mkpath(KESTRAFIL_BENCH_OUT);
    const QString zip = QString("%1/gui-entries-%2.zip").arg(KESTRAFIL_BENCH_OUT).arg(entries);
    if (!QFileInfo(zip).isFile()) {
        std::fprintf(stderr, "making %s ...\n", qPrintable(zip));
        if (!WriteZip(zip, entries)) {
            std::fprintf(stderr, "page_open_bench: cannot write %s\n", qPrintable(zip));
            return 2;
        }
        std::fprintf(stderr, "page_open_bench: the archive is new; run again for the first-open figures "
                             "of a process that did not write it\n");
    }

    // The start as the user meets it: the window is built, shown and drawn before any page opens,
    // as when an archive is opened from the menu.
    const double appMs = double(sinceStart.nsecsElapsed()) / 1e6;
    app.Reset();
    QElapsedTimer step;
    step.start();
    Tf_main w;
    const double buildMs = double(step.nsecsElapsed()) / 1e6;
    w.show();
    QElapsedTimer wait;
    wait.start();
    // --at-start opens the first page at once, as an archive named on the command line is.
    while (!atStart && (!w.windowHandle() || !w.windowHandle()->isExposed() || !app.Painted)) {
        if (wait.elapsed() > 5000) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const double frameMs = double(sinceStart.nsecsElapsed()) / 1e6;
    const double startLongest = std::max(buildMs, app.LongestMs);
    const QString startLongestWhat =
        buildMs >= app.LongestMs ? QStringLiteral("building the window") : app.LongestWhat;
    // No user opens a file sooner than this after the window appears (a menu and a file dialog
    // come first); the window keeps answering meanwhile, which is measured like an open.
    app.Reset();
    const double idleGap = atStart ? 0 : IdleGapMs(400);
    const double idleLongest = app.LongestMs;
    const QString idleLongestWhat = app.LongestWhat;

    double bestEngine = 1e18, bestPage = 1e18, worstGap = 0, laterGap = 0;
    TPageRun first;
    for (int i = 0; i < runs; ++i) {
        const TPageRun page = OpenPage(app, w, zip);
        int listed = 0;
        bestEngine = std::min(bestEngine, EngineListingMs(zip, listed));
        if (listed != entries || page.Rows != entries) {
            std::fprintf(stderr, "page_open_bench: listed %d, page shows %d of %d entries\n", listed,
                         page.Rows, entries);
            return 1;
        }
        if (i == 0)
            first = page;
        else
            laterGap = std::max(laterGap, page.LongestGapMs);
        bestPage = std::min(bestPage, page.FullMs);
        worstGap = std::max(worstGap, page.LongestGapMs);
    }
    std::printf("start: application %.1f ms, window built %.1f ms, first frame at %.1f ms\n", appMs, buildMs,
                frameMs);
    std::printf("start: longest window-thread block %.1f ms (%s)\n", startLongest,
                qPrintable(startLongestWhat));
    std::printf("after the first frame, 400 ms idle: longest gap %.1f ms, longest event %.1f ms (%s)\n",
                idleGap, idleLongest, qPrintable(idleLongestWhat));
    std::printf("entries:                      %d (best of %d)\n", entries, runs);
    std::printf("engine listing (empty OnRead): %8.1f ms\n", bestEngine);
    std::printf("page full and usable:          %8.1f ms\n", bestPage);
    std::printf("ratio page/engine:             %8.2f (target <= 2)\n", bestPage / bestEngine);
    std::printf("first open: gap %.1f ms, OpenArchive call %.1f ms, longest event %.1f ms (%s)\n",
                first.LongestGapMs, first.OpenCallMs, first.LongestEventMs, qPrintable(first.LongestEvent));
    if (runs > 1) std::printf("later opens: longest gap %.1f ms\n", laterGap);
    std::printf(
        "longest window-thread gap:     %8.1f ms (target <= 50, worst of all runs, the first included)\n",
        worstGap);
    return 0;
}
