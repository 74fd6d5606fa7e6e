// The setup dialog and the About box, answered through their hooks.

#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <filesystem>
#include <optional>

#include "GuiTest.h"
#include "MemorySecretStore.h"
#include "OrdinaryUser.h"
#include "core/SettingsCheck.h"
#include "core/Texts.h"
#include "platform/Paths.h"
#include "platform/SerialLine.h"
#include "platform/Version.h"
#include "settings/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/ClickLabel.h"
#include "ui/SettingsDialog.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

// Opens the dialog on data as the window does and waits until the closed dialog has
// deleted itself; whether OK was accepted (data then holds the dialog's fields).
bool RunSettings(Settings& data, const UiHooks& hooks) {
  // Written by the accept handler alone, so a dialog closed by Cancel, Escape or its close button
  // leaves it false and RunSettings reports that.
  bool accepted = false;
  // A QPointer becomes null when its dialog is destroyed. The wait below watches for exactly that,
  // which a plain pointer could not show.
  const QPointer<SettingsDialog> dialog =
      SettingsDialog::Open(data, hooks, nullptr, [&](SettingsDialog& shown) {
        // The record is written in this handler and nowhere else in RunSettings. The tests that
        // cancel rely on it when they compare the record before and after.
        shown.SaveTo(data);
        accepted = true;
      });
  // The wait runs the event loop, which a deferred deletion needs before it can take place. It
  // ends as soon as the pointer is null and gives up after ten seconds.
  const bool gone = QTest::qWaitFor([&dialog] { return dialog.isNull(); }, 10000);
  // QVERIFY leaves the function with a plain return when it fails, which a function returning bool
  // cannot do. Calling qVerify directly records the failure against the running test and lets the
  // function go on to return its result.
  QTest::qVerify(gone, "dialog.isNull()", "the closed dialog deletes itself", __FILE__, __LINE__);
  return accepted;
}

// A settings record with its own temporary folder and secret store, so that each test starts from
// the same known values. The order of the members matters: paths is built from dir, and data from
// paths and secrets, so each must be declared before what uses it.
struct SettingsFixture {
  TempDir dir;
  Paths paths{"tarvex", (dir.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets;
  Settings data{paths, secrets};

  // The fields are set in code and no file is loaded. Together they form a record that OK accepts
  // unchanged, so a test that alters one field knows a refusal comes from that field. The ports
  // differ from one another (2301, 4000, and 9000 and 4443 in the send list), so the list does not
  // name the relay's own client port.
  SettingsFixture() {
    data.pbxAddress = "10.1.2.3";
    data.pbxPort = 2301;
    data.loginRequired = true;
    data.login = "SMDR";
    data.password = "s3cret";
    data.reconnectWhenIdle = true;
    data.idleMinutesBeforeReconnect = 15;
    data.clientListenAddress = "127.0.0.1";
    data.clientPort = 4000;
    data.allowClients = "10.0.0.0/8, 192.168.1.20";
    data.catchUpClients = "127.0.0.2, ::1";
    data.stayConnected = true;
    data.rawLogEnabled = true;  // the catch-up list needs it
    // The trailing slash is deliberate test data: the dialog must show and save the text exactly
    // as it stands, slash included.
    data.rawLogFolder = (dir.path() / "raw").string() + "/";
    data.pbxInput = "connect";
    data.serialDevice = "/dev/ttyUSB0";
    data.serialSpeed = "9600";
    data.serialFormat = "8N1";
    data.serialFlow = "none";
    data.sendTo = "10.0.0.5:9000, tls://hq.example.com:4443";
  }
};

// Every field of the record, for "nothing changed".
std::string Snapshot(const Settings& d) {
  // Joins the values with bars so that one comparison covers them together and a failure prints
  // both records. A setting takes part only when it is listed here: closeToTray is not, and
  // okWithoutChangeReturnsTrue checks it by itself.
  return d.pbxAddress + "|" + std::to_string(d.pbxPort) + "|" + std::to_string(d.loginRequired) + "|" +
         d.login + "|" + d.password + "|" + std::to_string(d.reconnectWhenIdle) + "|" +
         std::to_string(d.idleMinutesBeforeReconnect) + "|" + d.clientListenAddress + "|" +
         std::to_string(d.clientPort) + "|" + d.allowClients + "|" + d.catchUpClients + "|" +
         std::to_string(d.stayConnected) + "|" + std::to_string(d.rawLogEnabled.load()) + "|" +
         d.rawLogFolder + "|" + d.pbxInput + "|" + d.serialDevice + "|" + d.serialSpeed + "|" +
         d.serialFormat + "|" + d.serialFlow + "|" + d.sendTo;
}

// Replaces the field's text by key events, so the validator and the length limit see each
// character as they would from a user. setText would go past the validator. Empty keys simply
// leave the field cleared.
void Retype(QLineEdit* edit, const QString& keys) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, keys);
}

// The widgets that take focus by Tab, in chain order, starting after from.
QList<QWidget*> FocusChain(QWidget* from, int steps) {
  // Follows Qt's focus chain, which is a ring, until it comes back to from or has collected steps
  // widgets. The chain also holds widgets that are disabled or on a page not in front, so one pass
  // reaches the controls of several pages. FocusWalk is the counterpart that shows where the key
  // really leads.
  QList<QWidget*> chain;
  for (QWidget* w = from->nextInFocusChain(); w != from && chain.size() < steps; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.append(w);
  return chain;
}

// The widget that has the keyboard focus after each of count presses of key (Tab or
// Backtab), starting from start.
QList<QWidget*> FocusWalk(QWidget* start, Qt::Key key, int count) {
  // Presses the key on whatever has the focus and notes where the focus went, so disabled and
  // hidden widgets are passed over as they are for a user. With count equal to the number of stops
  // on a page, the walk ends where it began.
  QList<QWidget*> walk;
  start->setFocus(Qt::OtherFocusReason);
  for (int i = 0; i < count; ++i) {
    QWidget* focused = QApplication::focusWidget();
    // When a press loses the focus, a null is already the last entry of the walk. Stopping here
    // leaves the list too short to match, and Names prints the null as "(none)".
    if (focused == nullptr) break;
    QTest::keyClick(focused, key);
    walk.append(QApplication::focusWidget());
  }
  return walk;
}

// Turns a walk into text for a failure message. Null entries are allowed, since FocusWalk may
// record one.
QString Names(const QList<QWidget*>& widgets) {
  QStringList names;
  for (QWidget* w : widgets) names.append(w ? w->objectName() : QString("(none)"));
  return names.join(", ");
}

// A widget's rectangle in its window's coordinates.
QRect InWindow(const QWidget* w) {
  // geometry() is relative to a widget's parent, so rectangles from different group boxes cannot
  // be compared with each other. Mapping the top left corner to the window puts them in one
  // coordinate system.
  return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

}  // namespace

// The private slots are the test functions that Qt Test runs. Some build a dialog directly and
// look at its widgets. Others go through RunSettings with a runModal hook, whose lambda plays the
// user while the dialog is open, and then check the record that comes back. Values seen inside
// such a lambda are mostly copied into locals and checked after the dialog has closed.
class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void setupShowsEveryFieldAfterLoadFromData();
  void setupControlsHaveTheirCaptionsAndPlaces();
  void setupPagesGrowWithTheFont();
  void setupFocusOrder();
  void tabWalksEachPageInTheFocusOrder();
  void inputChoiceEnablesTheFieldsThatApply();
  void inputAndSerialLineGoIntoTheRecord();
  void portFieldsTakeDigitsAndTheUsualEditingKeys();
  void okIsRefusedWithTheReasonBesideTheField();
  void sendListIsRefusedAsTheRelayRefusesIt();
  void rawLogFolderIsCheckedBeforeOk();
  void portTextsBecomePortsAfterOk();
  void okWithoutChangeReturnsTrue();
  void cancelAndCloseChangeNothing();
  void rawLogFolderExistsOnceTheDialogOpened();
  void folderPickerReplacesTheText();
  void settingsDialogAndFolderPickerOpenWithoutWaiting();
  void aboutShowsVersionAndOpensLinks();
  void aboutWithoutAddressesShowsNoLinks();
};

// Reads the widgets straight after LoadFrom, without showing the dialog, so it checks the transfer
// of the values and nothing that depends on a window being on screen.
void DialogsTest::setupShowsEveryFieldAfterLoadFromData() {
  SettingsFixture s;
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  QCOMPARE(dialog.windowTitle(), QString("SetupDlg"));
  QCOMPARE(dialog.Ui().pages->currentIndex(), 0);
  QCOMPARE(dialog.Ui().pbxAddressEdit->text(), QString("10.1.2.3"));
  QCOMPARE(dialog.Ui().pbxPortEdit->text(), QString("2301"));
  QVERIFY(dialog.Ui().loginRequiredCheck->isChecked());
  QCOMPARE(dialog.Ui().loginEdit->text(), QString("SMDR"));
  QCOMPARE(dialog.Ui().passwordEdit->text(), QString("s3cret"));
  QCOMPARE(dialog.Ui().passwordEdit->echoMode(), QLineEdit::Password);
  // The password must be in the field but not readable on screen: the displayed text differs from
  // the real one yet has one mask character for each of the six characters of "s3cret".
  QVERIFY(dialog.Ui().passwordEdit->displayText() != dialog.Ui().passwordEdit->text());
  QCOMPARE(dialog.Ui().passwordEdit->displayText().size(), 6);
  QCOMPARE(dialog.Ui().clientPortEdit->text(), QString("4000"));
  QCOMPARE(dialog.Ui().allowedClientsEdit->text(), QString("10.0.0.0/8, 192.168.1.20"));
  QCOMPARE(dialog.Ui().catchUpClientsEdit->text(), QString("127.0.0.2, ::1"));
  QVERIFY(dialog.Ui().stayConnectedCheck->isChecked());
  QVERIFY(dialog.Ui().rawLogEnabledCheck->isChecked());
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString::fromStdString(s.data.rawLogFolder));
}

