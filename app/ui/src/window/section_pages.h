// The page of each sidebar section, made fresh each time its section becomes
// the current one.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "model/app_model.h"

namespace tvx::ui {

using SectionPageFactory =
    std::function<QWidget*(app::AppModel::Section, const std::shared_ptr<app::AppModel>&, QWidget* parent)>;

// The app's page for `section`, named "page.<section>".
QWidget* make_section_page(app::AppModel::Section section, const std::shared_ptr<app::AppModel>& model,
                           QWidget* parent);

}  // namespace tvx::ui
