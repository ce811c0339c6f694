// The external command-line archiver for the windows: Qt types over the engine's unit
// (tools/davExternalArchiver.h), which finds, runs and reads the program.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The program to start: "7z" when it is on the PATH, else "7zz"; empty when neither is.
QString ExternalArchiverProgram();

// The lower-case extensions (with the dot) that always go to the external archiver.
const QStringList& ExternalExtensions();
bool IsExternalExtension(const QString& path);

struct TExternalEntry {
    QString Name; // with its folders, '/' separated
    QString Date; // "yyyy-mm-dd", empty when the archive stores none
    QString Time; // "HH:MM:SS", empty when the archive stores none
    qint64 Size = 0;
    qint64 Packed = 0;
};

struct TExternalListing {
    QVector<TExternalEntry> Entries;
    bool HaveTotals = false;
    qint64 TotalFiles = 0;
    qint64 TotalSize = 0;
    bool TotalSizeEmpty = true;
    qint64 TotalPacked = 0;
    bool Started = false;     // the program could be started
    bool Unsupported = false; // the program rejected the archive and listed nothing
};

// Ratio of the external rows: the saving in percent of the size, as the engine's pages show it.
int ExternalRatio(qint64 size, qint64 packed);

using TCancelled = std::function<bool()>;
using TOnOutputLine = std::function<void(const QString& line)>;

// Runs the archiver with arguments; every complete output line (standard output and error) goes to
// onLine as it arrives. Every pollMs milliseconds the cancel flag is looked at and, with pump, the
// application's message queue runs (for callers on the window thread). Returns false when the
// program could not be started; exitCode gets its exit code (-1 when killed or not started).
bool RunExternal(const QStringList& arguments, const TOnOutputLine& onLine, const TCancelled& cancelled = {},
                 int pollMs = 100, bool pump = false, int* exitCode = nullptr);

// Parses the output of "7z l".
TExternalListing ParseExternalList(const QStringList& lines);
TExternalListing ListExternal(const QString& archive, const TCancelled& cancelled = {});

// The name of an "Extracting" line, or an empty string.
QString ExtractedName(const QString& line);
// Extracts the whole archive into targetDir, replacing existing files: with keepFolders ("x") the
// stored folders are kept, else ("e") every file lands in targetDir. True when at least one entry
// was extracted.
bool ExtractExternal(const QString& archive, const QString& targetDir, bool keepFolders,
                     const std::function<void(const QString& name)>& onExtracting = {},
                     const TCancelled& cancelled = {}, int pollMs = 100, bool pump = false);
