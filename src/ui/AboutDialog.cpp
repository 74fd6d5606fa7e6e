#include "ui/AboutDialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <QtGlobal>
#include <memory>
#include <utility>

#include "platform/Version.h"
#include "ui/ClickLabel.h"
#include "ui/Dpi.h"
#include "ui/Icons.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

namespace {

// A label that looks like a link: the given colour, underlined, hand cursor.
void MakeLink(QLabel* label, QPalette::ColorRole colour) {
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  QPalette palette = label->palette();
  // Labels draw their text in WindowText, so the link colour is copied into that role of the
  // label's own palette.
  palette.setColor(QPalette::WindowText, palette.color(colour));
  label->setPalette(palette);
  label->setCursor(Qt::PointingHandCursor);
}

// A one-line label that shows its text shortened in the middle to the width it is given,
// and asks for no width of its own, so a long path never widens the box.
class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QString text) : full_(std::move(text)) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(full_);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setText(QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, contentsRect().width()));
  }

 private:
  QString full_;
};

}  // namespace

AboutLinks AboutLinks::FromBuild() {
  // Matched to the fields by position: web, email, donate, icons.
  return {QStringLiteral(TARVEX_WEB_ADDRESS), QStringLiteral(TARVEX_EMAIL_ADDRESS),
          QStringLiteral(TARVEX_DONATE_ADDRESS), QStringLiteral(TARVEX_ICONS_ADDRESS)};
}

AboutDialog::AboutDialog(const UiHooks& hooks, const QString& settingsFile, const AboutLinks& links,
                         QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks),
      links_(links) {
  setObjectName("aboutDialog");
  setWindowTitle("About");
  const Dpi96 dpi(this);

  MakeNameAndVersions(dpi);
  MakeLinks();
  MakeDonation(dpi);
  QDialogButtonBox* buttons = MakeButtons();
  MakeFooter(settingsFile);
  LayOut(dpi, buttons);
  // Not resizable; as large as the layouts need, and never smaller than designed.
  setFixedSize(sizeHint().expandedTo(dpi.Size(320, 240)));
  // Centred on the main window; without one, at the designed place where it fits.
  move(parent ? CentreOnWindow(*parent, size()) : PlaceOnScreen(dpi.Point(366, 179), size()));
  ui_.okButton->setFocus();
}

void AboutDialog::MakeNameAndVersions(const Dpi96& dpi) {
  ui_.programIcon = new QLabel;
  ui_.programIcon->setObjectName("programIcon");
  ui_.programIcon->setFixedSize(dpi.Size(90, 90));
  ui_.programIcon->setAlignment(Qt::AlignCenter);
  ui_.programIcon->setPixmap(RenderIcon("tarvex", dpi(80), devicePixelRatioF()));

  ui_.title = new ClickLabel("Tarvex");
  ui_.title->setObjectName("title");
  QFont title = ui_.title->font();
  title.setBold(true);
  title.setPixelSize(dpi(16));
  ui_.title->setFont(title);

  ui_.version = new QLabel(VersionText());
  ui_.version->setObjectName("version");
  // Under the version, before the links.
  ui_.qtVersion = new QLabel(QtVersionText());
  ui_.qtVersion->setObjectName("qtVersion");
}

void AboutDialog::MakeLinks() {
  ui_.webLink = new ClickLabel(links_.web);
  ui_.webLink->setObjectName("webLink");
  MakeLink(ui_.webLink, QPalette::Highlight);
  ui_.webLink->setVisible(!links_.web.isEmpty());
  connect(ui_.webLink, &ClickLabel::clicked, this, [this] { OpenAddress(links_.web); });

  ui_.emailLink = new ClickLabel(links_.email);
  ui_.emailLink->setObjectName("emailLink");
  // The menu's highlight colour; Qt has one highlight role for both.
  MakeLink(ui_.emailLink, QPalette::Highlight);
  ui_.emailLink->setVisible(!links_.email.isEmpty());
  connect(ui_.emailLink, &ClickLabel::clicked, this, [this] { OpenAddress("mailto:" + links_.email); });
}

