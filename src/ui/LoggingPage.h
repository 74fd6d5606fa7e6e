#pragma once
// The settings dialog's "Logging" page: the raw log (on or off, and its folder) and how
// the window behaves while clients are connected (hide to the tray on close, ask before
// exit, notify while hidden). It copies values between the settings and its controls
// and says whether OK must refuse the folder; the dialog around it does the rest.
//
// Threads: main thread only.

#include <QWidget>
#include <optional>

#include "ui/FieldRefusals.h"

class QCheckBox;
class QLabel;

namespace tarvex {

class FolderEdit;
class Settings;
struct UiHooks;

class LoggingPage final : public QWidget {
  Q_OBJECT

 public:
  struct Controls {
    QLabel* newFileNote = nullptr;
    QCheckBox* rawLogEnabledCheck = nullptr;
    QLabel* rawLogFolderLabel = nullptr;
    FolderEdit* rawLogFolderEdit = nullptr;
    // [System] CloseToTray: closing the window while clients are connected hides it.
    QCheckBox* closeToTrayCheck = nullptr;
    // [System] AskBeforeExit: the exit question, which its "Don't ask again" turns off.
    QCheckBox* askBeforeExitCheck = nullptr;
    // [System] NotifyWhenHidden: a notification when the link drops or comes back unseen.
    QCheckBox* notifyWhenHiddenCheck = nullptr;
  };

  // hooks (the folder picker's) must outlive the page.
  LoggingPage(const UiHooks& hooks, QWidget* parent = nullptr);
  const Controls& Ui() const { return ui_; }

  // With raw logging on, also creates the raw log folder (and its parents) unless the
  // folder field is empty; a folder that cannot be created is ignored.
  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;
  bool RawLogEnabled() const;
  // The folder, where the raw log will be written and Tarvex cannot write it. Checked
  // last of all fields, as it may make the folder.
  std::optional<FieldRefusal> FolderRefusal() const;

 private:
  void MakeRawLogControls(const UiHooks& hooks);
  void MakeWindowChecks();
  void LayOut();

  Controls ui_;
};

}  // namespace tarvex
