#include "look/page_heading.h"

#include <QVBoxLayout>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

PageHeading::PageHeading(const std::string& title, std::optional<std::string> detail, QWidget* parent)
    : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(5);
  title_ = new TextLabel(localize(title), this);
  title_->setFont(fonts::system(27, QFont::DemiBold));
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, palette::text());
  title_->setPalette(tp);
  title_->setAccessibleDescription(QStringLiteral("header"));
  col->addWidget(title_, 0, Qt::AlignLeft);
  if (detail) {
    detail_ = new TextLabel(localize(*detail), this);
    detail_->setFont(fonts::callout());
    detail_->setWordWrap(true);
    QPalette dp = detail_->palette();
    dp.setColor(QPalette::WindowText, palette::secondary_text());
    detail_->setPalette(dp);
    // The whole width of the heading: a line under a title wraps where the
    // page ends, not at a reading measure of its own.
    col->addWidget(detail_);
  }
}

}  // namespace tvx::ui
