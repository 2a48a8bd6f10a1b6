/*
 * Shows the language picker above a restart notice and keeps choice_ in step with the selected
 * row. A pick by the user and a call of choose() take the same path: the combo box's index signal
 * leads to picked(), which stores the code through the hooks and updates the notice. Either hook
 * function may be empty and is then skipped.
 */
#include "language/language_setting.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "language/app_language.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

LanguageSetting::LanguageSetting(const std::string& initial_choice, Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), choice_(initial_choice) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->setAlignment(Qt::AlignRight);

  picker_ = new QComboBox(this);
  picker_->setAccessibleName(localize("语言"));
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Each row carries its code as item data. The empty QString is still a valid QVariant, which is
  // how picked() tells this row from the separator.
  picker_->addItem(localize("跟随系统"), QString());
  picker_->insertSeparator(1);
  for (const auto& l : app_languages())
    picker_->addItem(QString::fromUtf8(l.name.data(), static_cast<int>(l.name.size())),
                     QString::fromUtf8(l.code.data(), static_cast<int>(l.code.size())));
  // findData() gives -1 for a code that is not offered; the first row is shown then.
  int start = picker_->findData(qs(choice_));
  picker_->setCurrentIndex(start >= 0 ? start : 0);
  col->addWidget(picker_, 0, Qt::AlignRight);

  notice_ = new QWidget(this);
  auto* row = new QHBoxLayout(notice_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* text = new TextLabel(localize("重新启动 Tolvex 后生效。"), notice_);
  text->setFont(fonts::caption());
  QPalette tp = text->palette();
  tp.setColor(QPalette::WindowText, palette::secondary_text());
  text->setPalette(tp);
  restart_ = new QPushButton(localize("立即重启"), notice_);
  restart_->setFont(fonts::caption());
  row->addWidget(text, 0, Qt::AlignVCenter);
  row->addWidget(restart_, 0, Qt::AlignVCenter);
  col->addWidget(notice_, 0, Qt::AlignRight);
  notice_->setVisible(choice_ != hooks_.launch_choice);

  connect(restart_, &QPushButton::clicked, this, [this] {
    if (hooks_.relaunch) hooks_.relaunch();
  });
  // Connected last, because filling the box already emits the signal: with "en" stored, adding the
  // first row would otherwise run picked() with "" and overwrite the choice.
  connect(picker_, &QComboBox::currentIndexChanged, this, [this](int i) { picked(i); });
}

void LanguageSetting::choose(const std::string& code) {
  int i = picker_->findData(qs(code));
  // Selecting the row that is already current emits no signal, so nothing is stored again.
  if (i >= 0) picker_->setCurrentIndex(i);
}

void LanguageSetting::picked(int index) {
  QVariant v = picker_->itemData(index);
  if (!v.isValid()) return;  // the separator
  std::string next = v.toString().toStdString();
  if (next == choice_) return;
  choice_ = next;
  if (hooks_.store) hooks_.store(choice_);
  notice_->setVisible(choice_ != hooks_.launch_choice);
}

}  // namespace tvx::ui
