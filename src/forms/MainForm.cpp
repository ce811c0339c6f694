#include "forms/MainForm.h"

Tf_main::Tf_main(QWidget* parent) : QMainWindow(parent) {
    setObjectName("f_main");
    setWindowTitle(QStringLiteral("Quoven Dale"));
    resize(900, 600);
}
