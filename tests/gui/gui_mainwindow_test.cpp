// The main window hosting the real core: captions and menus, the status refresh,
// settings confirmed through the setup dialog (re-binding the client port, the raw
// log folder), the error message box, closing, and data behind a modal dialog.

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeWidgetItem>
#include <memory>

#include "GuiTest.h"
#include "LoopbackPorts.h"
#include "MemorySecretStore.h"
#include "RefusingPort.h"
#include "RelayWindow.h"
#include "ScriptedPbx.h"
#include "clients/ClientHub.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "rawlog/RawLogWriter.h"
#include "settings/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/QtLineView.h"
#include "ui/QtRowView.h"
#include "ui/RaiseChannel.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

using Fixture = RelayWindow;

// A client of the relay on 127.0.0.1; closed when it goes.
struct RelayClient {
  explicit RelayClient(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RelayClient() { ::close(fd); }
  int fd;
  bool connected = false;
};

// The fixture's settings with more lines for [PBX] and [System], written before Start.
void WriteSettings(Fixture& f, int pbxPort, const std::string& pbx, const std::string& system = "") {
  WriteFile(f.paths.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                                        "\n" + pbx +
                                        "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n" +
                                        "[System]\nRawLogEnabled=0\n" + system);
}

QString FirstLine(const QString& text) {
  return text.section('\n', 0, 0);
}

QStringList ActionTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) texts.append(action->isSeparator() ? "-" : action->text());
  return texts;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void captionsMenusAndLayout();
  void statusLineIsEmptyUntilTheFirstRefresh();
  void changedClientPortRebindsAndFolderIsSetAgain();
  void unchangedClientPortIsNotRebound();
  void bindFailureShowsTheSocketTextAndAppliesTheRest();
  void startupFailureIsShownAndTheWindowGoesOn();
  void cancelledSettingsApplyNothing();
  void catchUpListThatCannotWorkIsRefused();
  void fileExitEndsTheLoop();
  void clientReportsArriveWhileTheAboutBoxIsOpen();
  void dialogsOpenOverTheRunningWindowOneAtATime();
  void laterCopyBringsTheWindowToTheFront();
  void trayIconFollowsTheStatusLine();
  void trayMenuAndClick();
  void menuHintsNeverReplaceTheStatusText();
  void whyThePbxIsDownShowsBesideTheStatusText();
  void aRefusedLoginShowsThePbxsReplyBoundedAndStays();
  void closingWithClientsAsksFirstAndRemembersDontAskAgain();
  void closingWithClientsHidesToTheTrayWhenChosen();
  void theDefaultSettingsFileIsNotNamed();
  void manyLinesInOneTurnKeepTheListsRules();
};

