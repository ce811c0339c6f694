#include "ExternalArchiver.h"

#include "davFormats.h"

#include "WinSystemFunctionsUnit.h"
#include "platform/MessagePump.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

QString ExternalArchiverProgram() {
    for (const char* name : {"7z", "7zz"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) return found;
    }
    return {};
}

const QStringList& ExternalExtensions() {
    static const QStringList exts = [] {
        QStringList list;
        for (const std::string& e : dav::ExternalExtensions()) list << QString::fromStdString(e);
        return list;
    }();
    return exts;
}

bool IsExternalExtension(const QString& path) {
    return dav::HasExternalExtension(path.toStdString());
}

int ExternalRatio(qint64 size, qint64 packed) {
    if (size <= 0 || packed <= 0 || packed >= size) return 0;
    return static_cast<int>((static_cast<double>(size - packed) * 100.0) / static_cast<double>(size) + 0.5);
}

bool RunExternal(const QStringList& arguments, const TOnOutputLine& onLine, const TCancelled& cancelled,
                 int pollMs, bool pump, int* exitCode) {
    if (exitCode) *exitCode = -1;
    const QString program = ExternalArchiverProgram();
    if (program.isEmpty()) return false;
    QProcess process;
    // Names come out as UTF-8 and messages untranslated, whatever the user's locale.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A closed input makes a password question fail at once instead of waiting forever.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted()) return false;

    QByteArray pending;
    auto drain = [&](bool last) {
        pending += process.readAll();
        qsizetype start = 0;
        for (;;) {
            const qsizetype nl = pending.indexOf('\n', start);
            if (nl < 0) break;
            QByteArray line = pending.mid(start, nl - start);
            if (line.endsWith('\r')) line.chop(1);
            if (onLine) onLine(QString::fromUtf8(line));
            start = nl + 1;
        }
        pending.remove(0, start);
        if (last && !pending.isEmpty() && onLine) onLine(QString::fromUtf8(pending));
    };
    bool killed = false;
    while (!process.waitForFinished(pollMs)) {
        if (process.state() == QProcess::NotRunning) break;
        drain(false);
        if (pump) dav::platform::PumpMessages();
        if (cancelled && cancelled()) {
            process.kill();
            process.waitForFinished(-1);
            killed = true;
            break;
        }
    }
    drain(true);
    if (exitCode && !killed && process.exitStatus() == QProcess::NormalExit) *exitCode = process.exitCode();
    return true;
}

namespace {

// One listing line: date, time, attributes (a folder's "D" never matches), size, packed, name.
const QRegularExpression& ListLinePattern() {
    static const QRegularExpression re(
        QStringLiteral("(\\d{4}-\\d{2}-\\d{2}|\\s{10})\\s(\\d{2}:\\d{2}:\\d{2}|\\s{8})"
                       "\\s([A-CE-Z.]{5}|\\s{5})\\s([\\d\\s]{12})\\s([\\d\\s]{12})"
                       "\\s\\s([^\\n]{0,})"));
    return re;
}

// The name field of the totals line; newer versions leave the folder count out when it is zero.
const QRegularExpression& TotalsPattern() {
    static const QRegularExpression re(QStringLiteral("^(\\d{1,})\\sfiles(,\\s(\\d{1,})\\sfolders)?$"));
    return re;
}

const QRegularExpression& UnsupportedPattern() {
    // The first form is the one of older versions; the second that of the versions in use today.
    static const QRegularExpression re(
        QStringLiteral("(Error:.*is not supported archive)|((Cannot|Can not) open (the )?file as archive)"));
    return re;
}

qint64 Number(const QString& field, bool* empty = nullptr) {
    const QString t = TrimText(field);
    if (empty) *empty = t.isEmpty();
    return t.toLongLong();
}

bool IsSeparatorLine(const QString& line) {
    return line.startsWith(QLatin1String("-------------------"));
}

} // namespace

TExternalListing ParseExternalList(const QStringList& lines) {
    TExternalListing out;
    out.Started = true;
    // Entries stand between the first two dashed lines and the totals after them, so an entry
    // named like a totals line is never taken for one. Output without dashed lines is read by
    // the patterns alone.
    bool anySeparator = false;
    for (const QString& line : lines) anySeparator = anySeparator || IsSeparatorLine(line);
    int separators = 0;
    bool anyLine = false;
    for (const QString& line : lines) {
        if (IsSeparatorLine(line)) {
            ++separators;
            continue;
        }
        const QRegularExpressionMatch m = ListLinePattern().match(line);
        if (!m.hasMatch()) continue;
        anyLine = true;
        const QString name = TrimText(m.captured(6), -1);
        const QRegularExpressionMatch totals = TotalsPattern().match(name);
        if (totals.hasMatch() && (!anySeparator || separators >= 2)) {
            out.HaveTotals = true;
            out.TotalFiles = totals.captured(1).toLongLong();
            out.TotalSize = Number(m.captured(4), &out.TotalSizeEmpty);
            out.TotalPacked = Number(m.captured(5));
            continue;
        }
        if (anySeparator && separators != 1) continue;
        TExternalEntry e;
        e.Date = TrimText(m.captured(1));
        e.Time = TrimText(m.captured(2));
        e.Size = Number(m.captured(4));
        e.Packed = Number(m.captured(5));
        e.Name = name;
        if (!e.Name.isEmpty()) out.Entries.push_back(e);
    }
    if (!anyLine) {
        for (const QString& line : lines)
            if (UnsupportedPattern().match(line).hasMatch()) out.Unsupported = true;
    }
    return out;
}

TExternalListing ListExternal(const QString& archive, const TCancelled& cancelled) {
    QStringList lines;
    // "--" ends the switches, so an archive whose name begins with '-' is still an archive.
    const bool started = RunExternal(
        {QStringLiteral("l"), QStringLiteral("--"), archive}, [&](const QString& line) { lines << line; },
        cancelled);
    if (!started) return {};
    return ParseExternalList(lines);
}

QString ExtractedName(const QString& line) {
    // "Extracting  name" is what older versions print; "- name" what newer ones print with -bb1.
    static const QRegularExpression re(QStringLiteral("^(?:Extracting\\s\\s|- )([^\\n]{0,})"));
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? TrimText(m.captured(1), -1) : QString();
}

bool ExtractExternal(const QString& archive, const QString& targetDir, bool keepFolders,
                     const std::function<void(const QString& name)>& onExtracting,
                     const TCancelled& cancelled, int pollMs, bool pump) {
    bool seen = false;
    const QStringList args = {keepFolders ? QStringLiteral("x") : QStringLiteral("e"),
                              QStringLiteral("-y"),
                              QStringLiteral("-bd"),
                              QStringLiteral("-bb1"),
                              QStringLiteral("-o") + targetDir,
                              QStringLiteral("--"),
                              archive};
    RunExternal(
        args,
        [&](const QString& line) {
            const QString name = ExtractedName(line);
            if (name.isEmpty()) return;
            seen = true;
            if (onExtracting) onExtracting(name);
        },
        cancelled, pollMs, pump);
    return seen;
}
