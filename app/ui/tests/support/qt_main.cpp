// gtest's main inside a QApplication, so widgets, timers and the web view
// have their event loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "cannot_run.h"
#include "look/look_style.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // The widgets draw as in the app.
  ::tvx::ui::install_look_style();
  return ::tvx::testing::run_all_tests();
}
