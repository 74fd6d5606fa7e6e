#include "ui/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "clients/AddressListText.h"
#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "core/SettingsCheck.h"
#include "core/Texts.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/SerialLine.h"
#include "platform/TextFormat.h"
#include "settings/Settings.h"
#include "ui/Dpi.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

namespace {

// The size the dialog was designed at (96 dpi); its layouts may make it larger, never smaller.
constexpr int kDesignedWidth = 320;
constexpr int kDesignedHeight = 344;
// How much of a refused list entry its note shows.
constexpr int kShownEntryChars = 40;

QString Text(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
std::string Bytes(const QString& text) {
  return text.toUtf8().toStdString();
}

// An entry of a list as a note shows it: long ones cut short.
std::string NoteEntry(const std::string& entry) {
  const QString text = Text(entry);
  if (text.size() <= kShownEntryChars) return entry;
  return Bytes(text.left(kShownEntryChars)) + "...";
}

// A label for field with the caption's mnemonic leading to it.
QLabel* Caption(const QString& caption, QWidget* field) {
  auto* label = new QLabel(caption);
  label->setBuddy(field);
  return label;
}

// A field as wide as the column it shares gives it, and at least minWidth: its
// columns are sized by their captions and these widths, not by Qt's generous default.
void Widen(QWidget* field, int minWidth) {
  field->setMinimumWidth(minWidth);
  field->setSizePolicy(QSizePolicy::Ignored, field->sizePolicy().verticalPolicy());
}

// Digits only, in the range: the C locale without group separators, so "4,000" and
// other locales' digits are never taken for a number.
QIntValidator* NumberValidator(int bottom, int top, QObject* parent) {
  auto* validator = new QIntValidator(bottom, top, parent);
  QLocale locale = QLocale::c();
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  validator->setLocale(locale);
  return validator;
}

PbxInputKind ChosenInput(const QComboBox* combo) {
  return ParsePbxInputKind(Bytes(combo->currentData().toString())).value_or(PbxInputKind::kConnect);
}

// Why a list of allowed clients is refused, naming its first bad entry; nothing when
// the relay would take it. Each entry is read by the list's own parser.
std::optional<QString> AllowedClientsRefusal(const QString& text) {
  for (const std::string& entry : SplitAddressList(Bytes(text))) {
    try {
      AllowList::Parse(entry);
    } catch (const std::invalid_argument&) {
      return Text(FormatText(kAllowedClientsRefused, NoteEntry(entry).c_str()));
    }
  }
  return std::nullopt;
}

// The same for the catch-up list, which takes single addresses only: an entry the
// allowed clients' parser takes but this one refuses is a range.
std::optional<QString> CatchUpClientsRefusal(const QString& text, bool rawLogEnabled) {
  bool listed = false;
  for (const std::string& entry : SplitAddressList(Bytes(text))) {
    try {
      CatchUpList::Parse(entry);
      listed = true;
    } catch (const std::invalid_argument&) {
      bool range = true;
      try {
        AllowList::Parse(entry);
      } catch (const std::invalid_argument&) {
        range = false;
      }
      return Text(
          FormatText(range ? kCatchUpRangeRefused : kCatchUpAddressRefused, NoteEntry(entry).c_str()));
    }
  }
  if (listed && !rawLogEnabled) return QString(kCatchUpNeedsRawLogHere);
  return std::nullopt;
}

}  // namespace

int32_t PortFromText(const std::string& text) {
  int32_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last || text.empty()) return 0;
  return value;
}

// ---------------------------------------------------------------------------

FolderEdit::FolderEdit(const UiHooks& hooks, QWidget* parent)
    : QWidget(parent), hooks_(hooks), edit_(new QLineEdit(this)), button_(new QToolButton(this)) {
  button_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  button_->setToolTip(tr("Browse (Alt+B)"));
  button_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_B));
  button_->setFocusPolicy(Qt::TabFocus);
  // No focus proxy: a proxied container keeps its own place in the focus chain (where
  // it was made), and Tab would jump from there into the text field, past the controls
  // ordered before it. The field and the button take the focus themselves.
  edit_->setObjectName("folderText");
  button_->setObjectName("browseButton");
  // The button is square, as high as the field.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(edit_, 1);
  row->addWidget(button_);
  const int side = edit_->sizeHint().height();
  button_->setFixedSize(qMax(side, button_->minimumSizeHint().width()), side);
  connect(button_, &QToolButton::clicked, this, &FolderEdit::Browse);
}

QString FolderEdit::Text() const {
  return edit_->text();
}
void FolderEdit::SetText(const QString& text) {
  edit_->setText(text);
}

