#include "WinSystemFunctionsUnit.h"

#include <QDir>
#include <QProcess>
#include <QSettings>

std::unique_ptr<QSettings> OpenRegistry() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Quoven Dale"), QStringLiteral("Quoven Dale"));
}

bool Is64BitSystem() {
    return false;
}

int RunHidden(const QString& program, const QStringList& arguments, bool wait) {
    if (!wait) return QProcess::startDetached(program, arguments) ? 0 : -1;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString TempFolderPath() {
    const QString env = qEnvironmentVariable("TMPDIR");
    QString dir = env.isEmpty() ? QDir::tempPath() : env;
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
}

QString TrimText(const QString& text, int maxLength) {
    auto outside = [](QChar c) { return c.unicode() < 33 || c.unicode() == 127; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && outside(text[begin])) ++begin;
    while (end > begin && outside(text[end - 1])) --end;
    QString result = text.mid(begin, end - begin);
    if (maxLength >= 0 && result.size() > maxLength) result.truncate(maxLength);
    return result;
}
