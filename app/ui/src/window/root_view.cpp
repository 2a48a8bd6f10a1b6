/*
 * Shows the model as one of three stacked layouts and opens or closes the modal sheets over the
 * main one. The state lives in the model: user actions call it, and its observer runs
 * update_from_model(), which picks the layout, refreshes the banners, sidebar and page, and then
 * the sheets. A sheet follows a flag in the model, and its finished handler clears that flag
 * again, so closing from either side ends in the same state. Updates can therefore be repeated
 * freely: widgets that already match the model are kept.
 */
#include "window/root_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "consent/consent_sheets.h"
#include "look/fonts.h"
#include "look/progress.h"
#include "look/sheet_size.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "app/app_context.h"
#include "presentation/connection_presentation.h"
#include "signin/login_sheet.h"
#include "texts/texts.h"
#include "window/banner_view.h"
#include "window/confirmation.h"
#include "window/window_look.h"

namespace tvx::ui {

namespace wl = window_look;
using Section = app::AppModel::Section;

namespace {

const char* section_symbol(Section s) {
  switch (s) {
    case Section::home: return "shield";
    case Section::lines: return "point.3.connected.trianglepath.dotted";
    case Section::membership: return "crown";
    case Section::profile: return "person.crop.circle";
  }
  return "shield";
}

// The second sentence is added only while connected. update_sheets() asks again on each update, so
// the text follows a connection that starts or drops while the box is open.
QString logout_message(bool connected) {
  return ui::tr(connected ? "此电脑将退出 Tolvex 账号。退出后将停止加速。" : "此电脑将退出 Tolvex 账号。");
}

// A sheet closed only through its own buttons, never by Escape or the
// window's close box.
class ButtonsOnlySheet : public QDialog {
 public:
  using QDialog::QDialog;
  // Escape arrives here and is dropped. done() does not pass through reject(), so the sheet's
  // owner can still close it that way and finished is still emitted.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// A sidebar row: inset from the column's edges, the symbol and the title on
// a rounded fill while it is the current section; with the keyboard in the
// list the whole row is outlined, not only its text.
class SectionRowDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kInset = 8;      // from the column's edges to the row's shape
  static constexpr int kPadding = 8;    // from the shape to the symbol
  static constexpr int kIcon = 16;
  static constexpr int kIconGap = 8;

  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Example for an item 190 px wide at x = 0: the shape runs from 8 to 182, the icon starts at
    // 16 and the text at 40, with 135 px before it is elided.
    const QRectF row = QRectF(option.rect).adjusted(kInset, 1, -kInset, -1);
    QPainterPath shape;
    shape.addRoundedRect(row, 6, 6);
    const bool current = option.state & QStyle::State_Selected;
    if (current) {
      QColor fill = wl::accent();
      fill.setAlphaF(0.16);
      p->fillPath(shape, fill);
    } else if (option.state & QStyle::State_MouseOver) {
      QColor fill = wl::accent();
      fill.setAlphaF(0.06);
      p->fillPath(shape, fill);
    }
    if (current && (option.state & QStyle::State_HasFocus)) {
      p->setPen(QPen(wl::accent(), 2));
      p->drawPath(shape);
    }
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const int x = static_cast<int>(row.left()) + kPadding;
    const QRect icon_rect(x, option.rect.center().y() - kIcon / 2, kIcon, kIcon);
    icon.paint(p, icon_rect);
    p->setPen(option.palette.color(QPalette::WindowText));
    QFont f = option.font;
    if (current) f.setWeight(QFont::DemiBold);
    p->setFont(f);
    // QRect::right() is the last pixel inside the icon, hence the + 1 to step past it before the
    // gap.
    const QRect text_rect(icon_rect.right() + 1 + kIconGap, option.rect.top(),
                          static_cast<int>(row.right()) - kPadding - icon_rect.right() - kIconGap, option.rect.height());
    p->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft,
                QFontMetrics(f).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text_rect.width()));
    p->restore();
  }
};

}  // namespace