void FolderEdit::Browse() {
  std::optional<QString> chosen;
  if (hooks_.pickFolder) {
    chosen = hooks_.pickFolder(edit_->text());
  } else {
    // Existing folders only, hidden ones not listed, details view, resizable.
    auto* picker = new QFileDialog(this, tr("Select Directory"), edit_->text());
    picker->setObjectName("folderPicker");
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    picker->setViewMode(QFileDialog::Detail);
    picker->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    picker->setSizeGripEnabled(true);
    connect(
        picker, &QFileDialog::finished, this,
        [this, picker](int result) {
          if (result == QDialog::Accepted && !picker->selectedFiles().isEmpty())
            edit_->setText(QDir::toNativeSeparators(picker->selectedFiles().constFirst()));
          picker->deleteLater();
        },
        Qt::SingleShotConnection);
    picker->open();
    return;
  }
  if (chosen) edit_->setText(*chosen);
}

// ---------------------------------------------------------------------------

SettingsDialog::SettingsDialog(const UiHooks& hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks) {
  setObjectName("settingsDialog");
  setWindowTitle("SetupDlg");
  const Dpi96 dpi(this);
  const int spacing = dpi(4);

  ui_.pages = new QTabWidget;
  ui_.pages->setObjectName("pages");
  ui_.mainPage = new QWidget;
  ui_.mainPage->setObjectName("mainPage");
  ui_.loggingPage = new QWidget;
  ui_.loggingPage->setObjectName("loggingPage");
  ui_.pages->addTab(ui_.mainPage, "&Main");
  ui_.pages->addTab(ui_.loggingPage, "Lo&gging");

  // Page "Main": the PBX group. The input and its network fields on the left, the login
  // box on the right, the serial line's fields below both.
  ui_.pbxGroup = new QGroupBox("PBX");
  ui_.pbxInputCombo = new QComboBox;
  ui_.pbxInputCombo->setObjectName("pbxInputCombo");
  for (const PbxInputKind kind : {PbxInputKind::kConnect, PbxInputKind::kListen, PbxInputKind::kSerial})
    ui_.pbxInputCombo->addItem(PbxInputKindName(kind), QString(PbxInputKindName(kind)));
  ui_.pbxInputCombo->setToolTip(
      "connect: Tarvex dials the PBX's address and port; listen: the PBX connects to that port "
      "from its address and pushes; serial: the PBX prints on a serial line");
  ui_.pbxAddressEdit = new QLineEdit;
  ui_.pbxAddressEdit->setObjectName("pbxAddressEdit");
  ui_.pbxPortEdit = new QLineEdit;
  ui_.pbxPortEdit->setObjectName("pbxPortEdit");

  ui_.loginFrame = new QFrame;
  ui_.loginFrame->setObjectName("loginFrame");
  ui_.loginFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  ui_.loginRequiredCheck = new QCheckBox("Login to PBX is &required");
  ui_.loginRequiredCheck->setObjectName("loginRequiredCheck");
  ui_.loginEdit = new QLineEdit;
  ui_.loginEdit->setObjectName("loginEdit");
  ui_.passwordEdit = new QLineEdit;
  ui_.passwordEdit->setObjectName("passwordEdit");
  ui_.passwordEdit->setEchoMode(QLineEdit::Password);
  auto* login = new QGridLayout(ui_.loginFrame);
  login->setContentsMargins(spacing, spacing, spacing, spacing);
  login->setSpacing(spacing);
  login->addWidget(ui_.loginRequiredCheck, 0, 0, 1, 2);
  login->addWidget(Caption("&Login", ui_.loginEdit), 1, 0);
  login->addWidget(ui_.loginEdit, 1, 1);
  login->addWidget(Caption("Pa&ssword", ui_.passwordEdit), 2, 0);
  login->addWidget(ui_.passwordEdit, 2, 1);
  login->setColumnStretch(1, 1);

  ui_.serialDeviceEdit = new QLineEdit;
  ui_.serialDeviceEdit->setObjectName("serialDeviceEdit");
  ui_.serialDeviceEdit->setPlaceholderText("/dev/ttyUSB0");
  ui_.serialDeviceEdit->setToolTip("The serial device, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/... link");
  ui_.serialSpeedEdit = new QLineEdit;
  ui_.serialSpeedEdit->setObjectName("serialSpeedEdit");
  ui_.serialSpeedEdit->setPlaceholderText("9600");
  ui_.serialSpeedEdit->setToolTip("Bits per second, 50 to 4000000");
  ui_.serialSpeedEdit->setValidator(NumberValidator(50, 4000000, ui_.serialSpeedEdit));
  ui_.serialFormatEdit = new QLineEdit;
  ui_.serialFormatEdit->setObjectName("serialFormatEdit");
  ui_.serialFormatEdit->setPlaceholderText("8N1");
  ui_.serialFormatEdit->setToolTip("Data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1");
  ui_.serialFlowCombo = new QComboBox;
  ui_.serialFlowCombo->setObjectName("serialFlowCombo");
  ui_.serialFlowCombo->addItems({"none", "xonxoff", "rtscts"});

  // A host name or a /dev/serial/by-id/... path needs room to be read.
  for (QWidget* field :
       {static_cast<QWidget*>(ui_.pbxAddressEdit), static_cast<QWidget*>(ui_.serialDeviceEdit)})
    Widen(field, dpi(150));
  // The login box's fields size its frame (an ignored width would let them run over it).
  for (QWidget* field : {static_cast<QWidget*>(ui_.loginEdit), static_cast<QWidget*>(ui_.passwordEdit)}) {
    field->setMinimumWidth(dpi(96));
    field->setSizePolicy(QSizePolicy::Expanding, field->sizePolicy().verticalPolicy());
  }
  for (QWidget* field : {static_cast<QWidget*>(ui_.pbxPortEdit), static_cast<QWidget*>(ui_.serialSpeedEdit),
                         static_cast<QWidget*>(ui_.serialFormatEdit)})
    Widen(field, dpi(56));

  auto* pbx = new QGridLayout(ui_.pbxGroup);
  pbx->setVerticalSpacing(spacing);
  pbx->setContentsMargins(dpi(8), spacing, dpi(8), dpi(6));
  pbx->addWidget(Caption("PBX i&nput", ui_.pbxInputCombo), 0, 0);
  pbx->addWidget(ui_.pbxInputCombo, 0, 1);
  pbx->addWidget(Caption("PBX IP a&ddress", ui_.pbxAddressEdit), 1, 0);
  pbx->addWidget(ui_.pbxAddressEdit, 1, 1);
  pbx->addWidget(Caption("PBX IP &port", ui_.pbxPortEdit), 2, 0);
  pbx->addWidget(ui_.pbxPortEdit, 2, 1);
  pbx->addWidget(ui_.loginFrame, 0, 2, 3, 2);
  pbx->addWidget(Caption("Serial de&vice", ui_.serialDeviceEdit), 3, 0);
  pbx->addWidget(ui_.serialDeviceEdit, 3, 1);
  pbx->addWidget(Caption("Sp&eed", ui_.serialSpeedEdit), 3, 2);
  pbx->addWidget(ui_.serialSpeedEdit, 3, 3);
  pbx->addWidget(Caption("&Format", ui_.serialFormatEdit), 4, 0);
  pbx->addWidget(ui_.serialFormatEdit, 4, 1);
  pbx->addWidget(Caption("Flo&w control", ui_.serialFlowCombo), 4, 2);
  pbx->addWidget(ui_.serialFlowCombo, 4, 3);
  pbx->setColumnStretch(1, 1);
  pbx->setColumnStretch(3, 1);

  // The clients group: the port and "Stay connected" on the left, the lists on the right.
  ui_.clientsGroup = new QGroupBox("Clients");
  ui_.clientPortEdit = new QLineEdit;
  ui_.clientPortEdit->setObjectName("clientPortEdit");
  ui_.allowedClientsEdit = new QLineEdit;
  ui_.allowedClientsEdit->setObjectName("allowedClientsEdit");
  ui_.allowedClientsEdit->setPlaceholderText("everyone");
  ui_.allowedClientsEdit->setToolTip(
      "Addresses and ranges (CIDR) that may connect, separated by commas; empty: everyone");
  ui_.catchUpClientsEdit = new QLineEdit;
  ui_.catchUpClientsEdit->setObjectName("catchUpClientsEdit");
  ui_.catchUpClientsEdit->setPlaceholderText("none");
  ui_.catchUpClientsEdit->setToolTip(
      "Addresses that get the records they missed while away, from the raw log; needs the raw log");
  ui_.stayConnectedCheck = new QCheckBox("Sta&y connected to the PBX");
  ui_.stayConnectedCheck->setObjectName("stayConnectedCheck");
  ui_.stayConnectedCheck->setToolTip("Keep the PBX link open also while no client is connected");
  Widen(ui_.clientPortEdit, dpi(56));
  Widen(ui_.allowedClientsEdit, dpi(120));
  Widen(ui_.catchUpClientsEdit, dpi(120));
  // The port's caption wraps over two lines, as it was designed to.
  QLabel* clientPortCaption = Caption("&IP port for client's requests", ui_.clientPortEdit);
  clientPortCaption->setWordWrap(true);
  clientPortCaption->setFixedWidth(dpi(120));
  auto* clients = new QGridLayout(ui_.clientsGroup);
  clients->setVerticalSpacing(spacing);
  clients->setContentsMargins(dpi(8), spacing, dpi(8), dpi(6));
  clients->addWidget(clientPortCaption, 0, 0);
  clients->addWidget(ui_.clientPortEdit, 0, 1);
  clients->addWidget(ui_.stayConnectedCheck, 1, 0, 1, 2);
  clients->addWidget(Caption("&Allowed clients", ui_.allowedClientsEdit), 0, 2);
  clients->addWidget(ui_.allowedClientsEdit, 0, 3);
  clients->addWidget(Caption("Ca&tch-up clients", ui_.catchUpClientsEdit), 1, 2);
  clients->addWidget(ui_.catchUpClientsEdit, 1, 3);
  clients->setColumnStretch(3, 1);

  auto* mainPage = new QVBoxLayout(ui_.mainPage);
  mainPage->setContentsMargins(spacing, spacing, spacing, spacing);
  mainPage->setSpacing(spacing);
  mainPage->addWidget(ui_.pbxGroup);
  mainPage->addWidget(ui_.clientsGroup);
  mainPage->addStretch(1);

  // Page "Logging".
  ui_.newFileNote = new QLabel("New log file is created every day");
  ui_.newFileNote->setObjectName("newFileNote");
  ui_.rawLogEnabledCheck = new QCheckBox("&Enable logging of raw data");
  ui_.rawLogEnabledCheck->setObjectName("rawLogEnabledCheck");
  ui_.rawLogFolderEdit = new FolderEdit(hooks_, ui_.loggingPage);
  ui_.rawLogFolderEdit->setObjectName("rawLogFolderEdit");
  ui_.rawLogFolderLabel = Caption("&Folder for log files:", ui_.rawLogFolderEdit->Edit());
  ui_.rawLogFolderLabel->setObjectName("rawLogFolderLabel");
  ui_.closeToTrayCheck = new QCheckBox("&Hide to the tray on close while clients are connected");
  ui_.closeToTrayCheck->setObjectName("closeToTrayCheck");
  ui_.closeToTrayCheck->setToolTip(
      "Closing the window while clients are connected hides it to the tray (where the desktop has "
      "one) instead of asking");
  auto* loggingPage = new QVBoxLayout(ui_.loggingPage);
  loggingPage->setContentsMargins(dpi(16), dpi(8), dpi(16), dpi(8));
  loggingPage->addWidget(ui_.newFileNote, 0, Qt::AlignHCenter);
  loggingPage->addWidget(ui_.rawLogEnabledCheck);
  loggingPage->addWidget(ui_.rawLogFolderLabel);
  loggingPage->addWidget(ui_.rawLogFolderEdit);
  loggingPage->addStretch(1);
  ui_.notifyWhenHiddenCheck = new QCheckBox("&Notify when the PBX link drops or comes back while hidden");
  ui_.notifyWhenHiddenCheck->setObjectName("notifyWhenHiddenCheck");
  ui_.notifyWhenHiddenCheck->setToolTip(
      "A desktop notification, at most one a minute, while the window is hidden or minimised");
  ui_.askBeforeExitCheck = new QCheckBox("As&k before exit while clients are connected");
  ui_.askBeforeExitCheck->setObjectName("askBeforeExitCheck");
  ui_.askBeforeExitCheck->setToolTip("Turned off by the exit question's \"Don't ask again\"; on asks again");
  loggingPage->addWidget(ui_.notifyWhenHiddenCheck);
  loggingPage->addWidget(ui_.askBeforeExitCheck);
  loggingPage->addWidget(ui_.closeToTrayCheck);

  ui_.buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  ui_.buttons->setObjectName("buttons");
  ui_.buttons->setCenterButtons(true);
  ui_.okButton = ui_.buttons->button(QDialogButtonBox::Ok);
  ui_.okButton->setObjectName("okButton");
  ui_.okButton->setText(tr("&OK"));
  ui_.okButton->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  ui_.okButton->setDefault(true);
  ui_.cancelButton = ui_.buttons->button(QDialogButtonBox::Cancel);
  ui_.cancelButton->setObjectName("cancelButton");
  ui_.cancelButton->setText(tr("&Cancel"));
  ui_.cancelButton->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  connect(ui_.buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(ui_.buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* dialog = new QVBoxLayout(this);
  dialog->setContentsMargins(spacing, spacing, spacing, spacing);
  dialog->setSpacing(spacing);
  dialog->addWidget(ui_.pages, 1);
  dialog->addWidget(ui_.buttons);

  // Tab leads from the buttons through the pages' fields back to them.
  const QList<QWidget*> order = {ui_.okButton,
                                 ui_.cancelButton,
                                 ui_.pages,
                                 ui_.pbxInputCombo,
                                 ui_.pbxAddressEdit,
                                 ui_.pbxPortEdit,
                                 ui_.loginRequiredCheck,
                                 ui_.loginEdit,
                                 ui_.passwordEdit,
                                 ui_.serialDeviceEdit,
                                 ui_.serialSpeedEdit,
                                 ui_.serialFormatEdit,
                                 ui_.serialFlowCombo,
                                 ui_.clientPortEdit,
                                 ui_.allowedClientsEdit,
                                 ui_.catchUpClientsEdit,
                                 ui_.stayConnectedCheck,
                                 ui_.rawLogEnabledCheck,
                                 ui_.rawLogFolderEdit->Edit(),
                                 ui_.rawLogFolderEdit->Button(),
                                 ui_.notifyWhenHiddenCheck,
                                 ui_.askBeforeExitCheck,
                                 ui_.closeToTrayCheck};
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  ui_.pages->setCurrentIndex(0);

  // Digits only; the range is checked on OK, so a port typed digit by digit is never stopped.
  for (QLineEdit* port : {ui_.pbxPortEdit, ui_.clientPortEdit})
    port->setValidator(NumberValidator(1, 65535, port));

  // The refusal note: a small balloon over the dialog, in the tooltip's colours.
  ui_.refusalNote = new QLabel(this);
  ui_.refusalNote->setObjectName("refusalNote");
  ui_.refusalNote->setAutoFillBackground(true);
  ui_.refusalNote->setFrameStyle(QFrame::Box | QFrame::Plain);
  ui_.refusalNote->setMargin(dpi(3));
  ui_.refusalNote->setWordWrap(true);
  ui_.refusalNote->setForegroundRole(QPalette::ToolTipText);
  ui_.refusalNote->setBackgroundRole(QPalette::ToolTipBase);
  ui_.refusalNote->hide();
  for (QLineEdit* field : {ui_.pbxAddressEdit, ui_.pbxPortEdit, ui_.loginEdit, ui_.serialDeviceEdit,
                           ui_.serialSpeedEdit, ui_.serialFormatEdit, ui_.clientPortEdit,
                           ui_.allowedClientsEdit, ui_.catchUpClientsEdit, ui_.rawLogFolderEdit->Edit()}) {
    connect(field, &QLineEdit::textChanged, this, [this, field] {
      if (field == refusedField_) HideRefusal();
    });
  }
  connect(ui_.pages, &QTabWidget::currentChanged, this, [this] {
    HideRefusal();
    // The page's focus moves on through the buttons, and the one it passed would stay
    // the default: Return in a field of the new page would then do nothing.
    ui_.okButton->setDefault(true);
  });
  connect(ui_.pbxInputCombo, &QComboBox::currentIndexChanged, this, [this] {
    HideRefusal();
    EnableFields();
  });
  connect(ui_.loginRequiredCheck, &QCheckBox::toggled, this, &SettingsDialog::EnableFields);
  EnableFields();

  // A screen reader finds a caption only beside its field; a field inside a row of its
  // own (the folder's) is named after its caption here, the browse button by its job.
  for (QLabel* label : findChildren<QLabel*>()) {
    QWidget* field = label->buddy();
    if (field == nullptr || !field->accessibleName().isEmpty()) continue;
    QString name = label->text();
    name.remove('&');
    if (name.endsWith(':')) name.chop(1);
    field->setAccessibleName(name);
  }
  ui_.rawLogFolderEdit->Button()->setAccessibleName("Browse");

  FitSize();
  // Centred on the main window; without one, at the designed place where it fits.
  move(parent ? CentreOnWindow(*parent, size()) : PlaceOnScreen(dpi.Point(452, 259), size()));
  ui_.pbxInputCombo->setFocus();
}

void SettingsDialog::EnableFields() {
  const PbxInputKind input = ChosenInput(ui_.pbxInputCombo);
  const bool network = input != PbxInputKind::kSerial;
  const bool serial = input == PbxInputKind::kSerial;
  // The exchange that pushes is not asked to log in.
  const bool loginApplies = input != PbxInputKind::kListen;
  const bool login = loginApplies && ui_.loginRequiredCheck->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(ui_.pbxAddressEdit), static_cast<QWidget*>(ui_.pbxPortEdit)})
    w->setEnabled(network);
  for (QWidget* w : {static_cast<QWidget*>(ui_.serialDeviceEdit), static_cast<QWidget*>(ui_.serialSpeedEdit),
                     static_cast<QWidget*>(ui_.serialFormatEdit), static_cast<QWidget*>(ui_.serialFlowCombo)})
    w->setEnabled(serial);
  ui_.loginRequiredCheck->setEnabled(loginApplies);
  ui_.loginEdit->setEnabled(login);
  ui_.passwordEdit->setEnabled(login);
  // A caption is disabled with its field, so what applies reads at a glance.
  for (QLabel* label : findChildren<QLabel*>())
    if (label->buddy() != nullptr) label->setEnabled(label->buddy()->isEnabled());
}

