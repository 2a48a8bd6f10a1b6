/*
 * Lays out the consent sheet at a fixed width and lets only its scrolling body give way when the
 * place is too low. Subclasses add widgets to content(), and BodyScroll asks for the height they
 * need, capped by the caller's limit and by a room value. Showing the sheet or resizing its parent
 * runs fit_room(), which works out that room from the screen or from the parent page. Links and
 * buttons sit outside the scroll area and so stay visible.
 */
#include "consent/disclosure_sheet.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>

#include "legal/legal_views.h"
#include "look/divider.h"
#include "look/scroll_gap.h"
#include "look/sheet_size.h"
#include "look/fonts.h"
#include "look/symbols.h"
#include "look/palette.h"
#include "look/prominent.h"
#include "look/text_label.h"
#include "texts/texts.h"
#include "window/window_look.h"

namespace tvx::ui {

QLabel* disclosure_text(const std::string& key, QWidget* parent) {
  // The key is translated first and its "**" marks become HTML afterwards, so each translation
  // carries its own emphasis. The untranslated key stays readable as a property.
  auto* l = new TextLabel(window_look::emphasis_to_html(ui::tr(key)), parent);
  l->setTextFormat(Qt::RichText);
  l->setWordWrap(true);
  l->setProperty("key", qs(key));
  return l;
}

DisclosureSection::DisclosureSection(const std::string& title, const std::vector<DisclosurePoint>& points,
                                     bool promise, QWidget* parent)
    : QWidget(parent), promise_(promise) {
  setObjectName("disclosureSection");
  setProperty("promise", promise);
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  if (promise)
    setStyleSheet(QString("#disclosureSection { background: %1; border-radius: 10px; }")
                      .arg(window_look::rgba(window_look::success(), 0.09)));
  auto* column = new QVBoxLayout(this);
  // Only the tinted box needs padding; a plain section stays flush with the rest of the body.
  const int inset = promise ? 12 : 0;
  column->setContentsMargins(inset, inset, inset, inset);
  column->setSpacing(8);
  auto* heading = new TextLabel(ui::tr(title), this);
  heading->setObjectName("sectionTitle");
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  column->addWidget(heading);
  const QColor tint = promise ? window_look::success() : window_look::accent();
  for (const auto& point : points) {
    auto* row = new QHBoxLayout;
    row->setSpacing(9);
    auto* icon = new TextLabel(this);
    icon->setObjectName("pointSymbol");
    // One width for all symbols lines up the texts of the rows.
    icon->setFixedWidth(20);
    set_symbol(icon, point.symbol, 16, tint);
    icon->setProperty("tint", tint.name());
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = disclosure_text(point.text, this);
    text->setObjectName("pointText");
    row->addWidget(text, 1);
    column->addLayout(row);
  }
}

namespace {

// The body is as high as its texts need at the sheet's width, up to the
// sheet's limit and to the room the sheet's place leaves it; only a taller
// body scrolls.
class BodyScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  bool hasHeightForWidth() const override { return true; }
  // The smallest of three heights wins: a body that needs 520 with a limit of 400 and a room of
  // 300 gets 300 and scrolls. Wrapped labels make the needed height depend on the width.
  int heightForWidth(int w) const override {
    const QWidget* body = widget();
    if (!body) return 0;
    const int h = body->hasHeightForWidth() ? body->heightForWidth(w) : body->sizeHint().height();
    return std::min(h, std::min(maximumHeight(), room_));
  }
  QSize sizeHint() const override {
    QSize s = QScrollArea::sizeHint();
    s.setHeight(heightForWidth(width() > 0 ? width() : s.width()));
    return s;
  }
  void set_room(int room) {
    // fit_room() runs on each resize of the parent, so an unchanged room must not cause another
    // layout pass.
    if (room == room_) return;
    room_ = room;
    updateGeometry();
  }

  // Never lower than this, however small the place.
  static constexpr int kLeast = 96;

 private:
  // Until fit_room() has run, the place sets no limit.
  int room_ = QWIDGETSIZE_MAX;
};

}  // namespace

