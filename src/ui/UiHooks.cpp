/*
 * Delivers a modal dialog's result to one callback, whether a hook or a person answers.
 */
#include "ui/UiHooks.h"

#include <QDialog>

namespace tarvex {

void OpenModal(QDialog& dialog, const UiHooks& hooks, std::function<void(int result)> onFinished) {
  if (hooks.runModal) {
    onFinished(hooks.runModal(dialog));
    return;
  }
  // Single-shot, so opening the same dialog again does not run an old callback.
  QObject::connect(&dialog, &QDialog::finished, &dialog, std::move(onFinished), Qt::SingleShotConnection);
  dialog.open();
}

}  // namespace tarvex
