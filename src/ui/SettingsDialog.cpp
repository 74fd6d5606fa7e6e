#include "ui/SettingsDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFrame>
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
#include <utility>

#include "settings/Settings.h"
#include "ui/ClientsGroup.h"
#include "ui/Dpi.h"
#include "ui/FormFields.h"
#include "ui/LoggingPage.h"
#include "ui/PbxGroup.h"
#include "ui/SendingPage.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

namespace {

// The size the dialog was designed at (96 dpi); its layouts may make it larger, never smaller.
constexpr int kDesignedWidth = 320;
constexpr int kDesignedHeight = 344;
// Where it was designed to open when there is no main window to centre it on (96 dpi).
constexpr int kDesignedLeft = 452;
constexpr int kDesignedTop = 259;
// Room a one-line note keeps beyond its text's measured advance, which is rounded.
constexpr int kNoteRoundingSlack = 2;

}  // namespace

SettingsDialog::SettingsDialog(const UiHooks& hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks) {
  setObjectName("settingsDialog");
  setWindowTitle("SetupDlg");
  MakePages();
  MakeButtons();
  LayOut();
  CollectWidgets();
  SetTabOrder();
  MakeRefusalNote();
  HideRefusalOnChanges();
  NameFieldsForScreenReaders();
  FitSize();
  // Centred on the main window; without one, at the designed place where it fits.
  const Dpi96 dpi(this);
  move(parent ? CentreOnWindow(*parent, size())
              : PlaceOnScreen(dpi.Point(kDesignedLeft, kDesignedTop), size()));
  ui_.pbxInputCombo->setFocus();
}

void SettingsDialog::MakePages() {
  pbx_ = new PbxGroup;
  clients_ = new ClientsGroup;
  logging_ = new LoggingPage(hooks_);
  sending_ = new SendingPage;
  // Page "Main": the PBX group above the clients group, the room left below both.
  auto* mainPage = new QWidget;
  mainPage->setObjectName("mainPage");
  auto* rows = new QVBoxLayout(mainPage);
  SpacingAsMargins(rows, Inside::kPageOfGroups);
  rows->addWidget(pbx_);
  rows->addWidget(clients_);
  rows->addStretch(1);
  ui_.pages = new QTabWidget;
  ui_.pages->setObjectName("pages");
  ui_.pages->addTab(mainPage, "&Main");
  ui_.pages->addTab(logging_, "Lo&gging");
  ui_.pages->addTab(sending_, "O&utgoing");
  ui_.pages->setCurrentIndex(0);
}

void SettingsDialog::MakeButtons() {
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
}

void SettingsDialog::LayOut() {
  auto* rows = new QVBoxLayout(this);
  SpacingAsMargins(rows, Inside::kFrame);
  rows->addWidget(ui_.pages, 1);
  rows->addWidget(ui_.buttons);
}

void SettingsDialog::CollectWidgets() {
  const PbxGroup::Controls& pbx = pbx_->Ui();
  const ClientsGroup::Controls& clients = clients_->Ui();
  const LoggingPage::Controls& logging = logging_->Ui();
  ui_.mainPage = ui_.pages->widget(0);
  ui_.loggingPage = logging_;
  ui_.sendingPage = sending_;
  ui_.sendToEdit = sending_->Ui().sendToEdit;
  ui_.pbxGroup = pbx_;
  ui_.pbxInputCombo = pbx.inputCombo;
  ui_.pbxAddressEdit = pbx.addressEdit;
  ui_.pbxPortEdit = pbx.portEdit;
  ui_.loginFrame = pbx.loginFrame;
  ui_.loginRequiredCheck = pbx.loginRequiredCheck;
  ui_.loginEdit = pbx.loginEdit;
  ui_.passwordEdit = pbx.passwordEdit;
  ui_.serialDeviceEdit = pbx.serialDeviceEdit;
  ui_.serialSpeedEdit = pbx.serialSpeedEdit;
  ui_.serialFormatEdit = pbx.serialFormatEdit;
  ui_.serialFlowCombo = pbx.serialFlowCombo;
  ui_.clientsGroup = clients_;
  ui_.clientPortEdit = clients.portEdit;
  ui_.allowedClientsEdit = clients.allowedEdit;
  ui_.catchUpClientsEdit = clients.catchUpEdit;
  ui_.stayConnectedCheck = clients.stayConnectedCheck;
  ui_.newFileNote = logging.newFileNote;
  ui_.rawLogEnabledCheck = logging.rawLogEnabledCheck;
  ui_.rawLogFolderLabel = logging.rawLogFolderLabel;
  ui_.rawLogFolderEdit = logging.rawLogFolderEdit;
  ui_.closeToTrayCheck = logging.closeToTrayCheck;
  ui_.askBeforeExitCheck = logging.askBeforeExitCheck;
  ui_.notifyWhenHiddenCheck = logging.notifyWhenHiddenCheck;
}

