#include "forms/AboutForm.h"
#include "forms/MainForm.h"
#include "forms/SettingsForm.h"

#include "platform/MessagePump.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QPointer>
#include <QStyle>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

// With KESTRAFIL_GRAB_DIR set, every window is saved as <objectName>.png in that folder a moment
// after it shows, drawn by Qt itself: the journeys under a virtual X server and the README's
// pictures need no screen-capture tool.
class TWindowGrabber : public QObject {
  public:
    explicit TWindowGrabber(QString dir) : dir_(std::move(dir)) { QDir().mkpath(dir_); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* w = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && w && w->isWindow() && !w->objectName().isEmpty()) {
            QPointer<QWidget> window(w);
            QTimer::singleShot(400, this, [this, window] {
                if (window && window->isVisible())
                    window->grab().save(dir_ + QLatin1Char('/') + window->objectName() +
                                        QStringLiteral(".png"));
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QString dir_;
};

} // namespace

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

    std::unique_ptr<TWindowGrabber> grabber;
    if (const QString dir = qEnvironmentVariable("KESTRAFIL_GRAB_DIR"); !dir.isEmpty()) {
        grabber = std::make_unique<TWindowGrabber>(dir);
        app.installEventFilter(grabber.get());
    }

    mainWindow.SetCommandLine(QApplication::arguments().mid(1));
    mainWindow.show();
    const int status = app.exec();
    return mainWindow.CommandLineStatus() >= 0 ? mainWindow.CommandLineStatus() : status;
}
