#pragma once
// The program's icon in the desktop's tray, where the desktop has one: the program
// icon with a badge for the relay's state, the status line as its tooltip, a menu
// with Show, Settings, About and Exit, and a left click that shows or hides the
// window. It is an extra way to see the state: closing the window still ends the
// program.
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <functional>

#include "ui/Icons.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tarvex {

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  // window: the window a click shows or hides; showWindow brings it back to the front.
  // Settings and About show the window first, then trigger the window's action; Exit
  // triggers the window's exit action. None is owned.
  TrayIcon(QWidget& window, std::function<void()> showWindow, QAction* settingsAction, QAction* aboutAction,
           QAction* exitAction, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Puts the icon into the tray when the desktop has one; false when it has none.
  bool ShowIfAvailable();
  void SetBadge(Badge badge);
  void SetToolTip(const QString& text);
  // A left click: hides a window that is shown, shows one that is hidden or minimised.
  void ToggleWindow();

  QSystemTrayIcon* Icon() const { return icon_; }
  QMenu* Menu() const { return menu_; }
  Badge CurrentBadge() const { return badge_; }

 private:
  QWidget& window_;
  std::function<void()> showWindow_;
  QSystemTrayIcon* icon_;
  QMenu* menu_;
  Badge badge_ = Badge::kLinkDown;
};

}  // namespace tarvex
