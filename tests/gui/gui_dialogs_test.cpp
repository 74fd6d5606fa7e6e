// The setup dialog and the About box, answered through their hooks.

#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <filesystem>

#include "GuiTest.h"
#include "MemorySecretStore.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Paths.h"
#include "platform/Version.h"
#include "ui/AboutDialog.h"
#include "ui/ClickLabel.h"
#include "ui/SettingsDialog.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

// A filled settings record on a temporary folder and an in-memory password store. The member order
// matters: paths is built from dir, and data from paths and secrets, so each must be declared
// before its user. Destruction runs the other way, so the folder goes last.
struct SettingsFixture {
  TempDir dir;
  Paths paths{"tarvex", (dir.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets;
  Settings data{paths, secrets};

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
    // Off, so that opening the dialog on this record makes no folder on disk; tests that need one
    // switch it on.
    data.rawLogEnabled = false;
    data.rawLogFolder = (dir.path() / "raw").string() + "/";
  }
};

// Every field of the record, for "nothing changed".
std::string Snapshot(const Settings& d) {
  // The separators keep neighbouring fields apart: without them "1" next to "23" would read the
  // same as "12" next to "3". A field added to Settings must be added here too, or a change to it
  // goes unnoticed by the tests that compare snapshots.
  return d.pbxAddress + "|" + std::to_string(d.pbxPort) + "|" + std::to_string(d.loginRequired) + "|" +
         d.login + "|" + d.password + "|" + std::to_string(d.reconnectWhenIdle) + "|" +
         std::to_string(d.idleMinutesBeforeReconnect) + "|" + d.clientListenAddress + "|" +
         std::to_string(d.clientPort) + "|" + d.allowClients + "|" + d.catchUpClients + "|" +
         std::to_string(d.stayConnected) + "|" + std::to_string(d.rawLogEnabled.load()) + "|" +
         d.rawLogFolder;
}

// Replaces a field's text by real key events, so that a key filter sees each character; setText
// would bypass it. With everything selected, one Backspace empties the field, and empty keys
// therefore leave it empty.
void Retype(QLineEdit* edit, const QString& keys) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, keys);
}

// The widgets that take focus by Tab, in chain order, starting after from.
QList<QWidget*> FocusChain(QWidget* from, int steps) {
  QList<QWidget*> chain;
  // The chain is a ring, so the loop ends when it is back at from, or earlier once steps widgets
  // are collected. Only the focus policy is looked at: hidden and disabled widgets are listed as
  // well, although a real Tab press would skip them.
  for (QWidget* w = from->nextInFocusChain(); w != from && chain.size() < steps; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.append(w);
  return chain;
}

// The widget that has the keyboard focus after each of count presses of key (Tab or
// Backtab), starting from start.
QList<QWidget*> FocusWalk(QWidget* start, Qt::Key key, int count) {
  QList<QWidget*> walk;
  start->setFocus(Qt::OtherFocusReason);
  for (int i = 0; i < count; ++i) {
    QWidget* focused = QApplication::focusWidget();
    // Without a focused widget there is nowhere to send the key. The walk then comes out shorter
    // than expected, and the caller's comparison fails instead of a null pointer being used.
    if (focused == nullptr) break;
    QTest::keyClick(focused, key);
    // This can append null when the key press leaves nothing focused; Names prints such an entry
    // as "(none)".
    walk.append(QApplication::focusWidget());
  }
  return walk;
}

// Used for failure messages, so that a wrong focus order can be read from the test log.
QString Names(const QList<QWidget*>& widgets) {
  QStringList names;
  for (QWidget* w : widgets) names.append(w ? w->objectName() : QString("(none)"));
  return names.join(", ");
}

// A widget's rectangle in its window's coordinates.
QRect InWindow(const QWidget* w) {
  // geometry() counts from the parent, so widgets with different parents can be compared only
  // after mapping both to the window.
  return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

}  // namespace

// Qt Test runs each private slot as one test, in the order of declaration. The class has no data
// members, so tests pass nothing to each other through it. Because Q_OBJECT stands in a source
// file, the generated moc file has to be included at the end.
class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void setupShowsEveryFieldAfterLoadFromData();
  void setupControlsHaveTheirCaptionsAndPlaces();
  void setupFocusOrder();
  void tabWalksEachPageInTheFocusOrder();
  void newControlsFitBesideTheOthers();
  void keyFilterTable();
  void typedKeysReachThePortFieldsThroughTheFilter();
  void okIsRefusedWithTheReasonBesideTheField();
  void portTextsBecomePortsAfterOk();
  void okWithoutChangeReturnsTrue();
  void cancelAndCloseChangeNothing();
  void rawLogFolderExistsOnceTheDialogOpened();
  void folderPickerReplacesTheText();
  void aboutShowsVersionAndOpensLinks();
  void aboutWithoutAddressesShowsNoLinks();
};

