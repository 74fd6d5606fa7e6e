#include "ui/SendingPage.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/SettingsRules.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"
#include "settings/Settings.h"
#include "ui/FormFields.h"

namespace tarvex {

namespace {

// The draft record the list is checked in holds no password.
class NoSecretStore final : public SecretStore {
 public:
  std::optional<std::string> LoadPassword() override { return std::nullopt; }
  void StorePassword(const std::string&) override {}
  std::string Where() const override { return "nowhere"; }
};

}  // namespace

SendingPage::SendingPage(QWidget* parent) : QWidget(parent) {
  setObjectName("sendingPage");
  ui_.sendToEdit = new QLineEdit;
  ui_.sendToEdit->setObjectName("sendToEdit");
  ui_.sendToEdit->setPlaceholderText("HOST:PORT, tls://HOST:PORT");
  ui_.sendToLabel = Caption("&Send the stream to:", ui_.sendToEdit);
  ui_.sendToLabel->setObjectName("sendToLabel");
  ui_.sendToNote = new QLabel("Added programs are dialled, removed ones closed, on OK");
  ui_.sendToNote->setObjectName("sendToNote");
  ui_.sendToNote->setWordWrap(true);
  auto* rows = new QVBoxLayout(this);
  SpacingAsMargins(rows, Inside::kFrame);
  rows->addWidget(ui_.sendToLabel);
  rows->addWidget(ui_.sendToEdit);
  rows->addWidget(ui_.sendToNote);
  rows->addStretch(1);
}

void SendingPage::LoadFrom(const Settings& data) {
  ui_.sendToEdit->setText(TextOf(data.sendTo));
  tlsClientPort_ = data.tlsClientPort;
  clientListenAddress_ = data.clientListenAddress;
}

void SendingPage::SaveTo(Settings& data) const {
  data.sendTo = BytesOf(ui_.sendToEdit->text());
}

std::optional<FieldRefusal> SendingPage::Refusal(const QString& clientPortText) const {
  const Paths paths;
  NoSecretStore secrets;
  Settings draft(paths, secrets);
  SaveTo(draft);
  draft.clientPort = PortFromText(BytesOf(clientPortText));
  draft.tlsClientPort = tlsClientPort_;
  draft.clientListenAddress = clientListenAddress_;
  try {
    ReadSendTargets(draft);
  } catch (const std::runtime_error& e) {
    return FieldRefusal{ui_.sendToEdit, TextOf(e.what())};
  }
  return std::nullopt;
}

}  // namespace tarvex
