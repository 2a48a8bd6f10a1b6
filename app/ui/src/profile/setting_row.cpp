/*
 * Lays out one settings line: an icon and title on the left, a stretch, then the given controls in
 * order on the right.
 */
#include "profile/setting_row.h"

#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

SettingRow::SettingRow(const std::string& title, const std::string& symbol, std::vector<QWidget*> controls,
                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("settingRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);

  // Icon and title share one widget so that a single accessible name covers them both.
  auto* label = new QWidget(this);
  auto* label_row = new QHBoxLayout(label);
  label_row->setContentsMargins(0, 0, 0, 0);
  label_row->setSpacing(6);
  icon_ = new TextLabel(label);
  icon_->setObjectName(QStringLiteral("settingIcon"));
  set_symbol(icon_, symbol, 15, palette::accent());
  title_ = new TextLabel(localize(title), label);
  title_->setObjectName(QStringLiteral("settingTitle"));
  title_->setFont(fonts::headline());
  QPalette p = title_->palette();
  p.setColor(QPalette::WindowText, palette::text());
  title_->setPalette(p);
  label_row->addWidget(icon_);
  label_row->addWidget(title_);
  label->setAccessibleName(title_->text());
  label->setAccessibleDescription(QStringLiteral("header"));
  row->addWidget(label, 0, Qt::AlignTop);

  row->addSpacing(12);
  // Takes the spare width, which holds the controls at the right edge; the fixed 12 above keeps a
  // gap when there is none to spare.
  row->addStretch(1);
  for (QWidget* c : controls) {
    // The row becomes each control's owner through Qt's parent link, so callers need not set a
    // parent and must not pass null.
    c->setParent(this);
    row->addWidget(c, 0, Qt::AlignTop);
  }
}

}  // namespace tvx::ui
