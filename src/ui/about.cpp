/*
 * Lays out a fixed-size box and turns clicks on its labels into opened addresses. ClickLabel turns
 * mouse events into signals, the constructor connects them to the handlers, and the handlers that
 * have an address end in Open, which chooses between the hook and the desktop.
 */
#include "ui/about.h"

#include <QDesktopServices>
#include <QFrame>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <memory>

#include "Version.h"
#include "ui/Dpi.h"
#include "ui/Icons.h"

namespace tarvex {

// A click counts on release, and only while the pointer is still over the label, so dragging off
// before letting go cancels it.
void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// Qt delivers press, release, double-click, release, so a double-click also emits clicked twice,
// once before doubleClicked and once after it.
void ClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  QLabel::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit doubleClicked();
}

namespace {

// A label that looks like a link: the given colour, underlined, hand cursor.
void MakeLink(QLabel* label, QPalette::ColorRole colour) {
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  QPalette palette = label->palette();
  // WindowText is the role a label draws its text with; the change stays in this label's own
  // palette.
  palette.setColor(QPalette::WindowText, palette.color(colour));
  label->setPalette(palette);
  label->setCursor(Qt::PointingHandCursor);
}

}  // namespace

// The children have the box as parent and are deleted with it. A label's font is set before its
// adjustSize, because the size is computed from the current font.
TAboutDlg::TAboutDlg(const UiHooks& hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      hooks_(hooks) {
  setObjectName("AboutDlg");
  setWindowTitle("About");
  const Dpi96 dpi(this);
  setFixedSize(dpi.Size(320, 240));
  move(dpi.Point(366, 179));

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(dpi.Rect(16, 16, 90, 90));
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setPixmap(RenderIcon("tarvex", dpi(80), devicePixelRatioF()));

  Label1 = new ClickLabel("Tarvex", this);
  Label1->setObjectName("Label1");
  QFont title = Label1->font();
  title.setBold(true);
  // A pixel size, not a point size, so the text grows by the same factor as the layout.
  title.setPixelSize(dpi(16));
  Label1->setFont(title);
  Label1->move(dpi.Point(136, 24));
  Label1->adjustSize();
  connect(Label1, &ClickLabel::clicked, this, &TAboutDlg::Label1Click);

  VersionLbl = new QLabel(VersionText(), this);
  VersionLbl->setObjectName("VersionLbl");
  VersionLbl->move(dpi.Point(176, 80));
  VersionLbl->adjustSize();

  lbWwwUrl = new ClickLabel(TARVEX_URL_WWW, this);
  lbWwwUrl->setObjectName("lbWwwUrl");
  MakeLink(lbWwwUrl, QPalette::Highlight);
  lbWwwUrl->move(dpi.Point(152, 112));
  lbWwwUrl->adjustSize();
  // The clicked signal carries no sender, so the lambda passes the label whose text is the
  // address.
  connect(lbWwwUrl, &ClickLabel::clicked, this, [this] { lbWwwUrlClick(lbWwwUrl); });

  lbEmailUrl = new ClickLabel(TARVEX_URL_EMAIL, this);
  lbEmailUrl->setObjectName("lbEmailUrl");
  // The menu's highlight colour; Qt has one highlight role for both.
  MakeLink(lbEmailUrl, QPalette::Highlight);
  lbEmailUrl->move(dpi.Point(136, 136));
  lbEmailUrl->adjustSize();
  connect(lbEmailUrl, &ClickLabel::clicked, this, [this] { lbWwwUrlClick(lbEmailUrl); });

  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Bevel1->setGeometry(dpi.Rect(8, 120, 112, 50));

  Image2 = new QLabel(this);
  Image2->setObjectName("Image2");
  Image2->setGeometry(dpi.Rect(24, 128, 34, 34));
  Image2->setPixmap(RenderIcon("donate", dpi(34), devicePixelRatioF()));

  lbDonate = new ClickLabel("Donate", this);
  lbDonate->setObjectName("lbDonate");
  MakeLink(lbDonate, QPalette::Highlight);
  QFont donateFont = lbDonate->font();
  donateFont.setPixelSize(dpi(16));
  lbDonate->setFont(donateFont);
  lbDonate->move(dpi.Point(56, 132));
  lbDonate->adjustSize();
  connect(lbDonate, &ClickLabel::clicked, this, &TAboutDlg::lbDonateClick);

  Label2 = new ClickLabel("Icons: the Tarvex icon set (double-click)", this);
  Label2->setObjectName("Label2");
  QFont credit = Label2->font();
  credit.setItalic(true);
  Label2->setFont(credit);
  Label2->setCursor(Qt::PointingHandCursor);
  Label2->setToolTip(TARVEX_URL_ICONS);
  Label2->adjustSize();
  // Centred under the button where the designed place would run off the box.
  const int creditX = qMin(dpi(96), (width() - Label2->width()) / 2);
  // With a box 320 wide, a label of 200 gets min(96, 60) = 60; one of 360 gives -20, which is
  // raised to 0 so its start stays visible.
  Label2->move(qMax(0, creditX), dpi(219));
  connect(Label2, &ClickLabel::clicked, this, &TAboutDlg::Label2Click);
  connect(Label2, &ClickLabel::doubleClicked, this, &TAboutDlg::Label2DblClick);

  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("&OK"), this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(dpi.Rect(128, 176, 75, 30));
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
}

QString TAboutDlg::VersionText() {
  // TARVEX_VERSION has to be a string literal, since QStringLiteral builds its data at compile
  // time.
  return QStringLiteral("v") + QStringLiteral(TARVEX_VERSION);
}

// The box is destroyed as soon as RunModal returns, so a runModal hook must not keep the
// reference.
void TAboutDlg::ShowAbout(const UiHooks& hooks, QWidget* parent) {
  auto box = std::make_unique<TAboutDlg>(hooks, parent);
  RunModal(*box, hooks);
}

// The caption is the address itself, so changing a label's text also changes where it leads.
void TAboutDlg::lbWwwUrlClick(QLabel* sender) {
  Open(sender->text());
}

void TAboutDlg::lbDonateClick() {
  Open(TARVEX_URL_DONATE);
}

void TAboutDlg::Label2DblClick() {
  Open(TARVEX_URL_ICONS);
}

// When the hook is set the desktop is not asked at all, which lets a caller collect addresses
// without starting a browser.
void TAboutDlg::Open(const QString& address) {
  const QUrl url(address);
  if (hooks_.openUrl) {
    hooks_.openUrl(url);
    return;
  }
  // The outcome is not reported: a desktop without a handler simply opens nothing.
  QDesktopServices::openUrl(url);
}

}  // namespace tarvex
