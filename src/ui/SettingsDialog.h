#pragma once
// The settings dialog: edits the settings on three pages, "Main" (the PBX group and the
// clients group), "Logging" and "Outgoing" (the programs the stream is sent to), each a
// class of its own that lays out its controls with Qt's layouts and the style's spacing;
// the dialog composes them with the OK and Cancel buttons. It only copies values between
// the settings record and its controls; the core saves and applies them. The PBX input
// (connect, listen, serial) enables the fields that apply to it and disables the others.
// OK is refused while a field that applies holds a value the relay could not use (an
// empty PBX address, a port that is not a number from 1 to 65535, a serial speed or
// format that does not parse, a malformed client list, a send list the relay would
// refuse, a raw log folder Tarvex cannot write, an empty login while the PBX asks for
// one): the dialog stays open, that field's page comes to the front, the field takes the
// focus and a note beside it says why in the dialog's own words. A fresh dialog is made
// for every Open.
//
// Threads: main thread only.

#include <QDialog>
#include <functional>
#include <optional>

#include "ui/FieldRefusals.h"
#include "ui/FolderEdit.h"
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

namespace tarvex {

class ClientsGroup;
class LoggingPage;
class PbxGroup;
class SendingPage;
class Settings;

class SettingsDialog final : public QDialog {
  Q_OBJECT

 public:
  // The dialog's controls, for tests and screenshots.
  struct Widgets {
    QTabWidget* pages = nullptr;
    QWidget* mainPage = nullptr;
    QWidget* loggingPage = nullptr;
    QWidget* sendingPage = nullptr;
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
    // [Clients] SendTo: HOST:PORT and tls://HOST:PORT entries, comma-separated.
    QLineEdit* sendToEdit = nullptr;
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
  // The parts of the constructor, in its order.
  void MakePages();
  void MakeButtons();
  void LayOut();
  void CollectWidgets();
  void SetTabOrder();
  void MakeRefusalNote();
  void HideRefusalOnChanges();
  void NameFieldsForScreenReaders();

  // The first field, in the order the fields are met on the pages, that holds a value
  // OK must refuse; nothing when all are right.
  std::optional<FieldRefusal> FirstRefusal() const;
  void Refuse(const FieldRefusal& refusal);
  void HideRefusal();
  // The note's size for why: on one line where the dialog is wide enough, else wrapped
  // to its width.
  QSize RefusalNoteSize(const QString& why) const;
  // Where the note goes: below the field, else above it, else to its right, where it
  // covers no other control and lies inside the dialog; nothing when no such place is.
  std::optional<QPoint> RefusalNotePlace(const QRect& field, QSize note) const;
  // Sets the dialog's fixed size from its layouts, never below the designed one.
  void FitSize();

  const UiHooks& hooks_;
  PbxGroup* pbx_ = nullptr;
  ClientsGroup* clients_ = nullptr;
  LoggingPage* logging_ = nullptr;
  SendingPage* sending_ = nullptr;
  Widgets ui_;

  QLineEdit* refusedField_ = nullptr;  // one of the dialog's own fields
  bool noteInMessageArea_ = false;     // the refusal note sits in the message area row
  QSize baseSize_;                     // the dialog's size without the message area
};

}  // namespace tarvex