void MainWindowTest::captionsMenusAndLayout() {
  Fixture f(0);
  MainWindow& w = *f.window;
  // The fixture's settings file is not the default one: the title names it.
  QCOMPARE(w.windowTitle(), "Tarvex - " + QString::fromStdString(f.paths.SettingsFile()));
  QCOMPARE(w.Pages()->count(), 2);
  // The captions as written, with access keys (Alt+S, Alt+C).
  QCOMPARE(w.Pages()->tabText(0), QString("&Sytem log"));
  QCOMPARE(w.Pages()->tabText(1), QString("&Call log"));
  QCOMPARE(w.Pages()->currentIndex(), 0);
  QCOMPARE(w.Pages()->widget(0), static_cast<QWidget*>(w.SystemLogWidget()));
  QCOMPARE(w.Pages()->widget(1), static_cast<QWidget*>(w.CallLogWidget()));

  QStringList top;
  for (QAction* action : w.menuBar()->actions()) top.append(action->text());
  QCOMPARE(top, (QStringList{"&File", "&Help"}));
  // Mnemonics on every item; those that open a dialog end in an ellipsis.
  QCOMPARE(ActionTexts(w.FileMenu()),
           (QStringList{"&Settings\u2026", "&Open today's raw log", "-", "E&xit"}));
  QCOMPARE(ActionTexts(w.HelpMenu()), (QStringList{"&About\u2026"}));
  QCOMPARE(w.ExitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  QCOMPARE(w.SettingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QCOMPARE(w.SettingsAction()->toolTip(), QString("Settings"));
  QCOMPARE(w.ExitAction()->toolTip(), QString("Exit"));

  // Client area 442 x 228 at 96 dpi below the menu bar at first; the status line at
  // least 23 high (more where the font needs it).
  QCOMPARE(w.width(), 442);
  QCOMPARE(w.height() - w.menuBar()->sizeHint().height(), 228);
  QVERIFY(w.StatusLine()->height() >= 23);
  QVERIFY(w.CallLogWidget()->isReadOnly());
  QVERIFY(w.SystemLogWidget()->isHeaderHidden());
}

void MainWindowTest::statusLineIsEmptyUntilTheFirstRefresh() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  QCOMPARE(f.window->StatusText(), QString());
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 0"), 5000);
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Accepts request at: ").size(), 1, 5000);
  // The row names the port the system picked for port 0.
  QCOMPARE(f.Rows("Accepts request at: ").first(),
           "Accepts request at: 127.0.0.1:" + QString::number(f.BoundPort()));
  QVERIFY(f.errors.isEmpty());
}

void MainWindowTest::changedClientPortRebindsAndFolderIsSetAgain() {
  // Both ports are kept for the test: the new one must be known before the core binds
  // it, and the old one must stay closed once the core let it go. The core binds them
  // with SO_REUSEADDR, which a reserved port allows.
  const ReservedPort firstPort, secondPort;
  const int first = firstPort.port();
  Fixture f(first);
  QVERIFY(f.window->Start());
  QVERIFY(CanConnect(first));
  const int second = secondPort.port();
  const std::string folder = (f.dir.path() / "logs").string();
  f.hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    dlg.Ui().clientPortEdit->setText(QString::number(second));
    dlg.Ui().rawLogFolderEdit->SetText(QString::fromStdString(folder));
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  f.window->SettingsAction()->trigger();
  QVERIFY(f.errors.isEmpty());
  QCOMPARE(f.App().CurrentSettings()->clientPort, second);
  QVERIFY(ReadFile(f.paths.SettingsFile()).find("ClientIPport=" + std::to_string(second)) !=
          std::string::npos);
  // The window shows what the core told on its own turn.
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Accepts request at: ").size(), 2, 5000);
  const QStringList accepts = f.Rows("Accepts request at: ");
  QVERIFY(accepts.last().endsWith(":" + QString::number(second)));
  QVERIFY(CanConnect(second));
  QVERIFY(!CanConnect(first));
  QCOMPARE(f.App().RawLog()->Folder(), folder + "/");
}

void MainWindowTest::unchangedClientPortIsNotRebound() {
  // A port known before the start: the dialog refuses a client port of 0 on OK.
  const ReservedPort reserved;
  const int port = reserved.port();
  Fixture f(port, (fs::temp_directory_path() / "unused").string());
  QVERIFY(f.window->Start());
  QCOMPARE(f.BoundPort(), port);
  // The writer is pointed elsewhere: confirming must set the folder again, unchanged or not.
  f.App().RawLog()->SetFolder((f.dir.path() / "elsewhere").string());
  const std::string configured = f.App().CurrentSettings()->rawLogFolder;
  f.hooks.runModal = Answer<SettingsDialog>(
      [](SettingsDialog& dlg) { QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton); });
  f.window->SettingsAction()->trigger();
  QVERIFY(f.errors.isEmpty());
  QCOMPARE(f.Rows("Accepts request at: ").size(), 1);
  QVERIFY(CanConnect(port));
  QCOMPARE(f.App().RawLog()->Folder(), configured + (configured.back() == '/' ? "" : "/"));
}

void MainWindowTest::bindFailureShowsTheSocketTextAndAppliesTheRest() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  auto taken = std::make_unique<HeldPort>();
  const int port = taken->port();
  f.hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    dlg.Ui().clientPortEdit->setText(QString::number(port));
    dlg.Ui().rawLogFolderEdit->SetText(QString::fromStdString((f.dir.path() / "never").string()));
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  f.window->SettingsAction()->trigger();
  const QString error = QString("Cannot accept requests at 127.0.0.1:%1: Address already in use").arg(port);
  QCOMPARE(f.errors, QStringList{error});
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows(error), QStringList{error}, 5000);
  QCOMPARE(f.window->StatusText(), QString("Not accepting clients; Total clients: 0"));
  // The saved settings take whole: the new folder too.
  QCOMPARE(f.App().RawLog()->Folder(), (f.dir.path() / "never").string() + "/");
  // The file was written before the re-bind failed: it holds the new port.
  QVERIFY(ReadFile(f.paths.SettingsFile()).find("ClientIPport=" + std::to_string(port)) != std::string::npos);
  // Once the port is free the window's tick binds it.
  taken.reset();
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 0"), 5000);
  QVERIFY(CanConnect(port));
  QCOMPARE(f.errors.size(), 1);
  QCOMPARE(f.Rows(error).size(), 1);
}

