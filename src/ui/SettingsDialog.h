#pragma once
// The settings dialog: edits eleven of the settings on two pages ("Main" and
// "Logging"). It only copies values between the settings record and its controls;
// the core saves and applies them. OK is refused while the PBX address is empty or a
// port is not a number from 1 to 65535: the dialog stays open, the field takes the
// focus and a note beside it says why. A fresh dialog is made for every Run.
//
// Threads: main thread only.

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/UiHooks.h"

class QCheckBox;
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
  // The browse button's action: the picker starts on the current text, and the
  // chosen folder replaces the text.
  void Browse();

 protected:
  void resizeEvent(QResizeEvent* event) override;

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
    QLineEdit* pbxAddressEdit = nullptr;
    QLineEdit* pbxPortEdit = nullptr;
    QFrame* loginFrame = nullptr;
    QCheckBox* loginRequiredCheck = nullptr;
    QLineEdit* loginEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QGroupBox* clientsGroup = nullptr;
    QLineEdit* clientPortEdit = nullptr;
    QLineEdit* allowedClientsEdit = nullptr;
    QLineEdit* catchUpClientsEdit = nullptr;
    QCheckBox* stayConnectedCheck = nullptr;
    QLabel* newFileNote = nullptr;
    QCheckBox* rawLogEnabledCheck = nullptr;
    QLabel* rawLogFolderLabel = nullptr;
    FolderEdit* rawLogFolderEdit = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // Says why OK was refused, beside the refused field; hidden otherwise.
    QLabel* refusalNote = nullptr;
  };

  // hooks must outlive the dialog.
  SettingsDialog(const UiHooks& hooks, QWidget* parent = nullptr);

  // Shows a fresh dialog filled from data; on OK copies the fields into data and
  // returns true; otherwise leaves data untouched and returns false.
  static bool Run(Settings& data, const UiHooks& hooks, QWidget* parent = nullptr);

  // Copies the settings into the controls; with raw logging on, creates the raw log
  // folder (and its parents) unless the folder field is empty. A folder that cannot
  // be created is ignored.
  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;
  // The key filter of both port fields: digits, ".", and the control characters 3
  // (copy), 8 (backspace), 22 (paste) and 24 (cut) pass; any other character
  // becomes 0, which discards it.
  static void FilterPortKey(QObject* sender, char16_t& key);

  // Why a port text or a PBX address is refused, or nothing when it is accepted. A
  // port is digits only, 1 to 65535; an address is not blank and has at most 255 bytes.
  static std::optional<QString> PortRefusal(const QString& text);
  static std::optional<QString> AddressRefusal(const QString& text);

  // OK: closes the dialog with the result OK only when every checked field is
  // accepted; otherwise shows the first refused field's page, focuses it and shows
  // the refusal note beside it.
  void accept() override;
  // The field whose refusal the note shows, or null.
  QLineEdit* RefusedField() const { return refusedField_; }

  const Widgets& Ui() const { return ui_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Refuse(QLineEdit* field, const QString& why);
  void HideRefusal();
  // Where the note goes: below the field, else to its right, else above it; always
  // inside the dialog and off the buttons where it can be.
  QPoint RefusalNotePlace(const QRect& field, QSize note) const;

  // An edit with its caption above it, in a group's client area or on a page.
  QLineEdit* AddLabeledEdit(QWidget* parent, QPoint clientOrigin, const QRect& editRect,
                            const QString& caption, int labelHeight = 0, int labelWidth = 0);

  const UiHooks& hooks_;
  Widgets ui_;
  QLineEdit* refusedField_ = nullptr;  // one of the dialog's own fields
};

}  // namespace tarvex
