// The account card: sign-in prompt when signed out; otherwise the account's
// title and ID, a membership card and the bound contacts. Redrawn from the
// model's session on every change. The home page shows it compact.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "common/json.h"
#include "profile/account_facts.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class AccountSummary : public QWidget {
 public:
  using Clock = std::function<WallTime()>;
  // `clock` gives the time expiry is judged by; the model's when empty.
  AccountSummary(std::shared_ptr<app::AppModel> model, bool compact, QWidget* parent = nullptr, Clock clock = {});

  bool compact() const { return compact_; }

  // The form's measures.
  struct Metrics {
    int spacing;
    int tile;
    int symbol;
  };
  Metrics metrics() const { return compact_ ? Metrics{12, 36, 16} : Metrics{16, 44, 20}; }

 private:
  void refresh();
  void build();
  void build_signed_out(QVBoxLayout* column);
  void build_signed_in(QVBoxLayout* column, const json::Value& session);
  QWidget* icon_tile(const char* symbol);
  QFont title_font() const;

  std::shared_ptr<app::AppModel> model_;
  bool compact_;
  Clock clock_;
  std::shared_ptr<void> observation_;
  // What the card was last built from; null while signed out.
  std::optional<json::Value> built_from_;
  bool built_ = false;
  QWidget* content_ = nullptr;
  QPushButton* sign_in_ = nullptr;
};

}  // namespace tvx::ui