void MainWindowTest::startupFailureIsShownAndTheWindowGoesOn() {
  auto taken = std::make_unique<HeldPort>();
  const int port = taken->port();
  Fixture f(port);
  QVERIFY(!f.window->Start());
  const QString error = QString("Cannot accept requests at 127.0.0.1:%1: Address already in use").arg(port);
  QCOMPARE(f.errors, QStringList{error});
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows(error), QStringList{error}, 5000);
  // The status line says why no client gets in; the window still opens its dialogs.
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("Not accepting clients; Total clients: 0"), 5000);
  bool aboutShown = false;
  f.hooks.runModal = Answer<AboutDialog>([&](AboutDialog& box) {
    aboutShown = true;
    box.accept();
  });
  f.window->AboutAction()->trigger();
  QVERIFY(aboutShown);
  // Recovery: the port is freed and the tick takes it.
  taken.reset();
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 0"), 5000);
  // The report of the bind is posted to the window, which shows it on a later turn.
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Accepts request at: ").size(), 1, 5000);
  QVERIFY(CanConnect(port));
}

void MainWindowTest::cancelledSettingsApplyNothing() {
  const int port = 0;
  Fixture f(port);
  QVERIFY(f.window->Start());
  const std::string fileBefore = ReadFile(f.paths.SettingsFile());
  f.hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) {
    dlg.Ui().clientPortEdit->setText("1");
    dlg.close();
  });
  f.window->SettingsAction()->trigger();
  QCOMPARE(f.App().CurrentSettings()->clientPort, port);
  QCOMPARE(ReadFile(f.paths.SettingsFile()), fileBefore);
  QCOMPARE(f.Rows("Accepts request at: ").size(), 1);
}

void MainWindowTest::catchUpListThatCannotWorkIsRefused() {
  // A port known before the start: the dialog refuses a client port of 0 on OK.
  const ReservedPort reserved;
  Fixture f(reserved.port());
  QVERIFY(f.window->Start());
  const std::string fileBefore = ReadFile(f.paths.SettingsFile());
  struct Case {
    QString list;
    bool rawLog;
    QString note;
  };
  const Case cases[] = {
      {"127.0.0.2", false,
       "Catch-up clients need the raw log: tick \"Enable logging of raw data\" on the Logging page"},
      {"127.0.0.2, 10.0.0.0/8", true,
       "Catch-up clients: 10.0.0.0/8 is an address range; list single addresses"},
      {"127.0.0.2, pbx", false, "Catch-up clients: pbx is not an address"},
  };
  for (const Case& c : cases) {
    f.errors.clear();
    // The dialog stays open with its note; the user then gives up.
    QString note, kept;
    f.hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
      dlg.Ui().catchUpClientsEdit->setText(c.list);
      dlg.Ui().rawLogEnabledCheck->setChecked(c.rawLog);
      QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
      note = dlg.Ui().refusalNote->isVisible() ? dlg.Ui().refusalNote->text() : QString();
      kept = dlg.Ui().catchUpClientsEdit->text();
      dlg.reject();
    });
    f.window->SettingsAction()->trigger();
    QCOMPARE(note, c.note);
    QCOMPARE(kept, c.list);
    QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join("; ")));
    // Nothing saved, nothing applied.
    QCOMPARE(ReadFile(f.paths.SettingsFile()), fileBefore);
    QCOMPARE(f.App().CurrentSettings()->catchUpClients, std::string());
    QVERIFY(!f.App().CurrentSettings()->rawLogEnabled.load());
  }
  // With the raw log on, the list is saved and shown again in the next dialog.
  f.errors.clear();
  f.hooks.runModal = Answer<SettingsDialog>([](SettingsDialog& dlg) {
    dlg.Ui().catchUpClientsEdit->setText("127.0.0.2, ::1");
    dlg.Ui().rawLogEnabledCheck->setChecked(true);
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  f.window->SettingsAction()->trigger();
  QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join("; ")));
  const std::string saved = ReadFile(f.paths.SettingsFile());
  QVERIFY(saved.find("CatchUpClients=127.0.0.2, ::1\n") != std::string::npos);
  QVERIFY(saved.find("RawLogEnabled=1\n") != std::string::npos);
  QString shown;
  f.hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    shown = dlg.Ui().catchUpClientsEdit->text();
    dlg.reject();
  });
  f.window->SettingsAction()->trigger();
  QCOMPARE(shown, QString("127.0.0.2, ::1"));
}

