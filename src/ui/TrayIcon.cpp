/*
 * Forwards clicks on the tray icon and its menu to the window's callback and actions, and shows
 * the relay state it is handed as a badge and a tooltip. The constructor wires everything up, but
 * nothing appears in the tray until ShowIfAvailable is called. Show, Settings, About and a click
 * that reveals the window share the showWindow_ callback.
 */
#include "ui/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <utility>

namespace tarvex {

TrayIcon::TrayIcon(QWidget& window, std::function<void()> showWindow, QAction* settingsAction,
                   QAction* aboutAction, QAction* exitAction, QObject* parent)
    : QObject(parent),
      window_(window),
      showWindow_(std::move(showWindow)),
      icon_(new QSystemTrayIcon(this)),
      menu_(new QMenu) {
  menu_->setObjectName("trayMenu");
  QAction* show = menu_->addAction("&Show");
  show->setObjectName("trayShowAction");
  connect(show, &QAction::triggered, this, [this] { showWindow_(); });
  // Settings and About open over the window, so it comes to the front first.
  for (auto [action, name] :
       {std::pair{settingsAction, "traySettingsAction"}, std::pair{aboutAction, "trayAboutAction"}}) {
    QAction* item = menu_->addAction(action->text());
    item->setObjectName(name);
    connect(item, &QAction::triggered, this, [this, target = action] {
      showWindow_();
      target->trigger();
    });
  }
  menu_->addSeparator();
  QAction* exit = menu_->addAction(exitAction->text());
  exit->setObjectName("trayExitAction");
  // Exit goes straight to the window's action, without showing the window first.
  connect(exit, &QAction::triggered, exitAction, &QAction::trigger);
  // While a dialog is open over the window, the menu offers only Show.
  connect(menu_, &QMenu::aboutToShow, this, [this, show] {
    const bool dialogOpen = QApplication::activeModalWidget() != nullptr;
    // Set afresh at each opening, so the entries work again once the dialog has closed.
    for (QAction* action : menu_->actions())
      if (action != show && !action->isSeparator()) action->setEnabled(!dialogOpen);
  });
  icon_->setContextMenu(menu_);
  icon_->setIcon(BadgedProgramIcon(badge_));
  icon_->setToolTip("Tarvex");
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) ToggleWindow();
  });
}

TrayIcon::~TrayIcon() {
  icon_->hide();
  // The menu has no parent and setContextMenu does not take ownership, so it is deleted here;
  // icon_ is a child of this object and goes with it.
  delete menu_;
}

bool TrayIcon::ShowIfAvailable() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_->show();
  return true;
}

void TrayIcon::SetBadge(Badge badge) {
  if (badge == badge_) return;
  badge_ = badge;
  icon_->setIcon(BadgedProgramIcon(badge));
}

void TrayIcon::SetToolTip(const QString& text) {
  icon_->setToolTip(text.isEmpty() ? QStringLiteral("Tarvex") : text);
}

void TrayIcon::ToggleWindow() {
  // Qt counts a minimised window as visible, so without the second test a click would hide it
  // instead of restoring it.
  if (window_.isVisible() && !window_.isMinimized()) {
    window_.hide();
  } else {
    showWindow_();
  }
}

}  // namespace tarvex
