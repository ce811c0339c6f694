// Small system routines shared by the windows: the settings store, starting outside programs,
// the temporary folder and the trimming of texts that come from outside programs.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

// The program's settings store: an INI file of the organisation "Quoven Dale".
std::unique_ptr<QSettings> OpenRegistry();

// A native Linux process never runs under a 32-bit emulation layer, so this is always false; it
// stays so that callers keep one place to ask.
bool Is64BitSystem();

// Starts program with its arguments, without a shell and without a window of its own. With wait
// it waits for the end and gives the exit code; without, 0 when it started. -1 when it could not
// be started.
int RunHidden(const QString& program, const QStringList& arguments, bool wait);

// $TMPDIR, or the system's temporary folder, with a trailing '/'.
QString TempFolderPath();

// Removes leading and trailing blanks and control characters and keeps at most maxLength
// characters (a negative maxLength keeps all). Characters above 126 stay: texts are UTF-8 here,
// and a name may well end in a letter outside ASCII.
QString TrimText(const QString& text, int maxLength = 255);