void SettingsDialog::SetTabOrder() {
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
                                 ui_.closeToTrayCheck,
                                 ui_.sendToEdit};
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void SettingsDialog::MakeRefusalNote() {
  // A small balloon over the dialog, in the tooltip's colours and with its margin.
  ui_.refusalNote = new QLabel(this);
  ui_.refusalNote->setObjectName("refusalNote");
  ui_.refusalNote->setAutoFillBackground(true);
  ui_.refusalNote->setFrameStyle(QFrame::Box | QFrame::Plain);
  ui_.refusalNote->setMargin(1 + style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, this));
  ui_.refusalNote->setWordWrap(true);
  ui_.refusalNote->setForegroundRole(QPalette::ToolTipText);
  ui_.refusalNote->setBackgroundRole(QPalette::ToolTipBase);
  ui_.refusalNote->hide();
}

void SettingsDialog::HideRefusalOnChanges() {
  for (QLineEdit* field :
       {ui_.pbxAddressEdit, ui_.pbxPortEdit, ui_.loginEdit, ui_.serialDeviceEdit, ui_.serialSpeedEdit,
        ui_.serialFormatEdit, ui_.clientPortEdit, ui_.allowedClientsEdit, ui_.catchUpClientsEdit,
        ui_.rawLogFolderEdit->Edit(), ui_.sendToEdit}) {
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
  connect(ui_.pbxInputCombo, &QComboBox::currentIndexChanged, this, &SettingsDialog::HideRefusal);
}

void SettingsDialog::NameFieldsForScreenReaders() {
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
  pbx_->LoadFrom(data);
  clients_->LoadFrom(data);
  logging_->LoadFrom(data);
  sending_->LoadFrom(data);
}

void SettingsDialog::SaveTo(Settings& data) const {
  pbx_->SaveTo(data);
  clients_->SaveTo(data);
  logging_->SaveTo(data);
  sending_->SaveTo(data);
}

std::optional<FieldRefusal> SettingsDialog::FirstRefusal() const {
  if (auto found = pbx_->FirstRefusal()) return found;
  if (auto found = clients_->FirstRefusal(logging_->RawLogEnabled())) return found;
  if (auto found = sending_->Refusal(ui_.clientPortEdit->text())) return found;
  // Last of all: the check may make the folder.
  return logging_->FolderRefusal();
}

void SettingsDialog::accept() {
  if (const std::optional<FieldRefusal> refusal = FirstRefusal()) {
    Refuse(*refusal);
    return;
  }
  HideRefusal();
  QDialog::accept();
}

void SettingsDialog::Refuse(const FieldRefusal& refusal) {
  QLineEdit* const field = refusal.field;
  // The page first: changing it hides an earlier note.
  for (QWidget* page : {ui_.mainPage, ui_.loggingPage, ui_.sendingPage})
    if (page->isAncestorOf(field)) ui_.pages->setCurrentWidget(page);
  refusedField_ = field;
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
  QLabel* note = ui_.refusalNote;
  note->setText(refusal.why);
  note->resize(RefusalNoteSize(refusal.why));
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

QSize SettingsDialog::RefusalNoteSize(const QString& why) const {
  const QLabel* note = ui_.refusalNote;
  const QMargins margins = layout()->contentsMargins();
  const int chrome = 2 * (note->margin() + note->frameWidth()) + kNoteRoundingSlack;
  const int room = width() - margins.left() - margins.right();
  const int noteWidth = qMin(room, note->fontMetrics().horizontalAdvance(why) + chrome);
  return QSize(noteWidth, note->heightForWidth(noteWidth));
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
    const QMargins margins = layout()->contentsMargins();
    ui_.refusalNote->setFixedWidth(size.width() - margins.left() - margins.right());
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
  // Inside the dialog's margins, a little apart from the field.
  const QRect inside = rect() - layout()->contentsMargins();
  const int gap = std::max(1, layout()->spacing() / 2);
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
