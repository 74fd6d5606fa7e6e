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
#include "Version.h"
#include "core/Settings.h"
#include "platform/Paths.h"
#include "ui/SettingsDialog.h"
#include "ui/about.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

struct SettingsFixture {
  TempDir dir;
  Paths paths{"tarvex", (dir.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets;
  Settings data{paths, secrets};

  SettingsFixture() {
    data.PbxIPaddr = "10.1.2.3";
    data.PbxIPport = 2301;
    data.LoginRequired = true;
    data.Login = "SMDR";
    data.Password = "s3cret";
    data.IPreconnect = true;
    data.IPreconnectDelay = 15;
    data.ForceClientIPaddr = "127.0.0.1";
    data.ClientIPport = 4000;
    data.RawLogEnabled = false;
    data.RawLogFolder = (dir.path() / "raw").string() + "/";
  }
};

// Every field of the record, for "nothing changed".
std::string Snapshot(const Settings& d) {
  return d.PbxIPaddr + "|" + std::to_string(d.PbxIPport) + "|" + std::to_string(d.LoginRequired) + "|" +
         d.Login + "|" + d.Password + "|" + std::to_string(d.IPreconnect) + "|" +
         std::to_string(d.IPreconnectDelay) + "|" + d.ForceClientIPaddr + "|" +
         std::to_string(d.ClientIPport) + "|" + std::to_string(d.RawLogEnabled.load()) + "|" + d.RawLogFolder;
}

void Retype(QLineEdit* edit, const QString& keys) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, keys);
}

// The widgets that take focus by Tab, in chain order, starting after from.
QList<QWidget*> FocusChain(QWidget* from, int steps) {
  QList<QWidget*> chain;
  for (QWidget* w = from->nextInFocusChain(); w != from && chain.size() < steps; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.append(w);
  return chain;
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void setupShowsEveryFieldAfterLoadFromData();
  void setupControlsHaveTheirCaptionsAndPlaces();
  void setupFocusOrder();
  void keyFilterTable();
  void typedKeysReachThePortFieldsThroughTheFilter();
  void portTextsBecomePortsAfterOk();
  void okWithoutChangeReturnsTrue();
  void cancelAndCloseChangeNothing();
  void rawLogFolderExistsOnceTheDialogOpened();
  void folderPickerReplacesTheText();
  void aboutShowsVersionAndOpensLinks();
};

void DialogsTest::setupShowsEveryFieldAfterLoadFromData() {
  SettingsFixture s;
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.LoadFromData(s.data);
  QCOMPARE(dialog.windowTitle(), QString("SetupDlg"));
  QCOMPARE(dialog.PageControl1->currentIndex(), 0);
  QCOMPARE(dialog.IPaddrEdit->text(), QString("10.1.2.3"));
  QCOMPARE(dialog.IPportEdit->text(), QString("2301"));
  QVERIFY(dialog.LoginCx->isChecked());
  QCOMPARE(dialog.LoginEdit->text(), QString("SMDR"));
  QCOMPARE(dialog.PswEdit->text(), QString("s3cret"));
  QCOMPARE(dialog.PswEdit->echoMode(), QLineEdit::Password);
  QVERIFY(dialog.PswEdit->displayText() != dialog.PswEdit->text());
  QCOMPARE(dialog.PswEdit->displayText().size(), 6);
  QCOMPARE(dialog.ClientPortEdit->text(), QString("4000"));
  QVERIFY(!dialog.RawLogEnabledCx->isChecked());
  QCOMPARE(dialog.RawLogFolderEdit->Text(), QString::fromStdString(s.data.RawLogFolder));
}

void DialogsTest::setupControlsHaveTheirCaptionsAndPlaces() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  QCOMPARE(dialog.size(), QSize(320, 320));
  QCOMPARE(dialog.minimumSize(), dialog.maximumSize());  // not resizable
  QCOMPARE(dialog.PageControl1->geometry(), QRect(0, 0, 320, 320));
  QCOMPARE(dialog.PageControl1->tabText(0), QString("Main"));
  QCOMPARE(dialog.PageControl1->tabText(1), QString("Logging"));
  QCOMPARE(dialog.GroupBox1->title(), QString("PBX"));
  QCOMPARE(dialog.GroupBox2->title(), QString("Clients"));
  QCOMPARE(dialog.LoginCx->text(), QString("Login to PBX is required"));
  QCOMPARE(dialog.RawLogEnabledCx->text(), QString("Enable logging of raw data"));
  QCOMPARE(dialog.Label1->text(), QString("Folder for log files:"));
  QCOMPARE(dialog.Label2->text(), QString("New log file is created every day"));
  QCOMPARE(dialog.OkBtn->text().remove('&'), QString("OK"));
  QCOMPARE(dialog.CancelBtn->text().remove('&'), QString("Cancel"));
  QVERIFY(dialog.OkBtn->isDefault());

  struct Place {
    QWidget* widget;
    QWidget* group;  // places inside a group count from its client area
    QRect rect;
  };
  const Place places[] = {
      {dialog.GroupBox1, nullptr, {16, 8, 280, 136}},
      {dialog.IPaddrEdit, dialog.GroupBox1, {8, 24, 96, 23}},
      {dialog.IPportEdit, dialog.GroupBox1, {8, 72, 96, 23}},
      {dialog.LoginEdit, dialog.GroupBox1, {128, 40, 96, 23}},
      {dialog.PswEdit, dialog.GroupBox1, {128, 80, 96, 23}},
      {dialog.GroupBox2, nullptr, {16, 160, 273, 81}},
      {dialog.ClientPortEdit, dialog.GroupBox2, {8, 32, 96, 23}},
      {dialog.RawLogFolderEdit, nullptr, {16, 72, 280, 23}},
      {dialog.OkBtn, nullptr, {75, 275, 75, 30}},
      {dialog.CancelBtn, nullptr, {171, 275, 75, 30}},
  };
  for (const Place& p : places) {
    QRect rect = p.widget->geometry();
    if (p.group != nullptr) rect.translate(-p.group->contentsRect().topLeft());
    QVERIFY2(rect == p.rect, qPrintable(p.widget->objectName()));
  }
  // Every edit of "Main" has its caption in a label just above it.
  const std::pair<QLineEdit*, QString> captions[] = {
      {dialog.IPaddrEdit, "PBX IP address"},
      {dialog.IPportEdit, "PBX IP port"},
      {dialog.LoginEdit, "Login"},
      {dialog.PswEdit, "Password"},
      {dialog.ClientPortEdit, "IP port for client's requests"},
  };
  for (const auto& [edit, caption] : captions) {
    QLabel* found = nullptr;
    for (QLabel* label : edit->parentWidget()->findChildren<QLabel*>())
      if (label->buddy() == edit) found = label;
    QVERIFY2(found != nullptr, qPrintable(caption));
    QCOMPARE(found->text(), caption);
    QVERIFY(found->geometry().bottom() < edit->geometry().top());
  }
}

