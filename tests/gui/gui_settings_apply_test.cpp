// The settings dialog's result applied to a running relay: another PBX input chosen
// and confirmed takes over at once, without a restart, and the records that come
// through it reach a connected client; a program added to the send list is dialled at
// once, and one taken off it is closed.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidgetItem>
#include <memory>
#include <stdexcept>

#include "GuiTest.h"
#include "LoopbackPorts.h"
#include "MemorySecretStore.h"
#include "PtyPair.h"
#include "TestClient.h"
#include "clients/ClientHub.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "settings/Settings.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/QtRowView.h"
#include "ui/SettingsDialog.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// A main window on a settings file of its own, not yet started. It dials a port where
// nothing listens, until told otherwise; its client port is known before the start, as
// the dialog refuses a port of 0.
struct WindowOnItsOwnSettings {
  WindowOnItsOwnSettings() {
    hooks.errorBox = [this](const QString& text) { errors.append(text); };
    WriteFile(
        paths.SettingsFile(),
        "[PBX]\nPbxInput=connect\nPbxIPaddr=127.0.0.1\nPbxIPport=1\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
        "ClientIPport=" +
            std::to_string(clientPort.port()) + "\n[System]\nRawLogEnabled=0\n");
    window = std::make_unique<MainWindow>(loop, mainThread, clock, paths, secrets, hooks);
  }

  TempDir dir;
  Paths paths{"tarvex", (dir.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets;
  MainThread mainThread;
  SystemClock clock;
  UiHooks hooks;
  QStringList errors;
  QtEventLoop loop{mainThread};
  const ReservedPort clientPort;
  std::unique_ptr<MainWindow> window;
};

}  // namespace

class SettingsApplyTest : public QObject {
  Q_OBJECT

 private slots:
  void choosingAnotherInputSwitchesTheLinkAtOnce();
  void sendListChangedInTheDialogDialsAndClosesAtOnce();
};

void SettingsApplyTest::choosingAnotherInputSwitchesTheLinkAtOnce() {
  WindowOnItsOwnSettings started;
  UiHooks& hooks = started.hooks;
  const QStringList& errors = started.errors;
  const Paths& paths = started.paths;
  std::unique_ptr<MainWindow>& window = started.window;
  QVERIFY(window->Start());
  const auto rows = [&window](const QString& text) {
    int count = 0;
    QtRowView* list = window->SystemLogWidget();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(1) == text) ++count;
    return count;
  };
  TestClient client = TestClient::ConnectRetrying(window->App().Hub()->BoundPort());
  QTRY_VERIFY_WITH_TIMEOUT(window->StatusText().endsWith("Total clients: 1"), 10000);
  // The link dials for the client, in vain.
  QTRY_VERIFY_WITH_TIMEOUT(rows("Trying to connect to the PBX") >= 1, 10000);