void AboutDialog::MakeDonation(const Dpi96& dpi) {
  ui_.donateFrame = new QFrame;
  ui_.donateFrame->setObjectName("donateFrame");
  ui_.donateFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  ui_.donateIcon = new QLabel;
  ui_.donateIcon->setObjectName("donateIcon");
  ui_.donateIcon->setFixedSize(dpi.Size(34, 34));
  ui_.donateIcon->setPixmap(RenderIcon("donate", dpi(34), devicePixelRatioF()));
  ui_.donateLink = new ClickLabel("Donate");
  ui_.donateLink->setObjectName("donateLink");
  MakeLink(ui_.donateLink, QPalette::Highlight);
  QFont donateFont = ui_.donateLink->font();
  donateFont.setPixelSize(dpi(16));
  ui_.donateLink->setFont(donateFont);
  connect(ui_.donateLink, &ClickLabel::clicked, this, [this] { OpenAddress(links_.donate); });
  auto* donate = new QHBoxLayout(ui_.donateFrame);
  donate->setContentsMargins(dpi(8), dpi(4), dpi(8), dpi(4));
  donate->addWidget(ui_.donateIcon);
  donate->addWidget(ui_.donateLink);
  for (QWidget* part : {static_cast<QWidget*>(ui_.donateFrame), static_cast<QWidget*>(ui_.donateIcon),
                        static_cast<QWidget*>(ui_.donateLink)})
    part->setVisible(!links_.donate.isEmpty());
}

QDialogButtonBox* AboutDialog::MakeButtons() {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  buttons->setCenterButtons(true);
  ui_.okButton = buttons->button(QDialogButtonBox::Ok);
  ui_.okButton->setObjectName("okButton");
  ui_.okButton->setText(tr("&OK"));
  ui_.okButton->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  ui_.okButton->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  return buttons;
}

void AboutDialog::MakeFooter(const QString& settingsFile) {
  // Below the button: the settings file in use (shortened in the middle to the width it
  // gets; the whole path in its tooltip, and selectable for copying), then the credit.
  auto* fileLabel = new ElidedLabel("Settings: " + settingsFile);
  ui_.settingsFile = fileLabel;
  ui_.settingsFile->setObjectName("settingsFile");
  ui_.settingsFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui_.settingsFile->setToolTip(settingsFile);

  ui_.iconCredit = new ClickLabel("Icons: the Tarvex icon set (double-click)");
  ui_.iconCredit->setObjectName("iconCredit");
  QFont credit = ui_.iconCredit->font();
  credit.setItalic(true);
  ui_.iconCredit->setFont(credit);
  ui_.iconCredit->setCursor(Qt::PointingHandCursor);
  ui_.iconCredit->setToolTip(links_.icons);
  ui_.iconCredit->setVisible(!links_.icons.isEmpty());
  connect(ui_.iconCredit, &ClickLabel::doubleClicked, this, [this] { OpenAddress(links_.icons); });
}

void AboutDialog::LayOut(const Dpi96& dpi, QDialogButtonBox* buttons) {
  // The icon and the donation box on the left; the name, versions and links on the right.
  auto* texts = new QVBoxLayout;
  texts->setSpacing(dpi(2));
  texts->addWidget(ui_.title);
  texts->addSpacing(dpi(8));
  texts->addWidget(ui_.version);
  texts->addWidget(ui_.qtVersion);
  texts->addSpacing(dpi(4));
  texts->addWidget(ui_.webLink);
  texts->addWidget(ui_.emailLink);
  texts->addStretch(1);
  auto* top = new QGridLayout;
  top->setHorizontalSpacing(dpi(16));
  top->addWidget(ui_.programIcon, 0, 0, Qt::AlignHCenter | Qt::AlignTop);
  top->addWidget(ui_.donateFrame, 1, 0);
  top->addLayout(texts, 0, 1, 2, 1);
  top->setColumnStretch(1, 1);

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(dpi(8), dpi(8), dpi(8), dpi(6));
  box->addLayout(top, 1);
  box->addWidget(buttons);
  box->addWidget(ui_.settingsFile);
  box->addWidget(ui_.iconCredit, 0, Qt::AlignHCenter);
}

QString AboutDialog::VersionText() {
  return QStringLiteral("v") + QStringLiteral(TARVEX_FILE_VERSION);
}

QString AboutDialog::QtVersionText() {
  return QStringLiteral("Qt ") + QString::fromLatin1(qVersion());
}

AboutDialog* AboutDialog::Open(const UiHooks& hooks, const QString& settingsFile, QWidget* parent) {
  auto* box = new AboutDialog(hooks, settingsFile, AboutLinks::FromBuild(), parent);
  OpenModal(*box, hooks, [box](int) { box->deleteLater(); });
  return box;
}

void AboutDialog::OpenAddress(const QString& address) {
  if (address.isEmpty() || address == "mailto:") return;
  const QUrl url(address);
  if (hooks_.openUrl) {
    hooks_.openUrl(url);
    return;
  }
  // The outcome is not reported: a desktop without a handler simply opens nothing.
  QDesktopServices::openUrl(url);
}

}  // namespace tarvex
