// "Encript files": the password of the files being added, typed twice, and the cipher. AES-256 is
// the default; the traditional cipher is offered for old readers and said to be weak. The fields
// start empty at every showing, and an empty password is not accepted: Cancel is the way to add
// nothing.
#pragma once

#include <QDialog>

class QLineEdit;
class QRadioButton;

class Tf_passprotect : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_passprotect(QWidget* parent = nullptr);
    // Clears the fields and chooses AES-256 again.
    void Reset();
    QString Password() const;
    bool Aes() const;

    QLineEdit* Edit1() const { return edit1_; }
    QLineEdit* Edit2() const { return edit2_; }
    QRadioButton* AesButton() const { return aes_; }
    QRadioButton* TraditionalButton() const { return traditional_; }

  private:
    void btn_okClick();
    QLineEdit* edit1_ = nullptr;
    QLineEdit* edit2_ = nullptr;
    QRadioButton* aes_ = nullptr;
    QRadioButton* traditional_ = nullptr;
};
