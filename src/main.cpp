#include "forms/MainForm.h"

#include "platform/MessagePump.h"

#include <QApplication>
#include <QThread>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quoven Dale"));
    QApplication::setApplicationName(QStringLiteral("Quoven Dale"));

    // Long engine loops on the window thread let the event queue run, so Cancel buttons answer.
    dav::platform::SetMessagePumpHook([] {
        if (QThread::currentThread() == qApp->thread()) QApplication::processEvents();
    });

    Tf_main mainWindow;
    mainWindow.show();
    return app.exec();
}
