#include "ui/SettingsDialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

#include "core/Settings.h"
#include "core/Texts.h"
#include "ui/Dpi.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

namespace {

// The catch-up list's row below the clients group's first row, its caption left of its
// field (its top in the group's client area), and how much taller the group, and with it
// the dialog, grows for it: no more than lets the dialog still show whole on a 1024 x 768
// screen at scale 2.
constexpr int kCatchUpRowTop = 58;
constexpr int kCatchUpRowHeight = 24;

QString Text(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
std::string Bytes(const QString& text) {
  return text.toUtf8().toStdString();
}

// Where a group box's client area starts inside the box: below its frame and title.
QPoint ClientOrigin(QGroupBox* box) {
  box->ensurePolished();
  return box->contentsRect().topLeft();
}

// The characters a key press types, or none for a key that types nothing or that
// moves between controls and buttons (Tab, Enter, Esc) or deletes (Del). Ctrl with a
// letter types the control character of that letter (Ctrl+V is 22), whichever text
// the platform put into the event.
QString TypedText(const QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Delete:
      return QString();
    default:
      break;
  }
  if ((key->modifiers() & Qt::ControlModifier) && key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z)
    return QString(QChar(char16_t(key->key() - Qt::Key_A + 1)));
  return key->text();
}

// The dialog's places and sizes are fixed; where the desktop's font is too wide for
// the narrowest caption, the dialog takes a slightly smaller size of the same font.
void FitFont(QWidget* dialog, const QString& caption, int room) {
  QFont font = dialog->font();
  const QStyle* style = dialog->style();
  const int indicator =
      style->pixelMetric(QStyle::PM_IndicatorWidth) + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing) + 2;
  constexpr qreal kSmallestPoints = 7.0;
  while (font.pointSizeF() > kSmallestPoints &&
         QFontMetrics(font).horizontalAdvance(caption) + indicator > room)
    font.setPointSizeF(font.pointSizeF() - 0.25);
  dialog->setFont(font);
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
  button_->setToolTip(tr("Browse"));
  button_->setFocusPolicy(Qt::TabFocus);
  // No focus proxy: a proxied container keeps its own place in the focus chain (where
  // it was made), and Tab would jump from there into the text field, past the controls
  // ordered before it. The field and the button take the focus themselves.
  edit_->setObjectName("folderText");
  button_->setObjectName("browseButton");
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
    QFileDialog picker(this, tr("Select Directory"), edit_->text());
    picker.setFileMode(QFileDialog::Directory);
    picker.setOption(QFileDialog::ShowDirsOnly, true);
    picker.setViewMode(QFileDialog::Detail);
    picker.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    picker.setSizeGripEnabled(true);
    if (picker.exec() == QDialog::Accepted && !picker.selectedFiles().isEmpty())
      chosen = QDir::toNativeSeparators(picker.selectedFiles().constFirst());
  }
  if (chosen) edit_->setText(*chosen);
}

void FolderEdit::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int buttonWidth = qMin(height(), width());
  edit_->setGeometry(0, 0, width() - buttonWidth, height());
  button_->setGeometry(width() - buttonWidth, 0, buttonWidth, height());
}

// ---------------------------------------------------------------------------

