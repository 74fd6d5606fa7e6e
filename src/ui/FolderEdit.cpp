#include "ui/FolderEdit.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>
#include <optional>

#include "ui/UiHooks.h"

namespace tarvex {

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
  if (!hooks_.pickFolder) {
    OpenPicker();
    return;
  }
  if (const std::optional<QString> chosen = hooks_.pickFolder(edit_->text())) edit_->setText(*chosen);
}

void FolderEdit::OpenPicker() {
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
}

}  // namespace tarvex
