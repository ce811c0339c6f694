#include "forms/AboutForm.h"
#include "forms/MainForm.h"
#include "forms/SettingsForm.h"

#include "platform/MessagePump.h"

#include <QApplication>
#include <QStyle>
#include <QThread>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quoven Dale"));
    QApplication::setApplicationName(QStringLiteral("Quoven Dale"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("package-x-generic"),
                                                 app.style()->standardIcon(QStyle::SP_DriveHDIcon)));

    // Long engine loops on the window thread let the event queue run, so Cancel buttons answer.
    dav::platform::SetMessagePumpHook([] {
        if (QThread::currentThread() == qApp->thread()) QApplication::processEvents();
    });

    // The windows in their start-up order, the main window first; the windows of the add, split,
    // wizard, extract, encode, prompt, export, password, batch and convert workflows join in
    // between as they are built.
    Tf_main mainWindow;
    Tf_settings settings(&mainWindow);
    Tf_acknowledgments acknowledgments(&mainWindow);
    Tf_about about(&acknowledgments, &mainWindow);
    mainWindow.SetSettingsForm(&settings);
    mainWindow.SetAboutForm(&about);

    mainWindow.SetCommandLine(QApplication::arguments().mid(1));
    mainWindow.show();
    const int status = app.exec();
    return mainWindow.CommandLineStatus() >= 0 ? mainWindow.CommandLineStatus() : status;
}