// Loads the fixture's record into a dialog that is never shown and compares the widgets with the
// literal values set in SettingsFixture, so a changed fixture value needs its counterpart changed
// here.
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
  // The shown text must differ from the password yet have one mask character for each of its
  // characters: "s3cret" has 6, so 6 are expected.
  QVERIFY(dialog.Ui().passwordEdit->displayText() != dialog.Ui().passwordEdit->text());
  QCOMPARE(dialog.Ui().passwordEdit->displayText().size(), 6);
  QCOMPARE(dialog.Ui().clientPortEdit->text(), QString("4000"));
  QCOMPARE(dialog.Ui().allowedClientsEdit->text(), QString("10.0.0.0/8, 192.168.1.20"));
  QCOMPARE(dialog.Ui().catchUpClientsEdit->text(), QString("127.0.0.2, ::1"));
  QVERIFY(dialog.Ui().stayConnectedCheck->isChecked());
  QVERIFY(!dialog.Ui().rawLogEnabledCheck->isChecked());
  // Compared with the record itself, including the slash at its end, which the dialog must not
  // strip.
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString::fromStdString(s.data.rawLogFolder));
}

// Pins captions, sizes and positions to literal pixel numbers, with no scaling applied by the
// test. Moving a control means changing its row in the table.
void DialogsTest::setupControlsHaveTheirCaptionsAndPlaces() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  // 24 pixels taller than the first design, for the catch-up list's row.
  QCOMPARE(dialog.size(), QSize(320, 344));
  QCOMPARE(dialog.minimumSize(), dialog.maximumSize());  // not resizable
  QCOMPARE(dialog.Ui().pages->geometry(), QRect(0, 0, 320, 344));
  QCOMPARE(dialog.Ui().pages->tabText(0), QString("Main"));
  QCOMPARE(dialog.Ui().pages->tabText(1), QString("Logging"));
  QCOMPARE(dialog.Ui().pbxGroup->title(), QString("PBX"));
  QCOMPARE(dialog.Ui().clientsGroup->title(), QString("Clients"));
  QCOMPARE(dialog.Ui().loginRequiredCheck->text(), QString("Login to PBX is required"));
  QCOMPARE(dialog.Ui().rawLogEnabledCheck->text(), QString("Enable logging of raw data"));
  QCOMPARE(dialog.Ui().rawLogFolderLabel->text(), QString("Folder for log files:"));
  QCOMPARE(dialog.Ui().newFileNote->text(), QString("New log file is created every day"));
  // A button's caption may hold an '&' that marks its shortcut letter. It is dropped here, so only
  // the visible word is compared.
  QCOMPARE(dialog.Ui().okButton->text().remove('&'), QString("OK"));
  QCOMPARE(dialog.Ui().cancelButton->text().remove('&'), QString("Cancel"));
  QVERIFY(dialog.Ui().okButton->isDefault());

  struct Place {
    QWidget* widget;
    QWidget* group;  // places inside a group count from its client area
    QRect rect;
  };
  // A null group means that the rectangle is taken as geometry() gives it, relative to the
  // widget's own parent.
  const Place places[] = {
      {dialog.Ui().pbxGroup, nullptr, {16, 8, 280, 136}},
      {dialog.Ui().pbxAddressEdit, dialog.Ui().pbxGroup, {8, 24, 96, 23}},
      {dialog.Ui().pbxPortEdit, dialog.Ui().pbxGroup, {8, 72, 96, 23}},
      {dialog.Ui().loginEdit, dialog.Ui().pbxGroup, {128, 40, 96, 23}},
      {dialog.Ui().passwordEdit, dialog.Ui().pbxGroup, {128, 80, 96, 23}},
      {dialog.Ui().clientsGroup, nullptr, {16, 160, 273, 105}},
      {dialog.Ui().clientPortEdit, dialog.Ui().clientsGroup, {8, 32, 96, 23}},
      {dialog.Ui().catchUpClientsEdit, dialog.Ui().clientsGroup, {128, 58, 137, 23}},
      {dialog.Ui().rawLogFolderEdit, nullptr, {16, 72, 280, 23}},
      {dialog.Ui().okButton, nullptr, {75, 299, 75, 30}},
      {dialog.Ui().cancelButton, nullptr, {171, 299, 75, 30}},
  };
  for (const Place& p : places) {
    QRect rect = p.widget->geometry();
    // Takes away the group's title and frame, whose thickness depends on the style. If the client
    // area starts at (2, 18), an edit at (10, 42) comes out at (8, 24), the place in the table.
    if (p.group != nullptr) rect.translate(-p.group->contentsRect().topLeft());
    QVERIFY2(rect == p.rect, qPrintable(p.widget->objectName()));
  }
  // Every edit of "Main" has its caption in a label just above it.
  const std::pair<QLineEdit*, QString> captions[] = {
      {dialog.Ui().pbxAddressEdit, "PBX IP address"},
      {dialog.Ui().pbxPortEdit, "PBX IP port"},
      {dialog.Ui().loginEdit, "Login"},
      {dialog.Ui().passwordEdit, "Password"},
      {dialog.Ui().clientPortEdit, "IP port for client's requests"},
      {dialog.Ui().allowedClientsEdit, "Allowed clients"},
  };
  // The catch-up field is not in this table because its caption stands to its left;
  // newControlsFitBesideTheOthers checks that one.
  for (const auto& [edit, caption] : captions) {
    QLabel* found = nullptr;
    // The buddy link ties a caption to its field, so the label is found without relying on its
    // name or position.
    for (QLabel* label : edit->parentWidget()->findChildren<QLabel*>())
      if (label->buddy() == edit) found = label;
    QVERIFY2(found != nullptr, qPrintable(caption));
    QCOMPARE(found->text(), caption);
    // bottom() is the label's last pixel row and top() the edit's first, so the strict comparison
    // means they share no row.
    QVERIFY(found->geometry().bottom() < edit->geometry().top());
  }
}

