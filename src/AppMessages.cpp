#include "AppMessages.h"

#include <QCoreApplication>

namespace {
TMessageHook& Hook() {
    static TMessageHook hook;
    return hook;
}
} // namespace

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
    if (Hook()) return Hook()(icon, title, text);
    QMessageBox box(icon, title, text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetMessageHook(TMessageHook hook) {
    Hook() = std::move(hook);
}

QString NotAvailableText(const QString& operation) {
    return QStringLiteral("%1 is not available yet in this version of Quoven Dale.").arg(operation);
}
