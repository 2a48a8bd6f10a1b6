/*
 * Checks the lookup from symbol names to theme icon names and drawn icons, and that a label given
 * a symbol can be asked for its name later.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "look/symbols.h"

namespace tvx::ui {
namespace {

// Every symbol the views draw has its own entry, so none falls back to the
// anonymous dot.
TEST(Symbols, EveryNameTheViewsUseIsInTheTable) {
  const char* names[] = {
      "power", "paperplane", "paperplane.fill", "checkmark.shield.fill", "exclamationmark.shield.fill",
      "slider.horizontal.3", "clock", "clock.arrow.circlepath", "exclamationmark.circle",
      "exclamationmark.triangle.fill", "checkmark.circle.fill", "globe", "point.3.connected.trianglepath.dotted",
      "magnifyingglass", "chevron.right", "arrow.clockwise", "xmark.circle.fill", "person", "person.fill",
      "person.crop.circle", "crown", "crown.fill", "exclamationmark.circle.fill", "phone", "envelope", "hand.raised",
      "checkmark.seal.fill",
  };
  for (const char* name : names) {
    EXPECT_FALSE(theme_icon_name(name).isEmpty()) << name;
    EXPECT_FALSE(symbol_icon(name, Qt::red).isNull()) << name;
  }
  // An unknown name has no entry but still gives an icon that can be drawn. A null icon therefore
  // cannot reveal a missing entry, which is why the loop above also checks the theme name.
  EXPECT_TRUE(theme_icon_name("no.such.symbol").isEmpty());
  EXPECT_FALSE(symbol_icon("no.such.symbol").isNull());
}

TEST(Symbols, LabelRecordsItsSymbol) {
  QLabel label;
  EXPECT_EQ(symbol_of(&label), "");
  set_symbol(&label, "globe", 15, Qt::blue);
  EXPECT_EQ(symbol_of(&label), "globe");
  EXPECT_FALSE(label.pixmap().isNull());
  EXPECT_EQ(label.pixmap().width(), 15);
  // A null widget reads like one without a symbol.
  EXPECT_EQ(symbol_of(nullptr), "");
}

}  // namespace
}  // namespace tvx::ui