// Reads the chain without showing the dialog, so controls of both pages appear in one list.
// tabWalksEachPageInTheFocusOrder covers what real key presses do, where the page not in front is
// skipped.
void DialogsTest::setupFocusOrder() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  const QList<QWidget*> expected = {dialog.Ui().cancelButton,
                                    dialog.Ui().pages,
                                    dialog.Ui().pbxAddressEdit,
                                    dialog.Ui().pbxPortEdit,
                                    dialog.Ui().loginRequiredCheck,
                                    dialog.Ui().loginEdit,
                                    dialog.Ui().passwordEdit,
                                    dialog.Ui().clientPortEdit,
                                    dialog.Ui().allowedClientsEdit,
                                    dialog.Ui().catchUpClientsEdit,
                                    dialog.Ui().stayConnectedCheck,
                                    dialog.Ui().rawLogEnabledCheck,
                                    dialog.Ui().rawLogFolderEdit->Edit()};
  // The dialog's own controls in chain order (the tab bar's inner parts left out).
  QList<QWidget*> chain;
  // The walk starts at OK and FocusChain does not list its starting widget, which is why OK is
  // missing from expected. The 40 only has to be large enough to reach the last expected control
  // past the inner widgets that are filtered out.
  for (QWidget* w : FocusChain(dialog.Ui().okButton, 40))
    if (expected.contains(w) && !chain.contains(w)) chain.append(w);
  QCOMPARE(chain, expected);
}

void DialogsTest::tabWalksEachPageInTheFocusOrder() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.show();
  // Being exposed is not enough here: keyboard focus, and with it QApplication::focusWidget(),
  // needs an active window.
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  const auto& ui = dialog.Ui();
  QWidget* const tabBar = ui.pages->tabBar();
  // Tab from OK through the buttons, the page's tab and the page's controls, back to OK;
  // Shift+Tab the same way back.
  const QList<QWidget*> mainPage = {
      ui.cancelButton,       tabBar,          ui.pbxAddressEdit, ui.pbxPortEdit,        ui.loginRequiredCheck,
      ui.loginEdit,          ui.passwordEdit, ui.clientPortEdit, ui.allowedClientsEdit, ui.catchUpClientsEdit,
      ui.stayConnectedCheck, ui.okButton};
  const QList<QWidget*> loggingPage = {ui.cancelButton,
                                       tabBar,
                                       ui.rawLogEnabledCheck,
                                       ui.rawLogFolderEdit->Edit(),
                                       ui.rawLogFolderEdit->Button(),
                                       ui.okButton};
  const std::pair<QWidget*, QList<QWidget*>> pages[] = {{ui.mainPage, mainPage},
                                                        {ui.loggingPage, loggingPage}};
  for (const auto& [page, order] : pages) {
    ui.pages->setCurrentWidget(page);
    // Each order ends with OK, where the walk began, so pressing Tab exactly that many times also
    // proves that the round closes.
    const QList<QWidget*> forward = FocusWalk(ui.okButton, Qt::Key_Tab, int(order.size()));
    QVERIFY2(forward == order, qPrintable(page->objectName() + ": " + Names(forward)));
    QList<QWidget*> back = order;
    std::reverse(back.begin(), back.end());
    // Reversed, the list begins with OK, but a walk records only where the focus lands, not where
    // it starts. So OK moves to the end: on the logging page the result is folder button, folder
    // edit, check box, tab bar, Cancel, OK.
    back.removeFirst();
    back.append(ui.okButton);
    const QList<QWidget*> backward = FocusWalk(ui.okButton, Qt::Key_Backtab, int(back.size()));
    QVERIFY2(backward == back, qPrintable(page->objectName() + " backwards: " + Names(backward)));
  }
}

