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
#include <charconv>
#include <filesystem>
#include <memory>

#include "core/Settings.h"
#include "ui/Dpi.h"

namespace tarvex {

namespace {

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
  setFocusProxy(edit_);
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
  setObjectName("SetupDlg");
  setWindowTitle("SetupDlg");
  const Dpi96 dpi(this);
  setFixedSize(dpi.Size(320, 320));
  move(dpi.Point(452, 259));
  // The login box must fit between its place and the right edge of its frame.
  FitFont(this, "Login to PBX is required", dpi(272 - 123));

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(0, 0, width(), height());
  MainPage = new QWidget;
  MainPage->setObjectName("TabSheet1");
  LoggingPage = new QWidget;
  LoggingPage->setObjectName("TabSheet2");
  PageControl1->addTab(MainPage, "Main");
  PageControl1->addTab(LoggingPage, "Logging");

  // Page "Main": the PBX group.
  GroupBox1 = new QGroupBox("PBX", MainPage);
  GroupBox1->setGeometry(dpi.Rect(16, 8, 280, 136));
  const QPoint pbx = ClientOrigin(GroupBox1);
  IPaddrEdit = AddLabeledEdit(GroupBox1, pbx, dpi.Rect(8, 24, 96, 23), "PBX IP address");
  IPaddrEdit->setObjectName("IPaddrEdit");
  IPportEdit = AddLabeledEdit(GroupBox1, pbx, dpi.Rect(8, 72, 96, 23), "PBX IP port");
  IPportEdit->setObjectName("IPportEdit");
  Bevel1 = new QFrame(GroupBox1);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Bevel1->setGeometry(dpi.Rect(120, 8, 152, 104).translated(pbx));
  LoginCx = new QCheckBox("Login to PBX is required", GroupBox1);
  LoginCx->setObjectName("LoginCx");
  // The box sits on the frame's top edge like a caption, hiding the line behind it.
  LoginCx->setAutoFillBackground(true);
  LoginCx->setGeometry(dpi.Rect(123, 0, 146, 19).translated(pbx));
  LoginCx->resize(qMin(LoginCx->width(), LoginCx->sizeHint().width()), LoginCx->height());
  LoginEdit = AddLabeledEdit(GroupBox1, pbx, dpi.Rect(128, 40, 96, 23), "Login");
  LoginEdit->setObjectName("LoginEdit");
  PswEdit = AddLabeledEdit(GroupBox1, pbx, dpi.Rect(128, 80, 96, 23), "Password");
  PswEdit->setObjectName("PswEdit");
  PswEdit->setEchoMode(QLineEdit::Password);

  // The clients group.
  GroupBox2 = new QGroupBox("Clients", MainPage);
  GroupBox2->setGeometry(dpi.Rect(16, 160, 273, 81));
  const QPoint clients = ClientOrigin(GroupBox2);
  ClientPortEdit =
      AddLabeledEdit(GroupBox2, clients, dpi.Rect(8, 32, 96, 23), "IP port for client's requests", dpi(30));
  ClientPortEdit->setObjectName("ClientPortEdit");

  // Page "Logging".
  Label2 = new QLabel("New log file is created every day", LoggingPage);
  Label2->setObjectName("Label2");
  Label2->move(dpi.Point(56, 8));
  Label2->adjustSize();
  RawLogEnabledCx = new QCheckBox("Enable logging of raw data", LoggingPage);
  RawLogEnabledCx->setObjectName("RawLogEnabledCx");
  RawLogEnabledCx->setGeometry(dpi.Rect(16, 32, 161, 19));
  RawLogEnabledCx->resize(qMax(RawLogEnabledCx->width(), RawLogEnabledCx->sizeHint().width()),
                          RawLogEnabledCx->height());
  Label1 = new QLabel("Folder for log files:", LoggingPage);
  Label1->setObjectName("Label1");
  Label1->move(dpi.Point(16, 56));
  Label1->adjustSize();
  RawLogFolderEdit = new FolderEdit(hooks_, LoggingPage);
  RawLogFolderEdit->setObjectName("RawLogFolderEdit");
  RawLogFolderEdit->setGeometry(dpi.Rect(16, 72, 280, 23));
  Label1->setBuddy(RawLogFolderEdit->Edit());

