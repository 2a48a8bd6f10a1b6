// Finding the widgets a test looks at.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <string>

namespace tvx::ui::testing {

// Runs pending deletions, so replaced content is gone before a lookup.
inline void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

template <class W = QWidget>
W* find(const QObject* root, const char* name) {
  settle();
  return root->findChild<W*>(QString::fromLatin1(name));
}

template <class W = QWidget>
QList<W*> find_all(const QObject* root, const char* name) {
  settle();
  return root->findChildren<W*>(QString::fromLatin1(name));
}

// Shown as far as the widget's own ancestry up to `root` goes.
inline bool shown_in(const QWidget* w, const QWidget* root) {
  for (const QWidget* p = w; p && p != root; p = p->parentWidget())
    if (p->isHidden()) return false;
  return w != nullptr;
}

inline std::string text_of(const QString& s) { return s.toStdString(); }

}  // namespace tvx::ui::testing