SettingsDialog::SettingsDialog(const UiHooks& hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks) {
  setObjectName("settingsDialog");
  setWindowTitle("SetupDlg");
  const Dpi96 dpi(this);
  // Taller than its first design by the catch-up list's row in the clients group.
  setFixedSize(dpi.Size(320, 320 + kCatchUpRowHeight));
  // Centred on the main window; without one, at the designed place where it fits.
  move(parent ? CentreOnWindow(*parent, size()) : PlaceOnScreen(dpi.Point(452, 259), size()));
  // The login box must fit between its place and the right edge of its frame.
  FitFont(this, "Login to PBX is required", dpi(272 - 123));

  ui_.pages = new QTabWidget(this);
  ui_.pages->setObjectName("pages");
  ui_.pages->setGeometry(0, 0, width(), height());
  ui_.mainPage = new QWidget;
  ui_.mainPage->setObjectName("mainPage");
  ui_.loggingPage = new QWidget;
  ui_.loggingPage->setObjectName("loggingPage");
  ui_.pages->addTab(ui_.mainPage, "Main");
  ui_.pages->addTab(ui_.loggingPage, "Logging");

  // Page "Main": the PBX group.
  ui_.pbxGroup = new QGroupBox("PBX", ui_.mainPage);
  ui_.pbxGroup->setGeometry(dpi.Rect(16, 8, 280, 136));
  const QPoint pbx = ClientOrigin(ui_.pbxGroup);
  ui_.pbxAddressEdit = AddLabeledEdit(ui_.pbxGroup, pbx, dpi.Rect(8, 24, 96, 23), "PBX IP address");
  ui_.pbxAddressEdit->setObjectName("pbxAddressEdit");
  ui_.pbxPortEdit = AddLabeledEdit(ui_.pbxGroup, pbx, dpi.Rect(8, 72, 96, 23), "PBX IP port");
  ui_.pbxPortEdit->setObjectName("pbxPortEdit");
  ui_.loginFrame = new QFrame(ui_.pbxGroup);
  ui_.loginFrame->setObjectName("loginFrame");
  ui_.loginFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  ui_.loginFrame->setGeometry(dpi.Rect(120, 8, 152, 104).translated(pbx));
  ui_.loginRequiredCheck = new QCheckBox("Login to PBX is required", ui_.pbxGroup);
  ui_.loginRequiredCheck->setObjectName("loginRequiredCheck");
  // The box sits on the frame's top edge like a caption, hiding the line behind it.
  ui_.loginRequiredCheck->setAutoFillBackground(true);
  ui_.loginRequiredCheck->setGeometry(dpi.Rect(123, 0, 146, 19).translated(pbx));
  ui_.loginRequiredCheck->resize(
      qMin(ui_.loginRequiredCheck->width(), ui_.loginRequiredCheck->sizeHint().width()),
      ui_.loginRequiredCheck->height());
  ui_.loginEdit = AddLabeledEdit(ui_.pbxGroup, pbx, dpi.Rect(128, 40, 96, 23), "Login");
  ui_.loginEdit->setObjectName("loginEdit");
  ui_.passwordEdit = AddLabeledEdit(ui_.pbxGroup, pbx, dpi.Rect(128, 80, 96, 23), "Password");
  ui_.passwordEdit->setObjectName("passwordEdit");
  ui_.passwordEdit->setEchoMode(QLineEdit::Password);

  // The clients group.
  ui_.clientsGroup = new QGroupBox("Clients", ui_.mainPage);
  ui_.clientsGroup->setGeometry(dpi.Rect(16, 160, 273, 81 + kCatchUpRowHeight));
  const QPoint clients = ClientOrigin(ui_.clientsGroup);
  // The port's caption wraps over two lines left of the allowed clients' column.
  ui_.clientPortEdit = AddLabeledEdit(ui_.clientsGroup, clients, dpi.Rect(8, 32, 96, 23),
                                      "IP port for client's requests", dpi(30), dpi(116));
  ui_.clientPortEdit->setObjectName("clientPortEdit");
  ui_.allowedClientsEdit =
      AddLabeledEdit(ui_.clientsGroup, clients, dpi.Rect(128, 32, 137, 23), "Allowed clients");
  ui_.allowedClientsEdit->setObjectName("allowedClientsEdit");
  ui_.allowedClientsEdit->setPlaceholderText("everyone");
  ui_.allowedClientsEdit->setToolTip(
      "Addresses and ranges (CIDR) that may connect, separated by commas; empty: everyone");
  // Below them, in the allowed clients' column, with its caption to the left.
  ui_.catchUpClientsEdit = new QLineEdit(ui_.clientsGroup);
  ui_.catchUpClientsEdit->setObjectName("catchUpClientsEdit");
  ui_.catchUpClientsEdit->setGeometry(dpi.Rect(128, kCatchUpRowTop, 137, 23).translated(clients));
  auto* catchUpCaption = new QLabel("Catch-up clients", ui_.clientsGroup);
  catchUpCaption->setBuddy(ui_.catchUpClientsEdit);
  catchUpCaption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  catchUpCaption->setGeometry(dpi.Rect(8, kCatchUpRowTop, 116, 23).translated(clients));
  ui_.catchUpClientsEdit->setPlaceholderText("none");
  ui_.catchUpClientsEdit->setToolTip(
      "Addresses that get the records they missed while away, from the raw log; needs the raw log");
  // Sits on the group's top edge like a caption, as the login box does on its frame.
  ui_.stayConnectedCheck = new QCheckBox("Stay connected to the PBX", ui_.clientsGroup);
  ui_.stayConnectedCheck->setObjectName("stayConnectedCheck");
  ui_.stayConnectedCheck->setToolTip("Keep the PBX link open also while no client is connected");
  ui_.stayConnectedCheck->setAutoFillBackground(true);
  const QSize stayHint = ui_.stayConnectedCheck->sizeHint();
  ui_.stayConnectedCheck->setGeometry(ui_.clientsGroup->width() - dpi(8) - stayHint.width(), 0,
                                      stayHint.width(), qMin(stayHint.height(), clients.y() - 1));

  // Page "Logging".
  ui_.newFileNote = new QLabel("New log file is created every day", ui_.loggingPage);
  ui_.newFileNote->setObjectName("newFileNote");
  ui_.newFileNote->move(dpi.Point(56, 8));
  ui_.newFileNote->adjustSize();
  ui_.rawLogEnabledCheck = new QCheckBox("Enable logging of raw data", ui_.loggingPage);
  ui_.rawLogEnabledCheck->setObjectName("rawLogEnabledCheck");
  ui_.rawLogEnabledCheck->setGeometry(dpi.Rect(16, 32, 161, 19));
  ui_.rawLogEnabledCheck->resize(
      qMax(ui_.rawLogEnabledCheck->width(), ui_.rawLogEnabledCheck->sizeHint().width()),
      ui_.rawLogEnabledCheck->height());
  ui_.rawLogFolderLabel = new QLabel("Folder for log files:", ui_.loggingPage);
  ui_.rawLogFolderLabel->setObjectName("rawLogFolderLabel");
  ui_.rawLogFolderLabel->move(dpi.Point(16, 56));
  ui_.rawLogFolderLabel->adjustSize();
  ui_.rawLogFolderEdit = new FolderEdit(hooks_, ui_.loggingPage);
  ui_.rawLogFolderEdit->setObjectName("rawLogFolderEdit");
  ui_.rawLogFolderEdit->setGeometry(dpi.Rect(16, 72, 280, 23));
  ui_.rawLogFolderLabel->setBuddy(ui_.rawLogFolderEdit->Edit());

  // The buttons belong to the dialog and lie over the pages' lower part.
  ui_.okButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("&OK"), this);
  ui_.okButton->setObjectName("okButton");
  ui_.okButton->setGeometry(dpi.Rect(75, 275 + kCatchUpRowHeight, 75, 30));
  ui_.okButton->setDefault(true);
  ui_.cancelButton =
      new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), tr("Cancel"), this);
  ui_.cancelButton->setObjectName("cancelButton");
  ui_.cancelButton->setGeometry(dpi.Rect(171, 275 + kCatchUpRowHeight, 75, 30));
  connect(ui_.okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_.cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  setTabOrder(ui_.okButton, ui_.cancelButton);
  setTabOrder(ui_.cancelButton, ui_.pages);
  setTabOrder(ui_.pages, ui_.pbxAddressEdit);
  setTabOrder(ui_.pbxAddressEdit, ui_.pbxPortEdit);
  setTabOrder(ui_.pbxPortEdit, ui_.loginRequiredCheck);
  setTabOrder(ui_.loginRequiredCheck, ui_.loginEdit);
  setTabOrder(ui_.loginEdit, ui_.passwordEdit);
  setTabOrder(ui_.passwordEdit, ui_.clientPortEdit);
  setTabOrder(ui_.clientPortEdit, ui_.allowedClientsEdit);
  setTabOrder(ui_.allowedClientsEdit, ui_.catchUpClientsEdit);
  setTabOrder(ui_.catchUpClientsEdit, ui_.stayConnectedCheck);
  setTabOrder(ui_.stayConnectedCheck, ui_.rawLogEnabledCheck);
  setTabOrder(ui_.rawLogEnabledCheck, ui_.rawLogFolderEdit->Edit());
  setTabOrder(ui_.rawLogFolderEdit->Edit(), ui_.rawLogFolderEdit->Button());
  ui_.okButton->setFocus();

  ui_.pbxPortEdit->installEventFilter(this);
  ui_.clientPortEdit->installEventFilter(this);
  ui_.pages->setCurrentIndex(0);

  // The refusal note: a small balloon over the dialog, in the tooltip's colours.
  ui_.refusalNote = new QLabel(this);
  ui_.refusalNote->setObjectName("refusalNote");
  ui_.refusalNote->setAutoFillBackground(true);
  ui_.refusalNote->setFrameStyle(QFrame::Box | QFrame::Plain);
  ui_.refusalNote->setMargin(dpi(3));
  ui_.refusalNote->setForegroundRole(QPalette::ToolTipText);
  ui_.refusalNote->setBackgroundRole(QPalette::ToolTipBase);
  ui_.refusalNote->hide();
  for (QLineEdit* field : {ui_.pbxAddressEdit, ui_.pbxPortEdit, ui_.clientPortEdit}) {
    connect(field, &QLineEdit::textChanged, this, [this, field] {
      if (field == refusedField_) HideRefusal();
    });
  }
  connect(ui_.pages, &QTabWidget::currentChanged, this, &SettingsDialog::HideRefusal);
}