// Checks that the controls for allowed clients, catch-up clients and staying connected have their
// captions and room of their own. The dialog is shown first because the list of other controls is
// chosen by isVisible, which is false for children of a window not shown.
void DialogsTest::newControlsFitBesideTheOthers() {
  SettingsFixture s;
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  const auto& ui = dialog.Ui();
  QLabel* allowedCaption = nullptr;
  for (QLabel* label : ui.clientsGroup->findChildren<QLabel*>())
    if (label->buddy() == ui.allowedClientsEdit) allowedCaption = label;
  QVERIFY(allowedCaption != nullptr);
  QCOMPARE(allowedCaption->text(), QString("Allowed clients"));
  QCOMPARE(ui.stayConnectedCheck->text(), QString("Stay connected to the PBX"));
  QCOMPARE(ui.allowedClientsEdit->parentWidget(), static_cast<QWidget*>(ui.clientsGroup));
  QLabel* catchUpCaption = nullptr;
  for (QLabel* label : ui.clientsGroup->findChildren<QLabel*>())
    if (label->buddy() == ui.catchUpClientsEdit) catchUpCaption = label;
  QVERIFY(catchUpCaption != nullptr);
  QCOMPARE(catchUpCaption->text(), QString("Catch-up clients"));
  // Its caption is left of it, on its line, below the port's field.
  QVERIFY(catchUpCaption->geometry().right() < ui.catchUpClientsEdit->geometry().left());
  // Equal centre lines are required, not equal tops, because a label and an edit may differ in
  // height.
  QCOMPARE(catchUpCaption->geometry().center().y(), ui.catchUpClientsEdit->geometry().center().y());
  QVERIFY(catchUpCaption->geometry().top() > ui.clientPortEdit->geometry().bottom());
  QCOMPARE(
      ui.catchUpClientsEdit->toolTip(),
      QString("Addresses that get the records they missed while away, from the raw log; needs the raw log"));

  // Whole on screen: inside the group, above the buttons, no other control covered.
  const QList<QWidget*> added = {ui.allowedClientsEdit, allowedCaption, ui.catchUpClientsEdit, catchUpCaption,
                                 ui.stayConnectedCheck};
  QList<QWidget*> others;
  for (QWidget* w : ui.mainPage->findChildren<QWidget*>()) {
    // Group boxes and the login frame surround other controls, so an overlap with them is no
    // fault. Hidden widgets cover nothing on screen and are left out too.
    if (added.contains(w) || qobject_cast<QGroupBox*>(w) || w == ui.loginFrame || !w->isVisible()) continue;
    others.append(w);
  }
  // The buttons serve both pages, so they are added by name instead of being expected among the
  // main page's children.
  others << ui.okButton << ui.cancelButton;
  for (QWidget* w : added) {
    // rect() and geometry() agree in their origin only for direct children of the group, so these
    // controls must stay direct children for this check to mean anything.
    QVERIFY2(ui.clientsGroup->rect().contains(w->geometry()), qPrintable(w->objectName()));
    // A label or check box narrower than its size hint would cut its caption off. Line edits are
    // let through, since their text scrolls.
    QVERIFY2(w->width() >= w->sizeHint().width() || qobject_cast<QLineEdit*>(w), qPrintable(w->objectName()));
    // The added controls are compared with the others but not with each other; both rectangles are
    // mapped to the window, as the buttons do not share the group's coordinates.
    for (QWidget* other : others)
      QVERIFY2(
          !InWindow(w).intersects(InWindow(other)),
          qPrintable(QString("%1 covers %2 '%3'")
                         .arg(w->objectName(), other->metaObject()->className(),
                              qobject_cast<QLabel*>(other) ? qobject_cast<QLabel*>(other)->text() : "")));
  }
  // The client port's caption still sits above its field.
  for (QLabel* label : ui.clientsGroup->findChildren<QLabel*>())
    if (label->buddy() == ui.clientPortEdit) {
      QVERIFY(label->geometry().bottom() < ui.clientPortEdit->geometry().top());
      QVERIFY(label->geometry().right() < ui.allowedClientsEdit->geometry().left());
    }
}

// Calls the filter directly, with no dialog and no key events. The next test checks that the port
// fields really pass their keys through it.
void DialogsTest::keyFilterTable() {
  struct Case {
    char16_t key;
    bool passes;
  };
  // Besides digits and the dot, some control characters pass, among them 8 for Backspace and 22
  // for paste; without them the fields could not be edited from the keyboard. Tab, Return and
  // Escape (9, 13, 27) are not let through as characters.
  const Case cases[] = {
      {u'0', true},  {u'5', true},  {u'9', true},  {u'.', true},       {3, true},     {8, true},
      {22, true},    {24, true},    {u'a', false}, {u'Z', false},      {u' ', false}, {u'-', false},
      {u',', false}, {u'/', false}, {u':', false}, {1, false},         {9, false},    {13, false},
      {26, false},   {27, false},   {127, false},  {u'\u0663', false},  // an Arabic-Indic digit three is not
                                                                        // a digit here
  };
  for (const Case& c : cases) {
    char16_t key = c.key;
    // The filter gets the key by reference and refuses it by setting it to 0: '5' stays '5', while
    // 'a' becomes 0. The first argument is null here, so the filter must work without using it.
    SettingsDialog::FilterPortKey(nullptr, key);
    // Comparing two booleans catches both mistakes, a key wrongly let through and one wrongly
    // refused.
    QVERIFY2((key == c.key) == c.passes, qPrintable(QString("key %1").arg(int(c.key))));
    if (!c.passes) QCOMPARE(int(key), 0);
  }
}

void DialogsTest::typedKeysReachThePortFieldsThroughTheFilter() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  for (QLineEdit* edit : {dialog.Ui().pbxPortEdit, dialog.Ui().clientPortEdit}) {
    // Of these keys the letters, the space and the minus are dropped, which leaves 1, 2, dot, 3.
    Retype(edit, "1a2.b3 -x");
    QCOMPARE(edit->text(), QString("12.3"));
    QTest::keyClick(edit, Qt::Key_Backspace);  // control character 8
    QCOMPARE(edit->text(), QString("12."));
    QTest::keyClick(edit, Qt::Key_Left);  // moves without typing: not filtered
    // The caret now stands before the dot, so Delete removes it and "12." becomes "12". The caret
    // is then at the end, where the paste below goes.
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QString("12"));
    // Paste (control character 22) inserts the clipboard's text unfiltered.
    QApplication::clipboard()->setText("ab");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), QString("12ab"));
  }
  // The other fields take any character.
  Retype(dialog.Ui().pbxAddressEdit, "pbx.local");
  QCOMPARE(dialog.Ui().pbxAddressEdit->text(), QString("pbx.local"));
}

