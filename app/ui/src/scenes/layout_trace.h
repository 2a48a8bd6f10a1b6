// The app's "--trace-layout" report: what is on screen, for the smoke test
// and the screen walk. After every change of the windows it prints each
// visible window (with its native window id) and each visible named control
// with its place on the screen and its text, as lines between "frame <n>" and
// "end <n>".
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>

namespace tvx::ui {

class LayoutTrace : public QObject {
 public:
  explicit LayoutTrace(std::FILE* out, QObject* parent = nullptr);

  // The report of what is shown now, without the frame lines.
  static QString snapshot();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void dump();

  std::FILE* out_;
  QTimer settle_;
  QString last_;
  int frames_ = 0;
};

}  // namespace tvx::ui
