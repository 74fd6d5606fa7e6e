#pragma once
// The window tests' frame: a Qt Test run in a settings folder of its own, and modal dialog answers.
//
// The settings folder is made before Qt starts; a hook answers a modal dialog from
// inside its own event loop.

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <optional>

#include "TestSupport.h"

namespace tarvex::test {

// A runModal hook that really runs the dialog modally and, once its loop runs,
// calls act(dialog); act answers it (a click, a close). A dialog still open after
// the deadline is rejected, so a broken answer fails the test instead of hanging it.
template <typename Dialog>
std::function<int(QDialog&)> Answer(std::function<void(Dialog&)> act, int deadlineMs = 10000) {
  return [act, deadlineMs](QDialog& dialog) {
    QTimer::singleShot(0, &dialog, [act, &dialog] { act(static_cast<Dialog&>(dialog)); });
    QTimer::singleShot(deadlineMs, &dialog, [&dialog] {
      if (dialog.isVisible()) dialog.reject();
    });
    return dialog.exec();
  };
}

// Runs the Qt Test object with a fresh settings folder of its own.
template <typename TestObject>
int RunGuiTest(int argc, char** argv) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.str());
  // No desktop session: nothing may reach a real password store or keyring.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  QApplication app(argc, argv);
  TestObject test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace tarvex::test