QLineEdit* SettingsDialog::AddLabeledEdit(QWidget* parent, QPoint clientOrigin, const QRect& editRect,
                                          const QString& caption, int labelHeight, int labelWidth) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(editRect.translated(clientOrigin));
  auto* label = new QLabel(caption, parent);
  label->setBuddy(edit);
  const Dpi96 dpi(this);
  if (labelHeight > 0) {
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  } else {
    labelHeight = label->sizeHint().height();
  }
  // A wrapping label may use the room to the right of its edit, up to its parent's edge.
  int width = label->wordWrap() ? parent->width() - edit->x() - dpi(8) : label->sizeHint().width();
  if (labelWidth > 0) width = labelWidth;
  label->setGeometry(edit->x(), edit->y() - dpi(3) - labelHeight, width, labelHeight);
  return edit;
}

bool SettingsDialog::Run(Settings& data, const UiHooks& hooks, QWidget* parent) {
  auto dialog = std::make_unique<SettingsDialog>(hooks, parent);
  dialog->LoadFrom(data);
  const bool ok = RunModal(*dialog, hooks) == QDialog::Accepted;
  if (ok) dialog->SaveTo(data);
  return ok;
}

void SettingsDialog::LoadFrom(const Settings& data) {
  ui_.pbxAddressEdit->setText(Text(data.pbxAddress));
  ui_.pbxPortEdit->setText(QString::number(data.pbxPort));
  ui_.loginRequiredCheck->setChecked(data.loginRequired);
  ui_.loginEdit->setText(Text(data.login));
  ui_.passwordEdit->setText(Text(data.password));
  ui_.clientPortEdit->setText(QString::number(data.clientPort));
  ui_.allowedClientsEdit->setText(Text(data.allowClients));
  ui_.catchUpClientsEdit->setText(Text(data.catchUpClients));
  ui_.stayConnectedCheck->setChecked(data.stayConnected);
  ui_.rawLogEnabledCheck->setChecked(data.rawLogEnabled.load());
  ui_.rawLogFolderEdit->SetText(Text(data.rawLogFolder));
  if (data.rawLogEnabled.load() && !data.rawLogFolder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(data.rawLogFolder), ignored);
  }
}

