/*
 * Builds the password dialog in code as one column of labels, two masked edits, a cipher group and
 * an OK/Cancel row. The caller reads Password() and Aes() once the dialog is accepted, and
 * btn_okClick accepts only when both edits hold the same non-empty text. Every other ending
 * (Cancel, Escape, closing the window) runs Reset through the finished signal. After an accepted
 * run the typed password and cipher stay in the fields until the next ending that is not accepted,
 * or until Reset is called.
 */
#include "forms/PassProtectForm.h"

#include "AppMessages.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

Tf_passprotect::Tf_passprotect(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_passprotect"));
    setWindowTitle(QStringLiteral("Encript files"));
    auto* layout = new QVBoxLayout(this);
    // Each label gets its object name and word wrap and is appended to the column; it is returned
    // so the title can be made bold afterwards.
    auto label = [this, layout](const char* name, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QLatin1String(name));
        l->setWordWrap(true);
        layout->addWidget(l);
        return l;
    };
    QLabel* title = label("l_passprotect", QStringLiteral("Encript files in archiv"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    label("l_msg_pass_protect",
          QStringLiteral("You have selected to encrypt (password protect) files in your "
                         "archive. Enter your password twice and click OK to continue."));
    label("l_passprotect1", QStringLiteral("Enter password:"));
    edit1_ = new QLineEdit(this);
    edit1_->setObjectName(QStringLiteral("AdvEdit1"));
    edit1_->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit1_);
    label("l_passprotect2", QStringLiteral("Repeat password (for verification):"));
    edit2_ = new QLineEdit(this);
    edit2_->setObjectName(QStringLiteral("AdvEdit2"));
    edit2_->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit2_);

    auto* cipher = new QGroupBox(QStringLiteral("Encryption"), this);
    cipher->setObjectName(QStringLiteral("g_cipher"));
    auto* cipherLayout = new QVBoxLayout(cipher);
    // Both radio buttons have the group box as parent, so Qt's auto-exclusivity makes them a
    // single choice; Aes() returning false means the traditional cipher.
    aes_ = new QRadioButton(QStringLiteral("AES-256 (recommended)"), cipher);
    aes_->setObjectName(QStringLiteral("rb_aes256"));
    traditional_ =
        new QRadioButton(QStringLiteral("Traditional ZIP encryption (weak: for old programs only)"), cipher);
    traditional_->setObjectName(QStringLiteral("rb_traditional"));
    cipherLayout->addWidget(aes_);
    cipherLayout->addWidget(traditional_);
    layout->addWidget(cipher);

    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btn_ok"));
    // With OK as default, Enter in either edit goes through btn_okClick; Cancel is kept from
    // auto-default so Enter never reaches it.
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("btn_cancel"));
    cancel->setAutoDefault(false);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &Tf_passprotect::btn_okClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Only results other than Accepted clear the fields, which keeps an accepted password readable
    // by the caller after exec returns.
    connect(this, &QDialog::finished, this, [this](int result) {
        if (result != QDialog::Accepted) Reset();
    });
    Reset();
}

void Tf_passprotect::Reset() {
    edit1_->clear();
    edit2_->clear();
    aes_->setChecked(true);
}

QString Tf_passprotect::Password() const {
    return edit1_->text();
}

bool Tf_passprotect::Aes() const {
    return aes_->isChecked();
}

void Tf_passprotect::btn_okClick() {
    // The match test comes first, so two empty edits pass it and get the empty-password message.
    // Either failure returns with the dialog still open and the typed text kept.
    if (edit1_->text() != edit2_->text()) {
        ShowMessage(this, QMessageBox::Information, windowTitle(),
                    QStringLiteral("The two password you typed do not match - please try again."));
        return;
    }
    if (edit1_->text().isEmpty()) {
        ShowMessage(this, QMessageBox::Information, windowTitle(),
                    QStringLiteral("Enter a password, or click Cancel to add nothing."));
        return;
    }
    accept();
}
