// The progress window of the workflows: it polls the running job's progress and its Cancel asks the
// job to stop. While a job runs the window cannot be closed except through Cancel.
#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TJobBridge;

class Tf_extractprogress : public QDialog {
    Q_OBJECT
  public:
    // The modes of the workflows that use the window.
    enum TMode { pmExtract = 3, pmCompress = 4, pmExternal = 8 };
    explicit Tf_extractprogress(QWidget* parent = nullptr);

    // Shows the window for the bridge's running job; Cancel then cancels it.
    void Start(TJobBridge* bridge, TMode mode);
    // The job ended: the window goes.
    void Stop();
    // Once the result is being put in place nothing may stop it: Cancel is disabled.
    void Finishing();
    TMode Mode() const { return mode_; }

    QPushButton* CancelButton() const { return btnCancel_; }
    QProgressBar* FileBar() const { return bar1_; }
    QProgressBar* TotalBar() const { return bar2_; }
    QLabel* StatusText() const { return status_; }

    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Poll();
    void btn_cancelClick();

    QPointer<TJobBridge> bridge_;
    TMode mode_ = pmExtract;
    QTimer* timer_ = nullptr;
    QLabel* pleaseWait_ = nullptr;
    QLabel* curFile_ = nullptr;
    QLabel* total_ = nullptr;
    QProgressBar* bar1_ = nullptr;
    QProgressBar* bar2_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
};