void MainWindowTest::fileExitEndsTheLoop() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  f.window->show();
  QTimer::singleShot(0, f.window.get(), [&f] { f.window->ExitAction()->trigger(); });
  QCOMPARE(f.loop.Run(), 0);
  QVERIFY(!f.window->isVisible());
  f.window->Stop();
  QVERIFY(f.App().Hub() == nullptr);
}

void MainWindowTest::clientReportsArriveWhileTheAboutBoxIsOpen() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  const int port = f.BoundPort();
  QVERIFY(port > 0);
  f.window->show();
  bool arrivedWhileOpen = false;
  int client = -1;
  f.hooks.runModal = Answer<AboutDialog>([&](AboutDialog& box) {
    // A client connects while the box is open; the listener hands its report to
    // the main thread and waits for it to be shown.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    QVERIFY(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    auto* poll = new QTimer(&box);
    QObject::connect(poll, &QTimer::timeout, &box, [&] {
      if (f.Rows("New client: ").isEmpty() || !f.window->StatusText().endsWith("Total clients: 1")) return;
      arrivedWhileOpen = box.isVisible() && QApplication::activeModalWidget() == &box;
      box.accept();
    });
    poll->start(5);
  });
  f.window->AboutAction()->trigger();
  QVERIFY(arrivedWhileOpen);
  ::close(client);
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("Client ").isEmpty(), 5000);
}

void MainWindowTest::dialogsOpenOverTheRunningWindowOneAtATime() {
  // No answering hook: the dialogs really open, and the test goes on while they are open.
  const ReservedPort firstPort, secondPort;
  const int port = firstPort.port();
  Fixture f(port);
  QVERIFY(f.window->Start());
  QCOMPARE(f.BoundPort(), port);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

  f.window->SettingsAction()->trigger();
  SettingsDialog* dialog = f.window->OpenSettingsDialog();
  QVERIFY(dialog != nullptr);
  QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(f.window.get()));
  QCOMPARE(dialog->windowModality(), Qt::WindowModal);
  QCOMPARE(dialog->Ui().clientPortEdit->text(), QString::number(port));
  // The core is not held while it is open: a client's report reaches the window.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  QVERIFY(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->StatusText().endsWith("Total clients: 1"), 5000);
  // The row is appended on the window's own turn, which may come after the status text's.
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("New client: ").isEmpty(), 5000);
  QCOMPARE(f.window->OpenSettingsDialog(), dialog);
  // Asked again (as from the tray's menu): the open dialog, not a second one.
  f.window->SettingsAction()->trigger();
  QCOMPARE(f.window->OpenSettingsDialog(), dialog);
  QCOMPARE(f.window->findChildren<SettingsDialog*>().size(), 1);
  // OK applies the fields, and the dialog goes.
  const int second = secondPort.port();
  dialog->Ui().clientPortEdit->setText(QString::number(second));
  QTest::mouseClick(dialog->Ui().okButton, Qt::LeftButton);
  QCOMPARE(f.App().CurrentSettings()->clientPort, second);
  QVERIFY(f.window->OpenSettingsDialog() == nullptr);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->findChildren<SettingsDialog*>().isEmpty(), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(f.Rows("Accepts request at: ").size() == 2, 5000);

  // Cancelled: nothing changes.
  const std::string fileBefore = ReadFile(f.paths.SettingsFile());
  f.window->SettingsAction()->trigger();
  dialog = f.window->OpenSettingsDialog();
  QVERIFY(dialog != nullptr);
  QCOMPARE(dialog->Ui().clientPortEdit->text(), QString::number(second));
  dialog->Ui().clientPortEdit->setText("1");
  QTest::mouseClick(dialog->Ui().cancelButton, Qt::LeftButton);
  QVERIFY(f.window->OpenSettingsDialog() == nullptr);
  QCOMPARE(f.App().CurrentSettings()->clientPort, second);
  QCOMPARE(ReadFile(f.paths.SettingsFile()), fileBefore);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->findChildren<SettingsDialog*>().isEmpty(), 5000);

  // The About box: one at a time, gone once closed.
  f.window->AboutAction()->trigger();
  AboutDialog* box = f.window->OpenAboutBox();
  QVERIFY(box != nullptr);
  QCOMPARE(box->windowModality(), Qt::WindowModal);
  f.window->AboutAction()->trigger();
  QCOMPARE(f.window->OpenAboutBox(), box);
  QCOMPARE(f.window->findChildren<AboutDialog*>().size(), 1);
  QTest::mouseClick(box->Ui().okButton, Qt::LeftButton);
  QVERIFY(f.window->OpenAboutBox() == nullptr);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->findChildren<AboutDialog*>().isEmpty(), 5000);
  ::close(client);
}

