// A sheet's size is its content's: as wide as the sheet asks, as high as its
// content needs at that width, never more than the screen it is on holds
// (the content's scrolling part gives way first). The window manager cannot
// resize or maximise it; a sheet keeps its size.
#pragma once

#include <QDialog>
#include <QSize>

namespace tvx::ui {

// Room left on the screen for a window manager's frame around a sheet.
constexpr int kSheetFrameAllowance = 40;

// Installs the rule on `sheet` (owned by it) and applies it whenever its
// content's layout changes. A "sheetWidth" or "sheetHeight" property names
// the sheet's own width or height in place of its content's.
void hold_sheet_size(QDialog* sheet);
// The size the rule gives `sheet` now.
QSize sheet_size(const QWidget* sheet);
// Applies the rule at once (a sheet whose rule was installed before its
// content was built calls it when the content is there).
void fit_sheet(QWidget* sheet);

}  // namespace tvx::ui
