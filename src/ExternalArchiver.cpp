#include "ExternalArchiver.h"

#include "davFormats.h"
#include "tools/davExternalArchiver.h"

#include "platform/MessagePump.h"

namespace {

dav::TExternalRunOptions RunOptions(const TCancelled& cancelled, int pollMs, bool pump) {
    dav::TExternalRunOptions run;
    run.Cancelled = cancelled;
    run.PollMs = pollMs;
    if (pump) run.OnIdle = [] { dav::platform::PumpMessages(); };
    return run;
}

TExternalListing FromEngine(const dav::TExternalListing& in) {
    TExternalListing out;
    out.Entries.reserve(static_cast<qsizetype>(in.Entries.size()));
    for (const dav::TExternalEntry& e : in.Entries)
        out.Entries.push_back({QString::fromStdString(e.Name), QString::fromStdString(e.Date),
                               QString::fromStdString(e.Time), e.Size, e.Packed});
    out.HaveTotals = in.HaveTotals;
    out.TotalFiles = in.TotalFiles;
    out.TotalSize = in.TotalSize;
    out.TotalSizeEmpty = in.TotalSizeEmpty;
    out.TotalPacked = in.TotalPacked;
    out.Started = in.Started;
    out.Unsupported = in.Unsupported;
    return out;
}

} // namespace

QString ExternalArchiverProgram() {
    return QString::fromStdString(dav::ExternalArchiverProgram());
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
    return dav::ExternalRatio(size, packed);
}

bool RunExternal(const QStringList& arguments, const TOnOutputLine& onLine, const TCancelled& cancelled,
                 int pollMs, bool pump, int* exitCode) {
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(arguments.size()));
    for (const QString& a : arguments) args.push_back(a.toStdString());
    const dav::TExternalRunResult r = dav::RunExternal(
        args,
        [&](const std::string& line) {
            if (onLine) onLine(QString::fromStdString(line));
        },
        RunOptions(cancelled, pollMs, pump));
    if (exitCode) *exitCode = r.ExitCode;
    return r.Started;
}

TExternalListing ParseExternalList(const QStringList& lines) {
    std::vector<std::string> in;
    in.reserve(static_cast<size_t>(lines.size()));
    for (const QString& l : lines) in.push_back(l.toStdString());
    TExternalListing out = FromEngine(dav::ParseExternalList(in));
    out.Started = true;
    return out;
}

TExternalListing ListExternal(const QString& archive, const TCancelled& cancelled) {
    dav::TExternalOptions options;
    options.Run = RunOptions(cancelled, 100, false);
    return FromEngine(dav::ListExternal(archive.toStdString(), options));
}

QString ExtractedName(const QString& line) {
    return QString::fromStdString(dav::ExtractedName(line.toStdString()));
}

bool ExtractExternal(const QString& archive, const QString& targetDir, bool keepFolders,
                     const std::function<void(const QString& name)>& onExtracting,
                     const TCancelled& cancelled, int pollMs, bool pump) {
    dav::TExternalExtractOptions options;
    options.TargetDir = targetDir.toStdString();
    options.KeepFolders = keepFolders;
    options.Run = RunOptions(cancelled, pollMs, pump);
    bool seen = false;
    options.OnExtracting = [&](const std::string& name) {
        seen = true;
        if (onExtracting) onExtracting(QString::fromStdString(name));
    };
    dav::ExtractExternal(archive.toStdString(), options);
    return seen;
}
