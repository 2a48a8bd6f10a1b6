/*
 * Maps a section to a newly made view over the shared model and names it after the section's raw
 * value, so home becomes "page.home".
 */
#include "window/section_pages.h"

#include "home/home_view.h"
#include "lines/lines_view.h"
#include "membership/membership_view.h"
#include "profile/account_summary.h"
#include "profile/profile_view.h"

namespace tvx::ui {

QWidget* make_section_page(app::AppModel::Section section, const std::shared_ptr<app::AppModel>& model,
                           QWidget* parent) {
  QWidget* page = nullptr;
  switch (section) {
    case app::AppModel::Section::home:
      page = new HomeView(model, new AccountSummary(model, true), parent);
      break;
    case app::AppModel::Section::lines:
      page = new LinesView(model, false, parent);
      break;
    case app::AppModel::Section::membership:
      page = new MembershipView(model, parent);
      break;
    case app::AppModel::Section::profile:
      page = new ProfileView(model, parent);
      break;
  }
  // Uses the page without a null check, so each section needs its own case above.
  page->setObjectName(QString("page.") + app::AppModel::raw_value(section));
  return page;
}

}  // namespace tvx::ui
