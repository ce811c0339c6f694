// Helpers shared by the window tests: outside tools, archives made at test time, and a recorder
// that answers message boxes in place of a user.
#pragma once

#include "AppMessages.h"
#include "forms/ArchFrame.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <vector>

struct TShownMessage {
    QMessageBox::Icon Icon;
    QString Title;
    QString Text;
};

// Records every message box and answers it with Ok, or with what Answer says.
class TMessageRecorder {
  public:
    TMessageRecorder() {
        SetMessageHook([this](QMessageBox::Icon icon, const QString& title, const QString& text) {
            Shown.push_back({icon, title, text});
            return Answer ? Answer(Shown.back()) : QMessageBox::Ok;
        });
    }
    ~TMessageRecorder() { SetMessageHook({}); }
    std::vector<TShownMessage> Shown;
    std::function<QMessageBox::StandardButton(const TShownMessage& box)> Answer;
};

// Runs a tool in dir; the test fails when it cannot run or exits with an error.
inline bool RunTool(const QString& program, const QStringList& args, const QString& dir,
                    const QByteArray& input = {}) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForStarted()) return false;
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAll().constData());
        return false;
    }
    return true;
}

inline bool WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Waits until the page has listed.
inline bool WaitListed(TFrame1* frame, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (frame->Loading() && t.elapsed() < timeoutMs) QTest::qWait(10);
    return !frame->Loading();
}

// The names of the page's rows, sorted.
inline QStringList RowNames(TFrame1* frame) {
    QStringList names;
    for (int r = 0; r < frame->Model()->rowCount(); ++r) names << frame->Model()->NameOf(r);
    names.sort();
    return names;
}

// The folder tree as "path" lines, depth-first, below the root node.
inline QStringList TreePaths(TFrame1* frame) {
    QStringList paths;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* node) {
        for (int i = 0; i < node->childCount(); ++i) {
            paths << TFrame1::NodePath(node->child(i));
            walk(node->child(i));
        }
    };
    walk(frame->FolderTree()->topLevelItem(0));
    return paths;
}

// Selects the node whose path is path ("" for the root node): the folder-click handler runs.
inline bool SelectFolder(TFrame1* frame, const QString& path) {
    QTreeWidget* tree = frame->FolderTree();
    QTreeWidgetItemIterator it(tree);
    for (; *it; ++it) {
        if (TFrame1::NodePath(*it) == path) {
            tree->setCurrentItem(*it);
            return true;
        }
    }
    return false;
}
