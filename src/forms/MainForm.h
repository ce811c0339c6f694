// The main window: tool bar, menus and one page per open archive; it also serves the command line.
#pragma once

#include <QMainWindow>
#include <QStringList>

#include "workflow/AddRoutine.h"

#include <functional>
#include <optional>

#include <map>

class QTabWidget;
class QToolBar;
class TDialogSettings;
class TFrame1;
class Tf_about;
class Tf_extract;
class Tf_addfiles;
class Tf_passprotect;
class TAddRun;
class Tf_settings;

// What the command line asks for.
struct TCommandLine {
    enum TKind { ckNone, ckOpen, ckEncode, ckExtractHere, ckExtractTo, ckExtractAsk, ckAdd, ckAddAsk };
    TKind Kind = ckNone;
    QString Archive;   // ckOpen, ckEncode and the extract commands
    QString Folder;    // ckExtractTo
    QStringList Items; // the add commands
};
// Parameters are trimmed before they are compared; an existing file opens (or goes to the encoding
// tool for ".hqx" and ".nblk"); the switches need their parameters; anything else asks for nothing.
TCommandLine ParseCommandLine(const QStringList& parameters);

class Tf_main : public QMainWindow {
    Q_OBJECT
  public:
    explicit Tf_main(QWidget* parent = nullptr);
    ~Tf_main() override;

    // The windows created after this one at start-up.
    void SetSettingsForm(Tf_settings* form) { settings_ = form; }
    void SetAboutForm(Tf_about* form) { about_ = form; }
    // Examined once, when the window is first shown.
    void SetCommandLine(const QStringList& parameters) { commandLine_ = parameters; }

    // Opens archive in a new page and starts its listing; returns the page's frame.
    TFrame1* OpenArchive(const QString& archive);
    // Frees the frame "frm" + N and the page "pag" + N.
    void ClosePage(int pageNumber);
    TFrame1* Frame(int pageNumber) const;
    TFrame1* ActiveFrame() const;
    QTabWidget* Pager() const { return pager_; }
    QToolBar* ToolBar() const { return toolBar_; }
    // The archive path of a page, empty when there is no such page.
    QString ArchiveOf(int pageNumber) const;

    void ProcessCommandLine(const QStringList& parameters);
    // The exit status a command-line run ended with (0 all well, 1 some entries failed, 2 nothing
    // done); -1 when the window was not started to run one.
    int CommandLineStatus() const { return commandLineStatus_; }

    Tf_extract* ExtractForm() const { return extract_; }
    Tf_addfiles* AddfilesForm() const { return addfiles_; }
    Tf_passprotect* PassProtectForm() const { return passprotect_; }
    TAddRun* AddRun() const { return addRun_; }
    // The New workflow for a chosen archive name: the add dialog, then the archive is written and
    // opened in a page; nothing is left behind when it is not written.
    void NewArchive(const QString& archive);
    // Adds items to archive as a job; the archive's page (if any) is listed again afterwards, or a
    // new archive opened in one.
    bool AddItems(const QString& archive, const QStringList& items, workflow::TAddLevel level,
                  const std::optional<QString>& password, bool aes,
                  std::function<void(const workflow::TAddReport&)> done = {});
    // A job of the window runs.
    bool JobRunning() const;
    // The exact stored names of the active page's selected rows.
    QStringList SelectedNames() const;

  public slots:
    void btn_openClick();
    void btn_extractClick();
    void btn_newClick();
    void btn_addClick();
    void PagerChange();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QAction* MakeAction(const char* name, const char* icon, int fallback, const QKeySequence& shortcut = {});
    void NotAvailable(const QString& operation);
    void OpenFile(const QString& path);
    void ExtractFromCommandLine(const QString& archive, const QString& folder, bool createPath);
    void SetJobRunning(bool running);
    void EndCommandLine(int status);
    // The add dialog for archive of type, then the password when asked for, then the run.
    void AskAndAdd(const QString& archive, dav::TArcType type);
    void AddFromCommandLine(const QString& archive, const QStringList& items);

    QTabWidget* pager_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    TDialogSettings* openDialog_ = nullptr;
    Tf_settings* settings_ = nullptr;
    Tf_about* about_ = nullptr;
    int pageCounter_ = 0;
    std::map<int, QString> archives_; // by page number; numbers are never reused
    QStringList commandLine_;
    bool commandLineDone_ = false;
    int commandLineStatus_ = -1;
    Tf_extract* extract_ = nullptr;
    Tf_addfiles* addfiles_ = nullptr;
    Tf_passprotect* passprotect_ = nullptr;
    TAddRun* addRun_ = nullptr;
};
