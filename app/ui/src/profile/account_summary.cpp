/*
 * Shows the account card and replaces it whenever the model's session changes. Each model
 * notification runs refresh(), which compares the session with the copy in built_from_. On a
 * difference build() swaps the whole content_ widget for a signed-in or signed-out card; otherwise
 * only the sign-in button follows the model's busy state. The signed-in card gets its values,
 * state and masked contacts from the account facts functions, and clicks go back to the model,
 * whose notifications lead to the next refresh().
 */
#include "profile/account_summary.h"

#include <QHBoxLayout>
#include <QPainter>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

void set_color(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  // MiddleElidedLabel paints with the WindowText role, so a colour set here reaches its own
  // drawing as well.
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

QColor state_color(MembershipState s) {
  switch (s) {
    case MembershipState::expired:
      return palette::danger();
    case MembershipState::member:
      return palette::warning();
    case MembershipState::free:
      break;
  }
  return palette::secondary_text();
}

// The opacity replaces the colour's own alpha: red 10, green 20, blue 30 at 0.1 gives "rgba(10,
// 20, 30, 0.1)".
QString rgba(QColor c, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
}

// One line, shortened in the middle when it does not fit; text() stays whole.
class MiddleElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A plain QLabel asks for the width of its whole text and would keep the row from shrinking.
  // Three ellipses' width is enough for a shortened value.
  QSize minimumSizeHint() const override {
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height());
  }

 protected:
  // Replaces QLabel's drawing entirely, so the label's alignment setting has no effect: the text
  // is always right-aligned. The shortening is worked out at each paint and so follows every
  // resize.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), Qt::AlignRight | Qt::AlignVCenter,
               fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
  }
};

QFont semibold(QFont f) {
  f.setWeight(QFont::DemiBold);
  return f;
}

}  // namespace

AccountSummary::AccountSummary(std::shared_ptr<app::AppModel> model, bool compact, QWidget* parent, Clock clock)
    : QWidget(parent), model_(std::move(model)), compact_(compact), clock_(std::move(clock)) {
  setObjectName(QStringLiteral("accountSummary"));
  // Has to exist before the first refresh(), because build() adds the card to layout().
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  observation_ = model_->observe([this] { refresh(); });
  refresh();
}

QFont AccountSummary::title_font() const {
  return compact_ ? fonts::headline() : fonts::system(15, QFont::DemiBold);
}

void AccountSummary::refresh() {
  std::optional<json::Value> session = model_->session();
  // The built_ flag is needed for the first call: with nobody signed in, the absent session equals
  // the empty built_from_ and no card would be made. Skipping equal sessions also keeps a text
  // selection in the user ID through unrelated model changes.
  if (!built_ || session != built_from_) {
    built_from_ = std::move(session);
    built_ = true;
    build();
  }
  // Outside the branch above, because the busy state can change while the session stays the same.
  if (sign_in_) sign_in_->setEnabled(!model_->busy());
}

void AccountSummary::build() {
  // The old card may hold the button whose click led here.
  if (content_) {
    // deleteLater() leaves the old card alive until control returns to the event loop; hiding it
    // at once keeps the two cards from showing together.
    content_->hide();
    content_->deleteLater();
  }
  // The old button goes away with the old card, and a signed-in card sets no new one. Left as it
  // was, the pointer would dangle when refresh() tests it.
  sign_in_ = nullptr;
  // Assigned before the build functions run, since they and icon_tile() use content_ as the parent
  // of what they create.
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(metrics().spacing);
  if (built_from_) build_signed_in(column, *built_from_);
  else build_signed_out(column);
  layout()->addWidget(content_);
}

QWidget* AccountSummary::icon_tile(const char* symbol) {
  auto* tile = new TextLabel(content_);
  tile->setObjectName(QStringLiteral("iconTile"));
  tile->setFixedSize(metrics().tile, metrics().tile);
  tile->setAlignment(Qt::AlignCenter);
  set_symbol(tile, symbol, metrics().symbol, palette::accent());
  // The selector matches the object name given above; changing only one of the two loses the
  // tile's background.
  tile->setStyleSheet(QStringLiteral("QLabel#iconTile { background: %1; border-radius: 10px; }")
                          .arg(rgba(palette::accent(), 0.12)));
  tile->setAccessibleName(QString());
  return tile;
}

