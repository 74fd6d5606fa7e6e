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
  // Answers a dialog that would be opened modally and returns its result
  // (QDialog::Accepted or Rejected). A test may run the dialog's own loop (exec) here.
  std::function<int(QDialog& dialog)> runModal;
  // Answers the folder picker: the chosen folder, or nothing when it was cancelled.
  std::function<std::optional<QString>(const QString& startFolder)> pickFolder;
  // Receives the text of an error message box instead of showing it.
  std::function<void(const QString& text)> errorBox;
  // Receives an address that would be opened with the system's default handler.
  std::function<void(const QUrl& url)> openUrl;
  // Receives a desktop notification (the tray's message) instead of showing it.
  std::function<void(const QString& title, const QString& text)> notify;
};

// Opens dialog modal to its window and returns at once: the event loop goes on, and
// onFinished(result) runs on its turn once the dialog is closed (QDialog::Accepted or
// Rejected). onFinished may deleteLater the dialog. With hooks.runModal set, the hook
// answers the dialog and onFinished runs before this returns.
void OpenModal(QDialog& dialog, const UiHooks& hooks, std::function<void(int result)> onFinished);

}  // namespace tarvex
