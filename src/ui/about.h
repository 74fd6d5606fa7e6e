#pragma once
// The About box TAboutDlg: the program's name and version, the maker's links, a
// donation link and the icons' credit line. A fresh box is made for every ShowAbout.
//
// Threads: main thread only.

#include <QDialog>
#include <QLabel>

#include "ui/UiHooks.h"

class QFrame;
class QPushButton;

namespace tarvex {

// A label that reports clicks and double-clicks, for the box's links.
class ClickLabel final : public QLabel {
  Q_OBJECT

 public:
  explicit ClickLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

 signals:
  void clicked();
  void doubleClicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class TAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  // hooks must outlive the box.
  TAboutDlg(const UiHooks& hooks, QWidget* parent = nullptr);

  // Shows a fresh About box modally until it is closed.
  static void ShowAbout(const UiHooks& hooks, QWidget* parent = nullptr);

  // The version text: "v" followed directly by the program's four-part version.
  static QString VersionText();

  // Handlers: the clicked link label's caption, the donation page, the icons' page.
  void lbWwwUrlClick(QLabel* sender);
  void lbDonateClick();
  void Label2DblClick();
  void Label1Click() {}
  void Label2Click() {}

  QLabel* Image1;
  ClickLabel* Label1;
  QLabel* VersionLbl;
  ClickLabel* lbWwwUrl;
  ClickLabel* lbEmailUrl;
  QFrame* Bevel1;
  QLabel* Image2;
  ClickLabel* lbDonate;
  ClickLabel* Label2;
  QPushButton* BitBtn1;

 private:
  void Open(const QString& address);
  const UiHooks& hooks_;
};

}  // namespace tarvex