// The mnemonic letter of a caption ("PBX IP &port": 'p'), or 0 when it has none.
QChar Mnemonic(const QString& caption) {
  // The bound i + 1 leaves out an ampersand at the very end, which has no letter after it. A
  // doubled ampersand stands for a literal one, so both are skipped: in "A && &B" the pair is
  // passed over and the result is 'b'. Lower case makes "&Port" and "&port" count as the same
  // letter.
  for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return caption[i + 1].toLower();
  }
  return QChar();
}

// The caption a widget shows (a label's, a button's or a check box's text).
QString CaptionOf(QWidget* w) {
  // QAbstractButton covers push buttons, tool buttons and check boxes alike. Other widgets, such
  // as line edits, give an empty text, so messages add the object name as well.
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return QString();
}

// The first control of the dialog's pages, OK or Cancel that lies partly outside the
// dialog, is narrower than it needs to show its text, or covers another: its name and
// caption, or an empty text when every one shows whole. Leaves the first page in front.
QString LayoutFault(SettingsDialog& dialog) {
  // Needs a dialog that is already shown, because it looks at visible widgets only. Each page is
  // brought to the front in turn, since the controls of the other pages are hidden until then.
  const auto& ui = dialog.Ui();
  const auto name = [](QWidget* w) { return w->objectName() + " " + CaptionOf(w); };
  QString fault;
  for (QWidget* page : {ui.mainPage, ui.loggingPage, ui.sendingPage}) {
    ui.pages->setCurrentWidget(page);
    QList<QWidget*> shown;
    // Frames and group boxes are not collected, because they surround other controls and would
    // count as covering them. Widgets whose parent is a line edit or a combo box are left out for
    // the same reason: they lie inside their owner.
    for (QWidget* w : page->findChildren<QWidget*>())
      if (w->isVisible() && (qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w)))
        if (!qobject_cast<QLineEdit*>(w->parentWidget()) && !qobject_cast<QComboBox*>(w->parentWidget()))
          shown.append(w);
    // OK and Cancel are outside the pages but visible with each of them, so they join every page's
    // list and are checked against that page's controls.
    shown << ui.okButton << ui.cancelButton;
    // The search ends at the first control with a fault, so the message names one control. If that
    // control both lies outside and is cut short, the second text replaces the first.
    for (QWidget* w : shown) {
      if (!fault.isEmpty()) break;
      if (!dialog.rect().contains(InWindow(w))) fault = name(w) + " lies outside the dialog";
      // Line edits are exempt because they scroll: a text longer than the field is normal there.
      // For a label, button or combo box, less than the minimum size hint means its text does not
      // fit.
      if (w->width() < w->minimumSizeHint().width() && !qobject_cast<QLineEdit*>(w))
        fault = name(w) + " is cut short";
      // Compares this control with each of the others on the page. Rectangles that merely touch do
      // not intersect, so controls set edge to edge pass.
      for (QWidget* other : shown)
        if (fault.isEmpty() && w != other && InWindow(w).intersects(InWindow(other)))
          fault = QString("'%1' %2 covers '%3' %4")
                      .arg(CaptionOf(w), w->objectName(), CaptionOf(other), other->objectName());
    }
  }
  ui.pages->setCurrentWidget(ui.mainPage);
  return fault;
}

// Checks the fixed parts of the dialog in three steps: the captions and the choices, then for each
// field the label that leads to it and where it stands, and last the mnemonics and the layout as a
// whole. The dialog is shown first because places and visibility are settled only then.
void DialogsTest::setupControlsHaveTheirCaptionsAndPlaces() {
  SettingsFixture s;
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  const auto& ui = dialog.Ui();
  // Laid out by Qt's layouts, at least as large as designed, not resizable.
  QVERIFY(dialog.layout() != nullptr);
  QVERIFY(qobject_cast<QGridLayout*>(ui.pbxGroup->layout()) != nullptr);
  QVERIFY(qobject_cast<QGridLayout*>(ui.clientsGroup->layout()) != nullptr);
  QVERIFY(ui.mainPage->layout() != nullptr && ui.loggingPage->layout() != nullptr);
  QVERIFY(ui.buttons->buttons().contains(ui.okButton) && ui.buttons->buttons().contains(ui.cancelButton));
  QVERIFY2(dialog.width() >= 320 && dialog.height() >= 344,
           qPrintable(QString("%1x%2").arg(dialog.width()).arg(dialog.height())));
  // Equal minimum and maximum sizes are how a fixed-size window appears from outside. Comparing
  // them checks that it cannot be resized without naming a size, which depends on the font.
  QCOMPARE(dialog.minimumSize(), dialog.maximumSize());

  // The ampersands are removed here and below so that moving a mnemonic to another letter does not
  // break the caption checks. The mnemonics have their own check further down.
  QCOMPARE(ui.pages->tabText(0).remove('&'), QString("Main"));
  QCOMPARE(ui.pages->tabText(1).remove('&'), QString("Logging"));
  QCOMPARE(ui.pages->tabText(2).remove('&'), QString("Outgoing"));
  QCOMPARE(ui.pages->count(), 3);
  QCOMPARE(ui.pbxGroup->title(), QString("PBX"));
  QCOMPARE(ui.clientsGroup->title(), QString("Clients"));
  QCOMPARE(ui.loginRequiredCheck->text().remove('&'), QString("Login to PBX is required"));
  QCOMPARE(ui.stayConnectedCheck->text().remove('&'), QString("Stay connected to the PBX"));
  QCOMPARE(ui.rawLogEnabledCheck->text().remove('&'), QString("Enable logging of raw data"));
  QCOMPARE(ui.rawLogFolderLabel->text().remove('&'), QString("Folder for log files:"));
  // The folder field is made of an edit and a button. The label's buddy must be the edit inside
  // it, so that the label's mnemonic puts the cursor where the folder is typed.
  QCOMPARE(ui.rawLogFolderLabel->buddy(), static_cast<QWidget*>(ui.rawLogFolderEdit->Edit()));
  QCOMPARE(ui.newFileNote->text(), QString("New log file is created every day"));
  QCOMPARE(ui.okButton->text().remove('&'), QString("OK"));
  QCOMPARE(ui.cancelButton->text().remove('&'), QString("Cancel"));
  // The default button is what Return presses in the dialog. okWithoutChangeReturnsTrue depends on
  // it when it sends Return to the dialog itself.
  QVERIFY(ui.okButton->isDefault());
  QCOMPARE(
      ui.catchUpClientsEdit->toolTip(),
      QString("Addresses that get the records they missed while away, from the raw log; needs the raw log"));
  QStringList inputs, flows;
  // The input combo keeps its settings word as item data, apart from the text it shows, while the
  // flow combo shows the word itself. Hence itemData here and itemText for the flows. The order
  // counts too: cancelAndCloseChangeNothing picks serial by its index, 2.
  for (int i = 0; i < ui.pbxInputCombo->count(); ++i) inputs.append(ui.pbxInputCombo->itemData(i).toString());
  for (int i = 0; i < ui.serialFlowCombo->count(); ++i) flows.append(ui.serialFlowCombo->itemText(i));
  QCOMPARE(inputs, (QStringList{"connect", "listen", "serial"}));
  QCOMPARE(flows, (QStringList{"none", "xonxoff", "rtscts"}));

  // Every field has its caption in a label that leads to it, beside or above it.
  const std::pair<QWidget*, QString> captions[] = {
      {ui.pbxInputCombo, "PBX input"},
      {ui.pbxAddressEdit, "PBX IP address"},
      {ui.pbxPortEdit, "PBX IP port"},
      {ui.loginEdit, "Login"},
      {ui.passwordEdit, "Password"},
      {ui.serialDeviceEdit, "Serial device"},
      {ui.serialSpeedEdit, "Speed"},
      {ui.serialFormatEdit, "Format"},
      {ui.serialFlowCombo, "Flow control"},
      {ui.clientPortEdit, "IP port for client's requests"},
      {ui.allowedClientsEdit, "Allowed clients"},
      {ui.catchUpClientsEdit, "Catch-up clients"},
  };
  // Looks each label up through its buddy, not by name, because the buddy is what ties a caption
  // to its field for the mnemonic.
  for (const auto& [field, caption] : captions) {
    QLabel* found = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>())
      if (label->buddy() == field) found = label;
    QVERIFY2(found != nullptr, qPrintable(caption));
    QCOMPARE(found->text().remove('&'), caption);
    const QRect l = InWindow(found), f = InWindow(field);
    // The label must end left of the field or above it, with no overlap in that direction. The
    // next check then asks that a label beside its field is level with it: for a field 24 pixels
    // high the two centres may be at most 12 apart.
    QVERIFY2(l.right() < f.left() || l.bottom() < f.top(), qPrintable(caption));
    QVERIFY2(qAbs(l.center().y() - f.center().y()) <= f.height() / 2 || l.bottom() < f.top(),
             qPrintable(caption));
  }

  // A mnemonic on every caption, tab and button; on a page no two share a letter with
  // each other or with the tabs and buttons, which are always shown.
  QMap<QChar, QString> always;
  // Collects the letters in use whatever page is in front. Two tabs or buttons with the same
  // letter fail here already, before any page is looked at.
  for (const QString& text : {ui.pages->tabText(0), ui.pages->tabText(1), ui.pages->tabText(2),
                              ui.okButton->text(), ui.cancelButton->text()}) {
    QVERIFY2(!Mnemonic(text).isNull(), qPrintable(text));
    QVERIFY2(!always.contains(Mnemonic(text)), qPrintable(text));
    always.insert(Mnemonic(text), text);
  }
  for (QWidget* page : {ui.mainPage, ui.loggingPage, ui.sendingPage}) {
    // Each page starts from a copy of the shared letters. A letter may therefore serve on two
    // different pages, which are never in front together, but not twice on one page and not on a
    // page and a tab.
    QMap<QChar, QString> used = always;
    for (QWidget* w : page->findChildren<QWidget*>()) {
      // An ampersand in a label works as a mnemonic only when the label has a buddy, so plain
      // notes are passed over. Check boxes carry their own caption. The page need not be in front,
      // since texts can be read from hidden widgets.
      const bool captioned = qobject_cast<QCheckBox*>(w) ||
                             (qobject_cast<QLabel*>(w) && qobject_cast<QLabel*>(w)->buddy() != nullptr);
      if (!captioned) continue;
      const QString text = CaptionOf(w);
      const QChar letter = Mnemonic(text);
      QVERIFY2(!letter.isNull(), qPrintable(text + " has no mnemonic"));
      QVERIFY2(!used.contains(letter), qPrintable(text + " shares its mnemonic with " + used.value(letter)));
      used.insert(letter, text);
    }
  }
  // The Browse button is neither a check box nor a label, so the loop above does not see it. Here
  // it is asked only to have a shortcut.
  QVERIFY(!ui.rawLogFolderEdit->Button()->shortcut().isEmpty());

  // Whole inside the dialog, no visible control covering another.
  const QString laidOut = LayoutFault(dialog);
  QVERIFY2(laidOut.isEmpty(), qPrintable(laidOut));
  // The login box surrounds the login fields, the serial fields lie below the network ones.
  for (QWidget* w : {static_cast<QWidget*>(ui.loginRequiredCheck), static_cast<QWidget*>(ui.loginEdit),
                     static_cast<QWidget*>(ui.passwordEdit)})
    QVERIFY(ui.loginFrame->geometry().contains(w->geometry().translated(ui.loginFrame->pos())) ||
            ui.loginFrame->isAncestorOf(w));
  // Compared in window coordinates because the two fields need not have the same parent.
  QVERIFY(InWindow(ui.serialDeviceEdit).top() > InWindow(ui.pbxPortEdit).bottom());
}

