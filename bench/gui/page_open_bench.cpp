// Opens a page of the main window on a ZIP of 100,000 entries and compares the time until the
// page is full and usable with the engine's own listing of the same archive (an empty OnRead),
// in the same run. It also records the longest gap between ticks of a 5 ms timer on the window
// thread while the page lists, which is how long the window stops answering.
//
//   page_open_bench [ENTRIES] [RUNS]               the timing (default 100000 entries, best of 5)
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
#include <QTimer>
#include <QTreeWidget>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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
    double LongestGapMs = 0;
    int Rows = 0;
};

TPageRun OpenPage(Tf_main& w, const QString& zip) {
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
    QElapsedTimer t;
    t.start();
    gapClock.start();
    ticker.start();
    TFrame1* frame = w.OpenArchive(zip);
    QObject::connect(frame, &TFrame1::listingFinished, &loop, &QEventLoop::quit);
    if (frame->Loading()) loop.exec();
    run.FullMs = double(t.nsecsElapsed()) / 1e6;
    // The gap still open when the listing ended counts too.
    longest = std::max(longest, gapClock.nsecsElapsed() - lastTick);
    ticker.stop();
    run.LongestGapMs = double(longest) / 1e6;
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
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == "--screenshot") return Screenshot(args[1], args[2]);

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
    }

    Tf_main w;
    w.show();
    double bestEngine = 1e18, bestPage = 1e18, worstGap = 0;
    for (int i = 0; i < runs; ++i) {
        int listed = 0;
        bestEngine = std::min(bestEngine, EngineListingMs(zip, listed));
        const TPageRun page = OpenPage(w, zip);
        if (listed != entries || page.Rows != entries) {
            std::fprintf(stderr, "page_open_bench: listed %d, page shows %d of %d entries\n", listed,
                         page.Rows, entries);
            return 1;
        }
        bestPage = std::min(bestPage, page.FullMs);
        worstGap = std::max(worstGap, page.LongestGapMs);
    }
    std::printf("entries:                      %d (best of %d)\n", entries, runs);
    std::printf("engine listing (empty OnRead): %8.1f ms\n", bestEngine);
    std::printf("page full and usable:          %8.1f ms\n", bestPage);
    std::printf("ratio page/engine:             %8.2f (target <= 2)\n", bestPage / bestEngine);
    std::printf("longest window-thread gap:     %8.1f ms (target <= 100, worst of all runs)\n", worstGap);
    return 0;
}
