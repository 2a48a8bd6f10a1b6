// The page of each sidebar section, made fresh each time its section becomes
// the current one.
#pragma once

#include <QWidget>

#include <functional>

#include "model/app_model.h"

namespace tvx::ui {

using SectionPageFactory = std::function<QWidget*(app::AppModel::Section, app::AppModel&, QWidget* parent)>;

// The app's pages. A section whose page is not built yet gets a plain
// placeholder named "page.<section>".
QWidget* make_section_page(app::AppModel::Section section, app::AppModel& model, QWidget* parent);

}  // namespace tvx::ui