// Each case opens a fresh dialog, puts one text into one field and presses OK. If the dialog stays
// open, the state is recorded, the field corrected and OK pressed again, so Run is expected to
// return true in accepted and refused cases alike.
void DialogsTest::okIsRefusedWithTheReasonBesideTheField() {
  enum Field { kAddress, kPbxPort, kClientPort };
  struct Case {
    Field field;
    QString typed;        // typed keys (through the key filter)
    QString pasted;       // then pasted (unfiltered)
    const char* refusal;  // nullptr: accepted
  };
  // The two addresses lie on either side of the length limit: 10000 characters are refused as too
  // long, while 251 + 4 = 255 are still accepted.
  const QString longAddress(10000, QChar('a'));
  const QString longestAddress = QString(251, QChar('p')) + ".lan";  // 255 bytes
  // Texts such as "-1", "4o00" or "+80" are pasted, because typed keys pass through the filter and
  // would arrive as "1", "400" and "80". For ports the table covers both ends of the range: 0 and
  // 65536 are refused, 1 and 65535 accepted.
  const Case cases[] = {
      {kPbxPort, "0", "", kPortRefused},
      {kPbxPort, "65536", "", kPortRefused},
      {kPbxPort, "70000", "", kPortRefused},
      {kPbxPort, "", "-1", kPortRefused},
      {kPbxPort, "", "", kPortRefused},
      {kPbxPort, "4000", "", nullptr},
      {kPbxPort, "12.5", "", kPortRefused},
      {kPbxPort, "", "4o00", kPortRefused},
      {kPbxPort, "", " 4000", kPortRefused},
      {kPbxPort, "", "+80", kPortRefused},
      {kPbxPort, "99999999999", "", kPortRefused},
      {kPbxPort, "1", "", nullptr},
      {kPbxPort, "65535", "", nullptr},
      {kClientPort, "0", "", kPortRefused},
      {kClientPort, "65536", "", kPortRefused},
      {kClientPort, "70000", "", kPortRefused},
      {kClientPort, "", "-1", kPortRefused},
      {kClientPort, "", "", kPortRefused},
      {kClientPort, "", "4 000", kPortRefused},
      {kClientPort, "", "abc", kPortRefused},
      {kClientPort, "4000", "", nullptr},
      {kAddress, "", "", kAddressRefused},
      {kAddress, "", "   ", kAddressRefused},
      {kAddress, "", longAddress, kAddressTooLong},
      {kAddress, "", longestAddress, nullptr},
      {kAddress, "pbx.local", "", nullptr},
  };
  for (const Case& c : cases) {
    // Only the first 20 pasted characters go into the message, which keeps the 10000-letter
    // address out of the log.
    const QString label =
        QString("field %1 typed '%2' pasted '%3'").arg(c.field).arg(c.typed, c.pasted.left(20));
    SettingsFixture s;
    UiHooks hooks;
    // Results are collected here and checked after Run, because a failing QVERIFY inside the
    // lambda would leave only the lambda and not the test.
    bool stayedOpen = false, focused = false, noteBeside = false;
    QString note;
    hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
      // Returning without an answer leaves the dialog open until Answer's deadline rejects it; Run
      // then gives false and the case fails.
      if (!QTest::qWaitForWindowActive(&dlg)) return;
      const auto& ui = dlg.Ui();
      QLineEdit* field = c.field == kAddress   ? ui.pbxAddressEdit
                         : c.field == kPbxPort ? ui.pbxPortEdit
                                               : ui.clientPortEdit;
      Retype(field, c.typed);
      if (!c.pasted.isEmpty()) {
        QApplication::clipboard()->setText(c.pasted);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
      }
      // OK is pressed from the other page: the refusal brings the field's page to the front.
      ui.pages->setCurrentWidget(ui.loggingPage);
      // OK takes the focus first, so if the field has it afterwards, the refusal must have put it
      // there.
      ui.okButton->setFocus();
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
      // The dialog closed at the first OK, so the text was accepted and stayedOpen keeps its
      // false.
      if (!dlg.isVisible()) return;
      stayedOpen = true;
      focused = QApplication::focusWidget() == field && ui.pages->currentWidget() == ui.mainPage;
      note = ui.refusalNote->isVisible() ? ui.refusalNote->text() : QString();
      // Beside the field: touching or within a few pixels of it, whole inside the dialog.
      const QRect noteRect = ui.refusalNote->geometry();
      // The field's rectangle is mapped to the dialog's coordinates and grown by 8 pixels on each
      // side. A field covering x 24 to 119 then reaches from 16 to 127, and the note has to touch
      // that area.
      const QRect near = InWindow(field).adjusted(-8, -8, 8, 8);
      noteBeside = near.intersects(noteRect) && dlg.rect().contains(noteRect) && dlg.RefusedField() == field;
      // Once corrected, the note goes and OK closes the dialog.
      Retype(field, c.field == kAddress ? "pbx.local" : "4000");
      // A note that outlives the correction ends the answer without pressing OK; the deadline then
      // rejects the dialog and the accepted check reports it.
      if (ui.refusalNote->isVisible()) return;
      QTest::mouseClick(ui.okButton, Qt::LeftButton);
    });
    const bool accepted = SettingsDialog::Run(s.data, hooks);
    // Checked before the refusal is looked at, so a dialog that ran into the deadline is reported
    // as such.
    QVERIFY2(accepted, qPrintable(label + ": the dialog was not accepted once the field was right"));
    if (c.refusal == nullptr) {
      QVERIFY2(!stayedOpen, qPrintable(label));
      continue;
    }
    QVERIFY2(stayedOpen, qPrintable(label));
    QVERIFY2(focused, qPrintable(label));
    QVERIFY2(note == QString(c.refusal), qPrintable(label + ": " + note));
    QVERIFY2(noteBeside, qPrintable(label));
    // The record must hold the corrected value, not the refused one. Ports are turned into strings
    // so that all branches of the expression have one type.
    QCOMPARE(c.field == kAddress ? s.data.pbxAddress
                                 : std::to_string(c.field == kPbxPort ? s.data.pbxPort : s.data.clientPort),
             std::string(c.field == kAddress ? "pbx.local" : "4000"));
  }
}

