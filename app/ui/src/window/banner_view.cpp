/*
 * Builds the strip once and fills it from the model's banner. The close button only clears the
 * model's field; the strip itself hides at the next `update_from_model`, which its owner must call
 * because the view does not observe the model.
 */
#include "window/banner_view.h"

#include <QHBoxLayout>

#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "texts/texts.h"
#include "window/window_look.h"

namespace tvx::ui {

BannerView::BannerView(app::AppModel& model, QWidget* parent) : QFrame(parent), model_(model) {
  setObjectName("banner");
  setStyleSheet(QString("#banner { background: %1; border-radius: 10px; }")
                    .arg(window_look::rgba(window_look::danger(), 0.1)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(9);
  auto* icon = new TextLabel(this);
  icon->setObjectName("bannerSymbol");
  set_symbol(icon, "exclamationmark.circle.fill", 16, window_look::danger());
  row->addWidget(icon, 0, Qt::AlignTop);
  text_ = new TextLabel(this);
  text_->setObjectName("bannerText");
  text_->setWordWrap(true);
  // Keeps angle brackets in an error text from being read as markup.
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  close_ = new QToolButton(this);
  close_->setObjectName("bannerClose");
  close_->setAutoRaise(true);
  close_->setIcon(symbol_icon("xmark", window_look::secondary_text()));
  close_->setProperty("symbol", QString("xmark"));
  close_->setAccessibleName(ui::tr("关闭提示"));
  connect(close_, &QToolButton::clicked, this, [this] { model_.set_banner(std::nullopt); });
  row->addWidget(close_, 0, Qt::AlignTop);
  update_from_model();
}

// The banner holds a text key, translated here at each update. With no banner the old text stays
// in the label, but the whole strip is hidden.
void BannerView::update_from_model() {
  const auto& banner = model_.banner();
  if (banner) text_->setText(ui::tr(*banner));
  setVisible(banner.has_value());
}

}  // namespace tvx::ui
