#pragma once
// Small helpers the settings dialog's pages share to build their forms: captions that
// lead to their fields, field widths in characters of the field's own font, digit-only
// validators, and the conversions between the settings' UTF-8 bytes and Qt's texts.
//
// Threads: main thread only.

#include <QString>
#include <string>

class QIntValidator;
class QLabel;
class QLayout;
class QObject;
class QWidget;

namespace tarvex {

QString TextOf(const std::string& bytes);
std::string BytesOf(const QString& text);

// A label for field with the caption's mnemonic leading to it.
QLabel* Caption(const QString& caption, QWidget* field);

// A field as wide as the column it shares gives it, and at least chars characters of
// its font: its columns are sized by their captions and these widths, not by Qt's
// generous default, and they grow with the font.
void WidenToChars(QWidget* field, int chars);

// The style's spacing between neighbouring controls.
int ControlSpacing(const QWidget* widget);

// Where a layout sits, which decides which of its margins it keeps.
enum class Inside {
  kFrame,         // a window, a page or a box: margins on every side
  kGroupBox,      // under a group box's title, which keeps its own room: none above
  kPageOfGroups,  // a page of group boxes, whose titles and frames set them apart: none above or below
};

// Margins of the style's spacing between controls, for a layout inside something that
// already sets it apart from its neighbours, instead of a window's wider margins: the
// dialog keeps its designed size and still fits a small screen at scale 2.
void SpacingAsMargins(QLayout* layout, Inside where);

// Digits only, in the range: the C locale without group separators, so "4,000" and
// other locales' digits are never taken for a number.
QIntValidator* NumberValidator(int bottom, int top, QObject* parent);

}  // namespace tarvex