// The size at the usual font is taken first as a measure, then a new dialog is built for each
// larger font and examined with LayoutFault. A new one is needed each time because the comparison
// is about the size a dialog gets when it is built under that font.
void DialogsTest::setupPagesGrowWithTheFont() {
  // The pages are laid out by the font, not by pixels: with a larger font every control
  // still shows whole, beside the others, and the dialog is larger than it is at the
  // usual font; it is never smaller than designed and never resizable.
  SettingsFixture s;
  const UiHooks hooks;
  const QFont usual = QApplication::font();
  QSize usualSize;
  {
    // The size is read without showing the dialog, so the constructor must already have settled
    // it. The inner scope destroys this dialog before the font changes.
    SettingsDialog dialog(hooks);
    usualSize = dialog.size();
  }
  // Puts the application's font back when the test ends. It has to be a destructor because
  // QVERIFY2 and QCOMPARE return at once on failure, and the tests that follow would otherwise run
  // with the enlarged font.
  struct FontBack {
    QFont font;
    ~FontBack() { QApplication::setFont(font); }
  } restore{usual};
  for (const double factor : {1.25, 1.5, 2.0}) {
    QFont larger = usual;
    // Scales the usual font, not the one from the round before, so the factors do not multiply. If
    // the usual font is 10 points, the rounds use 12.5, 15 and 20.
    larger.setPointSizeF(usual.pointSizeF() * factor);
    // Must come before the dialog is constructed, so that its layout is computed with the larger
    // font from the start.
    QApplication::setFont(larger);
    SettingsDialog dialog(hooks);
    dialog.LoadFrom(s.data);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QString label =
        QString("font x%1, dialog %2x%3").arg(factor).arg(dialog.width()).arg(dialog.height());
    const QString fault = LayoutFault(dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(label + ": " + fault));
    // Both sides must grow strictly. A dialog with a size fixed in pixels would keep its size here
    // and fail, even if its texts happened to fit.
    QVERIFY2(dialog.width() > usualSize.width() && dialog.height() > usualSize.height(), qPrintable(label));
    QVERIFY2(dialog.width() >= 320 && dialog.height() >= 344, qPrintable(label));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
  }
}

// Checks the order in which the controls are linked, across all three pages at once and whether or
// not they are enabled. What a user meets when pressing Tab on a page is the subject of
// tabWalksEachPageInTheFocusOrder.
void DialogsTest::setupFocusOrder() {
  SettingsFixture s;
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  const auto& ui = dialog.Ui();
  // OK is missing because the chain is read starting after it. The serial fields are listed
  // although the fixture's network input disables them, since being disabled does not take a
  // widget out of the chain.
  const QList<QWidget*> expected = {ui.cancelButton,       ui.pages,
                                    ui.pbxInputCombo,      ui.pbxAddressEdit,
                                    ui.pbxPortEdit,        ui.loginRequiredCheck,
                                    ui.loginEdit,          ui.passwordEdit,
                                    ui.serialDeviceEdit,   ui.serialSpeedEdit,
                                    ui.serialFormatEdit,   ui.serialFlowCombo,
                                    ui.clientPortEdit,     ui.allowedClientsEdit,
                                    ui.catchUpClientsEdit, ui.stayConnectedCheck,
                                    ui.rawLogEnabledCheck, ui.rawLogFolderEdit->Edit(),
                                    ui.sendToEdit};
  // The dialog's own controls in chain order (the tab bar's inner parts left out).
  QList<QWidget*> chain;
  // Keeps the widgets named above and drops the rest. Besides the tab bar's parts, that drops the
  // Browse button and some check boxes of the Logging page, whose places are checked by the Tab
  // walk instead. The limit of 60 counts the widgets collected.
  for (QWidget* w : FocusChain(ui.okButton, 60))
    if (expected.contains(w) && !chain.contains(w)) chain.append(w);
  QCOMPARE(chain, expected);
  // It opens with the focus on its first field.
  dialog.show();
  // Waits for the window to be active and not just exposed, because focusWidget reports a widget
  // only while its window has the keyboard.
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ui.pbxInputCombo));
}

// Walks each page by real key presses, forwards and backwards. The logging page's list names its
// Browse button and check boxes, which setupFocusOrder leaves out.
void DialogsTest::tabWalksEachPageInTheFocusOrder() {
  SettingsFixture s;  // connect, login required: the serial fields are disabled and skipped
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  const auto& ui = dialog.Ui();
  // The keyboard focus lands on the tab bar inside the tab widget, so the walks list the bar where
  // the chain in setupFocusOrder lists the tab widget itself.
  QWidget* const tabBar = ui.pages->tabBar();
  // Tab from OK through the buttons, the page's tab and the page's controls, back to OK;
  // Shift+Tab the same way back.
  const QList<QWidget*> mainPage = {ui.cancelButton,
                                    tabBar,
                                    ui.pbxInputCombo,
                                    ui.pbxAddressEdit,
                                    ui.pbxPortEdit,
                                    ui.loginRequiredCheck,
                                    ui.loginEdit,
                                    ui.passwordEdit,
                                    ui.clientPortEdit,
                                    ui.allowedClientsEdit,
                                    ui.catchUpClientsEdit,
                                    ui.stayConnectedCheck,
                                    ui.okButton};
  const QList<QWidget*> loggingPage = {ui.cancelButton,
                                       tabBar,
                                       ui.rawLogEnabledCheck,
                                       ui.rawLogFolderEdit->Edit(),
                                       ui.rawLogFolderEdit->Button(),
                                       ui.notifyWhenHiddenCheck,
                                       ui.askBeforeExitCheck,
                                       ui.closeToTrayCheck,
                                       ui.okButton};
  const QList<QWidget*> sendingPage = {ui.cancelButton, tabBar, ui.sendToEdit, ui.okButton};
  const std::pair<QWidget*, QList<QWidget*>> pages[] = {
      {ui.mainPage, mainPage}, {ui.loggingPage, loggingPage}, {ui.sendingPage, sendingPage}};
  for (const auto& [page, order] : pages) {
    ui.pages->setCurrentWidget(page);
    // As many presses as the list has entries: starting on OK, the first press must reach Cancel
    // and the last must return to OK, which shows that the ring closes.
    const QList<QWidget*> forward = FocusWalk(ui.okButton, Qt::Key_Tab, int(order.size()));
    QVERIFY2(forward == order, qPrintable(page->objectName() + ": " + Names(forward)));
    // Builds the Shift+Tab order from the Tab order. On the sending page Cancel, tab bar, send
    // list, OK is reversed to OK, send list, tab bar, Cancel. The walk starts on OK, so OK moves
    // from the front to the end: send list, tab bar, Cancel, OK.
    QList<QWidget*> back = order;
    std::reverse(back.begin(), back.end());
    back.removeFirst();
    back.append(ui.okButton);
    const QList<QWidget*> backward = FocusWalk(ui.okButton, Qt::Key_Backtab, int(back.size()));
    QVERIFY2(backward == back, qPrintable(page->objectName() + " backwards: " + Names(backward)));
  }
}

