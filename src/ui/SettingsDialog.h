#pragma once
// The settings dialog: edits the settings on two pages ("Main" and "Logging"), laid
// out by Qt's layouts. It only copies values between the settings record and its
// controls; the core saves and applies them. The PBX input (connect, listen, serial)
// enables the fields that apply to it and disables the others. OK is refused while a
// field that applies holds a value the relay could not use (an empty PBX address, a
// port that is not a number from 1 to 65535, a serial speed or format that does not
// parse, a malformed client list, a raw log folder Tarvex cannot write, an empty login
// while the PBX asks for one): the dialog
// stays open, that field's page comes to the front, the field takes the focus and a
// note beside it says why in the dialog's own words. A fresh dialog is made for every Open.
//
// Threads: main thread only.

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/UiHooks.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QToolButton;

namespace tarvex {

class Settings;

// A folder field: a text field with a browse button that opens the folder picker.
class FolderEdit final : public QWidget {
  Q_OBJECT

 public:
  FolderEdit(const UiHooks& hooks, QWidget* parent);
  QString Text() const;
  void SetText(const QString& text);
  QLineEdit* Edit() const { return edit_; }
  QToolButton* Button() const { return button_; }
  // The browse button's action: opens the picker on the current text and returns at
  // once; the folder chosen there replaces the text when the picker closes.
  void Browse();

 private:
  const UiHooks& hooks_;
  QLineEdit* edit_;
  QToolButton* button_;
};

// A port text as a port number: its integer value, or 0 when it is not a valid
// integer (an empty text, "12.5", letters, a value beyond 32 bits).
int32_t PortFromText(const std::string& text);

class SettingsDialog final : public QDialog {
  Q_OBJECT

 public:
  // The dialog's controls, for tests and screenshots.
  struct Widgets {
    QTabWidget* pages = nullptr;
    QWidget* mainPage = nullptr;
    QWidget* loggingPage = nullptr;
    QGroupBox* pbxGroup = nullptr;
    QComboBox* pbxInputCombo = nullptr;  // its items' data: "connect", "listen", "serial"
    QLineEdit* pbxAddressEdit = nullptr;
    QLineEdit* pbxPortEdit = nullptr;
    QFrame* loginFrame = nullptr;
    QCheckBox* loginRequiredCheck = nullptr;
    QLineEdit* loginEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLineEdit* serialDeviceEdit = nullptr;
    QLineEdit* serialSpeedEdit = nullptr;
    QLineEdit* serialFormatEdit = nullptr;
    QComboBox* serialFlowCombo = nullptr;  // its items: "none", "xonxoff", "rtscts"
    QGroupBox* clientsGroup = nullptr;
    QLineEdit* clientPortEdit = nullptr;
    QLineEdit* allowedClientsEdit = nullptr;
    QLineEdit* catchUpClientsEdit = nullptr;
    QCheckBox* stayConnectedCheck = nullptr;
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
    QDialogButtonBox* buttons = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // Says why OK was refused, beside the refused field; hidden otherwise.
    QLabel* refusalNote = nullptr;
  };

  // hooks must outlive the dialog.
  SettingsDialog(const UiHooks& hooks, QWidget* parent = nullptr);

  // Opens a fresh dialog filled from data, modal to parent, and returns it at once.
  // Once OK is accepted, onAccepted(dialog) runs (SaveTo copies the fields out); a
  // cancelled dialog calls nothing. The dialog deletes itself once closed.
  static SettingsDialog* Open(const Settings& data, const UiHooks& hooks, QWidget* parent,
                              std::function<void(SettingsDialog& dialog)> onAccepted);

  // Copies the settings into the controls; with raw logging on, creates the raw log
  // folder (and its parents) unless the folder field is empty. A folder that cannot
  // be created is ignored. An input the record does not name shows as connect.
  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;

  // Why a port text or a PBX address is refused, or nothing when it is accepted. A
  // port is digits only, 1 to 65535; an address is not blank and has at most 255 bytes.
  static std::optional<QString> PortRefusal(const QString& text);
  static std::optional<QString> AddressRefusal(const QString& text);

  // OK: closes the dialog with the result OK only when every checked field is
  // accepted; otherwise shows the first refused field's page, focuses it and shows
  // the refusal note beside it. Fields the chosen input does not use are not checked.
  void accept() override;
  // The field whose refusal the note shows, or null.
  QLineEdit* RefusedField() const { return refusedField_; }

  const Widgets& Ui() const { return ui_; }
  // Where a refusal note goes when none fits beside its field: a row between the pages
  // and the buttons, in the dialog's coordinates (empty while it is not used).
  QRect MessageArea() const;
  // The dialog's visible controls and captions other than field and its parts, in the
  // dialog's coordinates: what a refusal note must not cover.
  QList<QRect> ControlsBeside(const QWidget* field) const;

 private:
  // The first field that holds a value OK must refuse, and why; null when all are right.
  std::pair<QLineEdit*, QString> FirstRefusal() const;
  // Enables the fields that apply to the chosen input and the login box.
  void EnableFields();
  void Refuse(QLineEdit* field, const QString& why);
  void HideRefusal();
  // Where the note goes: below the field, else above it, else to its right, where it
  // covers no other control and lies inside the dialog; nothing when no such place is.
  std::optional<QPoint> RefusalNotePlace(const QRect& field, QSize note) const;

  const UiHooks& hooks_;
  Widgets ui_;
  // Sets the dialog's fixed size from its layouts, never below the designed one.
  void FitSize();

  QLineEdit* refusedField_ = nullptr;  // one of the dialog's own fields
  bool noteInMessageArea_ = false;     // the refusal note sits in the message area row
  QSize baseSize_;                     // the dialog's size without the message area
};

}  // namespace tarvex
