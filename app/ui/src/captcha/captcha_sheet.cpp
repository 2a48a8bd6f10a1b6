/*
 * Builds the modal captcha dialog and routes its outcomes through one latch. Messages from the web
 * view arrive at receive(), while the cancel button and Escape end in finish() with a "cancel"
 * message. Showing the dialog starts the latch's render timeout, and hiding or destroying it stops
 * that timeout. No handler here closes the dialog, so its owner has to drop it.
 */
#include "captcha/captcha_sheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "look/sheet_size.h"
#include "look/page_heading.h"
#include "look/palette.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

// Clips the web view to a rounded rectangle and draws a hairline inside it.
class RoundedFrame : public QWidget {
 public:
  RoundedFrame(QWidget* child, QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    // The one-pixel margin keeps the child off the hairline that paintEvent draws.
    l->setContentsMargins(1, 1, 1, 1);
    l->addWidget(child);
    setFixedSize(420, 420);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::separator(palette()), 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

}  // namespace

// main_ copies the queue before options is moved into the web view, because showEvent needs it
// later.
CaptchaSheet::CaptchaSheet(std::string app_id, CaptchaMessageAction on_message, CaptchaWebViewOptions options,
                           QWidget* parent)
    : QDialog(parent), main_(options.main) {
  setModal(true);
  // Before the web view exists (new window flags make a new native window).
  hold_sheet_size(this);
  setWindowTitle(localize("安全验证"));
  latch_ = CaptchaSheetLatch::create(std::move(on_message));

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(13);

  auto* top = new QHBoxLayout();
  top->addWidget(new PageHeading("安全验证", std::string("完成腾讯验证码后继续发送短信。"), this), 0, Qt::AlignTop);
  top->addStretch(1);
  cancel_ = new QPushButton(localize("取消"), this);
  cancel_->setAutoDefault(false);
  top->addWidget(cancel_, 0, Qt::AlignTop);
  col->addLayout(top);

  // The callback holds the latch weakly, so it does not keep it alive, and a message that comes
  // after the latch is gone is dropped.
  std::weak_ptr<CaptchaSheetLatch> weak = latch_;
  web_view_ = new CaptchaWebView(
      std::move(app_id),
      [weak](const CaptchaMessage& m) {
        if (auto l = weak.lock()) l->receive(m);
      },
      std::move(options), nullptr);
  web_view_->setObjectName(QStringLiteral("captchaWebView"));
  col->addWidget(new RoundedFrame(web_view_, this));

  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  fit_sheet(this);
}

CaptchaSheet::~CaptchaSheet() { latch_->disappeared(); }

void CaptchaSheet::reject() { latch_->finish(CaptchaMessage{{"type", "cancel"}}); }

void CaptchaSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Without a main queue no render timeout starts.
  if (main_) latch_->appeared(*main_);
}

void CaptchaSheet::hideEvent(QHideEvent* e) {
  latch_->disappeared();
  QDialog::hideEvent(e);
}

// Ignored without calling reject(), so the window's own close button sends no "cancel" either.
void CaptchaSheet::closeEvent(QCloseEvent* e) { e->ignore(); }

}  // namespace tvx::ui