SettingsDialog* SettingsDialog::Open(const Settings& data, const UiHooks& hooks, QWidget* parent,
                                     std::function<void(SettingsDialog& dialog)> onAccepted) {
  auto* dialog = new SettingsDialog(hooks, parent);
  dialog->LoadFrom(data);
  OpenModal(*dialog, hooks, [dialog, onAccepted = std::move(onAccepted)](int result) {
    if (result == QDialog::Accepted && onAccepted) onAccepted(*dialog);
    dialog->deleteLater();
  });
  return dialog;
}

void SettingsDialog::LoadFrom(const Settings& data) {
  const PbxInputKind input =
      ParsePbxInputKind(data.pbxInput.empty() ? "connect" : data.pbxInput).value_or(PbxInputKind::kConnect);
  ui_.pbxInputCombo->setCurrentIndex(ui_.pbxInputCombo->findData(QString(PbxInputKindName(input))));
  ui_.pbxAddressEdit->setText(Text(data.pbxAddress));
  ui_.pbxPortEdit->setText(QString::number(data.pbxPort));
  ui_.loginRequiredCheck->setChecked(data.loginRequired);
  ui_.loginEdit->setText(Text(data.login));
  ui_.passwordEdit->setText(Text(data.password));
  ui_.serialDeviceEdit->setText(Text(data.serialDevice));
  ui_.serialSpeedEdit->setText(Text(data.serialSpeed));
  ui_.serialFormatEdit->setText(Text(data.serialFormat));
  const std::optional<SerialFlow> flow = ParseSerialFlow(data.serialFlow.empty() ? "none" : data.serialFlow);
  ui_.serialFlowCombo->setCurrentIndex(flow ? static_cast<int>(*flow) : 0);
  ui_.clientPortEdit->setText(QString::number(data.clientPort));
  ui_.allowedClientsEdit->setText(Text(data.allowClients));
  ui_.catchUpClientsEdit->setText(Text(data.catchUpClients));
  ui_.stayConnectedCheck->setChecked(data.stayConnected);
  ui_.rawLogEnabledCheck->setChecked(data.rawLogEnabled.load());
  ui_.rawLogFolderEdit->SetText(Text(data.rawLogFolder));
  ui_.closeToTrayCheck->setChecked(data.closeToTray);
  ui_.askBeforeExitCheck->setChecked(data.askBeforeExit);
  ui_.notifyWhenHiddenCheck->setChecked(data.notifyWhenHidden);
  if (data.rawLogEnabled.load() && !data.rawLogFolder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(data.rawLogFolder), ignored);
  }
  EnableFields();
}