// Checks which fields are enabled for each input, with and without a required login. The choices
// are made on the widgets after loading, so it is the dialog's reaction to a change that is tested
// and not just the state after LoadFrom.
void DialogsTest::inputChoiceEnablesTheFieldsThatApply() {
  // One bit for each group of fields that is switched together. A case states its enabled groups
  // by or-ing the bits, and a field is expected to be enabled when its bit is among them.
  enum : unsigned { kAddr = 1, kPort = 2, kLoginBox = 4, kLogin = 8, kSerial = 16 };
  struct Case {
    const char* input;
    bool loginRequired;
    unsigned enabled;
  };
  // With listen the login box is off whether or not a login is required, so both listen rows are
  // the same. With the other inputs the box is on, and the login and password fields follow its
  // tick.
  const Case cases[] = {
      {"connect", true, kAddr | kPort | kLoginBox | kLogin},
      {"connect", false, kAddr | kPort | kLoginBox},
      {"listen", true, kAddr | kPort},
      {"listen", false, kAddr | kPort},
      {"serial", true, kSerial | kLoginBox | kLogin},
      {"serial", false, kSerial | kLoginBox},
  };
  for (const Case& c : cases) {
    const QString label = QString("%1, login %2").arg(c.input).arg(c.loginRequired);
    SettingsFixture s;
    const UiHooks hooks;
    SettingsDialog dialog(hooks);
    dialog.LoadFrom(s.data);
    const auto& ui = dialog.Ui();
    // Chosen in the dialog, as a user does: the fields follow at once.
    ui.pbxInputCombo->setCurrentIndex(ui.pbxInputCombo->findData(QString(c.input)));
    // For listen the check box is disabled, but setChecked still changes its state. The two listen
    // rows therefore differ in the tick and must show the same fields.
    ui.loginRequiredCheck->setChecked(c.loginRequired);
    // The mask ~0u has every bit set, so it meets any case's set and marks a field that stays
    // enabled with each input.
    const std::pair<QWidget*, unsigned> fields[] = {
        {ui.pbxAddressEdit, kAddr},    {ui.pbxPortEdit, kPort},        {ui.loginRequiredCheck, kLoginBox},
        {ui.loginEdit, kLogin},        {ui.passwordEdit, kLogin},      {ui.serialDeviceEdit, kSerial},
        {ui.serialSpeedEdit, kSerial}, {ui.serialFormatEdit, kSerial}, {ui.serialFlowCombo, kSerial},
        {ui.clientPortEdit, ~0u},      {ui.allowedClientsEdit, ~0u},   {ui.catchUpClientsEdit, ~0u},
        {ui.pbxInputCombo, ~0u}};
    for (const auto& [field, bit] : fields) {
      // For connect without a login the set is 1 + 2 + 4 = 7. The login field's bit is 8, and 7 &
      // 8 is 0, so it must be disabled. The port's bit is 2, and 7 & 2 is not 0, so it must be
      // enabled.
      const bool expected = (c.enabled & bit) != 0;
      QVERIFY2(field->isEnabled() == expected, qPrintable(label + ": " + field->objectName()));
      // Its caption follows it.
      for (QLabel* caption : dialog.findChildren<QLabel*>())
        if (caption->buddy() == field) QVERIFY2(caption->isEnabled() == expected, qPrintable(label));
    }
  }
}

// Takes serial settings from the record into the dialog, changes some as a user would, and reads
// them back from the saved record. The second run starts from the record that the first one saved.
void DialogsTest::inputAndSerialLineGoIntoTheRecord() {
  SettingsFixture s;
  s.data.pbxInput = "SERIAL";  // either letter case, as the file takes it
  s.data.serialDevice = "/dev/ttyUSB7";
  s.data.serialSpeed = "19200";
  s.data.serialFormat = "7E2";
  s.data.serialFlow = "RtsCts";
  UiHooks hooks;
  QString shownInput, shownFlow;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    const auto& ui = dlg.Ui();
    // Copied out here and compared after the dialog has closed. The record held "SERIAL" and
    // "RtsCts", so the lower-case words expected below show that the letter case was ignored when
    // the entries were chosen.
    shownInput = ui.pbxInputCombo->currentData().toString();
    shownFlow = ui.serialFlowCombo->currentText();
    QCOMPARE(ui.serialDeviceEdit->text(), QString("/dev/ttyUSB7"));
    QCOMPARE(ui.serialSpeedEdit->text(), QString("19200"));
    QCOMPARE(ui.serialFormatEdit->text(), QString("7E2"));
    Retype(ui.serialSpeedEdit, "115200");
    Retype(ui.serialFormatEdit, "8n1");
    ui.serialFlowCombo->setCurrentIndex(ui.serialFlowCombo->findText("xonxoff"));
    QTest::mouseClick(ui.okButton, Qt::LeftButton);
  });
  QVERIFY(RunSettings(s.data, hooks));
  QCOMPARE(shownInput, QString("serial"));
  QCOMPARE(shownFlow, QString("rtscts"));
  // Saved as the combo's own word in lower case, whatever the record held before. The format below
  // is different: "8n1" stays as it was typed.
  QCOMPARE(s.data.pbxInput, std::string("serial"));
  QCOMPARE(s.data.serialDevice, std::string("/dev/ttyUSB7"));
  QCOMPARE(s.data.serialSpeed, std::string("115200"));
  QCOMPARE(s.data.serialFormat, std::string("8n1"));
  QCOMPARE(s.data.serialFlow, std::string("xonxoff"));
  // What the dialog saved is what the settings take.
  SerialLine line;
  // Parses the saved texts with the settings' own method, so the test would notice if the dialog
  // saved a text that the settings then read differently.
  QVERIFY(s.data.PbxInput(&line) == PbxInputKind::kSerial);
  QCOMPARE(line.speed, 115200);
  QVERIFY(line.flow == SerialFlow::kXonXoff);

  // Listen chosen: saved as such; a record without an input shows connect.
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) {
    dlg.Ui().pbxInputCombo->setCurrentIndex(dlg.Ui().pbxInputCombo->findData(QString("listen")));
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  QVERIFY(RunSettings(s.data, hooks));
  QCOMPARE(s.data.pbxInput, std::string("listen"));
  SettingsFixture fresh;
  const UiHooks none;
  SettingsDialog dialog(none);
  dialog.LoadFrom(fresh.data);
  QCOMPARE(dialog.Ui().pbxInputCombo->currentData().toString(), QString("connect"));
  QCOMPARE(dialog.Ui().serialFlowCombo->currentText(), QString("none"));
}

// Covers the keys that a digits-only field might wrongly swallow: select all, undo, paste and
// Backspace must still work. Both port fields go through the same steps.
void DialogsTest::portFieldsTakeDigitsAndTheUsualEditingKeys() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  for (QLineEdit* edit : {dialog.Ui().pbxPortEdit, dialog.Ui().clientPortEdit}) {
    const QString name = edit->objectName();
    QVERIFY2(qobject_cast<const QIntValidator*>(edit->validator()) != nullptr, qPrintable(name));
    // Only digits get in: no letters, blanks, signs or full stops.
    Retype(edit, "1a2.b3 -x");
    // Each key is judged on its own. From "1a2.b3 -x" the keys 1, 2 and 3 pass, and the others are
    // dropped without ending the input.
    QCOMPARE(edit->text(), QString("123"));
    // Ctrl+A selects the whole text, so typing replaces it.
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(edit->selectedText(), QString("123"));
    QTest::keyClicks(edit, "40");
    QCOMPARE(edit->text(), QString("40"));
    // Undo brings the text back.
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    // Asks only that the text is no longer "40". How many steps one undo takes back is up to the
    // line edit, so no exact text is expected.
    QVERIFY2(edit->text() != QString("40"), qPrintable(name + ": " + edit->text()));
    // Paste takes digits, and refuses what is not a number.
    Retype(edit, "");
    QApplication::clipboard()->setText("2300");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), QString("2300"));
    QApplication::clipboard()->setText("ab");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    // A paste is judged as a whole: "ab" is turned down and the earlier "2300" stays as it was.
    QCOMPARE(edit->text(), QString("2300"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString("230"));
  }
  // The other fields take any character.
  Retype(dialog.Ui().pbxAddressEdit, "pbx.local");
  QCOMPARE(dialog.Ui().pbxAddressEdit->text(), QString("pbx.local"));
}

