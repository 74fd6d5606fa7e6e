#include "ui/PbxGroup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>

#include "core/Texts.h"
#include "platform/SerialLine.h"
#include "settings/Settings.h"
#include "ui/FormFields.h"

namespace tarvex {

namespace {

// Field widths in characters: a host name or a /dev/serial/by-id/... path needs room
// to be read; a port, a speed or a format needs a few digits.
constexpr int kLongFieldChars = 22;
constexpr int kLoginFieldChars = 14;
constexpr int kShortFieldChars = 8;

QLineEdit* NamedEdit(const char* name) {
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  return edit;
}

}  // namespace

PbxGroup::PbxGroup(QWidget* parent) : QGroupBox("PBX", parent) {
  MakeNetworkFields();
  MakeLoginBox();
  MakeSerialFields();
  LayOut();
  connect(ui_.inputCombo, &QComboBox::currentIndexChanged, this, &PbxGroup::EnableFields);
  connect(ui_.loginRequiredCheck, &QCheckBox::toggled, this, &PbxGroup::EnableFields);
  EnableFields();
}

void PbxGroup::MakeNetworkFields() {
  ui_.inputCombo = new QComboBox;
  ui_.inputCombo->setObjectName("pbxInputCombo");
  for (const PbxInputKind kind : {PbxInputKind::kConnect, PbxInputKind::kListen, PbxInputKind::kSerial})
    ui_.inputCombo->addItem(PbxInputKindName(kind), QString(PbxInputKindName(kind)));
  ui_.inputCombo->setToolTip(
      "connect: Tarvex dials the PBX's address and port; listen: the PBX connects to that port "
      "from its address and pushes; serial: the PBX prints on a serial line");
  ui_.addressEdit = NamedEdit("pbxAddressEdit");
  ui_.portEdit = NamedEdit("pbxPortEdit");
  // Digits only; the range is checked on OK, so a port typed digit by digit is never stopped.
  ui_.portEdit->setValidator(NumberValidator(1, 65535, ui_.portEdit));
  WidenToChars(ui_.addressEdit, kLongFieldChars);
  WidenToChars(ui_.portEdit, kShortFieldChars);
}

void PbxGroup::MakeLoginBox() {
  ui_.loginFrame = new QFrame;
  ui_.loginFrame->setObjectName("loginFrame");
  ui_.loginFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  ui_.loginRequiredCheck = new QCheckBox("Login to PBX is &required");
  ui_.loginRequiredCheck->setObjectName("loginRequiredCheck");
  ui_.loginEdit = NamedEdit("loginEdit");
  ui_.passwordEdit = NamedEdit("passwordEdit");
  ui_.passwordEdit->setEchoMode(QLineEdit::Password);
  // The login box's fields size its frame (an ignored width would let them run over it).
  for (QLineEdit* field : {ui_.loginEdit, ui_.passwordEdit}) {
    field->setMinimumWidth(field->fontMetrics().averageCharWidth() * kLoginFieldChars);
    field->setSizePolicy(QSizePolicy::Expanding, field->sizePolicy().verticalPolicy());
  }
  auto* login = new QGridLayout(ui_.loginFrame);
  SpacingAsMargins(login, Inside::kFrame);
  login->addWidget(ui_.loginRequiredCheck, 0, 0, 1, 2);
  login->addWidget(Caption("&Login", ui_.loginEdit), 1, 0);
  login->addWidget(ui_.loginEdit, 1, 1);
  login->addWidget(Caption("Pa&ssword", ui_.passwordEdit), 2, 0);
  login->addWidget(ui_.passwordEdit, 2, 1);
  login->setColumnStretch(1, 1);
}

void PbxGroup::MakeSerialFields() {
  ui_.serialDeviceEdit = NamedEdit("serialDeviceEdit");
  ui_.serialDeviceEdit->setPlaceholderText("/dev/ttyUSB0");
  ui_.serialDeviceEdit->setToolTip("The serial device, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/... link");
  ui_.serialSpeedEdit = NamedEdit("serialSpeedEdit");
  ui_.serialSpeedEdit->setPlaceholderText("9600");
  ui_.serialSpeedEdit->setToolTip("Bits per second, 50 to 4000000");
  ui_.serialSpeedEdit->setValidator(NumberValidator(50, 4000000, ui_.serialSpeedEdit));
  ui_.serialFormatEdit = NamedEdit("serialFormatEdit");
  ui_.serialFormatEdit->setPlaceholderText("8N1");
  ui_.serialFormatEdit->setToolTip("Data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1");
  ui_.serialFlowCombo = new QComboBox;
  ui_.serialFlowCombo->setObjectName("serialFlowCombo");
  ui_.serialFlowCombo->addItems({"none", "xonxoff", "rtscts"});
  WidenToChars(ui_.serialDeviceEdit, kLongFieldChars);
  WidenToChars(ui_.serialSpeedEdit, kShortFieldChars);
  WidenToChars(ui_.serialFormatEdit, kShortFieldChars);
}

void PbxGroup::LayOut() {
  auto* grid = new QGridLayout(this);
  SpacingAsMargins(grid, Inside::kGroupBox);
  grid->addWidget(Caption("PBX i&nput", ui_.inputCombo), 0, 0);
  grid->addWidget(ui_.inputCombo, 0, 1);
  grid->addWidget(Caption("PBX IP a&ddress", ui_.addressEdit), 1, 0);
  grid->addWidget(ui_.addressEdit, 1, 1);
  grid->addWidget(Caption("PBX IP &port", ui_.portEdit), 2, 0);
  grid->addWidget(ui_.portEdit, 2, 1);
  grid->addWidget(ui_.loginFrame, 0, 2, 3, 2);
  grid->addWidget(Caption("Serial de&vice", ui_.serialDeviceEdit), 3, 0);
  grid->addWidget(ui_.serialDeviceEdit, 3, 1);
  grid->addWidget(Caption("Sp&eed", ui_.serialSpeedEdit), 3, 2);
  grid->addWidget(ui_.serialSpeedEdit, 3, 3);
  grid->addWidget(Caption("&Format", ui_.serialFormatEdit), 4, 0);
  grid->addWidget(ui_.serialFormatEdit, 4, 1);
  grid->addWidget(Caption("Flo&w control", ui_.serialFlowCombo), 4, 2);
  grid->addWidget(ui_.serialFlowCombo, 4, 3);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
}

void PbxGroup::EnableFields() {
  const PbxInputKind input = ChosenInput();
  const bool network = input != PbxInputKind::kSerial;
  const bool serial = input == PbxInputKind::kSerial;
  // The exchange that pushes is not asked to log in.
  const bool loginApplies = input != PbxInputKind::kListen;
  const bool login = loginApplies && ui_.loginRequiredCheck->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(ui_.addressEdit), static_cast<QWidget*>(ui_.portEdit)})
    w->setEnabled(network);
  for (QWidget* w : {static_cast<QWidget*>(ui_.serialDeviceEdit), static_cast<QWidget*>(ui_.serialSpeedEdit),
                     static_cast<QWidget*>(ui_.serialFormatEdit), static_cast<QWidget*>(ui_.serialFlowCombo)})
    w->setEnabled(serial);
  ui_.loginRequiredCheck->setEnabled(loginApplies);
  ui_.loginEdit->setEnabled(login);
  ui_.passwordEdit->setEnabled(login);
  // A caption is disabled with its field, so what applies reads at a glance.
  for (QLabel* label : findChildren<QLabel*>())
    if (label->buddy() != nullptr) label->setEnabled(label->buddy()->isEnabled());
}

