// The window as a desktop program: why the PBX is down stays while it holds, a first
// start says what to do, a notification when the link drops unseen (at most one a
// minute), the window's place kept between runs and brought back on screen, the exit
// question that Enter does not answer with Exit, dialogs without minimise and maximise,
// and names for every control as a screen reader reads them.

#include <netdb.h>

#include <QAccessible>
#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

#include "GuiTest.h"
#include "LoopbackPorts.h"
#include "MemorySecretStore.h"
#include "RefusingPort.h"
#include "RelayWindow.h"
#include "ScriptedPbx.h"
#include "TestClient.h"
#include "display/Report.h"
#include "pbx/PbxLink.h"
#include "platform/Paths.h"
#include "platform/TcpSocket.h"
#include "rawlog/RawLogPlace.h"
#include "settings/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/Icons.h"
#include "ui/QtLineView.h"
#include "ui/SettingsDialog.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// Whether this host's name resolves: the clients' default address is what it resolves to.
bool HostNameResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(TcpSocket::LocalName().c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

constexpr int kDefaultClientPort = 4000;

// The error a listen at the default address and port gives: the start of its text.
QString DefaultListenRefused(int port) {
  return QString("Cannot accept requests at %1:%2: ")
      .arg(QString::fromStdString(TcpSocket::LocalName()))
      .arg(port);
}

// The fixture's settings with more lines for [PBX] and [System]. The settings dialog
// refuses a client port of 0: a test that confirms it names a port it keeps.
void WriteSettings(RelayWindow& f, int pbxPort, const std::string& pbx, const std::string& system = "",
                   int clientPort = 0) {
  WriteFile(f.paths.SettingsFile(),
            "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) + "\n" + pbx +
                "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" + std::to_string(clientPort) +
                "\n[System]\n" +
                (system.find("RawLogEnabled=") == std::string::npos ? "RawLogEnabled=0\n" : "") + system);
}

// Confirms the settings dialog after change(dialog) filled it.
void ConfirmSettings(RelayWindow& f, std::function<void(SettingsDialog&)> change) {
  f.hooks.runModal = Answer<SettingsDialog>([change](SettingsDialog& dlg) {
    change(dlg);
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  f.window->SettingsAction()->trigger();
  f.hooks.runModal = nullptr;
}

bool HasNoMinimiseOrMaximise(const QWidget& window) {
  const Qt::WindowFlags flags = window.windowFlags();
  return (flags & Qt::CustomizeWindowHint) && !(flags & Qt::WindowMinimizeButtonHint) &&
         !(flags & Qt::WindowMaximizeButtonHint) && (flags & Qt::WindowCloseButtonHint);
}

// Every control of the accessibility tree under iface that a screen reader stops at,
// without a name: "role (object name)".
void CollectUnnamed(QAccessibleInterface* iface, QStringList& unnamed, int depth = 0) {
  if (iface == nullptr || depth > 40) return;
  static const QList<QAccessible::Role> kControls = {
      QAccessible::EditableText, QAccessible::List,       QAccessible::Tree,      QAccessible::Table,
      QAccessible::StatusBar,    QAccessible::PushButton, QAccessible::CheckBox,  QAccessible::ComboBox,
      QAccessible::PageTabList,  QAccessible::MenuBar,    QAccessible::ButtonMenu};
  const QAccessible::State state = iface->state();
  if (kControls.contains(iface->role()) && !state.invisible && iface->text(QAccessible::Name).isEmpty()) {
    const QObject* object = iface->object();
    unnamed.append(QString::number(iface->role(), 16) + " (" + (object ? object->objectName() : QString()) +
                   ")");
  }
  // The rows of the lists are their content, not controls.
  if (iface->role() == QAccessible::Tree || iface->role() == QAccessible::List) return;
  for (int i = 0; i < iface->childCount(); ++i) CollectUnnamed(iface->child(i), unnamed, depth + 1);
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private slots:
  void theReasonSurvivesASettingsChangeThatFailsTheSameWay();
  void pbxDisconnectedShowsAsAStateChangeNotATick();
  void aFirstStartSaysWhatToDoAndWhatFollows();
  void aDropUnseenIsNotifiedOnceAMinute();
  void theWindowsPlaceIsKeptAndComesBackOnScreen();
  void enterDoesNotAnswerTheExitQuestionWithExit();
  void dialogsHaveNoMinimiseOrMaximise();
  void settingsDialogUndoesDontAskAgainAndTurnsNotificationsOff();
  void anEmptyLoginIsRefusedWhileTheLoginIsRequired();
  void returnInTheFolderFieldPressesOk();
  void everyControlHasANameForScreenReaders();
  void todaysRawLogOpensWithTheSystemsHandler();
};

void DesktopTest::theReasonSurvivesASettingsChangeThatFailsTheSameWay() {
  RefusingPort pbx;
  const ReservedPort clientPort;
  RelayWindow f(0);
  WriteSettings(f, pbx.port(), "StayConnected=1\n", "", clientPort.port());
  QVERIFY(f.window->Start());
  const QString reason = QString("PBX 127.0.0.1:%1: Connection refused").arg(pbx.port());
  QTRY_COMPARE_WITH_TIMEOUT(f.window->PbxProblemText(), reason, 10000);
  // The system log's rows are reports of their own, shown on a later turn.
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Connection failed!").size(), 1, 5000);
  QCOMPARE(f.App().StatusNow().link.reason, std::string("Connection refused"));

  // A change that reopens the link (the login) onto the same refusing port.
  ConfirmSettings(f, [](SettingsDialog& dlg) {
    dlg.Ui().loginRequiredCheck->setChecked(true);
    dlg.Ui().loginEdit->setText("smdr");
  });
  QVERIFY(f.errors.isEmpty());
  QVERIFY(f.App().CurrentSettings()->loginRequired);
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("PBX settings changed").isEmpty(), 5000);
  // Still true, so still shown: right after the change, and once the new attempt failed.
  QCOMPARE(f.window->PbxProblemText(), reason);
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Connection failed!").size(), 2, 15000);
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows(reason).size(), 2, 5000);
  QCOMPARE(f.window->PbxProblemText(), reason);
  QVERIFY(f.window->PbxProblemLabel()->isVisibleTo(f.window.get()));
  // The window and --status tell the same failure.
  QCOMPARE(f.App().StatusNow().link.reason, std::string("Connection refused"));
  QVERIFY(f.window->PbxProblemText().endsWith(QString::fromStdString(f.App().StatusNow().link.reason)));
}

void DesktopTest::pbxDisconnectedShowsAsAStateChangeNotATick() {
  ScriptedPbx pbx;
  RelayWindow f(0);
  WriteSettings(f, pbx.Port(), "");
  QVERIFY(f.window->Start());
  {
    TestClient client = TestClient::ConnectRetrying(f.BoundPort());
    QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("PBX successfully connected").isEmpty(), 15000);
    // Its close is told at once, and the link is let go after the last client.
  }
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("PBX disconnected").isEmpty(), 15000);
  QtRowView& list = *f.window->SystemLogWidget();
  const auto iconOf = [&list](const QString& text) {
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      if (list.topLevelItem(i)->text(1) == text) return list.topLevelItem(i)->icon(0).pixmap(16).toImage();
    return QImage();
  };
  const auto picture = [](ReportKind kind) { return LogIcon(kind).pixmap(16).toImage(); };
  QCOMPARE(iconOf("PBX successfully connected"), picture(ReportKind::kState));
  QCOMPARE(iconOf("PBX disconnected"), picture(ReportKind::kStateDown));
  QVERIFY(picture(ReportKind::kStateDown) != picture(ReportKind::kState));
}

