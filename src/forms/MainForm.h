// The main window: tool bar, menus and one page per open archive; it also serves the command line.
#pragma once

#include <QMainWindow>
#include <QStringList>

#include <map>

class QTabWidget;
class QToolBar;
class TDialogSettings;
class TFrame1;
class Tf_about;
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

  public slots:
    void btn_openClick();
    void PagerChange();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QAction* MakeAction(const char* name, const char* icon, int fallback, const QKeySequence& shortcut = {});
    void NotAvailable(const QString& operation);
    void OpenFile(const QString& path);

    QTabWidget* pager_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    TDialogSettings* openDialog_ = nullptr;
    Tf_settings* settings_ = nullptr;
    Tf_about* about_ = nullptr;
    int pageCounter_ = 0;
    std::map<int, QString> archives_; // by page number; numbers are never reused
    QStringList commandLine_;
    bool commandLineDone_ = false;
};