void SettingsDialog::SaveTo(Settings& data) const {
  data.pbxInput = PbxInputKindName(ChosenInput(ui_.pbxInputCombo));
  data.pbxAddress = Bytes(ui_.pbxAddressEdit->text());
  data.pbxPort = PortFromText(Bytes(ui_.pbxPortEdit->text()));
  data.loginRequired = ui_.loginRequiredCheck->isChecked();
  data.login = Bytes(ui_.loginEdit->text());
  data.password = Bytes(ui_.passwordEdit->text());
  data.serialDevice = Bytes(ui_.serialDeviceEdit->text());
  data.serialSpeed = Bytes(ui_.serialSpeedEdit->text());
  data.serialFormat = Bytes(ui_.serialFormatEdit->text());
  data.serialFlow = Bytes(ui_.serialFlowCombo->currentText());
  data.clientPort = PortFromText(Bytes(ui_.clientPortEdit->text()));
  data.allowClients = Bytes(ui_.allowedClientsEdit->text());
  data.catchUpClients = Bytes(ui_.catchUpClientsEdit->text());
  data.stayConnected = ui_.stayConnectedCheck->isChecked();
  data.rawLogEnabled = ui_.rawLogEnabledCheck->isChecked();
  data.rawLogFolder = Bytes(ui_.rawLogFolderEdit->Text());
  data.closeToTray = ui_.closeToTrayCheck->isChecked();
  data.askBeforeExit = ui_.askBeforeExitCheck->isChecked();
  data.notifyWhenHidden = ui_.notifyWhenHiddenCheck->isChecked();
}

