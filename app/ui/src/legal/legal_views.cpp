/*
 * Turns a legal document's lines into a modal, scrollable sheet, and provides the link that opens
 * it. A click on the link loads the lines for its document and bundle, and the sheet classifies
 * each one to choose its font and spacing. The sheet deletes itself on closing, which clears the
 * link's guarded pointer and lets the next click build a new one.
 */
#include "legal/legal_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/scroll_gap.h"
#include "look/sheet_size.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

LegalDocumentSheet::LegalDocumentSheet(std::vector<std::string> lines, QWidget* parent)
    : QDialog(parent), lines_(std::move(lines)) {
  setModal(true);
  setProperty("sheetWidth", 560);
  setProperty("sheetHeight", 560);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->setSpacing(14);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  column_ = new QVBoxLayout(body);
  // The bar always shows here: the text keeps its gap to it.
  column_->setContentsMargins(0, 0, kScrollBarGap, 0);
  column_->setSpacing(9);
  // Walks the member, since the parameter was moved from in the initialiser list.
  for (const auto& raw : lines_) {
    LegalLine line = classify_legal_line(raw);
    auto* label = new TextLabel(qs(line.text), body);
    // Without this, QLabel's automatic detection could render a line that looks like markup as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    switch (line.kind) {
      case LegalLineKind::title:
        label->setFont(fonts::system(17, QFont::DemiBold));
        label->setAccessibleDescription(QStringLiteral("header"));
        break;
      case LegalLineKind::section:
        label->setFont(fonts::headline());
        // Adds to the column spacing of 9, so a section has 15 pixels above it where a paragraph
        // has 9.
        label->setContentsMargins(0, 6, 0, 0);
        label->setAccessibleDescription(QStringLiteral("header"));
        break;
      case LegalLineKind::paragraph:
        label->setFont(fonts::callout());
        break;
    }
    column_->addWidget(label);
  }
  // Takes up the spare height, so a short document stays at the top.
  column_->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  close_ = new QPushButton(localize("关闭"), this);
  // Keeps Return from closing the sheet through this button while the focus is elsewhere.
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  outer->addWidget(close_, 0, Qt::AlignRight);
  hold_sheet_size(this);
}

LegalLink::LegalLink(LegalDocument document, QWidget* parent) : LegalLink(document, resources(), parent) {}

// Only the bundle's address is kept and each opening reads through it, so the bundle must outlive
// the link.
LegalLink::LegalLink(LegalDocument document, const platform::BundleResources& bundle, QWidget* parent)
    : QPushButton(parent), document_(document), bundle_(&bundle) {
  setText(qs(bundle.localized(std::string(title_key(document)))));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  QPalette p = palette();
  p.setColor(QPalette::ButtonText, palette::accent());
  setPalette(p);
  setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-decoration: underline; }"));
  connect(this, &QPushButton::clicked, this, [this] { open_sheet(); });
}

void LegalLink::open_sheet() {
  // One sheet per link at a time; a further click does nothing until the open one is destroyed.
  if (sheet_) return;
  sheet_ = new LegalDocumentSheet(legal_document_lines(document_, *bundle_), window());
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  sheet_->open();
}

}  // namespace tvx::ui