// Each row puts one text into one field, presses OK from another page and notes what the dialog
// did. Refused rows are then corrected within the same hook, so every row must end with an
// accepted dialog and the rows differ in whether it stayed open first. The checks on the notes
// come after the dialog has closed.
void DialogsTest::okIsRefusedWithTheReasonBesideTheField() {
  // The values are used as indexes into the arrays fields and fixes in the hook below. The three
  // lists must keep the same order.
  enum Field { kAddress, kPbxPort, kClientPort, kDevice, kSpeed, kFormat, kAllowed, kCatchUp };
  // A row uses loaded if it is not empty, and otherwise typed followed by pasted. The field named
  // shown is what must be left in the edit afterwards, which differs from the input when the
  // validator or the length limit stepped in.
  struct Case {
    Field field;
    const char* input;
    QString typed;    // typed keys (through the field's validator, if any)
    QString pasted;   // then pasted (through it too)
    QString loaded;   // or set as loading does (past the validator)
    QString shown;    // the field's text before OK
    QString refusal;  // empty: accepted
    bool rawLog = true;
  };
  // Far longer than any address, to reach the refusal for length. longestAddress below is
  // accepted, so the two rows stand on either side of the limit.
  const QString longAddress(10000, QChar('a'));
  const QString longestAddress = QString(251, QChar('p')) + ".lan";  // 255 bytes
  // Some rows show the field filtering before OK judges. Typed "12.5" loses its full stop and is
  // accepted as 125, while pasted "4o00" is turned down whole and leaves an empty field, which OK
  // refuses. Eleven nines stop at five characters in the port field, and eight stop at seven in
  // the speed field. The loaded texts go past the validator and show that OK checks them by
  // itself.
  const Case cases[] = {
      {kPbxPort, "connect", "0", "", "", "0", kPortRefused},
      {kPbxPort, "connect", "65536", "", "", "65536", kPortRefused},
      {kPbxPort, "connect", "70000", "", "", "70000", kPortRefused},
      {kPbxPort, "connect", "", "-1", "", "", kPortRefused},
      {kPbxPort, "connect", "", "", "", "", kPortRefused},
      {kPbxPort, "connect", "4000", "", "", "4000", ""},
      {kPbxPort, "connect", "12.5", "", "", "125", ""},  // the full stop never gets in
      {kPbxPort, "connect", "", "4o00", "", "", kPortRefused},
      {kPbxPort, "connect", "99999999999", "", "", "99999", kPortRefused},
      {kPbxPort, "connect", "", "", "+80", "+80", kPortRefused},
      {kPbxPort, "connect", "", "", " 4000", " 4000", kPortRefused},
      {kPbxPort, "connect", "1", "", "", "1", ""},
      {kPbxPort, "listen", "65535", "", "", "65535", ""},
      {kPbxPort, "listen", "0", "", "", "0", kPortRefused},
      {kClientPort, "connect", "0", "", "", "0", kPortRefused},
      {kClientPort, "connect", "65536", "", "", "65536", kPortRefused},
      {kClientPort, "connect", "", "", "", "", kPortRefused},
      {kClientPort, "connect", "", "", "4 000", "4 000", kPortRefused},
      {kClientPort, "serial", "", "", "abc", "abc", kPortRefused},
      {kClientPort, "connect", "4000", "", "", "4000", ""},
      {kAddress, "connect", "", "", "", "", kAddressRefused},
      {kAddress, "listen", "", "   ", "", "   ", kAddressRefused},
      {kAddress, "connect", "", longAddress, "", longAddress, kAddressTooLong},
      {kAddress, "connect", "", longestAddress, "", longestAddress, ""},
      {kAddress, "listen", "pbx.local", "", "", "pbx.local", ""},
      {kDevice, "serial", "", "", "", "", kSerialDeviceRefused},
      {kDevice, "serial", "/dev/ttyS0", "", "", "/dev/ttyS0", ""},
      {kSpeed, "serial", "", "", "abc", "abc",
       "Speed: abc is not a line speed this system supports (50 to 4000000 bits per second, e.g. 9600)"},
      {kSpeed, "serial", "0", "", "", "0",
       "Speed: 0 is not a line speed this system supports (50 to 4000000 bits per second, e.g. 9600)"},
      {kSpeed, "serial", "99999999", "", "", "9999999",
       "Speed: 9999999 is not a line speed this system supports (50 to 4000000 bits per second, e.g. 9600)"},
      {kSpeed, "serial", "12345", "", "", "12345",
       "Speed: 12345 is not a line speed this system supports (50 to 4000000 bits per second, e.g. 9600)"},
      {kSpeed, "serial", "9600", "", "", "9600", ""},
      {kSpeed, "serial", "", "", "", "", ""},  // the default, 9600
      {kSpeed, "serial", "4000000", "", "", "4000000", ""},
      {kFormat, "serial", "9X3", "", "", "9X3",
       "Format: 9X3 is not a format: data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1"},
      {kFormat, "serial", "8N3", "", "", "8N3",
       "Format: 8N3 is not a format: data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1"},
      {kFormat, "serial", "7e2", "", "", "7e2", ""},
      {kFormat, "connect", "", "", "9X3", "9X3", ""},  // not the chosen input's field: not checked
      {kAllowed, "connect", "10.0.0.0/33", "", "", "10.0.0.0/33",
       "Allowed clients: 10.0.0.0/33 is not an address or range"},
      {kAllowed, "connect", "127.0.0.1, pbx, ::1", "", "", "127.0.0.1, pbx, ::1",
       "Allowed clients: pbx is not an address or range"},
      {kAllowed, "connect", " 10.0.0.0/8 ,, ::1/128", "", "", " 10.0.0.0/8 ,, ::1/128", ""},
      {kCatchUp, "connect", "127.0.0.2, 10.0.0.0/8", "", "", "127.0.0.2, 10.0.0.0/8",
       "Catch-up clients: 10.0.0.0/8 is an address range; list single addresses"},
      {kCatchUp, "connect", "127.0.0.2, pbx", "", "", "127.0.0.2, pbx",
       "Catch-up clients: pbx is not an address"},
      {kCatchUp, "connect", "127.0.0.2", "", "", "127.0.0.2",
       "Catch-up clients need the raw log: tick \"Enable logging of raw data\" on the Logging page", false},
      {kCatchUp, "connect", "127.0.0.2, ::1", "", "", "127.0.0.2, ::1", ""},
      {kCatchUp, "connect", "", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    // The pasted text is cut to 20 characters because one row pastes ten thousand.
    const QString label = QString("field %1 (%2) typed '%3' pasted '%4' loaded '%5'")
                              .arg(c.field)
                              .arg(c.input, c.typed, c.pasted.left(20), c.loaded);
    SettingsFixture s;
    s.data.pbxInput = c.input;
    s.data.serialDevice = "/dev/ttyUSB0";
    // The fixture has a catch-up list, which needs the raw log. Turning the log off would make
    // other rows fail over that list, so only catch-up rows do it.
    s.data.rawLogEnabled = c.rawLog;
    UiHooks hooks;
    // Results of the hook, kept outside it because a failing check inside the lambda would leave
    // the lambda and not the test.
    bool stayedOpen = false, focused = false, noteBeside = false;
    QString note, kept;
    QLineEdit* refused = nullptr;
    hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
      if (!QTest::qWaitForWindowActive(&dlg)) return;
      const auto& ui = dlg.Ui();
      QLineEdit* const fields[] = {ui.pbxAddressEdit,     ui.pbxPortEdit,       ui.clientPortEdit,
                                   ui.serialDeviceEdit,   ui.serialSpeedEdit,   ui.serialFormatEdit,
                                   ui.allowedClientsEdit, ui.catchUpClientsEdit};
      QLineEdit* field = fields[c.field];
      refused = field;
      if (!c.loaded.isEmpty()) {
        // setText does not ask the validator, so a text such as " 4000" reaches the field even
        // though it could not be typed.
        field->setText(c.loaded);
      } else {
        // Clears the fixture's text even when there is nothing to type, which is how the rows for
        // an empty field are made.
        Retype(field, c.typed);
        if (!c.pasted.isEmpty()) {
          QApplication::clipboard()->setText(c.pasted);
          QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        }
      }
      // Read after the validator has had its say and before OK is pressed. It is compared with
      // shown later, and within the hook it proves that a refusal leaves the text alone.
      kept = field->text();
      // OK is pressed from the other page: the refusal brings the field's page to the front.
      ui.pages->setCurrentWidget(ui.loggingPage);
      // Puts the focus somewhere else on purpose. If the field has it after the click, the refusal
      // must have moved it there.
      ui.okButton->setFocus();
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
      // The dialog closed, so the text was accepted at once and stayedOpen remains false, as a row
      // without a refusal expects.
      if (!dlg.isVisible()) return;
      stayedOpen = true;
      // All eight fields are on the main page, so one comparison serves every row.
      focused = QApplication::focusWidget() == field && ui.pages->currentWidget() == ui.mainPage;
      note = ui.refusalNote->isVisible() ? ui.refusalNote->text() : QString();
      // Beside the field (touching or within a few pixels of it) or in the dialog's message
      // area, whole inside the dialog, and over no other control or caption.
      const QRect noteRect = ui.refusalNote->geometry();
      // The field's rectangle grown by 8 pixels on each side: a field of 100 by 20 becomes 116 by
      // 36. A note that reaches into this area counts as beside the field.
      const QRect near = InWindow(field).adjusted(-8, -8, 8, 8);
      const QList<QRect> others = dlg.ControlsBeside(field);
      const bool coversNothing = std::none_of(others.begin(), others.end(),
                                              [&noteRect](const QRect& r) { return r.intersects(noteRect); });
      noteBeside = (near.intersects(noteRect) || dlg.MessageArea().contains(noteRect)) &&
                   dlg.rect().contains(noteRect) && dlg.RefusedField() == field && coversNothing;
      // Nothing typed is lost.
      if (field->text() != kept) return;
      // Once corrected, the note goes and OK closes the dialog.
      const QString fixes[] = {"pbx.local", "4000", "4000", "/dev/ttyS1", "9600", "8N1", "", ""};
      // Replaces the text with one that is accepted for that field. The last two fixes are empty
      // because both client lists may be empty. Changing the text must hide the note by itself; if
      // it does not, the hook returns before pressing OK again and the row fails.
      field->setText(fixes[c.field]);
      if (ui.refusalNote->isVisible()) return;
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
    });
    // True is expected for refused rows too, since the hook corrects the field and presses OK a
    // second time.
    const bool accepted = RunSettings(s.data, hooks);
    QVERIFY2(accepted, qPrintable(label + ": the dialog was not accepted once the field was right"));
    QVERIFY2(kept == c.shown, qPrintable(label + ": the field showed '" + kept.left(30) + "'"));
    if (c.refusal.isEmpty()) {
      QVERIFY2(!stayedOpen, qPrintable(label + ": refused with " + note));
      continue;
    }
    QVERIFY2(stayedOpen, qPrintable(label));
    QVERIFY2(focused, qPrintable(label));
    QVERIFY2(note == c.refusal, qPrintable(label + ": " + note));
    QVERIFY2(noteBeside, qPrintable(label));
    QVERIFY(refused != nullptr);
  }
}

