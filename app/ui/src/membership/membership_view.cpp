/*
 * Stacks the heading, the legal links and the plan list in one column, and hands the model and
 * payment context on to CorvanePlans, which does the loading and buying.
 */
#include "membership/membership_view.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "legal/legal_views.h"
#include "look/fonts.h"
#include "look/page_heading.h"
#include "texts/texts.h"

namespace tvx::ui {

const std::string& membership_detail_text() {
  // Looked up on the first call and kept, so resources and language must be set by then; a later
  // change would not show.
  static const std::string text = localize("用支付宝扫码开通会员。会员会加到当前登录的 Tolvex 账号。", "Corvane").toStdString();
  return text;
}

MembershipView::MembershipView(std::shared_ptr<app::AppModel> model, QWidget* parent)
    : MembershipView(std::move(model), PaymentContext{}, parent) {}

MembershipView::MembershipView(std::shared_ptr<app::AppModel> model, PaymentContext context, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("membershipView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* top = new QVBoxLayout;
  top->setSpacing(8);
  auto* heading_row = new QHBoxLayout;
  heading_row->setSpacing(16);
  // The heading takes the row, so its line wraps at the page's width.
  heading_row->addWidget(new PageHeading("会员", membership_detail_text(), this), 1);
  top->addLayout(heading_row);
  auto* links = new QHBoxLayout;
  links->setSpacing(14);
  for (LegalDocument d : {LegalDocument::terms, LegalDocument::privacy}) {
    auto* link = new LegalLink(d, this);
    link->setFont(fonts::caption());
    links->addWidget(link);
  }
  links->addStretch(1);
  top->addLayout(links);
  column->addLayout(top);

  // The page keeps neither argument, and both are moved from here, so code added below must not
  // use them.
  plans_ = new CorvanePlans(std::move(model), std::move(context), this);
  column->addWidget(plans_);
  // Takes up spare height, so the content stays at the top.
  column->addStretch(1);
}

}  // namespace tvx::ui
