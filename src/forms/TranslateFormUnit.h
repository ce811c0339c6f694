// The built-in table that gives every window its texts, applied by each window when it is created
// (before it sets its own caption).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

struct TTranslateRow {
    const char* Component;
    const char* Property; // Caption, Text, Hint, Title, Filter or DefaultExt
    const char* Text;     // "\r" breaks a line, "&&" shows one ampersand
};

// A combo box's items by the combo's name.
struct TTranslateComboRow {
    const char* Component;
    const char* Items[3];
};

const std::vector<TTranslateRow>& TranslationTable();
const std::vector<TTranslateComboRow>& TranslationComboTable();

// Sets the texts of every named object of form, in the order of its children.
void Translate(QWidget* form);

// What a file dialog is set up with: the texts that the table gives a dialog component. A window
// keeps one of these (named after the dialog) as a child and builds its QFileDialog from it.
class TDialogSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString filter MEMBER filter)
    Q_PROPERTY(QString defaultExt MEMBER defaultExt)
  public:
    TDialogSettings(const QString& name, QObject* parent);
    QString title;
    QString filter; // "Description|*.a;*.b|..."
    QString defaultExt;
    // The filter as Qt name filters: "Description (*.a *.A *.b *.B)". Both letter cases are
    // listed, since names on Linux are case-sensitive and the table writes extensions in capitals.
    QStringList NameFilters() const;
};

// "\r" to a line break; with plainAmpersands "&&" becomes "&" (for texts shown without mnemonics).
QString TranslatedText(const char* text, bool plainAmpersands);