std::optional<QString> SettingsDialog::PortRefusal(const QString& text) {
  const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                         [](QChar c) { return c >= u'0' && c <= u'9'; });
  // Digits beyond 32 bits give 0 and are refused with the rest.
  const int32_t port = digitsOnly ? PortFromText(Bytes(text)) : 0;
  if (port < 1 || port > 65535) return QString(kPortRefused);
  return std::nullopt;
}

std::optional<QString> SettingsDialog::AddressRefusal(const QString& text) {
  if (text.trimmed().isEmpty()) return QString(kAddressRefused);
  if (text.toUtf8().size() > kMaxAddressBytes) return QString(kAddressTooLong);
  return std::nullopt;
}

std::pair<QLineEdit*, QString> SettingsDialog::FirstRefusal() const {
  const PbxInputKind input = ChosenInput(ui_.pbxInputCombo);
  const auto refused = [](QLineEdit* field, const std::optional<QString>& why) {
    return why ? std::make_pair(field, *why) : std::make_pair(static_cast<QLineEdit*>(nullptr), QString());
  };
  // In the order the fields are met on the pages.
  std::vector<std::pair<QLineEdit*, QString>> found;
  if (input != PbxInputKind::kSerial) {
    found.push_back(refused(ui_.pbxAddressEdit, AddressRefusal(ui_.pbxAddressEdit->text())));
    found.push_back(refused(ui_.pbxPortEdit, PortRefusal(ui_.pbxPortEdit->text())));
  }
  // An exchange that asks for a login is never answered with nothing.
  if (ui_.loginEdit->isEnabled() && ui_.loginEdit->text().trimmed().isEmpty())
    found.emplace_back(ui_.loginEdit, kLoginRefused);
  if (input == PbxInputKind::kSerial) {
    // The same rules as the settings file's: empty speed and format are the defaults.
    const std::string device = Bytes(ui_.serialDeviceEdit->text());
    const std::string speed = Bytes(ui_.serialSpeedEdit->text());
    const std::string format = Bytes(ui_.serialFormatEdit->text());
    SerialLine line;
    if (device.empty()) found.emplace_back(ui_.serialDeviceEdit, kSerialDeviceRefused);
    if (!ParseSerialSpeed(speed.empty() ? "9600" : speed))
      found.emplace_back(ui_.serialSpeedEdit, Text(FormatText(kSerialSpeedRefused, speed.c_str())));
    if (!format.empty() && !ParseSerialFormat(format, line))
      found.emplace_back(ui_.serialFormatEdit,
                         Text(FormatText(kSerialFormatRefused, NoteEntry(format).c_str())));
  }
  found.push_back(refused(ui_.clientPortEdit, PortRefusal(ui_.clientPortEdit->text())));
  found.push_back(refused(ui_.allowedClientsEdit, AllowedClientsRefusal(ui_.allowedClientsEdit->text())));
  found.push_back(
      refused(ui_.catchUpClientsEdit,
              CatchUpClientsRefusal(ui_.catchUpClientsEdit->text(), ui_.rawLogEnabledCheck->isChecked())));
  for (const auto& candidate : found)
    if (candidate.first != nullptr) return candidate;
  // Last, as it may make the folder: only where the raw log will be written.
  if (ui_.rawLogEnabledCheck->isChecked()) {
    if (const auto why = RawLogFolderRefusal(Bytes(ui_.rawLogFolderEdit->Text())))
      return {ui_.rawLogFolderEdit->Edit(), Text(FormatText(kRawLogFolderRefused, why->c_str()))};
  }
  return {nullptr, QString()};
}