void SettingsDialog::SaveTo(Settings& data) const {
  data.pbxAddress = Bytes(ui_.pbxAddressEdit->text());
  data.pbxPort = PortFromText(Bytes(ui_.pbxPortEdit->text()));
  data.loginRequired = ui_.loginRequiredCheck->isChecked();
  data.login = Bytes(ui_.loginEdit->text());
  data.password = Bytes(ui_.passwordEdit->text());
  data.clientPort = PortFromText(Bytes(ui_.clientPortEdit->text()));
  data.allowClients = Bytes(ui_.allowedClientsEdit->text());
  data.catchUpClients = Bytes(ui_.catchUpClientsEdit->text());
  data.stayConnected = ui_.stayConnectedCheck->isChecked();
  data.rawLogEnabled = ui_.rawLogEnabledCheck->isChecked();
  data.rawLogFolder = Bytes(ui_.rawLogFolderEdit->Text());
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

void SettingsDialog::accept() {
  const std::pair<QLineEdit*, std::optional<QString>> checks[] = {
      {ui_.pbxAddressEdit, AddressRefusal(ui_.pbxAddressEdit->text())},
      {ui_.pbxPortEdit, PortRefusal(ui_.pbxPortEdit->text())},
      {ui_.clientPortEdit, PortRefusal(ui_.clientPortEdit->text())},
  };
  for (const auto& [field, why] : checks) {
    if (why) {
      Refuse(field, *why);
      return;
    }
  }
  HideRefusal();
  QDialog::accept();
}

void SettingsDialog::Refuse(QLineEdit* field, const QString& why) {
  // The page first: changing it hides an earlier note.
  ui_.pages->setCurrentWidget(ui_.mainPage);
  refusedField_ = field;
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
  QLabel* note = ui_.refusalNote;
  note->setText(why);
  note->adjustSize();
  const QRect place(field->mapTo(this, QPoint(0, 0)), field->size());
  note->move(RefusalNotePlace(place, note->size()));
  note->raise();
  note->show();
}

void SettingsDialog::HideRefusal() {
  refusedField_ = nullptr;
  if (ui_.refusalNote) ui_.refusalNote->hide();
}

QPoint SettingsDialog::RefusalNotePlace(const QRect& field, QSize note) const {
  const Dpi96 dpi(this);
  const QRect inside = rect().adjusted(dpi(4), dpi(4), -dpi(4), -dpi(4));
  const int gap = dpi(2);
  const int x = qBound(inside.left(), field.left(), qMax(inside.left(), inside.right() + 1 - note.width()));
  const QPoint candidates[] = {
      {x, field.bottom() + 1 + gap},
      {field.right() + 1 + gap, field.top()},
      {x, field.top() - gap - note.height()},
  };
  const QRect buttons = ui_.okButton->geometry().united(ui_.cancelButton->geometry());
  for (const QPoint& at : candidates) {
    const QRect r(at, note);
    if (inside.contains(r) && !r.intersects(buttons)) return at;
  }
  for (const QPoint& at : candidates)
    if (inside.contains(QRect(at, note))) return at;
  return {x, qBound(inside.top(), field.bottom() + 1 + gap, inside.bottom() + 1 - note.height())};
}

void SettingsDialog::FilterPortKey(QObject* /*sender*/, char16_t& key) {
  const bool digit = key >= u'0' && key <= u'9';
  const bool control = key == 3 || key == 8 || key == 22 || key == 24;
  if (!digit && key != u'.' && !control) key = 0;
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == ui_.pbxPortEdit || watched == ui_.clientPortEdit) && event->type() == QEvent::KeyPress) {
    const QString typed = TypedText(static_cast<QKeyEvent*>(event));
    for (QChar c : typed) {
      char16_t key = c.unicode();
      FilterPortKey(watched, key);
      if (key == 0) return true;  // discarded: the edit never sees it
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tarvex