void MainWindowTest::laterCopyBringsTheWindowToTheFront() {
  Fixture f(0);  // the system picks the client port
  QVERIFY(f.window->Start());
  const QString identity = QString("test-%1").arg(::getpid());
  RaiseChannel channel(identity, [&f] { f.window->ShowAndRaise(); });
  QVERIFY(channel.IsListening());
  // Minimised, and hidden: each time the request brings the window back.
  for (const auto& away :
       std::vector<std::function<void()>>{[&f] { f.window->showMinimized(); }, [&f] { f.window->hide(); }}) {
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    away();
    QTRY_VERIFY(f.window->isMinimized() || !f.window->isVisible());
    QVERIFY(RaiseChannel::AskToRaise(identity));
    QTRY_VERIFY_WITH_TIMEOUT(f.window->isVisible() && !f.window->isMinimized(), 5000);
  }
  // Nobody serving the name: told at once, never a wait past the limit.
  QElapsedTimer timer;
  timer.start();
  QVERIFY(!RaiseChannel::AskToRaise(identity + "-nobody", 500));
  QVERIFY(timer.elapsed() < 2000);
}

void MainWindowTest::trayIconFollowsTheStatusLine() {
  // The badge of each state, drawn: the disc's colour shows above its mark.
  for (Badge badge : {Badge::kLinkUp, Badge::kLinkDown, Badge::kClientsWait, Badge::kNotAccepting}) {
    const QImage image = BadgedProgramIcon(badge).pixmap(32, 32).toImage();
    const QColor seen = image.pixelColor(23, 16);
    const QColor want = BadgeColor(badge);
    QVERIFY2(
        qAbs(seen.red() - want.red()) + qAbs(seen.green() - want.green()) + qAbs(seen.blue() - want.blue()) <
            40,
        qPrintable(seen.name() + " for " + want.name()));
  }

  HeldPort pbx;  // takes the link's connection into its queue: the link comes up
  Fixture f(0, "", pbx.port());
  TrayIcon* tray = f.window->Tray();
  QVERIFY(tray != nullptr);
  QVERIFY(f.window->Start());
  QTRY_COMPARE_WITH_TIMEOUT(FirstLine(tray->Icon()->toolTip()),
                            QString("PBX not connected; Total clients: 0"), 5000);
  // The tooltip's last line names the settings file, which is not the default one.
  QCOMPARE(tray->Icon()->toolTip().section('\n', -1), QString::fromStdString(f.paths.SettingsFile()));
  QCOMPARE(tray->CurrentBadge(), Badge::kLinkDown);
  QTRY_COMPARE_WITH_TIMEOUT(f.Rows("Accepts request at: 127.0.0.1:").size(), 1, 5000);
  const QStringList accepts = f.Rows("Accepts request at: 127.0.0.1:");
  const int port = accepts.first().section(':', -1).toInt();

  // A client: the count, then the link up.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  QVERIFY(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  QTRY_COMPARE_WITH_TIMEOUT(FirstLine(tray->Icon()->toolTip()), QString("PBX connected; Total clients: 1"),
                            10000);
  QCOMPARE(tray->CurrentBadge(), Badge::kLinkUp);
  QCOMPARE(FirstLine(tray->Icon()->toolTip()), f.window->StatusText());

  // A client port that cannot be bound.
  HeldPort taken;
  f.hooks.runModal = Answer<SettingsDialog>([&](SettingsDialog& dlg) {
    dlg.Ui().clientPortEdit->setText(QString::number(taken.port()));
    QTest::mouseClick(dlg.Ui().okButton, Qt::LeftButton);
  });
  f.window->SettingsAction()->trigger();
  QCOMPARE(FirstLine(tray->Icon()->toolTip()), QString("Not accepting clients; Total clients: 1"));
  QCOMPARE(tray->CurrentBadge(), Badge::kNotAccepting);
  ::close(client);
}