DisclosureSheet::DisclosureSheet(const std::string& title, const std::string& accept, const std::string& decline,
                                 std::function<void()> on_accept, std::function<void()> on_decline,
                                 int max_content_height, QWidget* parent)
    : QWidget(parent) {
  setObjectName("disclosureSheet");
  setFixedWidth(580);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  auto* head = new QHBoxLayout;
  head->setSpacing(12);
  head->addWidget(window_look::brand_mark(40, this));
  auto* heading = new TextLabel(ui::tr(title), this);
  heading->setObjectName("sheetTitle");
  QFont hf = fonts::title2();
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  head->addWidget(heading, 1);
  column->addLayout(head);

  auto divider = [this] { return new Divider(this); };
  column->addWidget(divider());

  scroll_ = new BodyScroll(this);
  scroll_->setObjectName("disclosureBody");
  // The body follows the width of the scroll area, so texts wrap instead of running out sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setMaximumHeight(max_content_height);
  auto* body = new QWidget(scroll_);
  content_ = new QVBoxLayout(body);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(16);
  scroll_->setWidget(body);
  keep_clear_of_scroll_bar(scroll_, content_);
  column->addWidget(scroll_);

  auto* legal = new QHBoxLayout;
  legal->setSpacing(14);
  for (auto [name, document] :
       {std::pair{"legal.terms", LegalDocument::terms}, std::pair{"legal.privacy", LegalDocument::privacy}}) {
    auto* link = new LegalLink(document, this);
    link->setObjectName(name);
    link->setAutoDefault(false);
    legal->addWidget(link);
  }
  legal->addStretch(1);
  column->addLayout(legal);
  column->addWidget(divider());

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  decline_ = new QPushButton(ui::tr(decline), this);
  decline_->setObjectName("decline");
  // Keeps this button from taking over Return from the accept button when it has focus in a
  // dialog.
  decline_->setAutoDefault(false);
  accept_ = new QPushButton(ui::tr(accept), this);
  accept_->setObjectName("accept");
  accept_->setDefault(true);
  make_prominent(accept_, palette::accent());
  buttons->addWidget(decline_);
  buttons->addWidget(accept_);
  column->addLayout(buttons);

  // Either callback may be empty; the click then does nothing.
  connect(decline_, &QPushButton::clicked, this, [f = std::move(on_decline)] {
    if (f) f();
  });
  connect(accept_, &QPushButton::clicked, this, [f = std::move(on_accept)] {
    if (f) f();
  });
  // Return presses the accepting button wherever focus is inside the sheet.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* s = new QShortcut(QKeySequence(key), this);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, accept_, [this] {
      if (accept_->isEnabled()) accept_->click();
    });
  }
}

void DisclosureSheet::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  QWidget* p = parentWidget();
  // The parent may differ from one show to the next, so the filter moves along with it.
  if (p != watched_parent_) {
    if (watched_parent_) watched_parent_->removeEventFilter(this);
    watched_parent_ = p;
    if (p) p->installEventFilter(this);
  }
  fit_room();
}

bool DisclosureSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_parent_ && event->type() == QEvent::Resize) fit_room();
  // The resize is only observed; the base class still decides whether the event goes on.
  return QWidget::eventFilter(watched, event);
}

void DisclosureSheet::fit_room() {
  // The cast holds because the constructor creates scroll_ as a BodyScroll, a type the header
  // cannot name.
  auto* body = static_cast<BodyScroll*>(scroll_);
  QWidget* p = parentWidget();
  if (!p || !layout()) return;
  int room = 0;
  if (p->isWindow()) {
    // A sheet of its own: the screen is its place.
    if (!p->screen()) return;
    room = p->screen()->availableGeometry().height() - kSheetFrameAllowance;
  } else {
    // Inside a page: the page's height, less its margins and what else it shows.
    room = p->height();
    if (p->layout()) room -= p->layout()->contentsMargins().top() + p->layout()->contentsMargins().bottom();
    for (QWidget* other : p->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (other != this && !other->isWindow() && other->isVisible()) room -= other->height() + 12;  // + spacing
  }
  // A parent without usable height yet leaves the earlier room in place.
  if (room <= 0) return;
  const int w = width() > 0 ? width() : 580;
  // 48 is the left and right margin of 24 each, so the body is measured at the width it really
  // gets.
  const int body_now = body->heightForWidth(body->width() > 0 ? body->width() : w - 48);
  // Everything except the body. With 600 of room and a sheet of 720 that includes a body of 400,
  // rest is 320 and the body may take 280. Were rest 550, the remaining 50 would be raised to
  // kLeast.
  const int rest = layout()->totalHeightForWidth(w) - body_now;
  body->set_room(std::max(BodyScroll::kLeast, room - rest));
}

}  // namespace tvx::ui
