#pragma once
// A folder field: a text field with a square browse button that opens the folder
// picker (or the picker hook of UiHooks, in tests); the chosen folder replaces the text.
//
// Threads: main thread only.

#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace tarvex {

struct UiHooks;

class FolderEdit final : public QWidget {
  Q_OBJECT

 public:
  // hooks must outlive the field.
  FolderEdit(const UiHooks& hooks, QWidget* parent);
  QString Text() const;
  void SetText(const QString& text);
  QLineEdit* Edit() const { return edit_; }
  QToolButton* Button() const { return button_; }
  // The browse button's action: opens the picker on the current text and returns at
  // once; the folder chosen there replaces the text when the picker closes.
  void Browse();

 private:
  // The system's picker: existing folders only, hidden ones not listed, details view,
  // resizable; modal to the field's window and never waited for.
  void OpenPicker();

  const UiHooks& hooks_;
  QLineEdit* edit_;
  QToolButton* button_;
};

}  // namespace tarvex
