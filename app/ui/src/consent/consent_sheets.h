// The privacy consent (inside the window until it is given) and the VPN-use
// notice (a sheet while the model asks for it).
#pragma once

#include <QLabel>

#include <functional>
#include <memory>
#include <string>

#include "consent/disclosure_sheet.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

// The purchase point's key as the plans and payment texts name it; the
// consent looks it up once in their "Corvane" table.
const std::string& purchase_data_item();

class PrivacyConsentSheet : public DisclosureSheet {
 public:
  // `quit` ends the app; nothing is sent to the core on decline.
  PrivacyConsentSheet(app::AppModel& model, std::function<void()> quit, QWidget* parent = nullptr);
};

class TunnelNoticeSheet : public DisclosureSheet {
 public:
  TunnelNoticeSheet(app::AppModel& model, QWidget* parent = nullptr);
  void update_from_model();

 private:
  app::AppModel& model_;
  QLabel* error_;
  std::shared_ptr<void> observation_;
};

}  // namespace tvx::ui