void SettingsDialog::accept() {
  const auto [field, why] = FirstRefusal();
  if (field != nullptr) {
    Refuse(field, why);
    return;
  }
  HideRefusal();
  QDialog::accept();
}

void SettingsDialog::Refuse(QLineEdit* field, const QString& why) {
  // The page first: changing it hides an earlier note.
  for (QWidget* page : {ui_.mainPage, ui_.loggingPage})
    if (page->isAncestorOf(field)) ui_.pages->setCurrentWidget(page);
  refusedField_ = field;
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
  QLabel* note = ui_.refusalNote;
  const Dpi96 dpi(this);
  note->setText(why);
  // On one line where the dialog is wide enough, else wrapped to its width.
  const int chrome = 2 * (note->margin() + note->frameWidth()) + dpi(2);
  const int noteWidth = qMin(width() - dpi(8), note->fontMetrics().horizontalAdvance(why) + chrome);
  note->resize(noteWidth, note->heightForWidth(noteWidth));
  const QRect place(field->mapTo(this, QPoint(0, 0)), field->size());
  if (const std::optional<QPoint> beside = RefusalNotePlace(place, note->size())) {
    note->move(*beside);
  } else {
    // Nowhere beside the field without covering another: the dialog's message area, a
    // row between the pages and the buttons that the dialog grows by while it shows.
    auto* rows = static_cast<QVBoxLayout*>(layout());
    rows->insertWidget(1, note);
    noteInMessageArea_ = true;
    FitSize();
  }
  note->raise();
  note->show();
}

