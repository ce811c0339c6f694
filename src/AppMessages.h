// Every message box of the windows goes through ShowMessage, so that tests can answer it
// instead of a user and no test ever waits on a modal box.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Shows a message box with the given icon, title, text and buttons; returns the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Replaces the box by a function (tests); an empty function restores the box.
using TMessageHook = std::function<QMessageBox::StandardButton(QMessageBox::Icon icon, const QString& title,
                                                               const QString& text)>;
void SetMessageHook(TMessageHook hook);

// The text shown for a command whose workflow is not built yet.
QString NotAvailableText(const QString& operation);
