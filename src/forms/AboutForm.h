// The about box and the acknowledgments box.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QUrl>

// A label drawn as a link: blue and underlined, red while the mouse is over it.
class TLinkLabel : public QLabel {
    Q_OBJECT
  public:
    explicit TLinkLabel(QWidget* parent = nullptr);
    // Without a URL a click only emits clicked().
    void SetUrl(const QUrl& url) { url_ = url; }
    const QUrl& Url() const { return url_; }

  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void SetColour(const char* colour);
    QUrl url_;
};

class Tf_acknowledgments : public QDialog {
    Q_OBJECT
  public:
    explicit Tf_acknowledgments(QWidget* parent = nullptr);
};

class Tf_about : public QDialog {
    Q_OBJECT
  public:
    // The web addresses are settings ("Links/about", "Links/license") with these defaults.
    static constexpr const char* kAboutUrl = "https://quovendale.example.org/about";
    static constexpr const char* kLicenseUrl = "https://quovendale.example.org/license";

    Tf_about(Tf_acknowledgments* acknowledgments, QWidget* parent = nullptr);

  public slots:
    void ShowAcknowledgments();

  private:
    Tf_acknowledgments* acknowledgments_;
};