void SettingsDialog::HideRefusal() {
  refusedField_ = nullptr;
  if (!ui_.refusalNote) return;
  ui_.refusalNote->hide();
  if (noteInMessageArea_) {
    layout()->removeWidget(ui_.refusalNote);
    noteInMessageArea_ = false;
    FitSize();
  }
}

void SettingsDialog::FitSize() {
  const Dpi96 dpi(this);
  // Not resizable; as large as the layouts need, and never smaller than designed.
  if (!baseSize_.isValid()) baseSize_ = sizeHint().expandedTo(dpi.Size(kDesignedWidth, kDesignedHeight));
  QSize size = baseSize_;
  // The message area's row adds to the pages' room instead of taking from it.
  if (noteInMessageArea_) {
    ui_.refusalNote->setFixedWidth(size.width() - 2 * layout()->contentsMargins().left());
    size.rheight() += ui_.refusalNote->heightForWidth(ui_.refusalNote->width()) + layout()->spacing();
    // Never past the screen: there the pages give the row its room (their stretch first).
    if (const QScreen* shown = screen()) {
      const int room = shown->availableGeometry().height() - kFrameAllowance.top() - kFrameAllowance.bottom();
      size.setHeight(qMin(size.height(), qMax(baseSize_.height(), room)));
    }
  } else {
    ui_.refusalNote->setMinimumWidth(0);
    ui_.refusalNote->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  setFixedSize(size);
}

QList<QRect> SettingsDialog::ControlsBeside(const QWidget* field) const {
  QList<QRect> controls;
  for (QWidget* w : findChildren<QWidget*>()) {
    if (w == field || w == ui_.refusalNote || !w->isVisible()) continue;
    const bool control = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) ||
                         qobject_cast<QTabBar*>(w);
    // The field's own parts (a folder's button is its neighbour, its line edit is not).
    if (!control || field->isAncestorOf(w) || w->isAncestorOf(field)) continue;
    controls.append(QRect(w->mapTo(this, QPoint(0, 0)), w->size()));
  }
  return controls;
}