void MainWindowTest::trayMenuAndClick() {
  Fixture f(0);  // the system picks the client port
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  TrayIcon* tray = f.window->Tray();
  QCOMPARE(tray->Icon()->contextMenu(), tray->Menu());
  QCOMPARE(ActionTexts(tray->Menu()),
           (QStringList{"&Show", "&Settings\u2026", "&About\u2026", "-", "E&xit"}));
  QVERIFY(!tray->Icon()->icon().isNull());

  // A left click hides the window, the next one shows it; a double click does neither.
  emit tray->Icon()->activated(QSystemTrayIcon::Trigger);
  QVERIFY(!f.window->isVisible());
  emit tray->Icon()->activated(QSystemTrayIcon::DoubleClick);
  QVERIFY(!f.window->isVisible());
  emit tray->Icon()->activated(QSystemTrayIcon::Trigger);
  QTRY_VERIFY(f.window->isVisible());
  f.window->showMinimized();
  emit tray->Icon()->activated(QSystemTrayIcon::Trigger);
  QTRY_VERIFY(f.window->isVisible() && !f.window->isMinimized());

  // Show, and Settings and About over a window brought back first.
  f.window->hide();
  tray->Menu()->findChild<QAction*>("trayShowAction")->trigger();
  QVERIFY(f.window->isVisible());
  for (const char* name : {"traySettingsAction", "trayAboutAction"}) {
    f.window->hide();
    bool shownOverTheWindow = false;
    f.hooks.runModal = [&](QDialog& dialog) {
      shownOverTheWindow = f.window->isVisible() && dialog.parentWidget() == f.window.get();
      return int(QDialog::Rejected);
    };
    tray->Menu()->findChild<QAction*>(name)->trigger();
    QVERIFY2(shownOverTheWindow, name);
  }

  // While a dialog is open over the window, the menu offers Show only.
  QStringList enabledWhileOpen;
  f.hooks.runModal = Answer<AboutDialog>([&](AboutDialog& box) {
    emit tray->Menu()->aboutToShow();
    for (QAction* action : tray->Menu()->actions())
      if (action->isEnabled() && !action->isSeparator()) enabledWhileOpen.append(action->text());
    box.accept();
  });
  f.window->AboutAction()->trigger();
  QCOMPARE(enabledWhileOpen, QStringList{"&Show"});
  emit tray->Menu()->aboutToShow();
  for (QAction* action : tray->Menu()->actions()) QVERIFY(action->isEnabled());

  // Exit from the tray closes the window, which ends the loop as always.
  QTimer::singleShot(0, f.window.get(),
                     [tray] { tray->Menu()->findChild<QAction*>("trayExitAction")->trigger(); });
  QCOMPARE(f.loop.Run(), 0);
  QVERIFY(!f.window->isVisible());
}

void MainWindowTest::menuHintsNeverReplaceTheStatusText() {
  Fixture f(0);  // the system picks the client port
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
  const QString status("PBX not connected; Total clients: 0");
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), status, 5000);
  const auto statusUnchanged = [&] {
    return f.window->StatusText() == status && f.window->StatusLine()->currentMessage().isEmpty() &&
           f.window->StatusLine()->findChild<QLabel*>("statusText")->isVisible();
  };
  // Hovering the File menu's items, as the mouse does.
  QMenu* menu = f.window->FileMenu();
  menu->popup(f.window->mapToGlobal(QPoint(0, 0)));
  QVERIFY(QTest::qWaitForWindowExposed(menu));
  for (QAction* action : {f.window->SettingsAction(), f.window->ExitAction()}) {
    QTest::mouseMove(menu, menu->actionGeometry(action).center());
    QTRY_COMPARE(menu->activeAction(), action);
    QVERIFY2(statusUnchanged(), qPrintable(action->text()));
    // The hint is still there, as the item's tooltip: its text without mnemonic and ellipsis.
    QCOMPARE(action->toolTip(), action->text().remove('&').remove(QChar(0x2026)));
  }
  menu->hide();
  // A status tip from anywhere else leaves the line alone too.
  QStatusTipEvent tip("a hint");
  QApplication::sendEvent(f.window.get(), &tip);
  QVERIFY(statusUnchanged());
}