void DialogsTest::setupFocusOrder() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  const QList<QWidget*> expected = {dialog.CancelBtn,       dialog.PageControl1,
                                    dialog.IPaddrEdit,      dialog.IPportEdit,
                                    dialog.LoginCx,         dialog.LoginEdit,
                                    dialog.PswEdit,         dialog.ClientPortEdit,
                                    dialog.RawLogEnabledCx, dialog.RawLogFolderEdit->Edit()};
  // The dialog's own controls in chain order (the tab bar's inner parts left out).
  QList<QWidget*> chain;
  for (QWidget* w : FocusChain(dialog.OkBtn, 40))
    if (expected.contains(w) && !chain.contains(w)) chain.append(w);
  QCOMPARE(chain, expected);
}

void DialogsTest::keyFilterTable() {
  struct Case {
    char16_t key;
    bool passes;
  };
  const Case cases[] = {
      {u'0', true},  {u'5', true},  {u'9', true},  {u'.', true},       {3, true},     {8, true},
      {22, true},    {24, true},    {u'a', false}, {u'Z', false},      {u' ', false}, {u'-', false},
      {u',', false}, {u'/', false}, {u':', false}, {1, false},         {9, false},    {13, false},
      {26, false},   {27, false},   {127, false},  {u'\u0663', false},  // an Arabic-Indic digit three is not
                                                                        // a digit here
  };
  for (const Case& c : cases) {
    char16_t key = c.key;
    SettingsDialog::IPportEditKeyPress(nullptr, key);
    QVERIFY2((key == c.key) == c.passes, qPrintable(QString("key %1").arg(int(c.key))));
    if (!c.passes) QCOMPARE(int(key), 0);
  }
}

void DialogsTest::typedKeysReachThePortFieldsThroughTheFilter() {
  const UiHooks hooks;
  SettingsDialog dialog(hooks);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  for (QLineEdit* edit : {dialog.IPportEdit, dialog.ClientPortEdit}) {
    Retype(edit, "1a2.b3 -x");
    QCOMPARE(edit->text(), QString("12.3"));
    QTest::keyClick(edit, Qt::Key_Backspace);  // control character 8
    QCOMPARE(edit->text(), QString("12."));
    QTest::keyClick(edit, Qt::Key_Left);  // moves without typing: not filtered
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QString("12"));
    // Paste (control character 22) inserts the clipboard's text unfiltered.
    QApplication::clipboard()->setText("ab");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), QString("12ab"));
  }
  // The other fields take any character.
  Retype(dialog.IPaddrEdit, "pbx.local");
  QCOMPARE(dialog.IPaddrEdit->text(), QString("pbx.local"));
}