// Puts the same text into both port fields and expects the same number in both members of the
// record, so a field wired to the wrong member shows up.
void DialogsTest::portTextsBecomePortsAfterOk() {
  struct Case {
    const char* typed;   // typed keys (filtered)
    const char* pasted;  // then pasted (unfiltered)
    int32_t port;
  };
  // Leading zeros do not make a number octal: "00080" is read as decimal 80.
  const Case cases[] = {
      {"4001", "", 4001},   {"00080", "", 80},  {"1", "", 1},
      {"65535", "", 65535}, {"", "2300", 2300}, {"23", "", 23},
  };
  for (const Case& c : cases) {
    SettingsFixture s;
    UiHooks hooks;
    hooks.runModal = Answer<SettingsDialog>([&c](SettingsDialog& dlg) {
      for (QLineEdit* edit : {dlg.Ui().pbxPortEdit, dlg.Ui().clientPortEdit}) {
        Retype(edit, c.typed);
        // With empty typed text Retype has only cleared the field, so the pasted text is then all
        // it holds.
        if (*c.pasted != '\0') {
          QApplication::clipboard()->setText(c.pasted);
          QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        }
      }
      QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
    });
    QVERIFY(SettingsDialog::Run(s.data, hooks));
    const QString label = QString("typed '%1' pasted '%2'").arg(c.typed, c.pasted);
    QVERIFY2(s.data.pbxPort == c.port, qPrintable(label));
    QVERIFY2(s.data.clientPort == c.port, qPrintable(label));
  }
  // Texts that are not a port give 0, as loading does; the dialog never saves them.
  for (const char* text : {"12.5", "", "abc", "99999999999", "1."}) QCOMPARE(PortFromText(text), 0);
  // A negative whole number is returned as it was read, not as 0. PortFromText therefore does not
  // check the range: a caller must still refuse values below 1, as the dialog does with "-1".
  QCOMPARE(PortFromText("-7"), -7);
}

void DialogsTest::okWithoutChangeReturnsTrue() {
  SettingsFixture s;
  const std::string before = Snapshot(s.data);
  UiHooks hooks;
  // Return goes to the dialog itself, which passes it to the default button;
  // setupControlsHaveTheirCaptionsAndPlaces checks that this is OK.
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Return); });
  QVERIFY(SettingsDialog::Run(s.data, hooks));
  QCOMPARE(Snapshot(s.data), before);

  // Every edited field goes into the record, texts unchanged (no trimming).
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) {
    // Spaces around an address are kept as typed, although an address of spaces alone is refused.
    dlg.Ui().pbxAddressEdit->setText(" pbx ");
    dlg.Ui().loginRequiredCheck->setChecked(false);
    dlg.Ui().loginEdit->setText("user");
    dlg.Ui().passwordEdit->setText("pw 2");
    dlg.Ui().rawLogEnabledCheck->setChecked(true);
    // An empty folder is accepted even with logging switched on just before; the last part of this
    // test opens the dialog again in that state.
    dlg.Ui().rawLogFolderEdit->SetText("");
    dlg.Ui().allowedClientsEdit->setText(" 127.0.0.1 ,::1");
    dlg.Ui().catchUpClientsEdit->setText(" 127.0.0.3,, ::1 ");
    dlg.Ui().stayConnectedCheck->setChecked(false);
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  // The same record is used again, so whatever this answer leaves alone must still hold the
  // fixture's value.
  QVERIFY(SettingsDialog::Run(s.data, hooks));
  QCOMPARE(s.data.allowClients, std::string(" 127.0.0.1 ,::1"));
  QCOMPARE(s.data.catchUpClients, std::string(" 127.0.0.3,, ::1 "));
  QVERIFY(!s.data.stayConnected);
  QCOMPARE(s.data.pbxAddress, std::string(" pbx "));
  QVERIFY(!s.data.loginRequired);
  QCOMPARE(s.data.login, std::string("user"));
  QCOMPARE(s.data.password, std::string("pw 2"));
  QVERIFY(s.data.rawLogEnabled.load());
  QCOMPARE(s.data.rawLogFolder, std::string());
  // The ports and the listen address were not edited. OK writes the port texts back as numbers,
  // and they must come out as the 2301 and 4000 that went in.
  QCOMPARE(s.data.pbxPort, 2301);
  QCOMPARE(s.data.clientPort, 4000);
  QCOMPARE(s.data.clientListenAddress, std::string("127.0.0.1"));

  // Opened again with logging on and an empty folder: no folder is made, the dialog opens.
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&opened](SettingsDialog& dlg) {
    opened = true;
    dlg.reject();
  });
  // Run gives false because the answer rejects the dialog; opened tells that apart from a dialog
  // that never ran.
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(opened);
}