// Tries folders that cannot be made, are not folders or cannot be written, and some that are fine.
// Each refusal must give its reason, show the Logging page with the folder field focused, and
// leave the record as it was. Rows that this run has no means to set up are left out or skipped
// with a warning.
void DialogsTest::rawLogFolderIsCheckedBeforeOk() {
  TempDir dir;
  const fs::path readOnly = dir.path() / "read-only";
  // The folder is created first and then loses its write permission for everyone, leaving read and
  // enter. Such permissions do not hold root back, so the row that uses it asks for an ordinary
  // user.
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // A plain file standing where a folder is wanted. The rows use it both as the folder itself and
  // as the parent of one, which give different reasons.
  WriteFile(dir.path() / "file", "x");
  // A file system mounted read-only, where root may not write either (root only).
  TempDir mountDir;  // apart from the tree handed to the ordinary user
  const fs::path mounted = mountDir.path() / "mounted";
  fs::create_directories(mounted);
  // The user id is tested first, so mount is not tried at all without root. Where the mount is not
  // allowed the value is false and the row for it is not added.
  const bool haveReadOnlyMount =
      ::geteuid() == 0 &&
      ::mount("tmpfs", mounted.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
  // Unmounts when the test ends, also when a failed check returns early. It is declared after
  // mountDir and so destroyed before it, which takes the mount away before the folder below it is
  // removed. MNT_DETACH lets this succeed even if something still holds the mount open.
  struct Unmount {
    const fs::path& at;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mounted, haveReadOnlyMount};

  struct Case {
    std::string folder;
    bool rawLog;
    bool asOrdinaryUser;  // where root would be let in anyway
    std::string refusal;  // the note, or its start ending in ": "; empty: accepted
  };
  const std::string fileFolder = (dir.path() / "file").string();
  const std::string belowFile = (dir.path() / "file" / "raw").string();
  // Neither "new" nor "raw" exists yet, so OK has to make both levels. The trailing slash must
  // come through into the saved record.
  const std::string fresh = (dir.path() / "new" / "raw").string() + "/";
  std::vector<Case> cases = {
      {"/proc/x", true, false, "Folder for log files: cannot make /proc/x: "},
      {fileFolder, true, false, "Folder for log files: " + fileFolder + " is not a folder"},
      {belowFile, true, false, "Folder for log files: cannot make " + belowFile + ": "},
      {"", true, false, "Folder for log files: no folder is named"},
      {readOnly.string(), true, true, "Folder for log files: cannot write in " + readOnly.string() + ": "},
      {fresh, true, false, ""},
      {dir.path().string(), true, false, ""},
      {"/proc/x", false, false, ""},  // not written while raw logging is off
  };
  if (haveReadOnlyMount)
    cases.push_back(
        {mounted.string(), true, false,
         "Folder for log files: cannot write in " + mounted.string() + ": Read-only file system"});
  for (const Case& c : cases) {
    const QString label = QString::fromStdString(c.folder + (c.rawLog ? " (logging)" : " (no logging)"));
    SettingsFixture s;
    s.data.rawLogEnabled = c.rawLog;
    s.data.catchUpClients.clear();  // which would need the raw log
    // A valid folder to start from, which differs from the refused ones. The check at the end of
    // the loop finds it still there when nothing was saved.
    s.data.rawLogFolder = dir.path().string();
    std::optional<OrdinaryUser> user;
    if (c.asOrdinaryUser) {
      user.emplace(dir.path());
      // If the change to an ordinary user did not work, the row would prove nothing, so it is
      // reported as a warning and skipped, not counted as a failure.
      if (!user->Failure().empty()) {
        qWarning("%s: not checked: %s", qPrintable(label), user->Failure().c_str());
        continue;
      }
    }
    UiHooks hooks;
    QString note;
    bool focused = false, kept = false;
    hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
      if (!QTest::qWaitForWindowActive(&dlg)) return;
      const auto& ui = dlg.Ui();
      ui.rawLogFolderEdit->SetText(QString::fromStdString(c.folder));
      // Another page is in front when OK is pressed, so finding the Logging page there afterwards
      // shows that the refusal brought it up.
      ui.pages->setCurrentWidget(ui.mainPage);
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
      if (!dlg.isVisible()) return;
      note = ui.refusalNote->isVisible() ? ui.refusalNote->text() : QString();
      focused = QApplication::focusWidget() == ui.rawLogFolderEdit->Edit() &&
                ui.pages->currentWidget() == ui.loggingPage &&
                dlg.RefusedField() == ui.rawLogFolderEdit->Edit();
      kept = ui.rawLogFolderEdit->Text() == QString::fromStdString(c.folder);
      // Leaves the dialog by cancelling, so RunSettings returns false and the saved folder must be
      // the one the row started with.
      dlg.reject();
    });
    const bool accepted = RunSettings(s.data, hooks);
    // Ended as soon as the dialog is gone, so that it covers the dialog's run and not the checks
    // that follow.
    user.reset();
    if (c.refusal.empty()) {
      QVERIFY2(accepted, qPrintable(label + ": " + note));
      QCOMPARE(s.data.rawLogFolder, c.folder);
      // With logging off "/proc/x" is accepted without being made, so there is no folder to look
      // into.
      if (c.rawLog) {
        // Made, and the probe left nothing behind.
        QVERIFY2(fs::is_directory(c.folder), qPrintable(label));
        // rfind with position 0 can match at the start of the name only, so a result other than 0
        // means that the name does not begin with the prefix.
        for (const auto& entry : fs::directory_iterator(c.folder))
          QVERIFY2(entry.path().filename().string().rfind(".tarvex-probe", 0) != 0, qPrintable(label));
      }
      continue;
    }
    QVERIFY2(!accepted, qPrintable(label));
    const QString expected = QString::fromStdString(c.refusal);
    // A refusal ending in ": " is followed by the system's own words for the error, which are not
    // fixed here. The note must then start with it and go on for at least one character. Any other
    // refusal has to match completely.
    QVERIFY2(expected.endsWith(": ") ? note.startsWith(expected) && note.size() > expected.size()
                                     : note == expected,
             qPrintable(label + ": " + note));
    QVERIFY2(focused, qPrintable(label));
    QVERIFY2(kept, qPrintable(label));
    QCOMPARE(s.data.rawLogFolder, dir.path().string());  // nothing saved
  }
  // The core's check alone: the same reasons, without the label.
  QCOMPARE(RawLogFolderRefusal(fileFolder), std::optional<std::string>(fileFolder + " is not a folder"));
  // An empty optional means that there is no objection to the folder.
  QVERIFY(!RawLogFolderRefusal(dir.path().string()));
}

// Follows the texts of the port fields into the numbers of the record. Both fields get the same
// text, so both ports are expected to be equal after OK.
void DialogsTest::portTextsBecomePortsAfterOk() {
  struct Case {
    const char* typed;   // typed keys
    const char* pasted;  // then pasted
    int32_t port;
  };
  const Case cases[] = {
      {"4001", "", 4001},   {"00080", "", 80},  {"1", "", 1},
      {"65535", "", 65535}, {"", "2300", 2300}, {"23", "", 23},
  };
  // "00080" fills the five characters that the field takes and becomes 80, so leading zeros are
  // accepted and dropped. An empty typed text still clears the field, which leaves just the pasted
  // one.
  for (const Case& c : cases) {
    SettingsFixture s;
    UiHooks hooks;
    hooks.runModal = Answer<SettingsDialog>([&c](SettingsDialog& dlg) {
      for (QLineEdit* edit : {dlg.Ui().pbxPortEdit, dlg.Ui().clientPortEdit}) {
        Retype(edit, c.typed);
        if (*c.pasted != '\0') {
          QApplication::clipboard()->setText(c.pasted);
          QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        }
      }
      QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
    });
    QVERIFY(RunSettings(s.data, hooks));
    const QString label = QString("typed '%1' pasted '%2'").arg(c.typed, c.pasted);
    QVERIFY2(s.data.pbxPort == c.port, qPrintable(label));
    QVERIFY2(s.data.clientPort == c.port, qPrintable(label));
  }
  // Texts that are not a port give 0, as loading does; the dialog never saves them.
  for (const char* text : {"12.5", "", "abc", "99999999999", "1."}) QCOMPARE(PortFromText(text), 0);
  // A negative number comes back as it is. PortFromText turns text into a number and does not
  // judge the range; that is left to the check made at OK.
  QCOMPARE(PortFromText("-7"), -7);
}

// Three runs on one record: OK without touching anything, OK after many edits, and a cancelled run
// with an empty folder. Each starts from what the one before it left.
void DialogsTest::okWithoutChangeReturnsTrue() {
  SettingsFixture s;
  const std::string before = Snapshot(s.data);
  UiHooks hooks;
  // Return goes to the dialog and not to a particular field, so it is the default button that
  // answers it.
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Return); });
  QVERIFY(RunSettings(s.data, hooks));
  QCOMPARE(Snapshot(s.data), before);

  // Every edited field goes into the record, texts unchanged (no trimming).
  const QString folder = QString::fromStdString((s.dir.path() / " logs ").string());
  hooks.runModal = Answer<SettingsDialog>([&folder](SettingsDialog& dlg) {
    dlg.Ui().pbxAddressEdit->setText(" pbx ");
    dlg.Ui().loginRequiredCheck->setChecked(false);
    dlg.Ui().loginEdit->setText("user");
    dlg.Ui().passwordEdit->setText("pw 2");
    dlg.Ui().rawLogEnabledCheck->setChecked(true);
    dlg.Ui().rawLogFolderEdit->SetText(folder);
    dlg.Ui().allowedClientsEdit->setText(" 127.0.0.1 ,::1");
    dlg.Ui().catchUpClientsEdit->setText(" 127.0.0.3,, ::1 ");
    dlg.Ui().stayConnectedCheck->setChecked(false);
    dlg.Ui().closeToTrayCheck->setChecked(true);
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  // Checked before the run because closeToTray is not part of Snapshot. Without this the check
  // after the run could pass on a value that had been true all along.
  QVERIFY(!s.data.closeToTray);
  QVERIFY(RunSettings(s.data, hooks));
  QVERIFY(s.data.closeToTray);
  QCOMPARE(s.data.allowClients, std::string(" 127.0.0.1 ,::1"));
  QCOMPARE(s.data.catchUpClients, std::string(" 127.0.0.3,, ::1 "));
  QVERIFY(!s.data.stayConnected);
  QCOMPARE(s.data.pbxAddress, std::string(" pbx "));
  QVERIFY(!s.data.loginRequired);
  // The login and password are saved although the login is no longer required and their fields are
  // disabled, so unticking the box does not lose them.
  QCOMPARE(s.data.login, std::string("user"));
  QCOMPARE(s.data.password, std::string("pw 2"));
  QVERIFY(s.data.rawLogEnabled.load());
  QCOMPARE(s.data.rawLogFolder, folder.toStdString());
  // The hook did not touch these, so they must still have the fixture's values.
  QCOMPARE(s.data.pbxPort, 2301);
  QCOMPARE(s.data.clientPort, 4000);
  QCOMPARE(s.data.clientListenAddress, std::string("127.0.0.1"));

  // Opened with logging on and an empty folder: no folder is made, the dialog opens.
  s.data.rawLogFolder.clear();
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&opened](SettingsDialog& dlg) {
    opened = true;
    dlg.reject();
  });
  // False because the hook cancels. That the dialog came up at all is shown by opened.
  QVERIFY(!RunSettings(s.data, hooks));
  QVERIFY(opened);
}

