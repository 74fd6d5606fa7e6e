/*
 * Lets a hook replace a dialog's own modal loop.
 */
#include "ui/UiHooks.h"

#include <QDialog>

namespace tarvex {

int RunModal(QDialog& dialog, const UiHooks& hooks) {
  if (hooks.runModal) return hooks.runModal(dialog);
  return dialog.exec();
}

}  // namespace tarvex
