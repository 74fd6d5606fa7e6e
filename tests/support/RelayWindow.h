#pragma once
// A main window with its real core on a settings file of its own, for the window tests:
// listening on 127.0.0.1, errors collected instead of shown, and the system log's rows.

#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>
#include <memory>
#include <string>

#include "MemorySecretStore.h"
#include "TestSupport.h"
#include "clients/ClientHub.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/QtRowView.h"
#include "ui/UiHooks.h"

namespace tarvex::test {

// A window with its core on a settings file of its own, listening on 127.0.0.1 (port 0:
// at a port the system picks, which BoundPort reads back once the core started).
struct RelayWindow {
  TempDir dir;
  Paths paths{"tarvex", (dir.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets;
  MainThread mainThread;
  SystemClock clock;
  UiHooks hooks;
  QStringList errors;
  QtEventLoop loop{mainThread};
  std::unique_ptr<MainWindow> window;

  // Without a settings file: a first start.
  struct FirstStart {};
  explicit RelayWindow(FirstStart) {
    hooks.errorBox = [this](const QString& text) { errors.append(text); };
    window = std::make_unique<MainWindow>(loop, mainThread, clock, paths, secrets, hooks);
  }
  explicit RelayWindow(int clientPort, const std::string& rawLogFolder = "", int pbxPort = 1) {
    WriteFile(paths.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                                        "\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                                        "ClientIPport=" +
                                        std::to_string(clientPort) +
                                        "\n[System]\nRawLogEnabled=0\nRawLogFolder=" + rawLogFolder + "\n");
    hooks.errorBox = [this](const QString& text) { errors.append(text); };
    window = std::make_unique<MainWindow>(loop, mainThread, clock, paths, secrets, hooks);
  }
  ~RelayWindow() {
    if (window) window->Stop();
  }

  Application& App() { return window->App(); }
  int BoundPort() { return App().Hub()->BoundPort(); }
  // The system-log rows whose text starts with prefix.
  QStringList Rows(const QString& prefix) const {
    QStringList found;
    QtRowView* list = window->SystemLogWidget();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(1).startsWith(prefix)) found.append(list->topLevelItem(i)->text(1));
    return found;
  }
};

}  // namespace tarvex::test
