#include "window/confirmation.h"

#include <QLabel>

namespace tvx::ui {

void widen_confirmation(QMessageBox* box) {
  // The toolkit sizes the box from its texts' own narrow wrapping guess.
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
    if (auto* label = box->findChild<QLabel*>(QLatin1String(name))) label->setMinimumWidth(kConfirmationTextWidth);
}

}  // namespace tvx::ui
