// The extract workflow: the dialog that chooses the target folder and options, the overwrite and
// password prompts, and the run itself (a job on a worker with the progress window; its questions
// answered by the prompts on the window thread; its report shown at the end).
#pragma once

#include "jobs/EngineJob.h"
#include "workflow/ExtractRoutine.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class Tf_extractprogress;

// "Overwrite?": Esc and closing the window answer No, never Yes.
class Tf_overwrite : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_overwrite(QWidget* parent = nullptr);
    // adding: the question is whether a file being added replaces the archive's entry.
    void SetFiles(const QString& fileName, const QString& existing, const QString& incoming,
                  bool adding = false);
    workflow::TOverwriteAnswer Answer() const { return answer_; }
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void Answered(workflow::TOverwriteAnswer answer);
    workflow::TOverwriteAnswer answer_ = workflow::oaNo;
    QLabel* replaceThis_ = nullptr;
    QLabel* withThis_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* nameTo_ = nullptr;
    QLabel* info_ = nullptr;
    QLabel* infoTo_ = nullptr;
};

// "Archive is password protected": names the entry; the field starts empty.
class Tf_password : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_password(QWidget* parent = nullptr);
    void SetEntry(const QString& entry);
    QString Password() const;
    void ClearPassword();

  private:
    QLabel* entry_ = nullptr;
    QLineEdit* edit_ = nullptr;
};

// Answers the questions of a job with the prompts, each shown window-modal without blocking.
class TPromptAnswerer : public QObject {
    Q_OBJECT
  public:
    explicit TPromptAnswerer(QWidget* parentWindow);
    void Attach(TJobBridge* bridge);
    // Closes a prompt still open (its job ended).
    void CloseAll();

  private:
    void Ask(const TJobQuestion& question);
    QWidget* window_;
    QPointer<Tf_overwrite> overwrite_;
    QPointer<Tf_password> password_;
};

// Opens a folder in the desktop's file manager; tests replace it.
void SetFolderOpener(std::function<void(const QString& folder)> opener);
void OpenFolder(const QString& folder);

// The dialog "Extract to" and the runs it starts. One run at a time.
class Tf_extract : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_extract(QWidget* parent = nullptr);
    ~Tf_extract() override;

    // What the page offers: its archive and the exact names of its selected rows.
    void Prepare(const QString& archive, const QStringList& selectedNames);
    // Runs an extraction with the progress window; done gets the report on the window thread. False
    // while another run goes.
    bool RunExtractor(const workflow::TExtractRequest& request, bool explore,
                      std::function<void(const workflow::TExtractReport& report)> done = {});
    bool Running() const;
    // Stops a run and waits for its worker.
    void StopRun();
    void CancelRun();
    // The report of the last run.
    const std::optional<workflow::TExtractReport>& LastReport() const { return lastReport_; }
    // The text of the report box for a run that did not fully succeed.
    static QString ReportText(const workflow::TExtractReport& report);

    QComboBox* FolderBox() const { return folder_; }
    QRadioButton* AllFiles() const { return rbAll_; }
    QRadioButton* SelectedFiles() const { return rbSelected_; }
    QComboBox* OverwriteBox() const { return overwrite_; }
    QCheckBox* StoreDirs() const { return storeDir_; }
    QCheckBox* Explore() const { return explore_; }
    QPushButton* ExtractButton() const { return btnExtract_; }
    Tf_extractprogress* ProgressWindow() const { return progress_; }

  signals:
    void runStarted();
    void runFinished();

  private:
    void btn_extractClick();
    void Browse();
    void RememberFolder(const QString& folder);

    QString archive_;
    QStringList selected_;
    TJobBridge* bridge_ = nullptr;
    TPromptAnswerer* answerer_ = nullptr;
    Tf_extractprogress* progress_ = nullptr;
    std::optional<workflow::TExtractReport> lastReport_;

    QComboBox* folder_ = nullptr;
    QGroupBox* files_ = nullptr;
    QRadioButton* rbAll_ = nullptr;
    QRadioButton* rbSelected_ = nullptr;
    QComboBox* overwrite_ = nullptr;
    QLabel* overwriteLabel_ = nullptr;
    QCheckBox* attributes_ = nullptr;
    QCheckBox* storeDir_ = nullptr;
    QCheckBox* explore_ = nullptr;
    QPushButton* btnExtract_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
};