  // The buttons belong to the dialog and lie over the pages' lower part.
  OkBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("&OK"), this);
  OkBtn->setObjectName("OkBtn");
  OkBtn->setGeometry(dpi.Rect(75, 275, 75, 30));
  OkBtn->setDefault(true);
  CancelBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), tr("Cancel"), this);
  CancelBtn->setObjectName("CancelBtn");
  CancelBtn->setGeometry(dpi.Rect(171, 275, 75, 30));
  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  setTabOrder(OkBtn, CancelBtn);
  setTabOrder(CancelBtn, PageControl1);
  setTabOrder(PageControl1, IPaddrEdit);
  setTabOrder(IPaddrEdit, IPportEdit);
  setTabOrder(IPportEdit, LoginCx);
  setTabOrder(LoginCx, LoginEdit);
  setTabOrder(LoginEdit, PswEdit);
  setTabOrder(PswEdit, ClientPortEdit);
  setTabOrder(ClientPortEdit, RawLogEnabledCx);
  setTabOrder(RawLogEnabledCx, RawLogFolderEdit->Edit());
  setTabOrder(RawLogFolderEdit->Edit(), RawLogFolderEdit->Button());
  OkBtn->setFocus();

  IPportEdit->installEventFilter(this);
  ClientPortEdit->installEventFilter(this);
  PageControl1->setCurrentIndex(0);
}

QLineEdit* SettingsDialog::AddLabeledEdit(QWidget* parent, QPoint clientOrigin, const QRect& editRect,
                                          const QString& caption, int labelHeight) {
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
  const int width = label->wordWrap() ? parent->width() - edit->x() - dpi(8) : label->sizeHint().width();
  label->setGeometry(edit->x(), edit->y() - dpi(3) - labelHeight, width, labelHeight);
  return edit;
}

bool SettingsDialog::Run(Settings& data, const UiHooks& hooks, QWidget* parent) {
  auto dialog = std::make_unique<SettingsDialog>(hooks, parent);
  dialog->LoadFromData(data);
  const bool ok = RunModal(*dialog, hooks) == QDialog::Accepted;
  if (ok) dialog->SaveToData(data);
  return ok;
}

void SettingsDialog::LoadFromData(const Settings& data) {
  IPaddrEdit->setText(Text(data.PbxIPaddr));
  IPportEdit->setText(QString::number(data.PbxIPport));
  LoginCx->setChecked(data.LoginRequired);
  LoginEdit->setText(Text(data.Login));
  PswEdit->setText(Text(data.Password));
  ClientPortEdit->setText(QString::number(data.ClientIPport));
  RawLogEnabledCx->setChecked(data.RawLogEnabled.load());
  RawLogFolderEdit->SetText(Text(data.RawLogFolder));
  if (data.RawLogEnabled.load() && !data.RawLogFolder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(data.RawLogFolder), ignored);
  }
}

void SettingsDialog::SaveToData(Settings& data) const {
  data.PbxIPaddr = Bytes(IPaddrEdit->text());
  data.PbxIPport = PortFromText(Bytes(IPportEdit->text()));
  data.LoginRequired = LoginCx->isChecked();
  data.Login = Bytes(LoginEdit->text());
  data.Password = Bytes(PswEdit->text());
  data.ClientIPport = PortFromText(Bytes(ClientPortEdit->text()));
  data.RawLogEnabled = RawLogEnabledCx->isChecked();
  data.RawLogFolder = Bytes(RawLogFolderEdit->Text());
}

void SettingsDialog::IPportEditKeyPress(QObject* /*sender*/, char16_t& key) {
  const bool digit = key >= u'0' && key <= u'9';
  const bool control = key == 3 || key == 8 || key == 22 || key == 24;
  if (!digit && key != u'.' && !control) key = 0;
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == IPportEdit || watched == ClientPortEdit) && event->type() == QEvent::KeyPress) {
    const QString typed = TypedText(static_cast<QKeyEvent*>(event));
    for (QChar c : typed) {
      char16_t key = c.unicode();
      IPportEditKeyPress(watched, key);
      if (key == 0) return true;  // discarded: the edit never sees it
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tarvex
