/*
 * Builds the four controls of the group and carries their values between the widgets and a
 * Settings object. The constructor makes the fields before it lays them out, since the layout
 * hands the finished fields to their captions. LoadFrom and SaveTo mirror each other field by
 * field. SaveTo checks nothing itself, so FirstRefusal has to be asked beforehand if only usable
 * values may be stored.
 */
#include "ui/ClientsGroup.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>

#include "settings/Settings.h"
#include "ui/FormFields.h"

namespace tarvex {

namespace {

// Field widths in characters: a port needs a few digits, a list a few addresses.
constexpr int kPortFieldChars = 8;
constexpr int kListFieldChars = 17;
// The port's caption wraps over two lines, as it was designed to, at this width.
constexpr int kPortCaptionChars = 17;

}  // namespace

ClientsGroup::ClientsGroup(QWidget* parent) : QGroupBox("Clients", parent) {
  MakeFields();
  LayOut();
}

void ClientsGroup::MakeFields() {
  // The fields are made without a parent; adding them to the grid, which is installed on this
  // group, makes the group their owner.
  ui_.portEdit = new QLineEdit;
  ui_.portEdit->setObjectName("clientPortEdit");
  // Digits only; the range is checked on OK, so a port typed digit by digit is never stopped.
  ui_.portEdit->setValidator(NumberValidator(1, 65535, ui_.portEdit));
  ui_.allowedEdit = new QLineEdit;
  ui_.allowedEdit->setObjectName("allowedClientsEdit");
  ui_.allowedEdit->setPlaceholderText("everyone");
  ui_.allowedEdit->setToolTip(
      "Addresses and ranges (CIDR) that may connect, separated by commas; empty: everyone");
  ui_.catchUpEdit = new QLineEdit;
  ui_.catchUpEdit->setObjectName("catchUpClientsEdit");
  ui_.catchUpEdit->setPlaceholderText("none");
  ui_.catchUpEdit->setToolTip(
      "Addresses that get the records they missed while away, from the raw log; needs the raw log");
  // The mnemonic is Y because the captions in LayOut take I, A and T; a new control here needs a
  // letter of its own.
  ui_.stayConnectedCheck = new QCheckBox("Sta&y connected to the PBX");
  ui_.stayConnectedCheck->setObjectName("stayConnectedCheck");
  ui_.stayConnectedCheck->setToolTip("Keep the PBX link open also while no client is connected");
  WidenToChars(ui_.portEdit, kPortFieldChars);
  WidenToChars(ui_.allowedEdit, kListFieldChars);
  WidenToChars(ui_.catchUpEdit, kListFieldChars);
}

void ClientsGroup::LayOut() {
  QLabel* portCaption = Caption("&IP port for client's requests", ui_.portEdit);
  portCaption->setWordWrap(true);
  // Measured in the label's own font, so the wrap survives a font change: an average character of
  // 7 pixels gives 7 * 17 = 119 pixels.
  portCaption->setFixedWidth(portCaption->fontMetrics().averageCharWidth() * kPortCaptionChars);
  auto* grid = new QGridLayout(this);
  SpacingAsMargins(grid, Inside::kGroupBox);
  grid->addWidget(portCaption, 0, 0);
  grid->addWidget(ui_.portEdit, 0, 1);
  grid->addWidget(ui_.stayConnectedCheck, 1, 0, 1, 2);
  grid->addWidget(Caption("&Allowed clients", ui_.allowedEdit), 0, 2);
  grid->addWidget(ui_.allowedEdit, 0, 3);
  grid->addWidget(Caption("Ca&tch-up clients", ui_.catchUpEdit), 1, 2);
  grid->addWidget(ui_.catchUpEdit, 1, 3);
  // Extra width goes to the column of the two lists, while the port field stays near its minimum.
  grid->setColumnStretch(3, 1);
}

void ClientsGroup::LoadFrom(const Settings& data) {
  ui_.portEdit->setText(QString::number(data.clientPort));
  ui_.allowedEdit->setText(TextOf(data.allowClients));
  ui_.catchUpEdit->setText(TextOf(data.catchUpClients));
  ui_.stayConnectedCheck->setChecked(data.stayConnected);
}

void ClientsGroup::SaveTo(Settings& data) const {
  // A text that is no integer, the empty one included, is stored as port 0, and 70000 is stored
  // unchanged.
  data.clientPort = PortFromText(BytesOf(ui_.portEdit->text()));
  data.allowClients = BytesOf(ui_.allowedEdit->text());
  data.catchUpClients = BytesOf(ui_.catchUpEdit->text());
  data.stayConnected = ui_.stayConnectedCheck->isChecked();
}

// Checks in the order port, allowed clients, catch-up clients and stops at the first refusal. The
// returned field pointer belongs to this group and must not be used after the group is gone.
std::optional<FieldRefusal> ClientsGroup::FirstRefusal(bool rawLogEnabled) const {
  if (auto why = PortRefusal(ui_.portEdit->text())) return FieldRefusal{ui_.portEdit, std::move(*why)};
  if (auto why = AllowedClientsRefusal(ui_.allowedEdit->text()))
    return FieldRefusal{ui_.allowedEdit, std::move(*why)};
  if (auto why = CatchUpClientsRefusal(ui_.catchUpEdit->text(), rawLogEnabled))
    return FieldRefusal{ui_.catchUpEdit, std::move(*why)};
  return std::nullopt;
}

}  // namespace tarvex
