// Text in a scroll area keeps a gap to the vertical scroll bar while the bar
// shows, so a line never runs into it.
#pragma once

#include <QLayout>
#include <QScrollArea>

namespace tvx::ui {

// The gap between the text and the bar.
constexpr int kScrollBarGap = 12;

// Gives `content` (the layout of the area's widget) a right margin of the
// gap whenever the area's vertical bar is shown, none while it is hidden.
void keep_clear_of_scroll_bar(QScrollArea* area, QLayout* content);

}  // namespace tvx::ui
