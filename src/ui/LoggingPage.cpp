/*
 * Builds a settings page from plain controls and moves values between them and a Settings object.
 * The constructor makes the controls first and then lays them out; after that they are the page's
 * only state, so edits stay here until SaveTo copies them out. LoadFrom fills the controls, and
 * FolderRefusal judges what they hold at the moment of the call, not what was loaded.
 */
#include "ui/LoggingPage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "settings/Settings.h"
#include "ui/FolderEdit.h"
#include "ui/FormFields.h"

namespace tarvex {

LoggingPage::LoggingPage(const UiHooks& hooks, QWidget* parent) : QWidget(parent) {
  setObjectName("loggingPage");
  MakeRawLogControls(hooks);
  MakeWindowChecks();
  // Must come last: the control pointers are null until the two calls above have set them.
  LayOut();
}

void LoggingPage::MakeRawLogControls(const UiHooks& hooks) {
  ui_.newFileNote = new QLabel("New log file is created every day");
  ui_.newFileNote->setObjectName("newFileNote");
  ui_.rawLogEnabledCheck = new QCheckBox("&Enable logging of raw data");
  ui_.rawLogEnabledCheck->setObjectName("rawLogEnabledCheck");
  ui_.rawLogFolderEdit = new FolderEdit(hooks, this);
  ui_.rawLogFolderEdit->setObjectName("rawLogFolderEdit");
  // The caption is given the folder field's inner edit, so the field has to exist first.
  ui_.rawLogFolderLabel = Caption("&Folder for log files:", ui_.rawLogFolderEdit->Edit());
  ui_.rawLogFolderLabel->setObjectName("rawLogFolderLabel");
}

void LoggingPage::MakeWindowChecks() {
  // The letters marked with & differ across the page (E, F, H, N, K); a repeated one would make
  // the shortcut ambiguous, and Qt would then only move the focus between its owners.
  ui_.closeToTrayCheck = new QCheckBox("&Hide to the tray on close while clients are connected");
  ui_.closeToTrayCheck->setObjectName("closeToTrayCheck");
  ui_.closeToTrayCheck->setToolTip(
      "Closing the window while clients are connected hides it to the tray (where the desktop has "
      "one) instead of asking");
  ui_.notifyWhenHiddenCheck = new QCheckBox("&Notify when the PBX link drops or comes back while hidden");
  ui_.notifyWhenHiddenCheck->setObjectName("notifyWhenHiddenCheck");
  ui_.notifyWhenHiddenCheck->setToolTip(
      "A desktop notification, at most one a minute, while the window is hidden or minimised");
  ui_.askBeforeExitCheck = new QCheckBox("As&k before exit while clients are connected");
  ui_.askBeforeExitCheck->setObjectName("askBeforeExitCheck");
  ui_.askBeforeExitCheck->setToolTip("Turned off by the exit question's \"Don't ask again\"; on asks again");
}

void LoggingPage::LayOut() {
  // The raw log at the top, the window's behaviour at the bottom, room between them.
  auto* rows = new QVBoxLayout(this);
  SpacingAsMargins(rows, Inside::kFrame);
  rows->addWidget(ui_.newFileNote, 0, Qt::AlignHCenter);
  rows->addWidget(ui_.rawLogEnabledCheck);
  rows->addWidget(ui_.rawLogFolderLabel);
  rows->addWidget(ui_.rawLogFolderEdit);
  rows->addStretch(1);
  rows->addWidget(ui_.notifyWhenHiddenCheck);
  rows->addWidget(ui_.askBeforeExitCheck);
  rows->addWidget(ui_.closeToTrayCheck);
}

void LoggingPage::LoadFrom(const Settings& data) {
  ui_.rawLogEnabledCheck->setChecked(data.rawLogEnabled.load());
  ui_.rawLogFolderEdit->SetText(TextOf(data.rawLogFolder));
  ui_.closeToTrayCheck->setChecked(data.closeToTray);
  ui_.askBeforeExitCheck->setChecked(data.askBeforeExit);
  ui_.notifyWhenHiddenCheck->setChecked(data.notifyWhenHidden);
  if (data.rawLogEnabled.load() && !data.rawLogFolder.empty()) {
    std::error_code ignored;
    // With an error_code a failed creation is reported there instead of thrown, so loading still
    // completes.
    std::filesystem::create_directories(std::filesystem::path(data.rawLogFolder), ignored);
  }
}

// Copies without checking. The folder is stored even with raw logging off, so switching it off
// does not lose the path.
void LoggingPage::SaveTo(Settings& data) const {
  data.rawLogEnabled = ui_.rawLogEnabledCheck->isChecked();
  data.rawLogFolder = BytesOf(ui_.rawLogFolderEdit->Text());
  data.closeToTray = ui_.closeToTrayCheck->isChecked();
  data.askBeforeExit = ui_.askBeforeExitCheck->isChecked();
  data.notifyWhenHidden = ui_.notifyWhenHiddenCheck->isChecked();
}

bool LoggingPage::RawLogEnabled() const {
  return ui_.rawLogEnabledCheck->isChecked();
}

std::optional<FieldRefusal> LoggingPage::FolderRefusal() const {
  // With the box unchecked even an unusable folder passes, and the folder check is not run at all.
  if (!RawLogEnabled()) return std::nullopt;
  if (auto why = RawLogFolderFieldRefusal(ui_.rawLogFolderEdit->Text()))
    return FieldRefusal{ui_.rawLogFolderEdit->Edit(), std::move(*why)};
  return std::nullopt;
}

}  // namespace tarvex