void DialogsTest::cancelAndCloseChangeNothing() {
  // The Cancel button, the Escape key and closing the window are separate ways out, and Run must
  // return false for each.
  const std::function<void(SettingsDialog&)> endings[] = {
      [](SettingsDialog& dlg) { QTest::mouseClick(dlg.Ui().cancelButton, Qt::LeftButton); },
      [](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Escape); },
      [](SettingsDialog& dlg) { dlg.close(); },  // the window's close button
  };
  int index = 0;
  for (const auto& end : endings) {
    SettingsFixture s;
    const std::string before = Snapshot(s.data);
    UiHooks hooks;
    // Text fields, a port and check boxes are all changed before the ending runs. A dialog that
    // wrote to the record while being edited, and not only on OK, would show up in the snapshot.
    hooks.runModal = Answer<SettingsDialog>([&end](SettingsDialog& dlg) {
      dlg.Ui().pbxAddressEdit->setText("changed");
      dlg.Ui().clientPortEdit->setText("1");
      dlg.Ui().loginRequiredCheck->toggle();
      dlg.Ui().rawLogEnabledCheck->toggle();
      dlg.Ui().allowedClientsEdit->setText("10.9.9.9");
      dlg.Ui().catchUpClientsEdit->setText("10.9.9.8");
      dlg.Ui().stayConnectedCheck->toggle();
      end(dlg);
    });
    QVERIFY2(!SettingsDialog::Run(s.data, hooks), qPrintable(QString("ending %1").arg(index)));
    // The whole record is compared, so a side effect on a field this test does not edit is caught
    // as well.
    QCOMPARE(Snapshot(s.data), before);
    ++index;
  }
}

// Checks when the raw log folder is made: as the dialog opens, only with logging on, and without a
// failure keeping the dialog shut.
void DialogsTest::rawLogFolderExistsOnceTheDialogOpened() {
  SettingsFixture s;
  const fs::path folder = s.dir.path() / "a" / "b" / "raw";
  s.data.rawLogFolder = folder.string() + "/";
  UiHooks hooks;
  bool existedWhileOpen = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    // Looked up from inside the running dialog; after Run it could no longer be told whether the
    // folder was made on opening or on closing.
    existedWhileOpen = fs::is_directory(folder);
    dlg.reject();
  });
  // Logging off: nothing is made.
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(!existedWhileOpen);
  // The topmost missing parent is checked, so a partly created path would be noticed too.
  QVERIFY(!fs::exists(s.dir.path() / "a"));

  // Logging on: made with its parents, even though the user then cancels.
  s.data.rawLogEnabled = true;
  // The same hook runs again and overwrites existedWhileOpen, so the value checked next belongs to
  // this second opening.
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(existedWhileOpen);
  QVERIFY(fs::is_directory(folder));

  // A folder that cannot be made (below a file) does not stop the dialog.
  WriteFile(s.dir.path() / "file", "x");
  // A path below a regular file cannot be created by any user, so this works even where the tests
  // run with rights that ignore folder permissions.
  s.data.rawLogFolder = (s.dir.path() / "file" / "raw").string();
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    opened = true;
    // On a mismatch the macro leaves the lambda before reject(), and Answer's deadline then ends
    // the dialog.
    QCOMPARE(dlg.Ui().rawLogFolderEdit->Text(), QString::fromStdString(s.data.rawLogFolder));
    dlg.reject();
  });
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(opened);
}

void DialogsTest::folderPickerReplacesTheText() {
  SettingsFixture s;
  UiHooks hooks;
  QString askedWith;
  // The hook captures answer by reference, so the test can change the picker's reply between two
  // clicks.
  std::optional<QString> answer = QString("/chosen/folder");
  hooks.pickFolder = [&](const QString& start) {
    askedWith = start;
    return answer;
  };
  SettingsDialog dialog(hooks);
  dialog.LoadFrom(s.data);
  QTest::mouseClick(dialog.Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  // The picker has to start from the folder now in the field, passed on exactly as it stands
  // there.
  QCOMPARE(askedWith, QString::fromStdString(s.data.rawLogFolder));
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString("/chosen/folder"));
  answer.reset();  // the picker was cancelled
  QTest::mouseClick(dialog.Ui().rawLogFolderEdit->Button(), Qt::LeftButton);
  // An empty reply means cancelled, so the folder from the first pick must stay; neither an empty
  // text nor the record's folder may replace it.
  QCOMPARE(dialog.Ui().rawLogFolderEdit->Text(), QString("/chosen/folder"));
}