void DialogsTest::portTextsBecomePortsAfterOk() {
  struct Case {
    const char* typed;   // typed keys (filtered)
    const char* pasted;  // then pasted (unfiltered)
    int32_t port;
  };
  const Case cases[] = {
      {"12.5", "", 0},      {"", "", 0},  {"", "abc", 0},         {"8", "0x", 0}, {"4001", "", 4001},
      {"65536", "", 65536}, {"0", "", 0}, {"99999999999", "", 0}, {"", "-7", -7}, {"1.", "", 0},
  };
  for (const Case& c : cases) {
    SettingsFixture s;
    UiHooks hooks;
    hooks.runModal = Answer<SettingsDialog>([&c](SettingsDialog& dlg) {
      for (QLineEdit* edit : {dlg.IPportEdit, dlg.ClientPortEdit}) {
        Retype(edit, c.typed);
        if (*c.pasted != '\0') {
          QApplication::clipboard()->setText(c.pasted);
          QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        }
      }
      QTest::mouseClick(dlg.OkBtn, Qt::LeftButton);
    });
    QVERIFY(SettingsDialog::Run(s.data, hooks));
    const QString label = QString("typed '%1' pasted '%2'").arg(c.typed, c.pasted);
    QVERIFY2(s.data.PbxIPport == c.port, qPrintable(label));
    QVERIFY2(s.data.ClientIPport == c.port, qPrintable(label));
  }
}

void DialogsTest::okWithoutChangeReturnsTrue() {
  SettingsFixture s;
  const std::string before = Snapshot(s.data);
  UiHooks hooks;
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Return); });
  QVERIFY(SettingsDialog::Run(s.data, hooks));
  QCOMPARE(Snapshot(s.data), before);

  // Every edited field goes into the record, texts unchanged (no trimming).
  hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) {
    dlg.IPaddrEdit->setText(" pbx ");
    dlg.LoginCx->setChecked(false);
    dlg.LoginEdit->setText("user");
    dlg.PswEdit->setText("pw 2");
    dlg.RawLogEnabledCx->setChecked(true);
    dlg.RawLogFolderEdit->SetText("");
    QTest::mouseClick(dlg.OkBtn, Qt::LeftButton);
  });
  QVERIFY(SettingsDialog::Run(s.data, hooks));
  QCOMPARE(s.data.PbxIPaddr, std::string(" pbx "));
  QVERIFY(!s.data.LoginRequired);
  QCOMPARE(s.data.Login, std::string("user"));
  QCOMPARE(s.data.Password, std::string("pw 2"));
  QVERIFY(s.data.RawLogEnabled.load());
  QCOMPARE(s.data.RawLogFolder, std::string());
  QCOMPARE(s.data.PbxIPport, 2301);
  QCOMPARE(s.data.ClientIPport, 4000);
  QCOMPARE(s.data.ForceClientIPaddr, std::string("127.0.0.1"));

  // Opened again with logging on and an empty folder: no folder is made, the dialog opens.
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&opened](SettingsDialog& dlg) {
    opened = true;
    dlg.reject();
  });
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(opened);
}

void DialogsTest::cancelAndCloseChangeNothing() {
  const std::function<void(SettingsDialog&)> endings[] = {
      [](SettingsDialog& dlg) { QTest::mouseClick(dlg.CancelBtn, Qt::LeftButton); },
      [](SettingsDialog& dlg) { QTest::keyClick(&dlg, Qt::Key_Escape); },
      [](SettingsDialog& dlg) { dlg.close(); },  // the window's close button
  };
  int index = 0;
  for (const auto& end : endings) {
    SettingsFixture s;
    const std::string before = Snapshot(s.data);
    UiHooks hooks;
    hooks.runModal = Answer<SettingsDialog>([&end](SettingsDialog& dlg) {
      dlg.IPaddrEdit->setText("changed");
      dlg.ClientPortEdit->setText("1");
      dlg.LoginCx->toggle();
      dlg.RawLogEnabledCx->toggle();
      end(dlg);
    });
    QVERIFY2(!SettingsDialog::Run(s.data, hooks), qPrintable(QString("ending %1").arg(index)));
    QCOMPARE(Snapshot(s.data), before);
    ++index;
  }
}