// The order matters: without a snapshot the consent question is not asked yet, so the starting
// layout stays until the model has data, and only then does a missing agreement lead to the
// consent layout.
RootView::Layout RootView::layout_for(const app::AppModel& model) {
  const auto& s = model.snapshot();
  if (s.is_null() || s.empty()) return Layout::starting;
  if (!model.privacy_agreed()) return Layout::consent;
  return Layout::main;
}

const char* RootView::layout_name(Layout l) {
  switch (l) {
    case Layout::starting: return "starting";
    case Layout::consent: return "consent";
    case Layout::main: return "main";
  }
  return "starting";
}

RootView::RootView(std::shared_ptr<app::AppModel> model, Options options, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), options_(std::move(options)) {
  setObjectName("rootView");
  // Filled in once here, so the code that calls quit and pages needs no test for an empty
  // function. The captcha factory gets no default and is passed on as it is.
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  if (!options_.pages) options_.pages = make_section_page;
  stack_ = new QStackedLayout(this);
  // update_from_model() uses the Layout value as the stack's index, so these must be added in the
  // enumerators' order: starting, consent, main.
  stack_->addWidget(build_starting());
  stack_->addWidget(build_consent());
  stack_->addWidget(build_main());
  // Set before the first update, so that update sees no change and emits no layoutChanged for the
  // initial layout.
  layout_ = layout_for(*model_);
  observation_ = model_->observe([this] { update_from_model(); });
  update_from_model();
}

