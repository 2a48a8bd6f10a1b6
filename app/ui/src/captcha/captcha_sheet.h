// The captcha sheet: heading, cancel button and the page's web view. One
// terminal message leaves it; the presenter closes it by dropping it when the
// model clears the challenge. It cannot be dismissed any other way.
#pragma once

#include <QDialog>
#include <QPushButton>

#include <memory>
#include <string>

#include "captcha/captcha_sheet_latch.h"
#include "captcha/captcha_web_view.h"

namespace tvx::ui {

class CaptchaSheet : public QDialog {
 public:
  CaptchaSheet(std::string app_id, CaptchaMessageAction on_message, CaptchaWebViewOptions options,
               QWidget* parent = nullptr);
  ~CaptchaSheet() override;

  CaptchaWebView* web_view() const { return web_view_; }
  QPushButton* cancel_button() const { return cancel_; }
  const CaptchaSheetLatch& latch() const { return *latch_; }

  // Escape and "取消" cancel the captcha; they do not close the sheet.
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  std::shared_ptr<platform::Queue> main_;
  std::shared_ptr<CaptchaSheetLatch> latch_;
  CaptchaWebView* web_view_;
  QPushButton* cancel_;
};

}  // namespace tvx::ui
