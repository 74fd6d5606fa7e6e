#pragma once
// The About box: the program's name and version, the maker's links, a donation link
// and the icons' credit line. A fresh box is made for every Run.
//
// Threads: main thread only.

#include <QDialog>

#include "ui/UiHooks.h"

class QFrame;
class QLabel;
class QPushButton;

namespace tarvex {

class ClickLabel;

class AboutDialog final : public QDialog {
  Q_OBJECT

 public:
  // The box's widgets, for tests and screenshots.
  struct Widgets {
    QLabel* programIcon = nullptr;
    ClickLabel* title = nullptr;
    QLabel* version = nullptr;
    ClickLabel* webLink = nullptr;
    ClickLabel* emailLink = nullptr;
    QFrame* donateFrame = nullptr;
    QLabel* donateIcon = nullptr;
    ClickLabel* donateLink = nullptr;
    ClickLabel* iconCredit = nullptr;
    QPushButton* okButton = nullptr;
  };

  // hooks must outlive the box.
  explicit AboutDialog(const UiHooks& hooks, QWidget* parent = nullptr);

  // Shows a fresh About box modally until it is closed.
  static void Run(const UiHooks& hooks, QWidget* parent = nullptr);

  // The version text: "v" followed directly by the program's four-part version.
  static QString VersionText();

  const Widgets& Ui() const { return ui_; }

 private:
  // Opens the address a link label shows.
  void OpenLinkOf(const QLabel* link);
  void OpenDonationPage();
  void OpenIconsPage();
  void Open(const QString& address);

  const UiHooks& hooks_;
  Widgets ui_;
};

}  // namespace tarvex
