#pragma once
// The settings dialog's "PBX" group: how Tarvex reaches the exchange. The input
// (connect, listen, serial) and its network fields on the left, the login box on the
// right, the serial line's fields below both. The chosen input enables the fields that
// apply to it and disables the others; the login fields apply while the exchange is
// asked to log in. It copies values between the settings and its fields and says which
// field OK must refuse; the dialog around it does the rest.
//
// Threads: main thread only.

#include <QGroupBox>
#include <optional>

#include "pbx/PbxLinkSettings.h"
#include "ui/FieldRefusals.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;

namespace tarvex {

class Settings;

class PbxGroup final : public QGroupBox {
  Q_OBJECT

 public:
  struct Controls {
    QComboBox* inputCombo = nullptr;  // its items' data: "connect", "listen", "serial"
    QLineEdit* addressEdit = nullptr;
    QLineEdit* portEdit = nullptr;
    QFrame* loginFrame = nullptr;
    QCheckBox* loginRequiredCheck = nullptr;
    QLineEdit* loginEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLineEdit* serialDeviceEdit = nullptr;
    QLineEdit* serialSpeedEdit = nullptr;
    QLineEdit* serialFormatEdit = nullptr;
    QComboBox* serialFlowCombo = nullptr;  // its items: "none", "xonxoff", "rtscts"
  };

  explicit PbxGroup(QWidget* parent = nullptr);
  const Controls& Ui() const { return ui_; }

  // An input the settings do not name shows as connect.
  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;
  PbxInputKind ChosenInput() const;
  // The first of its fields, in the order they are met, that holds a value the relay
  // could not use; fields the chosen input does not use are not checked.
  std::optional<FieldRefusal> FirstRefusal() const;

 private:
  void MakeNetworkFields();
  void MakeLoginBox();
  void MakeSerialFields();
  void LayOut();
  // Enables the fields that apply to the chosen input and the login box, and their captions.
  void EnableFields();

  Controls ui_;
};

}  // namespace tarvex
