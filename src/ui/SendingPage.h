#pragma once
// The settings dialog's "Outgoing" page: the programs the relay dials and sends the
// stream to ([Clients] SendTo, a comma-separated list of HOST:PORT and tls://HOST:PORT).
// It copies the list between the settings and its field and says whether OK must refuse
// it, by the check the relay itself reads the list with; the dialog around it does the rest.
//
// Threads: main thread only.

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/FieldRefusals.h"

class QLabel;
class QLineEdit;

namespace tarvex {

class Settings;

class SendingPage final : public QWidget {
  Q_OBJECT

 public:
  struct Controls {
    QLabel* sendToLabel = nullptr;
    QLineEdit* sendToEdit = nullptr;
    QLabel* sendToNote = nullptr;
  };

  explicit SendingPage(QWidget* parent = nullptr);
  const Controls& Ui() const { return ui_; }

  // Also keeps the client ports' settings the dialog does not edit (the TLS port, the
  // listening address), which the list is checked against.
  void LoadFrom(const Settings& data);
  void SaveTo(Settings& data) const;
  // The list, where the relay would refuse it with clientPortText as its client port:
  // an entry that is no HOST:PORT, or one that names the relay's own port.
  std::optional<FieldRefusal> Refusal(const QString& clientPortText) const;

 private:
  Controls ui_;
  std::string tlsClientPort_;
  std::string clientListenAddress_;
};

}  // namespace tarvex
