#pragma once
// Seams for the few places where the windows would stop and wait for a person: a
// modal dialog, the folder picker, an error message box, opening an address. Each
// hook left empty means the real thing. Tests and the screenshot run fill them in
// to answer a dialog without anyone at the keyboard.
//
// Threads: main thread only.

#include <QString>
#include <functional>
#include <optional>

class QDialog;
class QWidget;
class QUrl;

namespace tarvex {

struct UiHooks {
  // Runs a dialog that would be shown modally and returns its result
  // (QDialog::Accepted or Rejected). It may call dialog.exec() itself.
  std::function<int(QDialog& dialog)> runModal;
  // Answers the folder picker: the chosen folder, or nothing when it was cancelled.
  std::function<std::optional<QString>(const QString& startFolder)> pickFolder;
  // Receives the text of an error message box instead of showing it.
  std::function<void(const QString& text)> errorBox;
  // Receives an address that would be opened with the system's default handler.
  std::function<void(const QUrl& url)> openUrl;
};

// Runs dialog modally, through hooks.runModal when it is set.
int RunModal(QDialog& dialog, const UiHooks& hooks);

}  // namespace tarvex