void MainWindowTest::whyThePbxIsDownShowsBesideTheStatusText() {
  RefusingPort pbx;
  Fixture f(0);
  WriteSettings(f, pbx.port(), "StayConnected=1\n");
  QVERIFY(f.window->Start());
  f.window->show();
  const QString reason = QString("PBX 127.0.0.1:%1: Connection refused").arg(pbx.port());
  QTRY_COMPARE_WITH_TIMEOUT(f.window->PbxProblemText(), reason, 10000);
  // The status text keeps its own words; the reason is a section of its own beside it.
  QCOMPARE(f.window->StatusText(), QString("PBX not connected; Total clients: 0"));
  QVERIFY(f.window->PbxProblemLabel()->isVisible());
  QCOMPARE(f.window->PbxProblemLabel()->parentWidget(), static_cast<QWidget*>(f.window->StatusLine()));
  TrayIcon* tray = f.window->Tray();
  QVERIFY(tray->Icon()->toolTip().split('\n').contains(reason));
  QCOMPARE(tray->CurrentBadge(), Badge::kLinkDown);

  // A client waits for a PBX that is down: a badge of its own, and the reason holds
  // across the link's further attempts.
  RelayClient client(f.BoundPort());
  QVERIFY(client.connected);
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 1"), 10000);
  QCOMPARE(tray->CurrentBadge(), Badge::kClientsWait);
  QVERIFY(BadgeColor(Badge::kClientsWait) != BadgeColor(Badge::kLinkDown));
  QVERIFY(BadgeColor(Badge::kClientsWait) != BadgeColor(Badge::kNotAccepting));
  QTRY_VERIFY_WITH_TIMEOUT(f.window->App().ConnectAttempts() >= 2, 15000);
  QCOMPARE(f.window->PbxProblemText(), reason);
  QCOMPARE(f.Rows(reason).size(), 1);  // a long outage is told once
}

void MainWindowTest::aRefusedLoginShowsThePbxsReplyBoundedAndStays() {
  // The reply is a megabyte of refusal; the exchange hangs up after it.
  std::string reply;
  while (reply.size() < (1u << 20)) reply += "Wrong password\r\n\x01\xff";
  ScriptedPbx pbx({SendStep("Login: "), AwaitLinesStep(1), SendStep("Password: "), AwaitLinesStep(2),
                   SendStep(reply), PauseStep(300), CloseStep()});
  Fixture f(0);
  WriteSettings(f, pbx.Port(), "StayConnected=1\nLoginRequired=1\nLogin=smdr\n");
  QVERIFY(f.window->Start());
  const QString prefix("PBX refused the login: ");
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows(prefix).isEmpty(), 15000);
  const QString line = f.Rows(prefix).first();
  QVERIFY2(line.contains("Wrong password"), qPrintable(line));
  QVERIFY2(line.size() <= prefix.size() + 120, qPrintable(line));
  for (QChar c : line) QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, qPrintable(line));
  // Said before it: "Connection failed!"; after it: the hang-up.
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("PBX closed the connection").isEmpty(), 15000);
  QVERIFY(!f.Rows("Connection failed!").isEmpty());
  // The refusal stays the reason while it holds, also after the hang-up.
  QTRY_COMPARE_WITH_TIMEOUT(f.window->PbxProblemText(), line, 5000);
  QCOMPARE(f.window->StatusText(), QString("PBX not connected; Total clients: 0"));
}