PbxInputKind PbxGroup::ChosenInput() const {
  return ParsePbxInputKind(BytesOf(ui_.inputCombo->currentData().toString()))
      .value_or(PbxInputKind::kConnect);
}

void PbxGroup::LoadFrom(const Settings& data) {
  const PbxInputKind input =
      ParsePbxInputKind(data.pbxInput.empty() ? "connect" : data.pbxInput).value_or(PbxInputKind::kConnect);
  ui_.inputCombo->setCurrentIndex(ui_.inputCombo->findData(QString(PbxInputKindName(input))));
  ui_.addressEdit->setText(TextOf(data.pbxAddress));
  ui_.portEdit->setText(QString::number(data.pbxPort));
  ui_.loginRequiredCheck->setChecked(data.loginRequired);
  ui_.loginEdit->setText(TextOf(data.login));
  ui_.passwordEdit->setText(TextOf(data.password));
  ui_.serialDeviceEdit->setText(TextOf(data.serialDevice));
  ui_.serialSpeedEdit->setText(TextOf(data.serialSpeed));
  ui_.serialFormatEdit->setText(TextOf(data.serialFormat));
  const std::optional<SerialFlow> flow = ParseSerialFlow(data.serialFlow.empty() ? "none" : data.serialFlow);
  ui_.serialFlowCombo->setCurrentIndex(flow ? static_cast<int>(*flow) : 0);
  EnableFields();
}

void PbxGroup::SaveTo(Settings& data) const {
  data.pbxInput = PbxInputKindName(ChosenInput());
  data.pbxAddress = BytesOf(ui_.addressEdit->text());
  data.pbxPort = PortFromText(BytesOf(ui_.portEdit->text()));
  data.loginRequired = ui_.loginRequiredCheck->isChecked();
  data.login = BytesOf(ui_.loginEdit->text());
  data.password = BytesOf(ui_.passwordEdit->text());
  data.serialDevice = BytesOf(ui_.serialDeviceEdit->text());
  data.serialSpeed = BytesOf(ui_.serialSpeedEdit->text());
  data.serialFormat = BytesOf(ui_.serialFormatEdit->text());
  data.serialFlow = BytesOf(ui_.serialFlowCombo->currentText());
}

std::optional<FieldRefusal> PbxGroup::FirstRefusal() const {
  const PbxInputKind input = ChosenInput();
  const auto refused = [](QLineEdit* field, std::optional<QString> why) -> std::optional<FieldRefusal> {
    if (!why) return std::nullopt;
    return FieldRefusal{field, std::move(*why)};
  };
  if (input != PbxInputKind::kSerial) {
    if (auto found = refused(ui_.addressEdit, AddressRefusal(ui_.addressEdit->text()))) return found;
    if (auto found = refused(ui_.portEdit, PortRefusal(ui_.portEdit->text()))) return found;
  }
  // An exchange that asks for a login is never answered with nothing.
  if (ui_.loginEdit->isEnabled() && ui_.loginEdit->text().trimmed().isEmpty())
    return FieldRefusal{ui_.loginEdit, kLoginRefused};
  if (input != PbxInputKind::kSerial) return std::nullopt;
  if (ui_.serialDeviceEdit->text().isEmpty()) return FieldRefusal{ui_.serialDeviceEdit, kSerialDeviceRefused};
  if (auto found = refused(ui_.serialSpeedEdit, SerialSpeedRefusal(ui_.serialSpeedEdit->text())))
    return found;
  return refused(ui_.serialFormatEdit, SerialFormatRefusal(ui_.serialFormatEdit->text()));
}

}  // namespace tarvex
