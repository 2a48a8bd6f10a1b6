#include "window/section_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "texts/texts.h"

namespace tvx::ui {

QWidget* make_section_page(app::AppModel::Section section, app::AppModel&, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QString("page.") + app::AppModel::raw_value(section));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel(qs(app::AppModel::title(section)), page);
  QFont f = heading->font();
  f.setPointSizeF(f.pointSizeF() * 1.6);
  f.setBold(true);
  heading->setFont(f);
  column->addWidget(heading);
  column->addStretch(1);
  return page;
}

}  // namespace tvx::ui