std::optional<QPoint> SettingsDialog::RefusalNotePlace(const QRect& field, QSize note) const {
  const Dpi96 dpi(this);
  const QRect inside = rect().adjusted(dpi(4), dpi(4), -dpi(4), -dpi(4));
  const int gap = dpi(2);
  const int maxX = qMax(inside.left(), inside.right() + 1 - note.width());
  const int atLeft = qBound(inside.left(), field.left(), maxX);
  const int atRight = qBound(inside.left(), field.right() + 1 - note.width(), maxX);
  // Below the field first, then above it, then to its right; each where it covers no
  // other control, so what the note is about and what is around it stay readable.
  const QPoint candidates[] = {
      {atLeft, field.bottom() + 1 + gap},          {atRight, field.bottom() + 1 + gap},
      {atLeft, field.top() - gap - note.height()}, {atRight, field.top() - gap - note.height()},
      {field.right() + 1 + gap, field.top()},
  };
  const QList<QRect> controls = ControlsBeside(refusedField_);
  for (const QPoint& at : candidates) {
    const QRect r(at, note);
    if (!inside.contains(r)) continue;
    if (std::none_of(controls.begin(), controls.end(), [&r](const QRect& c) { return c.intersects(r); }))
      return at;
  }
  return std::nullopt;
}

QRect SettingsDialog::MessageArea() const {
  return QRect(QPoint(0, ui_.pages->geometry().bottom() + 1),
               QPoint(width() - 1, ui_.buttons->geometry().top() - 1));
}

}  // namespace tarvex