// Changes a good number of fields and then leaves the dialog in each of three ways. The snapshots
// must be equal, so nothing may reach the record while the fields are being edited.
void DialogsTest::cancelAndCloseChangeNothing() {
  const std::function<void(SettingsDialog&)> endings[] = {
      [](SettingsDialog& dlg) { QTest::mouseClick(dlg.Ui().cancelButton, Qt::LeftButton); },
      [](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Escape); },
      [](SettingsDialog& dlg) { dlg.close(); },  // the window's close button
  };
  int index = 0;
  for (const auto& end : endings) {
    // A new record for each ending, so that a change let through by one cannot affect the next.
    SettingsFixture s;
    const std::string before = Snapshot(s.data);
    UiHooks hooks;
    hooks.runModal = Answer<SettingsDialog>([&end](SettingsDialog& dlg) {
      dlg.Ui().pbxAddressEdit->setText("changed");
      dlg.Ui().clientPortEdit->setText("1");
      dlg.Ui().loginRequiredCheck->toggle();
      dlg.Ui().rawLogEnabledCheck->toggle();
      dlg.Ui().allowedClientsEdit->setText("10.9.9.9");
      dlg.Ui().catchUpClientsEdit->setText("10.9.9.8");
      dlg.Ui().stayConnectedCheck->toggle();
      // Index 2 is serial, by the order of entries that setupControlsHaveTheirCaptionsAndPlaces
      // checks. The fixture starts on connect, so this is a real change.
      dlg.Ui().pbxInputCombo->setCurrentIndex(2);
      dlg.Ui().serialDeviceEdit->setText("/dev/ttyS9");
      end(dlg);
    });
    QVERIFY2(!RunSettings(s.data, hooks), qPrintable(QString("ending %1").arg(index)));
    QCOMPARE(Snapshot(s.data), before);
    ++index;
  }
}

// The folder from the record is made when the dialog opens and not when OK is pressed. The same
// hook serves the first two runs and looks for the folder from inside the open dialog, which is
// what tells the two moments apart.
void DialogsTest::rawLogFolderExistsOnceTheDialogOpened() {
  SettingsFixture s;
  // Three levels that do not exist yet. Checking that "a" is missing after the first run shows
  // that no part of the path was made.
  const fs::path folder = s.dir.path() / "a" / "b" / "raw";
  s.data.rawLogFolder = folder.string() + "/";
  s.data.rawLogEnabled = false;
  UiHooks hooks;
  bool existedWhileOpen = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    existedWhileOpen = fs::is_directory(folder);
    dlg.reject();
  });
  // Logging off: nothing is made.
  QVERIFY(!RunSettings(s.data, hooks));
  QVERIFY(!existedWhileOpen);
  QVERIFY(!fs::exists(s.dir.path() / "a"));

  // Logging on: made with its parents, even though the user then cancels.
  s.data.rawLogEnabled = true;
  QVERIFY(!RunSettings(s.data, hooks));
  QVERIFY(existedWhileOpen);
  QVERIFY(fs::is_directory(folder));

  // A folder that cannot be made (below a file) does not stop the dialog.
  WriteFile(s.dir.path() / "file", "x");
  // A path through a plain file can never become a folder. The dialog must still open and show the
  // text, so that the user is able to correct it.
  s.data.rawLogFolder = (s.dir.path() / "file" / "raw").string();
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    opened = true;
    QCOMPARE(dlg.Ui().rawLogFolderEdit->Text(), QString::fromStdString(s.data.rawLogFolder));
    dlg.reject();
  });
  QVERIFY(!RunSettings(s.data, hooks));
  QVERIFY(opened);
}

// Replaces the real folder picker by a hook that notes the starting folder and returns answer. An
// empty optional stands for a cancelled picker.
void DialogsTest::folderPickerReplacesTheText() {
  SettingsFixture s;
  UiHooks hooks;
  QString askedWith;
  std::optional<QString> answer = QString("/chosen/folder");
  // Takes answer by reference, so resetting it further down changes what the same hook returns at
  // the second click.
  hooks.pickFolder = [&](const QString& start) {
    askedWith = start;
    return answer;
  };
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  QTest::mouseClick(dialog.Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  QCOMPARE(askedWith, QString::fromStdString(s.data.rawLogFolder));
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString("/chosen/folder"));
  answer.reset();  // the picker was cancelled
  QTest::mouseClick(dialog.Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString("/chosen/folder"));
}

// Runs the real dialogs without hooks. Open and the Browse click return while their windows are
// still up, so the test itself presses the buttons and uses timed waits for the deletions that
// follow.
void DialogsTest::settingsDialogAndFolderPickerOpenWithoutWaiting() {
  // No answering hooks: the real dialogs open and the calls return at once.
  SettingsFixture s;
  const UiHooks none;
  int accepted = 0;
  QString savedFolder;
  const QPointer<SettingsDialog> dialog =
      SettingsDialog::Open(s.data, none, nullptr, [&](SettingsDialog& shown) {
        ++accepted;
        savedFolder = shown.Ui().rawLogFolderEdit->Text();
      });
  QVERIFY(!dialog.isNull());
  QVERIFY(dialog->isVisible());
  QVERIFY(dialog->isModal());
  // Open has returned but nothing has been accepted, which shows that the handler is kept for
  // later and not called on opening.
  QCOMPARE(accepted, 0);

  // The picker opens over the dialog, starting on the field's folder; Browse has returned.
  const fs::path chosen = s.dir.path() / "chosen";
  // The folder has to exist before the picker is asked to choose it.
  fs::create_directories(chosen);
  QTest::mouseClick(dialog->Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  auto* picker = dialog->findChild<QFileDialog*>("folderPicker");
  QVERIFY(picker != nullptr);
  QVERIFY(picker->isVisible());
  QCOMPARE(picker->windowModality(), Qt::WindowModal);
  // The record's folder ends in a slash and the picker's may not. Passing both through QDir
  // removes that difference before they are compared.
  QCOMPARE(QDir(picker->directory()).absolutePath(),
           QDir(QString::fromStdString(s.data.rawLogFolder)).absolutePath());
  // Cancelled: the text stays.
  const QString before = dialog->Ui().rawLogFolderEdit->Text();
  picker->reject();
  QCOMPARE(dialog->Ui().rawLogFolderEdit->Text(), before);
  // The closed picker is deleted a little later. Waiting for that also matters for the next step,
  // where findChild could otherwise return the old picker instead of the new one.
  QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QFileDialog*>("folderPicker") == nullptr, 5000);
  // A folder chosen: it replaces the text once the picker closes.
  QTest::mouseClick(dialog->Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  picker = dialog->findChild<QFileDialog*>("folderPicker");
  QVERIFY(picker != nullptr);
  // Opens the parent folder and selects the chosen one in it, as a user would do with a click.
  picker->setDirectory(QString::fromStdString(chosen.parent_path().string()));
  picker->selectFile(QString::fromStdString(chosen.string()));
  // accept is protected in QFileDialog but public in QDialog. It is virtual, so the call through
  // the base class still runs QFileDialog's version.
  static_cast<QDialog*>(picker)->accept();  // QFileDialog::accept, as its Choose button
  QCOMPARE(dialog->Ui().rawLogFolderEdit->Text(), QString::fromStdString(chosen.string()));
  QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QFileDialog*>("folderPicker") == nullptr, 5000);

  // OK: the handler runs once, with the dialog's fields, and the dialog deletes itself.
  QTest::mouseClick(dialog->Ui().okButton, Qt::LeftButton);
  // Checked straight after the click without a wait: the handler runs within the click, while the
  // dialog's fields can still be read. Only the deletion is left for later.
  QCOMPARE(accepted, 1);
  QCOMPARE(savedFolder, QString::fromStdString(chosen.string()));
  QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 5000);

  // Cancelled: no handler, and it goes as well.
  const QPointer<SettingsDialog> cancelled =
      SettingsDialog::Open(s.data, none, nullptr, [&](SettingsDialog&) { ++accepted; });
  QVERIFY(cancelled->isVisible());
  QTest::keyClick(cancelled.data(), Qt::Key_Escape);
  QTRY_VERIFY_WITH_TIMEOUT(cancelled.isNull(), 5000);
  // Still 1 from the first dialog, although this handler would have raised the same counter.
  QCOMPARE(accepted, 1);
}

