#pragma once
// The About box: the program's name and version, the Qt version, the settings file in
// use, and the maker's links (web page, e-mail, donation page, the icons' credit),
// each shown only when the build was given its address. A fresh box is made for every
// Run.
//
// Threads: main thread only.

#include <QDialog>
#include <QString>

#include "ui/UiHooks.h"

class QDialogButtonBox;
class QFrame;
class QLabel;
class QPushButton;

namespace tarvex {

class ClickLabel;
class Dpi96;

// The addresses the About box links to; an empty one leaves its link out.
struct AboutLinks {
  QString web;     // a full web address
  QString email;   // an e-mail address, opened as a mailto: link
  QString donate;  // the donation page
  QString icons;   // the icons' provider, opened by a double-click on the credit line
  // The build's addresses (CMake cache variables TARVEX_WEB_ADDRESS, ...; none by default).
  static AboutLinks FromBuild();
};

class AboutDialog final : public QDialog {
  Q_OBJECT

 public:
  // The box's widgets, for tests and screenshots. Links without an address are hidden.
  struct Widgets {
    QLabel* programIcon = nullptr;
    ClickLabel* title = nullptr;
    QLabel* version = nullptr;
    QLabel* qtVersion = nullptr;
    QLabel* settingsFile = nullptr;
    ClickLabel* webLink = nullptr;
    ClickLabel* emailLink = nullptr;
    QFrame* donateFrame = nullptr;
    QLabel* donateIcon = nullptr;
    ClickLabel* donateLink = nullptr;
    ClickLabel* iconCredit = nullptr;
    QPushButton* okButton = nullptr;
  };

  // hooks must outlive the box; settingsFile: the settings file in use.
  AboutDialog(const UiHooks& hooks, const QString& settingsFile,
              const AboutLinks& links = AboutLinks::FromBuild(), QWidget* parent = nullptr);

  // Opens a fresh About box, modal to parent, and returns it at once; it deletes
  // itself once closed.
  static AboutDialog* Open(const UiHooks& hooks, const QString& settingsFile, QWidget* parent = nullptr);

  // The version text: "v" followed directly by the program's four-part version.
  static QString VersionText();
  // "Qt " and the version of the Qt library the program runs with.
  static QString QtVersionText();

  const Widgets& Ui() const { return ui_; }

 private:
  // The parts of the box, made by the constructor in this order.
  void MakeNameAndVersions(const Dpi96& dpi);    // the program's icon, name and versions
  void MakeLinks();                              // the web page and the e-mail address
  void MakeDonation(const Dpi96& dpi);           // the donation box
  QDialogButtonBox* MakeButtons();               // OK
  void MakeFooter(const QString& settingsFile);  // the settings file in use, the icons' credit
  void LayOut(const Dpi96& dpi, QDialogButtonBox* buttons);
  void OpenAddress(const QString& address);

  const UiHooks& hooks_;
  AboutLinks links_;
  Widgets ui_;
};

}  // namespace tarvex