void DesktopTest::aFirstStartSaysWhatToDoAndWhatFollows() {
  RelayWindow f{RelayWindow::FirstStart{}};
  QVERIFY(!std::filesystem::exists(f.paths.SettingsFile()));
  // The default client port may be taken on this machine; the guidance comes either way.
  f.window->Start();
  const QString guidance("No PBX is set yet: File > Settings");
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows(guidance).size(), 1, 5000);
  QTRY_COMPARE_WITH_TIMEOUT(f.window->PbxProblemText(), guidance, 5000);
  if (!HostNameResolves()) {
    // No address to listen at: the start says so, and no OK can listen anywhere either.
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors.first().startsWith(DefaultListenRefused(kDefaultClientPort)),
             qPrintable(f.errors.first()));
    QSKIP("the host name does not resolve here: a first start has no address to listen at");
  }

  // OK writes the file and says what happens next: no client, no StayConnected.
  const ReservedPort clientPort;
  ConfirmSettings(f, [&clientPort](SettingsDialog& dlg) {
    dlg.Ui().pbxAddressEdit->setText("192.0.2.7");
    dlg.Ui().pbxPortEdit->setText("2300");
    dlg.Ui().clientPortEdit->setText(QString::number(clientPort.port()));
  });
  // The first start listens at the default address (what the host name resolves to) at
  // the default port, which may be taken: said in the box, and nothing else is.
  for (const QString& error : f.errors)
    QVERIFY2(error.startsWith(DefaultListenRefused(kDefaultClientPort)), qPrintable(f.errors.join('\n')));
  QVERIFY(std::filesystem::exists(f.paths.SettingsFile()));
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Settings saved").size(), 1, 5000);
  QCOMPARE(f.Rows("Settings saved").first(),
           QString("Settings saved; the PBX at 192.0.2.7:2300 is dialled when the first client connects"));
  QCOMPARE(f.window->PbxProblemText(), QString());
  // Said once: a later OK is an ordinary change.
  ConfirmSettings(f, [](SettingsDialog&) {});
  QTest::qWait(0);
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Settings saved").size(), 1, 1000);

  // With StayConnected the first OK says the PBX is dialled now.
  RelayWindow g{RelayWindow::FirstStart{}};
  g.window->Start();
  QTRY_COMPARE_WITH_TIMEOUT(g.Rows(guidance).size(), 1, 5000);
  const RefusingPort pbx;
  const ReservedPort otherClientPort;
  ConfirmSettings(g, [&](SettingsDialog& dlg) {
    dlg.Ui().pbxAddressEdit->setText("127.0.0.1");
    dlg.Ui().pbxPortEdit->setText(QString::number(pbx.port()));
    dlg.Ui().clientPortEdit->setText(QString::number(otherClientPort.port()));
    dlg.Ui().stayConnectedCheck->setChecked(true);
  });
  QTRY_COMPARE_WITH_TIMEOUT(g.Rows("Settings saved").size(), 1, 5000);
  QCOMPARE(g.Rows("Settings saved").first(),
           QString("Settings saved; the PBX at 127.0.0.1:%1 is dialled now").arg(pbx.port()));
  // What it then meets replaces the guidance as the reason.
  QTRY_COMPARE_WITH_TIMEOUT(g.window->PbxProblemText(),
                            QString("PBX 127.0.0.1:%1: Connection refused").arg(pbx.port()), 15000);
}

