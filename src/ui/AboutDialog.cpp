/*
 * Builds the whole box in its constructor at fixed places designed for 96 dpi, with some later
 * lines placed from the geometry of earlier ones, so the order of the steps matters. The addresses
 * stay in links_; each decides whether its widgets are visible, and a click passes it to Open,
 * which prefers the hook in hooks_ to the desktop's handler. Run makes a box with the build's
 * addresses, shows it modally and destroys it on return.
 */
#include "ui/AboutDialog.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QtGlobal>
#include <memory>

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

}  // namespace

AboutLinks AboutLinks::FromBuild() {
  // Matched to the fields by position: web, email, donate, icons.
  return {QStringLiteral(TARVEX_WEB_ADDRESS), QStringLiteral(TARVEX_EMAIL_ADDRESS),
          QStringLiteral(TARVEX_DONATE_ADDRESS), QStringLiteral(TARVEX_ICONS_ADDRESS)};
}

AboutDialog::AboutDialog(const UiHooks& hooks, const QString& settingsFile, const AboutLinks& links,
                         QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks),
      links_(links) {
  setObjectName("aboutDialog");
  setWindowTitle("About");
  const Dpi96 dpi(this);
  // At 144 dpi the factor is 1.5 and the box becomes 480 by 360. The size is set first because the
  // placement below uses size().
  setFixedSize(dpi.Size(320, 240));
  // Centred on the main window; without one, at the designed place where it fits.
  move(parent ? CentreOnWindow(*parent, size()) : PlaceOnScreen(dpi.Point(366, 179), size()));

  ui_.programIcon = new QLabel(this);
  ui_.programIcon->setObjectName("programIcon");
  ui_.programIcon->setGeometry(dpi.Rect(16, 16, 90, 90));
  ui_.programIcon->setAlignment(Qt::AlignCenter);
  // The icon is asked for at 80 in a label of 90, so centring leaves 5 on each side at 96 dpi.
  ui_.programIcon->setPixmap(RenderIcon("tarvex", dpi(80), devicePixelRatioF()));

  ui_.title = new ClickLabel("Tarvex", this);
  ui_.title->setObjectName("title");
  QFont title = ui_.title->font();
  title.setBold(true);
  title.setPixelSize(dpi(16));
  ui_.title->setFont(title);
  ui_.title->move(dpi.Point(136, 24));
  ui_.title->adjustSize();

  ui_.version = new QLabel(VersionText(), this);
  ui_.version->setObjectName("version");
  ui_.version->move(dpi.Point(176, 80));
  ui_.version->adjustSize();

  // Under the version, before the links.
  ui_.qtVersion = new QLabel(QtVersionText(), this);
  ui_.qtVersion->setObjectName("qtVersion");
  // QRect::bottom() is the last row inside: a version label at 80 with height 15 ends at 94, and
  // this one starts at 95. It needs the version's adjustSize above.
  ui_.qtVersion->move(ui_.version->x(), ui_.version->geometry().bottom() + 1);
  ui_.qtVersion->adjustSize();

  ui_.webLink = new ClickLabel(links_.web, this);
  ui_.webLink->setObjectName("webLink");
  MakeLink(ui_.webLink, QPalette::Highlight);
  ui_.webLink->move(dpi.Point(152, 112));
  ui_.webLink->adjustSize();
  // A child hidden explicitly stays hidden when the box is shown.
  ui_.webLink->setVisible(!links_.web.isEmpty());
  connect(ui_.webLink, &ClickLabel::clicked, this, [this] { Open(links_.web); });

  ui_.emailLink = new ClickLabel(links_.email, this);
  ui_.emailLink->setObjectName("emailLink");
  // The menu's highlight colour; Qt has one highlight role for both.
  MakeLink(ui_.emailLink, QPalette::Highlight);
  ui_.emailLink->move(dpi.Point(136, 136));
  ui_.emailLink->adjustSize();
  ui_.emailLink->setVisible(!links_.email.isEmpty());
  connect(ui_.emailLink, &ClickLabel::clicked, this, [this] { Open("mailto:" + links_.email); });

  ui_.donateFrame = new QFrame(this);
  ui_.donateFrame->setObjectName("donateFrame");
  ui_.donateFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  ui_.donateFrame->setGeometry(dpi.Rect(8, 120, 112, 50));

  ui_.donateIcon = new QLabel(this);
  ui_.donateIcon->setObjectName("donateIcon");
  ui_.donateIcon->setGeometry(dpi.Rect(24, 128, 34, 34));
  ui_.donateIcon->setPixmap(RenderIcon("donate", dpi(34), devicePixelRatioF()));

  ui_.donateLink = new ClickLabel("Donate", this);
  ui_.donateLink->setObjectName("donateLink");
  MakeLink(ui_.donateLink, QPalette::Highlight);
  // Taken after MakeLink, so the font with the new size keeps the underline.
  QFont donateFont = ui_.donateLink->font();
  donateFont.setPixelSize(dpi(16));
  ui_.donateLink->setFont(donateFont);
  ui_.donateLink->move(dpi.Point(56, 132));
  ui_.donateLink->adjustSize();
  connect(ui_.donateLink, &ClickLabel::clicked, this, [this] { Open(links_.donate); });
  for (QWidget* part : {static_cast<QWidget*>(ui_.donateFrame), static_cast<QWidget*>(ui_.donateIcon),
                        static_cast<QWidget*>(ui_.donateLink)})
    part->setVisible(!links_.donate.isEmpty());

  ui_.okButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("&OK"), this);
  ui_.okButton->setObjectName("okButton");
  ui_.okButton->setGeometry(dpi.Rect(128, 176, 75, 30));
  ui_.okButton->setDefault(true);
  connect(ui_.okButton, &QPushButton::clicked, this, &QDialog::accept);

  // Below the button: the settings file in use (shortened in the middle where it is
  // long; the whole path in its tooltip, and selectable for copying), then the credit.
  ui_.settingsFile = new QLabel(this);
  ui_.settingsFile->setObjectName("settingsFile");
  ui_.settingsFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui_.settingsFile->setToolTip(settingsFile);
  // Leaves 8 on each side: 304 of 320 at 96 dpi.
  const int room = width() - dpi(16);
  const QString shown = "Settings: " + settingsFile;
  // Measured with the label's own font, so the shortened text fits the width as it is drawn.
  ui_.settingsFile->setText(QFontMetrics(ui_.settingsFile->font()).elidedText(shown, Qt::ElideMiddle, room));
  // At 96 dpi the button's last row is 176 + 30 - 1 = 205, so this line starts at 208.
  ui_.settingsFile->setGeometry(dpi(8), ui_.okButton->geometry().bottom() + dpi(3), room,
                                ui_.settingsFile->sizeHint().height());

  ui_.iconCredit = new ClickLabel("Icons: the Tarvex icon set (double-click)", this);
  ui_.iconCredit->setObjectName("iconCredit");
  QFont credit = ui_.iconCredit->font();
  credit.setItalic(true);
  ui_.iconCredit->setFont(credit);
  ui_.iconCredit->setCursor(Qt::PointingHandCursor);
  ui_.iconCredit->setToolTip(links_.icons);
  // The placement below needs the final width and height. At 96 dpi a credit 240 wide gets x =
  // (320 - 240) / 2 = 40, while one 100 wide keeps 96, since centring would give 110.
  ui_.iconCredit->adjustSize();
  // Centred under the button where the designed place would run off the box, and
  // below the settings file's line.
  const int creditX = qMin(dpi(96), (width() - ui_.iconCredit->width()) / 2);
  // A settings line from 208 with height 15 ends at 222, so the credit goes to 223 rather than
  // 219.
  const int creditY = qMax(dpi(219), ui_.settingsFile->geometry().bottom() + 1);
  // A credit wider than the box starts at 0, where centring would give a negative x, and the lower
  // limit keeps its last row inside the box.
  ui_.iconCredit->move(qMax(0, creditX), qMin(creditY, height() - ui_.iconCredit->height()));
  ui_.iconCredit->setVisible(!links_.icons.isEmpty());
  connect(ui_.iconCredit, &ClickLabel::doubleClicked, this, [this] { Open(links_.icons); });
}

QString AboutDialog::VersionText() {
  return QStringLiteral("v") + QStringLiteral(TARVEX_VERSION);
}

QString AboutDialog::QtVersionText() {
  return QStringLiteral("Qt ") + QString::fromLatin1(qVersion());
}

void AboutDialog::Run(const UiHooks& hooks, const QString& settingsFile, QWidget* parent) {
  auto box = std::make_unique<AboutDialog>(hooks, settingsFile, AboutLinks::FromBuild(), parent);
  RunModal(*box, hooks);
}

void AboutDialog::Open(const QString& address) {
  // A missing e-mail address arrives as the bare prefix, so that counts as empty too.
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