// Builds the box with four made-up addresses and collects what it asks to open. It checks the
// texts, the layout and the clicks, and finally opens a second box through AboutDialog::Open to
// see that it closes and deletes itself.
void DialogsTest::aboutShowsVersionAndOpensLinks() {
  UiHooks hooks;
  QList<QUrl> opened;
  hooks.openUrl = [&](const QUrl& url) { opened.append(url); };
  const AboutLinks links{"https://tarvex.test/", "help@tarvex.test", "https://tarvex.test/donate",
                         "https://icons.test/"};
  AboutDialog about(hooks, "/home/user/.config/tarvex/tarvex.cfg", links);
  QCOMPARE(about.windowTitle(), QString("About"));
  // Laid out, at least as large as designed, not resizable.
  QVERIFY(about.layout() != nullptr);
  QVERIFY(about.width() >= 320 && about.height() >= 240);
  QCOMPARE(about.minimumSize(), about.maximumSize());
  QCOMPARE(about.Ui().title->text(), QString("Tarvex"));
  QVERIFY(about.Ui().title->font().bold());
  QCOMPARE(about.Ui().version->text(), QString("v" TARVEX_FILE_VERSION));
  QVERIFY(QRegularExpression("^v\\d+\\.\\d+\\.\\d+\\.\\d+$").match(about.Ui().version->text()).hasMatch());
  QCOMPARE(about.Ui().qtVersion->text(), QString("Qt ") + qVersion());
  QCOMPARE(about.Ui().settingsFile->text(), QString("Settings: /home/user/.config/tarvex/tarvex.cfg"));
  QCOMPARE(about.Ui().webLink->text(), QString("https://tarvex.test/"));
  // The address is shown; the link is its mailto: form.
  QCOMPARE(about.Ui().emailLink->text(), QString("help@tarvex.test"));
  QVERIFY(about.Ui().webLink->font().underline());
  QCOMPARE(about.Ui().webLink->cursor().shape(), Qt::PointingHandCursor);
  QVERIFY(about.Ui().iconCredit->font().italic());
  QVERIFY(!about.Ui().programIcon->pixmap().isNull());
  QVERIFY(about.Ui().okButton->isDefault());
  QCOMPARE(about.Ui().okButton->text(), QString("&OK"));
  // Whole inside the box, nothing covering anything else.
  about.show();
  QVERIFY(QTest::qWaitForWindowExposed(&about));
  // The donate frame stands for what lies inside it. Listing the link as well would report it as
  // covering its own frame.
  const QList<QWidget*> parts = {about.Ui().programIcon, about.Ui().title,        about.Ui().version,
                                 about.Ui().qtVersion,   about.Ui().webLink,      about.Ui().emailLink,
                                 about.Ui().donateFrame, about.Ui().settingsFile, about.Ui().iconCredit,
                                 about.Ui().okButton};
  for (QWidget* w : parts) {
    QVERIFY2(about.rect().contains(InWindow(w)), qPrintable(w->objectName()));
    for (QWidget* other : parts)
      QVERIFY2(w == other || !InWindow(w).intersects(InWindow(other)),
               qPrintable(w->objectName() + " covers " + other->objectName()));
  }
  // The version and the links right of the icon, the button below both.
  QVERIFY(InWindow(about.Ui().version).left() > InWindow(about.Ui().programIcon).right());
  QVERIFY(InWindow(about.Ui().okButton).top() > InWindow(about.Ui().donateFrame).bottom());
  for (QWidget* w :
       {static_cast<QWidget*>(about.Ui().webLink), static_cast<QWidget*>(about.Ui().emailLink),
        static_cast<QWidget*>(about.Ui().donateLink), static_cast<QWidget*>(about.Ui().donateFrame),
        static_cast<QWidget*>(about.Ui().iconCredit)})
    QVERIFY2(!w->isHidden(), qPrintable(w->objectName()));

  QTest::mouseClick(about.Ui().webLink, Qt::LeftButton);
  QTest::mouseClick(about.Ui().emailLink, Qt::LeftButton);
  QTest::mouseClick(about.Ui().donateLink, Qt::LeftButton);
  QTest::mouseClick(about.Ui().title, Qt::LeftButton);       // nothing
  QTest::mouseClick(about.Ui().iconCredit, Qt::LeftButton);  // nothing
  // The icon credit opens its link on a double click and not on the single click before it, so it
  // adds exactly one entry to the list.
  QTest::mouseDClick(about.Ui().iconCredit, Qt::LeftButton);
  const QList<QUrl> expected = {QUrl("https://tarvex.test/"), QUrl("mailto:help@tarvex.test"),
                                QUrl("https://tarvex.test/donate"), QUrl("https://icons.test/")};
  // Compares the whole list, so an extra opening by the title or by the single click on the credit
  // would show up as well as a missing or misplaced one.
  QCOMPARE(opened, expected);

  // ShowAbout runs a fresh box modally; Enter closes it.
  bool shown = false;
  hooks.runModal = Answer<AboutDialog>([&](AboutDialog& box) {
    // Noted while the box is open, because the key press on the next line closes it.
    shown = box.isVisible() && box.Ui().version->text() == "v" TARVEX_FILE_VERSION;
    QTest::keyClick(&box, Qt::Key_Return);
  });
  const QPointer<AboutDialog> box = AboutDialog::Open(hooks, "tarvex.cfg");
  QVERIFY(shown);
  // Closed, it deletes itself.
  QTRY_VERIFY_WITH_TIMEOUT(box.isNull(), 5000);
}

// Without addresses the link widgets must be hidden, and nothing in the box may react to a double
// click. A very long settings path is used as well, to see that it is shortened without pushing
// the other parts out of place.
void DialogsTest::aboutWithoutAddressesShowsNoLinks() {
  UiHooks hooks;
  QList<QUrl> opened;
  hooks.openUrl = [&](const QUrl& url) { opened.append(url); };
  // A settings path longer than the box is wide: shortened in the middle, whole in the tooltip.
  const QString path = "/home/user/" + QString(300, QChar('d')) + "/tarvex.cfg";
  AboutDialog about(hooks, path, AboutLinks{});
  about.show();
  QVERIFY(QTest::qWaitForWindowExposed(&about));
  for (QWidget* w :
       {static_cast<QWidget*>(about.Ui().webLink), static_cast<QWidget*>(about.Ui().emailLink),
        static_cast<QWidget*>(about.Ui().donateLink), static_cast<QWidget*>(about.Ui().donateFrame),
        static_cast<QWidget*>(about.Ui().donateIcon), static_cast<QWidget*>(about.Ui().iconCredit)})
    QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
  for (QWidget* w :
       {static_cast<QWidget*>(about.Ui().version), static_cast<QWidget*>(about.Ui().qtVersion),
        static_cast<QWidget*>(about.Ui().settingsFile), static_cast<QWidget*>(about.Ui().okButton)}) {
    QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
    QVERIFY2(about.rect().contains(w->geometry()), qPrintable(w->objectName()));
  }
  QVERIFY(about.Ui().settingsFile->text().startsWith("Settings: /home/user/"));
  QVERIFY(about.Ui().settingsFile->text().endsWith("/tarvex.cfg"));
  // Measures the shortened text in the label's own font, since fitting is a matter of pixels and
  // not of the number of characters.
  QVERIFY(QFontMetrics(about.Ui().settingsFile->font()).horizontalAdvance(about.Ui().settingsFile->text()) <=
          about.Ui().settingsFile->width());
  QCOMPARE(about.Ui().settingsFile->toolTip(), path);
  QVERIFY(!about.Ui().qtVersion->geometry().intersects(about.Ui().version->geometry()));
  QVERIFY(!about.Ui().settingsFile->geometry().intersects(about.Ui().okButton->geometry()));
  // The places where the links would be open nothing.
  for (int y = 4; y < about.height(); y += 12)
    for (int x = 4; x < about.width(); x += 12) {
      const QPoint at(x, y);
      // Leaves out OK and 4 pixels around it, because a click there would close the box in the
      // middle of the scan.
      if (InWindow(about.Ui().okButton).adjusted(-4, -4, 4, 4).contains(at)) continue;
      QWidget* hit = about.childAt(at);
      // The double click goes to the widget under the point, with the point converted to that
      // widget's coordinates. childAt returns null where the box has no child, and the box then
      // takes the click itself. The grid starts at 4 and goes in steps of 12, so the points are 4,
      // 16, 28 and so on in both directions.
      QTest::mouseDClick(hit ? hit : &about, Qt::LeftButton, {}, hit ? hit->mapFrom(&about, at) : at);
    }
  QVERIFY(opened.isEmpty());
  // The build sets none unless told to.
  const AboutLinks build = AboutLinks::FromBuild();
  // Compares with the build's macros and not with empty texts, so the check also holds in a build
  // that sets addresses.
  QCOMPARE(build.web, QString(TARVEX_WEB_ADDRESS));
  QCOMPARE(build.email, QString(TARVEX_EMAIL_ADDRESS));
  QCOMPARE(build.donate, QString(TARVEX_DONATE_ADDRESS));
  QCOMPARE(build.icons, QString(TARVEX_ICONS_ADDRESS));
}

// The send list is checked together with the client port, since a target that is the relay's own
// port would send its records back to itself. Each row sets both fields, presses OK from the main
// page and, if refused, puts in a list that is accepted.
void DialogsTest::sendListIsRefusedAsTheRelayRefusesIt() {
  struct Case {
    QString clientPort;  // the client port field, as OK finds it
    QString sendTo;
    QString refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"4000", "10.0.0.5:9000, [2001:db8::5]:9000, tls://hq.example.com:4443", ""},
      {"4000", "", ""},
      {"4000", "collector.example.com",
       "Settings: [Clients] SendTo: \"collector.example.com\" is not HOST:PORT"},
      {"4000", "10.0.0.5:9000, 10.0.0.6", "Settings: [Clients] SendTo: \"10.0.0.6\" is not HOST:PORT"},
      {"4000", "localhost:4000",
       "Settings: [Clients] SendTo: localhost:4000 is this relay's own client port: it would feed itself"},
      // Checked against the port the dialog is about to save, not the one it was opened with.
      {"4100", "127.0.0.1:4000", ""},
      {"4100", "127.0.0.1:4100",
       "Settings: [Clients] SendTo: 127.0.0.1:4100 is this relay's own client port: it would feed itself"},
  };
  for (const Case& c : cases) {
    const QString label = "client port " + c.clientPort + ", send list '" + c.sendTo + "'";
    SettingsFixture s;
    UiHooks hooks;
    bool stayedOpen = false, focused = false;
    QString note;
    hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
      if (!QTest::qWaitForWindowActive(&dlg)) return;
      const auto& ui = dlg.Ui();
      ui.clientPortEdit->setText(c.clientPort);
      ui.sendToEdit->setText(c.sendTo);
      // OK from the first page: a refusal brings the list's page to the front.
      ui.pages->setCurrentWidget(ui.mainPage);
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
      if (!dlg.isVisible()) return;
      stayedOpen = true;
      focused = QApplication::focusWidget() == ui.sendToEdit && ui.pages->currentWidget() == ui.sendingPage;
      note = ui.refusalNote->isVisible() ? ui.refusalNote->text() : QString();
      // Corrected, it is taken.
      ui.sendToEdit->setText("10.0.0.5:9000");
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
    });
    QVERIFY2(RunSettings(s.data, hooks), qPrintable(label + ": not accepted once the list was right"));
    if (c.refusal.isEmpty()) {
      QVERIFY2(!stayedOpen, qPrintable(label + ": refused with " + note));
      // Stored exactly as typed, including the blanks after the commas.
      QCOMPARE(s.data.sendTo, c.sendTo.toStdString());
      continue;
    }
    QVERIFY2(stayedOpen, qPrintable(label + ": accepted"));
    QVERIFY2(focused, qPrintable(label + ": the list was not shown and focused"));
    QVERIFY2(note == c.refusal, qPrintable(label + ": " + note));
    // The corrected list is what was saved; the refused text never reached the record.
    QCOMPARE(s.data.sendTo, std::string("10.0.0.5:9000"));
  }
}

// The include after main brings in the code that moc generates for DialogsTest. It is needed
// because a class with Q_OBJECT is defined in a source file here and not in a header.
int main(int argc, char** argv) {
  return RunGuiTest<DialogsTest>(argc, argv);
}

#include "gui_dialogs_test.moc"