RootView::~RootView() {
  // Goes first, so that a model change during the teardown cannot call update_from_model() on
  // widgets that are already deleted.
  observation_.reset();
  // The sheets are windows of their own; take them down with the content.
  delete login_.data();
  delete notice_.data();
  delete logout_.data();
  // The layouts read the model; they go while it is surely alive.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

// The banner and the retry button share this column with the spinner; update_from_model() shows
// either the pair or the spinner.
QWidget* RootView::build_starting() {
  auto* w = new QWidget(this);
  w->setObjectName("layout.starting");
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addStretch(1);
  starting_banner_ = new BannerView(*model_, w);
  column->addWidget(starting_banner_);
  retry_ = new QPushButton(ui::tr("重试"), w);
  retry_->setObjectName("retry");
  connect(retry_, &QPushButton::clicked, this, [this] { model_->bootstrap(); });
  column->addWidget(retry_, 0, Qt::AlignHCenter);
  starting_spinner_ = make_progress_indicator(32, wl::secondary_text(), w);
  starting_spinner_->setObjectName("startingSpinner");
  column->addWidget(starting_spinner_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return w;
}

QWidget* RootView::build_consent() {
  auto* w = new QWidget(this);
  w->setObjectName("layout.consent");
  w->setAttribute(Qt::WA_StyledBackground, true);
  // The dot belongs to the object name and is escaped; unescaped, the style sheet would read
  // ".consent" as a class selector and the rule would not match.
  w->setStyleSheet(QString("#layout\\.consent { background: %1; }").arg(wl::window().name()));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addStretch(1);
  consent_banner_ = new BannerView(*model_, w);
  consent_banner_->setMaximumWidth(580);
  // Centred by stretches rather than by alignment: an aligned item is asked
  // for its height at the column's width, not at its own.
  auto centred = [column](QWidget* item) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(item, 0);
    row->addStretch(1);
    column->addLayout(row);
  };
  centred(consent_banner_);
  centred(new PrivacyConsentSheet(*model_, [this] { options_.quit(); }, w));
  column->addStretch(1);
  return w;
}

// Builds the sidebar and the scrolling detail column once. The column holds the banner first and a
// stretch last; show_page() later puts the current section's page between them.
QWidget* RootView::build_main() {
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName("layout.main");
  split->setChildrenCollapsible(false);

  auto* sidebar = new QWidget(split);
  sidebar->setObjectName("sidebar");
  sidebar->setMinimumWidth(170);
  sidebar->setMaximumWidth(228);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  auto* header = new QWidget(sidebar);
  auto* head = new QHBoxLayout(header);
  head->setContentsMargins(15, 14, 15, 13);
  head->setSpacing(9);
  head->addWidget(wl::brand_mark(34, header), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(3);
  auto* name = new TextLabel(qs(app::app_display_name()), header);
  name->set_elide(Qt::ElideRight);
  name->setObjectName("displayName");
  QFont nf = name->font();
  nf.setBold(true);
  name->setFont(nf);
  names->addWidget(name);
  auto* status = new QHBoxLayout;
  status->setSpacing(5);
  status_dot_ = new TextLabel(header);
  status_dot_->setObjectName("statusDot");
  status_dot_->setFixedSize(6, 6);
  auto* status_title = new TextLabel(header);
  // One line; a long state ends in an ellipsis.
  status_title->set_elide(Qt::ElideRight);
  status_title_ = status_title;
  status_title_->setObjectName("statusTitle");
  status_title_->setFont(fonts::caption());
  status->addWidget(status_dot_, 0, Qt::AlignVCenter);
  status->addWidget(status_title_, 1);
  names->addLayout(status);
  head->addLayout(names, 1);
  side->addWidget(header);

  sections_ = new QListWidget(sidebar);
  sections_->setObjectName("sections");
  sections_->setFrameShape(QFrame::NoFrame);
  sections_->setItemDelegate(new SectionRowDelegate(sections_));
  sections_->setMouseTracking(true);
  // The rows draw on the sidebar's own background.
  sections_->setStyleSheet(QStringLiteral("QListWidget#sections { background: transparent; }"));
  // Rows follow kSections, while update_sidebar() takes the section's numeric value as its row.
  // Each section must therefore stand in kSections at the position equal to its value.
  for (Section s : app::AppModel::kSections) {
    auto* item = new QListWidgetItem(symbol_icon(section_symbol(s), wl::accent()), qs(app::AppModel::title(s)));
    item->setData(Qt::UserRole, QString(app::AppModel::raw_value(s)));
    item->setData(Qt::UserRole + 1, QString(section_symbol(s)));
    item->setSizeHint(QSize(0, 28));
    sections_->addItem(item);
  }
  connect(sections_, &QListWidget::currentRowChanged, this, [this](int row) {
    // The row is -1 when the list has no current item, so it is checked before it indexes the
    // array.
    if (row < 0 || row >= static_cast<int>(std::size(app::AppModel::kSections))) return;
    model_->set_section(app::AppModel::kSections[row]);
  });
  side->addWidget(sections_, 1);

  detail_ = new QScrollArea(split);
  detail_->setObjectName("detail");
  detail_->setWidgetResizable(true);
  detail_->setFrameShape(QFrame::NoFrame);
  detail_->setStyleSheet(QString("#detail { background: %1; }").arg(wl::window().name()));
  auto* inner = new QWidget(detail_);
  auto* centre = new QHBoxLayout(inner);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* stack = new QWidget(inner);
  stack->setObjectName("detailStack");
  stack->setMaximumWidth(1040);
  auto* column = new QVBoxLayout(stack);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  detail_title_ = new TextLabel(stack);
  detail_title_->setObjectName("detailTitle");
  detail_title_->hide();
  detail_banner_ = new BannerView(*model_, stack);
  column->addWidget(detail_banner_);
  column->addStretch(1);
  centre->addStretch(1);
  // In a narrow window the column takes 100 of 102 parts of the width. Once it reaches its 1040 px
  // maximum, the rest goes equally to the two stretches and keeps it centred.
  centre->addWidget(stack, 100);
  centre->addStretch(1);
  detail_->setWidget(inner);

  split->addWidget(sidebar);
  split->addWidget(detail_);
  // Extra window width goes to the detail side; the sidebar starts at 190 px, inside its limits of
  // 170 and 228.
  split->setStretchFactor(1, 1);
  split->setSizes({190, 890});
  return split;
}

void RootView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, as when a minimised window is restored;
  // only a show made by the program starts the bootstrap.
  if (!e->spontaneous()) model_->bootstrap();
}

// Brings all widgets in line with the model. It runs from the constructor and on each
// notification, so it must cope with being called when nothing relevant has changed.
void RootView::update_from_model() {
  const Layout next = layout_for(*model_);
  const bool changed = next != layout_;
  layout_ = next;
  stack_->setCurrentIndex(static_cast<int>(layout_));

  const bool busy = model_->busy();
  const bool has_banner = model_->banner().has_value();
  starting_banner_->update_from_model();
  starting_banner_->setVisible(has_banner && !busy);
  retry_->setVisible(has_banner && !busy);
  // The exact opposite of the retry button's condition: with an error and a request running, the
  // spinner shows and the button is hidden, so a retry cannot be pressed twice.
  starting_spinner_->setVisible(!(has_banner && !busy));
  consent_banner_->update_from_model();
  detail_banner_->update_from_model();

  if (layout_ == Layout::main) {
    update_sidebar();
    show_page();
  } else if (page_) {
    // A page lives only while its section is shown in the main layout.
    page_->deleteLater();
    page_ = nullptr;
    page_section_.reset();
  }
  update_sheets();
  if (changed) {
    emit layoutChanged(layout_name(layout_));
    // A new layout asks the model to bootstrap again. While the view is hidden this is left to
    // showEvent().
    if (isVisible()) model_->bootstrap();
  }
}

void RootView::update_sidebar() {
  const ConnectionPresentation p(*model_);
  const QColor tone = wl::tone_color(p.tone);
  // The radius is half of the dot's fixed 6 px side, which makes it a circle.
  status_dot_->setStyleSheet(QString("background: %1; border-radius: 3px;").arg(wl::css(tone)));
  status_title_->setText(p.title());
  status_title_->setStyleSheet(QString("color: %1;").arg(wl::css(tone)));
  // Set to an empty string when there is no detail, so the previous state's tooltip does not
  // linger.
  status_title_->setToolTip(p.detail_key ? ui::tr(*p.detail_key) : QString());
  status_title_->setProperty("tone", QString(tone_name(p.tone)));

  // The working tone already tells of activity, so the extra indicator is for requests made in the
  // other states.
  const bool want_busy = model_->busy() && p.tone != ConnectionPresentation::Tone::working;
  // The indicator is also replaced when the reduced-motion setting differs from the one it was
  // made under; the block below then builds a new one.
  if (busy_indicator_ && (!want_busy || busy_indicator_reduced_ != reduce_motion())) {
    delete busy_indicator_;
    busy_indicator_ = nullptr;
  }
  if (want_busy && !busy_indicator_) {
    // The cast relies on build_main(): the title's parent is the header widget, whose own layout
    // is the horizontal one.
    auto* header_layout = static_cast<QHBoxLayout*>(status_title_->parentWidget()->layout());
    busy_indicator_ = make_progress_indicator(12, wl::secondary_text(), status_title_->parentWidget());
    busy_indicator_->setProperty("role", QString("busyIndicator"));
    busy_indicator_->setAccessibleName(ui::tr("正在处理请求"));
    busy_indicator_reduced_ = reduce_motion();
    header_layout->addWidget(busy_indicator_, 0, Qt::AlignVCenter);
  }

  const int row = static_cast<int>(model_->section());
  // The list may make a row current without selecting it (on taking the
  // keyboard); the section's row is always the selected one.
  if (sections_->currentRow() != row || !sections_->item(row)->isSelected()) {
    // Blocks currentRowChanged, which would otherwise send the section back to the model as if the
    // user had picked it.
    QSignalBlocker block(sections_);
    sections_->setCurrentRow(row);
  }
}

void RootView::show_page() {
  const Section s = model_->section();
  detail_title_->setText(qs(app::AppModel::title(s)));
  // Same section and a live page: keep it, so that ordinary model updates do not rebuild the page
  // and lose what it holds.
  if (page_section_ == s && page_) return;
  if (page_) {
    // A page's own button may have changed the section; let it finish first.
    page_->hide();
    page_->deleteLater();
  }
  auto* stack = detail_banner_->parentWidget();
  page_ = options_.pages(s, model_, stack);
  page_section_ = s;
  // Index 1 is just below the banner. A replaced page may still be in the layout until its
  // deferred deletion; it moves down to index 2 and, being hidden, takes no room.
  static_cast<QVBoxLayout*>(stack->layout())->insertWidget(1, page_);
  page_->show();
}

QDialog* RootView::notice_sheet() const { return notice_.data(); }

// Each sheet has the same two branches: open it when its flag is set and none is open, close it
// when the flag is cleared or the main layout is left. The stored pointer keeps repeated updates
// from opening a second one.
void RootView::update_sheets() {
  const bool in_main = layout_ == Layout::main;

  // The VPN-use notice.
  if (in_main && model_->show_notice() && !notice_) {
    auto* dialog = new ButtonsOnlySheet(this);
    dialog->setObjectName("noticeSheet");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* l = new QVBoxLayout(dialog);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(new TunnelNoticeSheet(*model_, dialog));
    // Only its buttons close it.
    dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
    hold_sheet_size(dialog);
    connect(dialog, &QDialog::finished, this, [this] {
      // The pointer is cleared before the flag. Changing the flag may bring another update, which
      // would otherwise find a sheet still stored and call done() on it again.
      notice_ = nullptr;
      model_->set_show_notice(false);
      notice_dismissed();
    });
    notice_ = dialog;
    dialog->open();
  } else if (notice_ && (!in_main || !model_->show_notice())) {
    // done() rather than reject(), which this sheet ignores. The finished handler then runs as it
    // does after a button.
    notice_->done(QDialog::Rejected);
  }

  // Sign-in.
  if (in_main && model_->show_login() && !login_) {
    auto* sheet = new LoginSheet(*model_, selected_calling_region_id_, this, {{}, options_.captcha});
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] {
      login_ = nullptr;
      model_->set_show_login(false);
      login_dismissed();
    });
    login_ = sheet;
    sheet->open();
  } else if (login_ && (!in_main || !model_->show_login())) {
    login_->done(QDialog::Rejected);
  }

  // Sign-out confirmation.
  if (in_main && model_->show_logout_confirmation() && !logout_) {
    auto* box = new QMessageBox(this);
    box->setObjectName("logoutConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(ui::tr("退出登录？"));
    box->setWindowTitle(ui::tr("退出登录？"));
    logout_confirm_ = box->addButton(ui::tr("退出登录"), QMessageBox::DestructiveRole);
    logout_confirm_->setObjectName("logoutConfirm");
    auto* cancel = box->addButton(ui::tr("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("logoutCancel");
    // Enter cancels by default, and Escape does too, through the reject role; signing out takes a
    // deliberate choice.
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box] {
      // Compared before logout_confirm_ is cleared. When update_sheets() closes the box no button
      // was clicked, so this is false and the account stays signed in.
      const bool confirmed = box->clickedButton() == logout_confirm_;
      logout_confirm_ = nullptr;
      logout_ = nullptr;
      model_->set_show_logout_confirmation(false);
      if (confirmed) model_->log_out();
    });
    logout_ = box;
    box->open();
  } else if (logout_ && (!in_main || !model_->show_logout_confirmation())) {
    logout_->done(QMessageBox::Cancel);
  }
  if (logout_) {
    // Outside the opening branch, so the message is refreshed on each update while the box is
    // open.
    logout_->setInformativeText(logout_message(model_->is_connected()));
    // The informative label exists once it has a text.
    widen_confirmation(logout_);
  }
}

// Continues a start that was waiting for the notice. The request is cleared before connecting, so
// it is used once, and it is dropped without connecting if either agreement is missing, for
// instance when the sheet closed because the consent layout returned.
void RootView::notice_dismissed() {
  if (!model_->start_after_notice_dismissal()) return;
  model_->set_start_after_notice_dismissal(false);
  if (model_->privacy_agreed() && model_->notice_agreed()) model_->connect();
}

// Runs however the sheet was closed. It drops the pending start, the captcha challenge and the
// error, so the next sign-in sheet does not open with leftovers.
void RootView::login_dismissed() {
  model_->set_start_after_sign_in(false);
  model_->set_captcha_challenge(std::nullopt);
  model_->set_login_error(std::nullopt);
}

}  // namespace tvx::ui