void DialogsTest::rawLogFolderExistsOnceTheDialogOpened() {
  SettingsFixture s;
  const fs::path folder = s.dir.path() / "a" / "b" / "raw";
  s.data.RawLogFolder = folder.string() + "/";
  UiHooks hooks;
  bool existedWhileOpen = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    existedWhileOpen = fs::is_directory(folder);
    dlg.reject();
  });
  // Logging off: nothing is made.
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(!existedWhileOpen);
  QVERIFY(!fs::exists(s.dir.path() / "a"));

  // Logging on: made with its parents, even though the user then cancels.
  s.data.RawLogEnabled = true;
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(existedWhileOpen);
  QVERIFY(fs::is_directory(folder));

  // A folder that cannot be made (below a file) does not stop the dialog.
  WriteFile(s.dir.path() / "file", "x");
  s.data.RawLogFolder = (s.dir.path() / "file" / "raw").string();
  bool opened = false;
  hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    opened = true;
    QCOMPARE(dlg.RawLogFolderEdit->Text(), QString::fromStdString(s.data.RawLogFolder));
    dlg.reject();
  });
  QVERIFY(!SettingsDialog::Run(s.data, hooks));
  QVERIFY(opened);
}

void DialogsTest::folderPickerReplacesTheText() {
  SettingsFixture s;
  UiHooks hooks;
  QString askedWith;
  std::optional<QString> answer = QString("/chosen/folder");
  hooks.pickFolder = [&](const QString& start) {
    askedWith = start;
    return answer;
  };
  SettingsDialog dialog(hooks);
  dialog.LoadFromData(s.data);
  QTest::mouseClick(dialog.RawLogFolderEdit->Button(), Qt::LeftButton);
  QCOMPARE(askedWith, QString::fromStdString(s.data.RawLogFolder));
  QCOMPARE(dialog.RawLogFolderEdit->Text(), QString("/chosen/folder"));
  answer.reset();  // the picker was cancelled
  QTest::mouseClick(dialog.RawLogFolderEdit->Button(), Qt::LeftButton);
  QCOMPARE(dialog.RawLogFolderEdit->Text(), QString("/chosen/folder"));
}

void DialogsTest::aboutShowsVersionAndOpensLinks() {
  UiHooks hooks;
  QList<QUrl> opened;
  hooks.openUrl = [&](const QUrl& url) { opened.append(url); };
  TAboutDlg about(hooks);
  QCOMPARE(about.windowTitle(), QString("About"));
  QCOMPARE(about.size(), QSize(320, 240));
  QCOMPARE(about.Label1->text(), QString("Tarvex"));
  QVERIFY(about.Label1->font().bold());
  QCOMPARE(about.VersionLbl->text(), QString("v" TARVEX_VERSION));
  QVERIFY(QRegularExpression("^v\\d+\\.\\d+\\.\\d+\\.\\d+$").match(about.VersionLbl->text()).hasMatch());
  QCOMPARE(about.lbWwwUrl->text(), QString(TARVEX_URL_WWW));
  QCOMPARE(about.lbEmailUrl->text(), QString(TARVEX_URL_EMAIL));
  QVERIFY(about.lbEmailUrl->text().startsWith("mailto:"));
  QVERIFY(about.lbWwwUrl->font().underline());
  QCOMPARE(about.lbWwwUrl->cursor().shape(), Qt::PointingHandCursor);
  QVERIFY(about.Label2->font().italic());
  QVERIFY(!about.Image1->pixmap().isNull());
  QCOMPARE(about.BitBtn1->geometry(), QRect(128, 176, 75, 30));
  QVERIFY(about.BitBtn1->isDefault());

  QTest::mouseClick(about.lbWwwUrl, Qt::LeftButton);
  QTest::mouseClick(about.lbEmailUrl, Qt::LeftButton);
  QTest::mouseClick(about.lbDonate, Qt::LeftButton);
  QTest::mouseClick(about.Label1, Qt::LeftButton);  // nothing
  QTest::mouseClick(about.Label2, Qt::LeftButton);  // nothing
  QTest::mouseDClick(about.Label2, Qt::LeftButton);
  const QList<QUrl> expected = {QUrl(TARVEX_URL_WWW), QUrl(TARVEX_URL_EMAIL), QUrl(TARVEX_URL_DONATE),
                                QUrl(TARVEX_URL_ICONS)};
  QCOMPARE(opened, expected);

  // ShowAbout runs a fresh box modally; Enter closes it.
  bool shown = false;
  hooks.runModal = Answer<TAboutDlg>([&](TAboutDlg& box) {
    shown = box.isVisible() && box.VersionLbl->text() == "v" TARVEX_VERSION;
    QTest::keyClick(&box, Qt::Key_Return);
  });
  TAboutDlg::ShowAbout(hooks);
  QVERIFY(shown);
}

int main(int argc, char** argv) {
  return RunGuiTest<DialogsTest>(argc, argv);
}

#include "gui_dialogs_test.moc"
