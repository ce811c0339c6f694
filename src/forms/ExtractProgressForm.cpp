/*
 * Runs the progress window for a job behind a TJobBridge. Start binds the bridge, resets the bars
 * and starts a 100 ms timer whose Poll copies the job's percentages and current item into the
 * window, and Stop drops the bridge and hides the window. Cancel, Esc and the close box all lead
 * to btn_cancelClick, which asks the bridge to cancel once and then disables itself. Finishing
 * disables Cancel for the last step, so the status line keeps its own text instead of item names.
 */
#include "forms/ExtractProgressForm.h"

#include "jobs/EngineJob.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

Tf_extractprogress::Tf_extractprogress(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_extractprogress"));
    setWindowTitle(QStringLiteral("Extracting files"));
    // The title bar gets no close button, so while a job runs the only ways out are Cancel, Esc
    // and the window manager's close, which closeEvent and reject turn into a cancel.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* layout = new QVBoxLayout(this);
    pleaseWait_ = new QLabel(QStringLiteral("Please wait..."), this);
    pleaseWait_->setObjectName(QStringLiteral("l_please_wait"));
    curFile_ = new QLabel(QStringLiteral("Current file:"), this);
    curFile_->setObjectName(QStringLiteral("l_cur_file"));
    bar1_ = new QProgressBar(this);
    bar1_->setObjectName(QStringLiteral("AdvProgress1"));
    total_ = new QLabel(QStringLiteral("Total:"), this);
    total_->setObjectName(QStringLiteral("l_total"));
    bar2_ = new QProgressBar(this);
    bar2_->setObjectName(QStringLiteral("AdvProgress2"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("StatusBar1"));
    status_->setFrameShape(QFrame::StyledPanel);
    status_->setTextFormat(Qt::PlainText);
    btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel_->setObjectName(QStringLiteral("btn_cancel"));
    for (QWidget* w :
         {static_cast<QWidget*>(pleaseWait_), static_cast<QWidget*>(curFile_), static_cast<QWidget*>(bar1_),
          static_cast<QWidget*>(total_), static_cast<QWidget*>(bar2_)})
        layout->addWidget(w);
    layout->addWidget(btnCancel_, 0, Qt::AlignHCenter);
    layout->addWidget(status_);
    setMinimumWidth(420);
    // Progress is polled, not pushed: every 100 ms Poll reads the bridge's latest progress, so the
    // bars trail the job by at most one tick.
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &Tf_extractprogress::Poll);
    connect(btnCancel_, &QPushButton::clicked, this, &Tf_extractprogress::btn_cancelClick);
}

void Tf_extractprogress::Start(TJobBridge* bridge, TMode mode) {
    bridge_ = bridge;
    mode_ = mode;
    setWindowTitle(mode == pmCompress ? QStringLiteral("Compressing files")
                                      : QStringLiteral("Extracting files"));
    status_->clear();
    btnCancel_->setEnabled(true);
    btnCancel_->setVisible(true);
    // The external program tells no percentages: the bars only show that it works.
    const int most = mode == pmExternal ? 0 : 100;
    for (QProgressBar* b : {bar1_, bar2_}) {
        // With a maximum of 0 the range is 0..0, which makes a QProgressBar show a busy indicator
        // instead of a percentage.
        b->setRange(0, most);
        b->setValue(0);
    }
    timer_->start();
    // Window-modal over a visible parent. When the parent is hidden, as in a command-line run
    // where the main window hides itself, the window is application-modal so it still blocks the
    // rest of the application.
    setWindowModality(parentWidget() && parentWidget()->isVisible() ? Qt::WindowModal : Qt::ApplicationModal);
    show();
}

void Tf_extractprogress::Stop() {
    timer_->stop();
    // Without a bridge, Poll, Cancel and the close checks all do nothing until the next Start.
    bridge_ = nullptr;
    hide();
}

void Tf_extractprogress::Finishing() {
    btnCancel_->setEnabled(false);
    status_->setText(QStringLiteral("Finishing..."));
}

void Tf_extractprogress::Poll() {
    // bridge_ is a QPointer, so it reads null once the bridge object is destroyed, and a late tick
    // then does nothing.
    if (!bridge_ || !bridge_->Running()) return;
    const TJobProgress p = bridge_->Progress();
    if (mode_ != pmExternal) {
        bar1_->setValue(p.EntryPercent);
        bar2_->setValue(p.TotalPercent);
    }
    // Once Cancel is disabled, by a cancel or by Finishing, the "Cancelling..." or "Finishing..."
    // text stays instead of being overwritten by item names.
    if (!p.Item.isEmpty() && btnCancel_->isEnabled())
        status_->setText(
            (mode_ == pmCompress ? QStringLiteral("Compressing ") : QStringLiteral("Extracting ")) + p.Item);
}

void Tf_extractprogress::btn_cancelClick() {
    // The first click disables the button, so a second click, Esc or close afterwards does not
    // cancel again.
    if (!bridge_ || !btnCancel_->isEnabled()) return;
    btnCancel_->setEnabled(false);
    status_->setText(QStringLiteral("Cancelling..."));
    bridge_->Cancel();
}

void Tf_extractprogress::closeEvent(QCloseEvent* event) {
    if (bridge_ && bridge_->Running()) {
        // The close is refused while the job runs; the window goes only through Stop once the job
        // has ended.
        event->ignore();
        btn_cancelClick();
        return;
    }
    QDialog::closeEvent(event);
}

void Tf_extractprogress::reject() {
    // Esc is Cancel; the window goes when the job has ended.
    if (bridge_ && bridge_->Running()) {
        btn_cancelClick();
        return;
    }
    QDialog::reject();
}
