// "Add files": files and folders chosen together from one folder view (or typed, each in double
// quotes, into the files box), the compression and the encryption. TAddRun runs the add routine
// as a job with the progress window, the replace prompt and the report.
#pragma once

#include "jobs/EngineJob.h"
#include "workflow/AddRoutine.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;
class TPromptAnswerer;
class Tf_extractprogress;

class Tf_addfiles : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_addfiles(QWidget* parent = nullptr);
    // Offers the choices of the archive's type; the view starts in folder.
    void Prepare(dav::TArcType type, const QString& folder);
    // The files box's names as absolute paths (relative names are taken in the shown folder).
    QStringList Items() const;
    QString Folder() const;
    workflow::TAddLevel Level() const;
    bool Encrypt() const;

    QLineEdit* FolderEdit() const { return folder_; }
    QTreeView* View() const { return view_; }
    QComboBox* FilesBox() const { return files_; }
    QComboBox* CompressionBox() const { return compression_; }
    QComboBox* VolumeBox() const { return volume_; }
    QCheckBox* EncryptBox() const { return encrypt_; }
    QPushButton* AddButton() const { return btnAdd_; }

    // Splits a files box text: names in double quotes, or bare names separated by blanks.
    static QStringList SplitNames(const QString& text);

  private:
    void SelectionChanged();
    void btn_addClick();
    QLineEdit* folder_ = nullptr;
    QTreeView* view_ = nullptr;
    QFileSystemModel* model_ = nullptr;
    QComboBox* files_ = nullptr;
    QComboBox* compression_ = nullptr;
    QComboBox* volume_ = nullptr;
    QCheckBox* encrypt_ = nullptr;
    QPushButton* btnAdd_ = nullptr;
};

class TAddRun : public QObject {
    Q_OBJECT
  public:
    explicit TAddRun(QWidget* window);
    ~TAddRun() override;
    bool Start(const workflow::TAddRequest& request,
               std::function<void(const workflow::TAddReport& report)> done = {});
    bool Running() const;
    void Stop();
    Tf_extractprogress* ProgressWindow() const { return progress_; }
    const std::optional<workflow::TAddReport>& LastReport() const { return lastReport_; }
    static QString ReportText(const workflow::TAddReport& report);

  signals:
    void runStarted();
    void runFinished();

  private:
    QWidget* window_;
    TJobBridge* bridge_ = nullptr;
    TPromptAnswerer* answerer_ = nullptr;
    Tf_extractprogress* progress_ = nullptr;
    std::optional<workflow::TAddReport> lastReport_;
};