void AccountSummary::build_signed_out(QVBoxLayout* column) {
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(icon_tile("person"), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new TextLabel(localize("尚未登录"), content_);
  title->setObjectName(QStringLiteral("accountTitle"));
  title->setFont(title_font());
  title->setAccessibleDescription(QStringLiteral("header"));
  set_color(title, palette::text());
  auto* detail = new TextLabel(localize("登录后查看会员和加速权益。"), content_);
  detail->setObjectName(QStringLiteral("accountDetail"));
  detail->setFont(fonts::callout());
  detail->setWordWrap(true);
  set_color(detail, palette::secondary_text());
  texts->addWidget(title);
  texts->addWidget(detail);
  header->addLayout(texts, 1);
  column->addLayout(header);

  sign_in_ = new QPushButton(localize("登录 / 注册"), content_);
  sign_in_->setObjectName(QStringLiteral("signInButton"));
  sign_in_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 14px; }"
                                         "QPushButton:disabled { background: %2; }")
                              .arg(palette::action_blue().name(), rgba(palette::action_blue(), 0.45)));
  // Weak, so the click handler does not become another owner of the model.
  std::weak_ptr<app::AppModel> weak = model_;
  connect(sign_in_, &QPushButton::clicked, this, [weak] {
    if (auto m = weak.lock()) m->set_show_login(true);
  });
  column->addWidget(sign_in_, 0, Qt::AlignLeft);
}

