#include "forms/MainForm.h"

#include <QApplication>
#include <QTest>

class MainFormTest : public QObject {
    Q_OBJECT
  private slots:
    void captionAndSize() {
        Tf_main w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Quoven Dale"));
        QVERIFY(w.width() >= 640 && w.height() >= 400);
    }
};

QTEST_MAIN(MainFormTest)
#include "MainForm_test.moc"