void MainWindowTest::closingWithClientsAsksFirstAndRemembersDontAskAgain() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  RelayClient client(f.BoundPort());
  QVERIFY(client.connected);
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 1"), 10000);

  // Closing asks; Cancel keeps everything as it was.
  QTimer::singleShot(0, f.window.get(), [&f] { f.window->close(); });
  QTRY_VERIFY(f.window->ExitQuestion() != nullptr && f.window->ExitQuestion()->isVisible());
  QVERIFY(f.window->isVisible());
  QMessageBox* box = f.window->ExitQuestion();
  QVERIFY(box->text().contains("client"));
  box->button(QMessageBox::Cancel)->click();
  QTRY_VERIFY(f.window->ExitQuestion() == nullptr);
  QVERIFY(f.window->isVisible());
  QVERIFY(f.App().Hub() != nullptr);

  // File > Exit asks too; Exit with "Don't ask again" ends the loop and is remembered.
  QTimer::singleShot(0, f.window.get(), [&f] { f.window->ExitAction()->trigger(); });
  QTimer::singleShot(50, f.window.get(), [&f] {
    QMessageBox* question = f.window->ExitQuestion();
    if (question == nullptr) return;
    question->findChild<QCheckBox*>("dontAskAgain")->setChecked(true);
    question->findChild<QPushButton*>("exitButton")->click();
  });
  QTimer::singleShot(10000, f.window.get(), [&f] { f.loop.Quit(99); });  // a question never answered
  QCOMPARE(f.loop.Run(), 0);
  QVERIFY(!f.window->isVisible());
  QVERIFY(ReadFile(f.paths.SettingsFile()).find("AskBeforeExit=0") != std::string::npos);
  QVERIFY(!f.App().CurrentSettings()->askBeforeExit);
}

void MainWindowTest::closingWithClientsHidesToTheTrayWhenChosen() {
  Fixture f(0);
  WriteSettings(f, 1, "", "CloseToTray=1\n");
  QVERIFY(f.window->Start());
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  // Without clients the window ends at once, tray or not.
  {
    Fixture empty(0);
    QVERIFY(empty.window->Start());
    empty.window->show();
    QTimer::singleShot(0, empty.window.get(), [&empty] { empty.window->close(); });
    QCOMPARE(empty.loop.Run(), 0);
    QVERIFY(empty.window->ExitQuestion() == nullptr);
  }
  RelayClient client(f.BoundPort());
  QVERIFY(client.connected);
  QTRY_COMPARE_WITH_TIMEOUT(f.window->StatusText(), QString("PBX not connected; Total clients: 1"), 10000);
  const bool trayShown = f.window->Tray()->ShowIfAvailable();
  f.window->close();
  if (trayShown) {
    // Hidden to the tray, still relaying, no question.
    QVERIFY(!f.window->isVisible());
    QVERIFY(f.window->ExitQuestion() == nullptr);
    QVERIFY(f.App().Hub() != nullptr);
  } else {
    // No tray to come back from: asked as without the setting.
    QTRY_VERIFY(f.window->ExitQuestion() != nullptr);
    QVERIFY(f.window->isVisible());
  }
}

void MainWindowTest::theDefaultSettingsFileIsNotNamed() {
  // The default place, under the test's own XDG_CONFIG_HOME.
  const Paths paths("tarvex");
  MemorySecretStore secrets;
  MainThread mainThread;
  SystemClock clock;
  UiHooks hooks;
  QtEventLoop loop{mainThread};
  MainWindow window(loop, mainThread, clock, paths, secrets, hooks);
  QCOMPARE(window.windowTitle(), QString("Tarvex"));
  window.SetStatusText("PBX not connected; Total clients: 0");
  QCOMPARE(window.Tray()->Icon()->toolTip(), QString("PBX not connected; Total clients: 0"));
}

void MainWindowTest::manyLinesInOneTurnKeepTheListsRules() {
  Fixture f(0);
  QVERIFY(f.window->Start());
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("Accepts request at: ").isEmpty(), 5000);
  // Ten thousand lines told within one turn of the loop: the list takes only what it keeps.
  for (int i = 0; i < 10000; ++i)
    f.window->LogMessage(LogEvent{f.clock.Now(), ReportKind::kMessage, "line " + std::to_string(i)});
  QtRowView* list = f.window->SystemLogWidget();
  QTRY_COMPARE(list->topLevelItem(list->topLevelItemCount() - 1)->text(1), QString("line 9999"));
  QCOMPARE(list->topLevelItemCount(), 51);
  QCOMPARE(list->topLevelItem(0)->text(1), QString("<<Early records are deleted.>>"));
  QCOMPARE(list->topLevelItem(1)->text(1), QString("line 9950"));
}

int main(int argc, char** argv) {
  return RunGuiTest<MainWindowTest>(argc, argv);
}

#include "gui_mainwindow_test.moc"