void AccountSummary::build_signed_in(QVBoxLayout* column, const json::Value& session) {
  const AccountFacts facts = AccountFacts::from(session);
  // Read once for the whole card, so that the state and the expiry line cannot fall on different
  // sides of the expiry moment. A clock passed to the constructor takes the place of the model's.
  const WallTime now = clock_ ? clock_() : model_->now();

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(icon_tile("person.fill"), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new TextLabel(localize(facts.title), content_);
  title->setObjectName(QStringLiteral("accountTitle"));
  title->setFont(title_font());
  title->setAccessibleDescription(QStringLiteral("header"));
  set_color(title, palette::text());
  texts->addWidget(title);
  if (facts.uid) {
    auto* id_row = new QWidget(content_);
    id_row->setObjectName(QStringLiteral("userIdRow"));
    auto* r = new QHBoxLayout(id_row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(6);
    auto* caption = new TextLabel(localize("用户 ID"), id_row);
    QFont mono = fonts::caption();
    mono.setFamily(QStringLiteral("monospace"));
    // The hint makes Qt look for a fixed-width substitute where no font family has the name above.
    mono.setStyleHint(QFont::Monospace);
    // The ID is data, not a localisation key, so it is converted without a lookup.
    auto* value = new TextLabel(qs(*facts.uid), id_row);
    value->setObjectName(QStringLiteral("userId"));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    caption->setFont(fonts::caption());
    value->setFont(mono);
    set_color(caption, palette::secondary_text());
    set_color(value, palette::secondary_text());
    r->addWidget(caption);
    r->addWidget(value);
    r->addStretch(1);
    texts->addWidget(id_row);
  }
  header->addLayout(texts, 1);
  column->addLayout(header);

  // Membership card.
  const MembershipState state = membership_state(facts, now);
  const QColor tone = state_color(state);
  auto* card = new QWidget(content_);
  card->setObjectName(QStringLiteral("membershipCard"));
  // Carries the state as text on the widget. The style sheet below selects by object name and
  // takes its colour from tone, so it does not depend on this property.
  card->setProperty("state", state == MembershipState::expired  ? "expired"
                             : state == MembershipState::member ? "member"
                                                                : "free");
  // Makes a plain QWidget paint the background its style sheet asks for.
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setStyleSheet(
      QStringLiteral("QWidget#membershipCard { background: %1; border-radius: 9px; }").arg(rgba(tone, 0.1)));
  auto* card_col = new QVBoxLayout(card);
  card_col->setContentsMargins(10, 9, 10, 9);
  card_col->setSpacing(3);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  auto* symbol = new TextLabel(card);
  symbol->setObjectName(QStringLiteral("membershipSymbol"));
  symbol->setFixedWidth(16);
  set_symbol(symbol, membership_symbol(state), 14, tone);
  auto* name = new TextLabel(localize(facts.vip_type_name), card);
  name->set_elide(Qt::ElideRight);
  name->setObjectName(QStringLiteral("membershipTitle"));
  name->setFont(semibold(fonts::callout()));
  set_color(name, palette::text());
  auto* plans = new QPushButton(localize("查看会员方案"), card);
  plans->setObjectName(QStringLiteral("showPlansButton"));
  if (compact_) plans->setFont(fonts::caption());
  // The button keeps its own size, so on a narrow card the membership name beside it gives way and
  // is shortened on the right.
  plans->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  std::weak_ptr<app::AppModel> weak = model_;
  connect(plans, &QPushButton::clicked, this, [weak] {
    if (auto m = weak.lock()) m->set_section(app::AppModel::Section::membership);
  });
  top->addWidget(symbol);
  top->addWidget(name, 1);
  top->addStretch(0);
  top->addWidget(plans);
  card_col->addLayout(top);
  if (auto line = expiry_line(facts, now)) {
    auto* expiry = new TextLabel(line->text, card);
    expiry->setObjectName(QStringLiteral("expiryLine"));
    expiry->setProperty("tone", line->tone == ExpiryLine::Tone::danger ? "danger" : "secondary");
    expiry->setFont(fonts::caption());
    // Lines the text up under the membership name: 16 for the symbol's fixed width plus 8 for the
    // row's spacing makes 24.
    expiry->setContentsMargins(24, 0, 0, 0);
    set_color(expiry, line->tone == ExpiryLine::Tone::danger ? palette::danger() : palette::secondary_text());
    card_col->addWidget(expiry);
  }
  column->addWidget(card);

  // Contacts.
  auto phone = masked_phone(session);
  auto email = masked_email(session);
  // Leaves the function early, so anything the card should show without contacts has to be added
  // above this line.
  if (!phone && !email) return;
  auto* contacts = new QWidget(content_);
  contacts->setObjectName(QStringLiteral("contacts"));
  auto* contact_col = new QVBoxLayout(contacts);
  contact_col->setContentsMargins(0, 0, 0, 0);
  contact_col->setSpacing(8);
  const QFont font = compact_ ? fonts::caption() : fonts::callout();
  // Builds one contact row. It captures by reference, including contacts, contact_col and font, so
  // it must not be kept beyond this call.
  auto add_row = [&](const char* id, const char* title_key, const char* symbol_name, const std::string& value) {
    auto* row = new QWidget(contacts);
    row->setObjectName(QString::fromLatin1(id));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    auto* icon = new TextLabel(row);
    set_symbol(icon, symbol_name, 13, palette::secondary_text());
    auto* label = new TextLabel(localize(title_key), row);
    label->setObjectName(QStringLiteral("contactTitle"));
    label->setFont(font);
    set_color(label, palette::secondary_text());
    auto* shown = new MiddleElidedLabel(qs(value), row);
    shown->setObjectName(QStringLiteral("contactValue"));
    shown->setFont(fonts::with_narrow_bullets(font));
    set_color(shown, palette::text());
    shown->setTextFormat(Qt::PlainText);
    r->addWidget(icon);
    r->addWidget(label);
    r->addStretch(1);
    r->addWidget(shown);
    row->setAccessibleName(label->text());
    // text() returns the whole masked value even when the drawn one is shortened, so the
    // description is never cut.
    row->setAccessibleDescription(shown->text());
    contact_col->addWidget(row);
  };
  // Each row appears only when its value exists. A value too short or malformed to mask still gets
  // its row, with the "已绑定" text; it goes through qs() and is shown as it stands, without a
  // lookup.
  if (phone) add_row("phoneRow", "绑定手机", "phone", *phone);
  if (email) add_row("emailRow", "绑定邮箱", "envelope", *email);
  column->addWidget(contacts);
}

}  // namespace tvx::ui
