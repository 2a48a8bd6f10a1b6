// The main window's content: the starting screen until the first state
// document, the privacy consent until it is given, then the sidebar and the
// current section's page. It hosts the banner, the busy indicator, the
// notice and sign-in sheets and the sign-out confirmation.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/app_model.h"
#include "signin/login_sheet.h"
#include "window/section_pages.h"

namespace tvx::ui {

class BannerView;

class TunnelNoticeSheet;

class RootView : public QWidget {
  Q_OBJECT

 public:
  enum class Layout { starting, consent, main };

  struct Options {
    // Ends the app (the privacy consent's decline).
    std::function<void()> quit;
    SectionPageFactory pages = make_section_page;
    // The sign-in sheet's captcha sheet.
    LoginSheet::CaptchaFactory captcha;
  };

  RootView(std::shared_ptr<app::AppModel> model, Options options, QWidget* parent = nullptr);
  ~RootView() override;

  Layout layout() const { return layout_; }
  static Layout layout_for(const app::AppModel& model);
  static const char* layout_name(Layout l);

  // Open sheets and dialog, null when closed.
  QDialog* notice_sheet() const;
  LoginSheet* login_sheet() const { return login_.data(); }
  QMessageBox* logout_confirmation() const { return logout_.data(); }
  QWidget* current_page() const { return page_; }
  const std::optional<std::string>& selected_calling_region_id() const { return selected_calling_region_id_; }

  void update_from_model();

 signals:
  void layoutChanged(const QString& name);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* build_starting();
  QWidget* build_consent();
  QWidget* build_main();
  void update_sidebar();
  void update_sheets();
  void show_page();
  void notice_dismissed();
  void login_dismissed();

  std::shared_ptr<app::AppModel> model_;
  Options options_;
  std::shared_ptr<void> observation_;
  Layout layout_ = Layout::starting;
  std::optional<std::string> selected_calling_region_id_;

  QStackedLayout* stack_ = nullptr;
  // Starting layout.
  BannerView* starting_banner_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* starting_spinner_ = nullptr;
  // Consent layout.
  BannerView* consent_banner_ = nullptr;
  // Main layout.
  QLabel* status_dot_ = nullptr;
  QLabel* status_title_ = nullptr;
  QWidget* busy_indicator_ = nullptr;
  bool busy_indicator_reduced_ = false;
  QListWidget* sections_ = nullptr;
  QScrollArea* detail_ = nullptr;
  QLabel* detail_title_ = nullptr;
  BannerView* detail_banner_ = nullptr;
  QWidget* page_ = nullptr;
  std::optional<app::AppModel::Section> page_section_;

  QPointer<QDialog> notice_;
  QPointer<LoginSheet> login_;
  QPointer<QMessageBox> logout_;
  QPushButton* logout_confirm_ = nullptr;
};

}  // namespace tvx::ui
