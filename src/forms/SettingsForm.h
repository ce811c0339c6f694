// The preferences window: the file types the program is registered for, and the anti-virus program
// that the virus-scan command starts.
#pragma once

#include <QDialog>
#include <QStringList>

class QLineEdit;
class QStackedWidget;
class QTableWidget;
class QTreeWidget;
class TDialogSettings;

class Tf_settings : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_settings(QWidget* parent = nullptr);

    // The file types offered for registration, in list order.
    static const QStringList& FileTypes();

    // Selects the tree node of page index and shows that page (0 associations, 1 applications).
    void ShowPage(int index);
    int CurrentPage() const;
    // Fills the anti-virus fields from the settings store.
    void LoadSettings();
    QStringList CheckedTypes() const;
    void SetTypeChecked(const QString& type, bool checked);
    void SetAllChecked(bool checked);

    // The MIME types of the given file types; types without a known MIME type are left out.
    static QStringList MimeTypesOf(const QStringList& types);
    // Writes the program's .desktop file for the checked types and makes the program their
    // default through xdg-mime. Returns the path of the .desktop file (empty when not written).
    static QString RegisterFileTypes(const QStringList& checkedTypes, const QString& programPath);

  public slots:
    void btn_okClick();

  private:
    void BrowseAntiVirus();

    QTreeWidget* tree_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QTableWidget* types_ = nullptr;
    QLineEdit* location_ = nullptr;
    QLineEdit* parameters_ = nullptr;
    TDialogSettings* openDialog3_ = nullptr;
};