void DialogsTest::aboutShowsVersionAndOpensLinks() {
  UiHooks hooks;
  QList<QUrl> opened;
  // Collects the addresses in the order they are opened, so the test starts no browser or mail
  // program.
  hooks.openUrl = [&](const QUrl& url) { opened.append(url); };
  const AboutLinks links{"https://tarvex.test/", "help@tarvex.test", "https://tarvex.test/donate",
                         "https://icons.test/"};
  AboutDialog about(hooks, "/home/user/.config/tarvex/tarvex.cfg", links);
  QCOMPARE(about.windowTitle(), QString("About"));
  QCOMPARE(about.size(), QSize(320, 240));
  QCOMPARE(about.Ui().title->text(), QString("Tarvex"));
  QVERIFY(about.Ui().title->font().bold());
  QCOMPARE(about.Ui().version->text(), QString("v" TARVEX_VERSION));
  // The comparison before this one would pass for any form of the macro; the pattern requires four
  // numbers separated by dots.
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
  QCOMPARE(about.Ui().okButton->geometry(), QRect(128, 176, 75, 30));
  QVERIFY(about.Ui().okButton->isDefault());
  // isHidden is asked, not isVisible, because the box has not been shown: isVisible would be false
  // for every child, while isHidden is true only for those hidden on purpose.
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
  QTest::mouseDClick(about.Ui().iconCredit, Qt::LeftButton);
  // Order and count both matter. If the title or a single click on the credit opened something, or
  // the double-click opened its page twice, the list would be longer than these four.
  const QList<QUrl> expected = {QUrl("https://tarvex.test/"), QUrl("mailto:help@tarvex.test"),
                                QUrl("https://tarvex.test/donate"), QUrl("https://icons.test/")};
  QCOMPARE(opened, expected);

  // ShowAbout runs a fresh box modally; Enter closes it.
  bool shown = false;
  hooks.runModal = Answer<AboutDialog>([&](AboutDialog& box) {
    // Read while the box is open, as it is gone once Run returns. The two adjacent literals join
    // into one string at compile time.
    shown = box.isVisible() && box.Ui().version->text() == "v" TARVEX_VERSION;
    QTest::keyClick(&box, Qt::Key_Return);
  });
  AboutDialog::Run(hooks, "tarvex.cfg");
  QVERIFY(shown);
}

// With a default AboutLinks every address is empty, and all link controls must vanish along with
// the donation frame and icon. The version, Qt version, settings path and OK button stay.
void DialogsTest::aboutWithoutAddressesShowsNoLinks() {
  UiHooks hooks;
  QList<QUrl> opened;
  hooks.openUrl = [&](const QUrl& url) { opened.append(url); };
  // A settings path longer than the box is wide: shortened in the middle, whole in the tooltip.
  const QString path = "/home/user/" + QString(300, QChar('d')) + "/tarvex.cfg";
  AboutDialog about(hooks, path, AboutLinks{});
  // Unlike the previous test, this one shows the box, so isVisible tells the real state of each
  // control.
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
    // geometry() counts from the parent and rect() starts at the box's own corner, so this means
    // wholly inside the box for its direct children.
    QVERIFY2(about.rect().contains(w->geometry()), qPrintable(w->objectName()));
  }
  // Both ends of the path must survive the shortening: the start tells whose folder it is, the end
  // which file.
  QVERIFY(about.Ui().settingsFile->text().startsWith("Settings: /home/user/"));
  QVERIFY(about.Ui().settingsFile->text().endsWith("/tarvex.cfg"));
  // Measured with the label's own font, since another font would give another width; the text has
  // to fit without being cut off.
  QVERIFY(QFontMetrics(about.Ui().settingsFile->font()).horizontalAdvance(about.Ui().settingsFile->text()) <=
          about.Ui().settingsFile->width());
  QCOMPARE(about.Ui().settingsFile->toolTip(), path);
  QVERIFY(!about.Ui().qtVersion->geometry().intersects(about.Ui().version->geometry()));
  QVERIFY(!about.Ui().settingsFile->geometry().intersects(about.Ui().okButton->geometry()));
  // The places where the links would be open nothing.
  QTest::mouseClick(&about, Qt::LeftButton, {}, QPoint(160, 118));
  QTest::mouseDClick(&about, Qt::LeftButton, {}, QPoint(110, 226));
  QVERIFY(opened.isEmpty());
  // The build sets none unless told to.
  const AboutLinks build = AboutLinks::FromBuild();
  QCOMPARE(build.web, QString(TARVEX_WEB_ADDRESS));
  QCOMPARE(build.email, QString(TARVEX_EMAIL_ADDRESS));
  QCOMPARE(build.donate, QString(TARVEX_DONATE_ADDRESS));
  QCOMPARE(build.icons, QString(TARVEX_ICONS_ADDRESS));
}

int main(int argc, char** argv) {
  // RunGuiTest returns what qExec returns, 0 when all tests pass, and that becomes the exit code a
  // test runner looks at.
  return RunGuiTest<DialogsTest>(argc, argv);
}

#include "gui_dialogs_test.moc"
