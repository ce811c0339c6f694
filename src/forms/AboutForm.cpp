#include "forms/AboutForm.h"

#include "WinSystemFunctionsUnit.h"
#include "forms/TranslateFormUnit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    SetColour("blue");
}

void TLinkLabel::SetColour(const char* colour) {
    setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        if (url_.isValid()) QDesktopServices::openUrl(url_);
        emit clicked();
    }
    QLabel::mouseReleaseEvent(event);
}

void TLinkLabel::enterEvent(QEnterEvent* event) {
    SetColour("red");
    QLabel::enterEvent(event);
}

void TLinkLabel::leaveEvent(QEvent* event) {
    SetColour("blue");
    QLabel::leaveEvent(event);
}

Tf_acknowledgments::Tf_acknowledgments(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("f_acknowledgments"));
    auto* grid = new QGridLayout;
    for (int i = 1; i <= 3; ++i) {
        auto* text = new QLabel(this);
        text->setObjectName(QStringLiteral("l_ack%1").arg(i));
        auto* link = new TLinkLabel(this);
        link->setObjectName(QStringLiteral("l_ack%1_link").arg(i));
        grid->addWidget(text, i - 1, 0);
        grid->addWidget(link, i - 1, 1);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btn_ok"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);

    Translate(this);
    setWindowTitle(QStringLiteral("Acknowledgments"));
    // Each link takes the height of its text, and its address from its own text.
    for (int i = 1; i <= 3; ++i) {
        auto* text = findChild<QLabel*>(QStringLiteral("l_ack%1").arg(i));
        auto* link = findChild<TLinkLabel*>(QStringLiteral("l_ack%1_link").arg(i));
        text->adjustSize();
        link->setFixedHeight(text->sizeHint().height());
        link->SetUrl(QUrl(link->text()));
    }
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

Tf_about::Tf_about(Tf_acknowledgments* acknowledgments, QWidget* parent)
    : QDialog(parent), acknowledgments_(acknowledgments) {
    setObjectName(QStringLiteral("f_about"));
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().isNull()
                        ? style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48)
                        : QApplication::windowIcon().pixmap(48, 48));
    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("l_applicationName"));
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    name->setFont(bold);

    auto reg = OpenRegistry();
    auto* linkAbout = new TLinkLabel(this);
    linkAbout->setObjectName(QStringLiteral("l_linkAbout"));
    linkAbout->SetUrl(QUrl(reg->value(QStringLiteral("Links/about"), QLatin1String(kAboutUrl)).toString()));
    auto* linkEula = new TLinkLabel(this);
    linkEula->setObjectName(QStringLiteral("l_linkEULA"));
    linkEula->SetUrl(
        QUrl(reg->value(QStringLiteral("Links/license"), QLatin1String(kLicenseUrl)).toString()));
    auto* ack = new TLinkLabel(this);
    ack->setObjectName(QStringLiteral("l_acknowledgments"));
    connect(ack, &TLinkLabel::clicked, this, &Tf_about::ShowAcknowledgments);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btn_ok"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addSpacing(8);
    texts->addWidget(linkAbout);
    texts->addWidget(linkEula);
    texts->addWidget(ack);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(texts, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    Translate(this);
    setWindowTitle(QStringLiteral("About Quoven Dale"));
}

void Tf_about::ShowAcknowledgments() {
    if (acknowledgments_) acknowledgments_->exec();
}