  // Serial chosen in the dialog: the device is opened at once and its records reach the client.
  PtyPair line;
  QString refusal;
  hooks.runModal = Answer<SettingsDialog>([&line, &refusal](SettingsDialog& dlg) {
    const auto& ui = dlg.Ui();
    ui.pbxInputCombo->setCurrentIndex(ui.pbxInputCombo->findData(QString("serial")));
    ui.serialDeviceEdit->setText(QString::fromStdString(line.path));
    ui.serialSpeedEdit->setText("9600");
    ui.serialFormatEdit->setText("8N1");
    QTest::mouseClick(ui.okButton, Qt::LeftButton);
    if (dlg.isVisible()) refusal = ui.refusalNote->text();
  });
  window->SettingsAction()->trigger();
  QCOMPARE(refusal, QString());
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
  QCOMPARE(window->App().CurrentSettings()->pbxInput, std::string("serial"));
  QVERIFY(ReadFile(paths.SettingsFile()).find("PbxInput=serial\n") != std::string::npos);
  QTRY_COMPARE_WITH_TIMEOUT(rows("PBX settings changed: reopening the link"), 1, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(line.Raw(), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(window->StatusText().startsWith("PBX connected"), 10000);
  const std::string serialRecord = "000001 12/16 10:00:01 0:00:07 201 0123456789 serial line\r\n";
  QVERIFY(line.Write(serialRecord));
  QVERIFY(client.ReadUntil([&](const std::string& got) { return got == serialRecord; }));

  // Listen chosen next: the exchange that connects from its address is taken at once.
  const ReservedPort listenPort;
  hooks.runModal = Answer<SettingsDialog>([&listenPort, &refusal](SettingsDialog& dlg) {
    const auto& ui = dlg.Ui();
    ui.pbxInputCombo->setCurrentIndex(ui.pbxInputCombo->findData(QString("listen")));
    ui.pbxAddressEdit->setText("127.0.0.1");
    ui.pbxPortEdit->setText(QString::number(listenPort.port()));
    QTest::mouseClick(ui.okButton, Qt::LeftButton);
    if (dlg.isVisible()) refusal = ui.refusalNote->text();
  });
  window->SettingsAction()->trigger();
  QCOMPARE(refusal, QString());
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
  QCOMPARE(window->App().CurrentSettings()->pbxInput, std::string("listen"));
  QTRY_COMPARE_WITH_TIMEOUT(rows("PBX settings changed: reopening the link"), 2, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(rows("Waiting for the PBX to connect") >= 1, 10000);
  TestClient exchange = TestClient::ConnectRetrying(listenPort.port(), Ms(10000));
  QTRY_VERIFY_WITH_TIMEOUT(window->StatusText().startsWith("PBX connected"), 10000);
  const std::string pushedRecord = "000002 12/16 10:00:02 0:00:09 202 0987654321 pushed\r\n";
  QVERIFY(exchange.Send(pushedRecord));
  QVERIFY(client.ReadUntil([&](const std::string& got) { return got == serialRecord + pushedRecord; }));

  window->Stop();
}

namespace {

// The system log's lines, for a failure message.
QString LogLines(MainWindow& window) {
  QStringList lines;
  QtRowView* list = window.SystemLogWidget();
  for (int i = 0; i < list->topLevelItemCount(); ++i) lines.append(list->topLevelItem(i)->text(1));
  return lines.join(" | ");
}

// A connection waiting on a listening socket, taken without blocking; -1 when none is.
int TakeConnection(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Whether the peer of a non-blocking socket has closed it (whatever it sent first is read
// and dropped).
bool PeerClosed(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

}  // namespace

void SettingsApplyTest::sendListChangedInTheDialogDialsAndClosesAtOnce() {
  WindowOnItsOwnSettings started;
  UiHooks& hooks = started.hooks;
  const QStringList& errors = started.errors;
  const Paths& paths = started.paths;
  std::unique_ptr<MainWindow>& window = started.window;
  QVERIFY(window->Start());
  const HeldPort collector;
  const std::string target = "127.0.0.1:" + std::to_string(collector.port());

  // Added in the dialog: dialled at once, no restart or reload.
  QString refusal;
  const auto setSendList = [&refusal](const QString& list) {
    return Answer<SettingsDialog>([list, &refusal](SettingsDialog& dlg) {
      dlg.Ui().pages->setCurrentWidget(dlg.Ui().sendingPage);
      dlg.Ui().sendToEdit->setText(list);
      QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
      if (dlg.isVisible()) refusal = dlg.Ui().refusalNote->text();
    });
  };
  hooks.runModal = setSendList(QString::fromStdString(target));
  window->SettingsAction()->trigger();
  QCOMPARE(refusal, QString());
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
  QCOMPARE(window->App().CurrentSettings()->sendTo, target);
  QVERIFY(ReadFile(paths.SettingsFile()).find("SendTo=" + target + "\n") != std::string::npos);
  // Taken once (the macro evaluates its condition again after the wait).
  Fd connection;
  const auto dialled = [&connection, &collector] {
    if (connection.get() < 0) connection = Fd(TakeConnection(collector.fd()));
    return connection.get() >= 0;
  };
  QTRY_VERIFY2_WITH_TIMEOUT(
      dialled(), qPrintable("the added send target to be dialled; the system log: " + LogLines(*window)),
      10000);

  // Taken off the list: its connection is closed.
  hooks.runModal = setSendList("");
  window->SettingsAction()->trigger();
  QCOMPARE(refusal, QString());
  QCOMPARE(window->App().CurrentSettings()->sendTo, std::string());
  QTRY_VERIFY2_WITH_TIMEOUT(PeerClosed(connection.get()), "the removed send target's connection to close",
                            10000);

  window->Stop();
}

int main(int argc, char** argv) {
  return RunGuiTest<SettingsApplyTest>(argc, argv);
}

#include "gui_settings_apply_test.moc"
