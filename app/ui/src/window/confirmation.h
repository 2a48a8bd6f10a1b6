// The confirmations' shared look: wide enough that a title stays whole in
// the window's title bar and a message breaks between its phrases, not
// before its last character.
#pragma once

#include <QMessageBox>

namespace tvx::ui {

// The width the confirmation's texts are laid out at.
constexpr int kConfirmationTextWidth = 380;

void widen_confirmation(QMessageBox* box);

}  // namespace tvx::ui