void DesktopTest::aDropUnseenIsNotifiedOnceAMinute() {
  struct Case {
    const char* label;
    bool shown;
    const char* system;
    int notifications;
  };
  const Case cases[] = {
      {"hidden", false, "", 1},
      {"shown", true, "", 0},
      {"hidden, notifications off", false, "NotifyWhenHidden=0\n", 0},
  };
  for (const Case& c : cases) {
    // The exchange drops every connection half a second after it came: a storm.
    ScriptedPbx pbx({PauseStep(500), CloseStep()});
    RelayWindow f(0);
    WriteSettings(f, pbx.Port(), "StayConnected=1\n", c.system);
    QStringList told;
    f.hooks.notify = [&told](const QString& title, const QString& text) { told.append(title + ": " + text); };
    if (c.shown) {
      f.window->show();
      QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    }
    QVERIFY(f.window->Start());
    // Three connections: two drops and two returns told, within a minute.
    QTRY_VERIFY_WITH_TIMEOUT(pbx.Accepted() >= 3, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(f.Rows("PBX successfully connected").size() >= 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(f.Rows("PBX closed the connection").size() >= 2, 10000);
    QVERIFY2(told.size() == c.notifications, qPrintable(QString(c.label) + ": " + told.join(" | ")));
    QCOMPARE(f.window->NotificationsShown(), c.notifications);
    if (c.notifications > 0) {
      // The first change after the link was up: the drop, with why.
      QVERIFY2(told.first().startsWith("Tarvex: PBX link down: PBX closed the connection"),
               qPrintable(told.first()));
    }
  }
}

void DesktopTest::theWindowsPlaceIsKeptAndComesBackOnScreen() {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Off every screen, a size beyond them, a sane one, and what is no geometry at all.
  struct Case {
    const char* label;
    std::string kept;
    bool exact;
  };
  const Case cases[] = {
      {"off every screen", "-6000,-6000,442,251", false},
      {"far right and below", "90000,90000,500,300", false},
      {"larger than the screen", "0,0,30000,20000", false},
      {"kept", "40,50,520,330", true},
      {"no geometry", "junk", false},
  };
  for (const Case& c : cases) {
    RelayWindow f(0);
    WriteSettings(f, 1, "", "WindowGeometry=" + c.kept + "\n");
    QVERIFY(f.window->Start());
    const QRect placed(f.window->pos(), f.window->size());
    QVERIFY2(screen.intersects(placed), c.label);
    QVERIFY2(screen.contains(QRect(placed.topLeft(), QSize(qMin(placed.width(), 100), 20))),
             qPrintable(QString(c.label) + ": the title bar is off the screen"));
    QVERIFY2(placed.width() <= screen.width() && placed.height() <= screen.height(), c.label);
    if (c.exact) QCOMPARE(placed, QRect(40, 50, 520, 330));
  }

  // Shown, moved and resized: the next run on the same file opens there.
  std::string file;
  {
    RelayWindow f(0);
    WriteSettings(f, 1, "");
    file = ReadFile(f.paths.SettingsFile());
    QVERIFY(f.window->Start());
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    f.window->move(60, 70);
    f.window->resize(480, 320);
    QTRY_COMPARE(f.window->pos(), QPoint(60, 70));
    f.window->Stop();
    file = ReadFile(f.paths.SettingsFile());
    QVERIFY2(file.find("WindowGeometry=60,70,480,320") != std::string::npos, file.c_str());
  }
}

void DesktopTest::enterDoesNotAnswerTheExitQuestionWithExit() {
  RelayWindow f(0);
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  TestClient client = TestClient::ConnectRetrying(f.BoundPort());
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 1"), 10000);
  QTimer::singleShot(0, f.window.get(), [&f] { f.window->close(); });
  QTRY_VERIFY(f.window->ExitQuestion() != nullptr && f.window->ExitQuestion()->isVisible());
  QMessageBox* box = f.window->ExitQuestion();
  QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
  QVERIFY(HasNoMinimiseOrMaximise(*box));
  QVERIFY(QTest::qWaitForWindowActive(box));
  QTest::keyClick(box, Qt::Key_Return);
  QTRY_VERIFY(f.window->ExitQuestion() == nullptr);
  QVERIFY(f.window->isVisible());
  QVERIFY(f.App().Hub() != nullptr);
  QCOMPARE(f.window->StatusText(), QString("PBX not connected; Total clients: 1"));
}

void DesktopTest::dialogsHaveNoMinimiseOrMaximise() {
  UiHooks hooks;
  SettingsDialog settings(hooks);
  QVERIFY(HasNoMinimiseOrMaximise(settings));
  AboutDialog about(hooks, QString());
  QVERIFY(HasNoMinimiseOrMaximise(about));
}

void DesktopTest::settingsDialogUndoesDontAskAgainAndTurnsNotificationsOff() {
  const ReservedPort clientPort;
  RelayWindow f(0);
  WriteSettings(f, 1, "", "AskBeforeExit=0\n", clientPort.port());
  QVERIFY(f.window->Start());
  QVERIFY(!f.App().CurrentSettings()->askBeforeExit);
  QVERIFY(f.App().CurrentSettings()->notifyWhenHidden);
  bool askShown = true, notifyShown = false;
  ConfirmSettings(f, [&](SettingsDialog& dlg) {
    askShown = dlg.Ui().askBeforeExitCheck->isChecked();
    notifyShown = dlg.Ui().notifyWhenHiddenCheck->isChecked();
    QVERIFY(dlg.Ui().loggingPage->isAncestorOf(dlg.Ui().askBeforeExitCheck));
    QVERIFY(dlg.Ui().loggingPage->isAncestorOf(dlg.Ui().notifyWhenHiddenCheck));
    dlg.Ui().askBeforeExitCheck->setChecked(true);
    dlg.Ui().notifyWhenHiddenCheck->setChecked(false);
  });
  QVERIFY(!askShown);
  QVERIFY(notifyShown);
  QVERIFY(f.App().CurrentSettings()->askBeforeExit);
  QVERIFY(!f.App().CurrentSettings()->notifyWhenHidden);
  const std::string file = ReadFile(f.paths.SettingsFile());
  QVERIFY(file.find("AskBeforeExit=1") != std::string::npos);
  QVERIFY(file.find("NotifyWhenHidden=0") != std::string::npos);
}

void DesktopTest::anEmptyLoginIsRefusedWhileTheLoginIsRequired() {
  UiHooks hooks;
  TempDir dir;
  Paths paths("tarvex", (dir.path() / "tarvex.cfg").string());
  MemorySecretStore secrets;
  Settings data(paths, secrets);
  data.Load();
  struct Case {
    const char* input;
    bool required;
    QString login;
    bool refused;
  };
  const Case cases[] = {
      {"connect", true, "", true},      {"connect", true, "   ", true}, {"serial", true, "", true},
      {"connect", true, "smdr", false}, {"connect", false, "", false},  {"listen", true, "", false},
  };
  for (const Case& c : cases) {
    data.pbxInput = c.input;
    data.serialDevice = "/dev/ttyS0";
    SettingsDialog dlg(hooks);
    dlg.LoadFrom(data);
    dlg.Ui().loginRequiredCheck->setChecked(c.required);
    dlg.Ui().loginEdit->setText(c.login);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.accept();
    const QString label = QString("%1, required %2, '%3'").arg(c.input).arg(c.required).arg(c.login);
    QVERIFY2(dlg.isVisible() == c.refused, qPrintable(label));
    if (!c.refused) continue;
    QCOMPARE(dlg.RefusedField(), dlg.Ui().loginEdit);
    QVERIFY(dlg.Ui().refusalNote->isVisible());
    QVERIFY2(dlg.Ui().refusalNote->text().contains("login"), qPrintable(dlg.Ui().refusalNote->text()));
    // Typing a login takes the note away, and OK then closes.
    dlg.Ui().loginEdit->setText("smdr");
    QVERIFY(!dlg.Ui().refusalNote->isVisible());
    dlg.accept();
    QVERIFY(!dlg.isVisible());
  }
}

void DesktopTest::returnInTheFolderFieldPressesOk() {
  TempDir dir;
  Paths paths("tarvex", (dir.path() / "tarvex.cfg").string());
  MemorySecretStore secrets;
  Settings data(paths, secrets);
  data.Load();
  UiHooks hooks;
  SettingsDialog dlg(hooks);
  dlg.LoadFrom(data);
  dlg.show();
  QVERIFY(QTest::qWaitForWindowActive(&dlg));
  dlg.Ui().pages->setCurrentWidget(dlg.Ui().loggingPage);
  QLineEdit* folder = dlg.Ui().rawLogFolderEdit->Edit();
  folder->setFocus();
  QTRY_VERIFY(folder->hasFocus());
  QTest::keyClick(folder, Qt::Key_Return);
  QVERIFY2(!dlg.isVisible(), "Return in the folder field did not press OK");
  QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

void DesktopTest::everyControlHasANameForScreenReaders() {
  RelayWindow f(0);
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QStringList unnamed;
  CollectUnnamed(QAccessible::queryAccessibleInterface(f.window.get()), unnamed);
  QVERIFY2(unnamed.isEmpty(), qPrintable("main window: " + unnamed.join(", ")));

  // The logs by their names, the system log's columns by theirs.
  QAccessibleInterface* systemLog = QAccessible::queryAccessibleInterface(f.window->SystemLogWidget());
  QCOMPARE(systemLog->text(QAccessible::Name), QString("System log"));
  QVERIFY(systemLog->tableInterface() != nullptr);
  QCOMPARE(systemLog->tableInterface()->columnCount(), 2);
  QCOMPARE(systemLog->tableInterface()->columnDescription(0), QString("Time"));
  QCOMPARE(systemLog->tableInterface()->columnDescription(1), QString("Message"));
  QCOMPARE(QAccessible::queryAccessibleInterface(f.window->CallLogWidget())->text(QAccessible::Name),
           QString("Call log"));
  QCOMPARE(QAccessible::queryAccessibleInterface(f.window->StatusLine())->text(QAccessible::Name),
           QString("Status bar"));

  // Every page of the settings dialog.
  UiHooks hooks;
  SettingsDialog dlg(hooks);
  dlg.LoadFrom(*f.App().CurrentSettings());
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  for (QWidget* page : {dlg.Ui().mainPage, dlg.Ui().loggingPage, dlg.Ui().sendingPage}) {
    dlg.Ui().pages->setCurrentWidget(page);
    QStringList missing;
    CollectUnnamed(QAccessible::queryAccessibleInterface(&dlg), missing);
    QVERIFY2(missing.isEmpty(), qPrintable(page->objectName() + ": " + missing.join(", ")));
  }
  QCOMPARE(QAccessible::queryAccessibleInterface(dlg.Ui().rawLogFolderEdit->Edit())->text(QAccessible::Name),
           QString("Folder for log files"));
  QCOMPARE(
      QAccessible::queryAccessibleInterface(dlg.Ui().rawLogFolderEdit->Button())->text(QAccessible::Name),
      QString("Browse"));
}

void DesktopTest::todaysRawLogOpensWithTheSystemsHandler() {
  ScriptedPbx pbx({SendStep("01/04 02:10 00:00:12 T1001 0123456789\r\n")});
  RelayWindow f(0);
  const std::string folder = (f.dir.path() / "raw").string();
  std::filesystem::create_directories(folder);
  WriteSettings(f, pbx.Port(), "StayConnected=1\n", "RawLogEnabled=1\nRawLogFolder=" + folder + "\n");
  QList<QUrl> opened;
  f.hooks.openUrl = [&opened](const QUrl& url) { opened.append(url); };
  QVERIFY(f.window->Start());
  // Before the day's first byte there is no file: said so, nothing opened.
  f.window->OpenRawLogAction()->trigger();
  const bool written = std::filesystem::exists(folder + "/" + RawLogFileName(f.clock.Now()));
  if (!written) {
    QVERIFY(opened.isEmpty());
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors.first().contains("does not exist yet"), qPrintable(f.errors.first()));
  }
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(folder + "/" + RawLogFileName(f.clock.Now())), 15000);
  opened.clear();
  f.window->OpenRawLogAction()->trigger();
  QCOMPARE(opened.size(), 1);
  QVERIFY(opened.first().isLocalFile());
  QCOMPARE(std::filesystem::canonical(opened.first().toLocalFile().toStdString()),
           std::filesystem::canonical(folder + "/" + RawLogFileName(f.clock.Now())));
}

int main(int argc, char** argv) {
  return RunGuiTest<DesktopTest>(argc, argv);
}

#include "gui_desktop_test.moc"
