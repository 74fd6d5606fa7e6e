#pragma once
// The settings dialog's "Clients" group: the port clients connect to and "Stay
// connected" on the left, the lists of allowed and catch-up clients on the right. It
// copies values between the settings and its fields and says which field OK must
// refuse; the dialog around it does the rest.
//
// Threads: main thread only.

#include <QGroupBox>
#include <optional>

#include "ui/FieldRefusals.h"

class QCheckBox;
class QLineEdit;

namespace tarvex {

class Settings;

class ClientsGroup final : public QGroupBox {
  Q_OBJECT

 public:
  struct Controls {
    QLineEdit* portEdit = nullptr;
    QLineEdit* allowedEdit = nullptr;
    QLineEdit* catchUpEdit = nullptr;
    QCheckBox* stayConnectedCheck = nullptr;
  };

  explicit ClientsGroup(QWidget* parent = nullptr);
  const Controls& Ui() const { return ui_; }

  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;
  // The first of its fields that holds a value the relay could not use; a catch-up
  // list is refused while the raw log it reads from is off.
  std::optional<FieldRefusal> FirstRefusal(bool rawLogEnabled) const;

 private:
  void MakeFields();
  void LayOut();

  Controls ui_;
};

}  // namespace tarvex
