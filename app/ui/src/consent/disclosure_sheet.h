// The one layout both consents are asked with: a heading, a scrolling body of
// sections of symbol-and-text points, the legal links and a decline/accept
// pair. Return presses the accepting button.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace tvx::ui {

struct DisclosurePoint {
  std::string symbol;
  std::string text;  // localisation key, "**" runs bold
};

class DisclosureSection : public QWidget {
 public:
  DisclosureSection(const std::string& title, const std::vector<DisclosurePoint>& points, bool promise,
                    QWidget* parent = nullptr);
  bool promise() const { return promise_; }

 private:
  bool promise_;
};

class DisclosureSheet : public QWidget {
 public:
  DisclosureSheet(const std::string& title, const std::string& accept, const std::string& decline,
                  std::function<void()> on_accept, std::function<void()> on_decline, int max_content_height,
                  QWidget* parent = nullptr);
  // Where the body goes, in order.
  QVBoxLayout* content() const { return content_; }
  QPushButton* accept_button() const { return accept_; }
  QPushButton* decline_button() const { return decline_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  // Lets the body give way where the sheet's place is lower than the sheet:
  // a small screen, or a large scale. The buttons stay in view.
  void fit_room();

  QVBoxLayout* content_;
  QScrollArea* scroll_;
  QWidget* watched_parent_ = nullptr;
  QPushButton* accept_;
  QPushButton* decline_;
};

// A wrapping label of a localised key with "**" emphasis.
QLabel* disclosure_text(const std::string& key, QWidget* parent);

}  // namespace tvx::ui
