/*
 * Converts between UTF-8 bytes and Qt texts, and sizes and spaces form fields by font and style
 * instead of fixed pixels. ControlSpacing supplies the one distance from which SpacingAsMargins
 * derives a layout's margins.
 */
#include "ui/FormFields.h"

#include <QFontMetrics>
#include <QIntValidator>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QSizePolicy>
#include <QStyle>
#include <QWidget>

namespace tarvex {

QString TextOf(const std::string& bytes) {
  // The length is passed explicitly, so a zero byte inside the string does not end the text.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string BytesOf(const QString& text) {
  return text.toUtf8().toStdString();
}

QLabel* Caption(const QString& caption, QWidget* field) {
  auto* label = new QLabel(caption);
  label->setBuddy(field);
  return label;
}

void WidenToChars(QWidget* field, int chars) {
  field->setMinimumWidth(field->fontMetrics().averageCharWidth() * chars);
  // Ignored makes the layout disregard the field's width hint, which leaves the minimum set above
  // as the lower limit.
  field->setSizePolicy(QSizePolicy::Ignored, field->sizePolicy().verticalPolicy());
}

int ControlSpacing(const QWidget* widget) {
  const QStyle* style = widget->style();
  const int metric = style->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, widget);
  if (metric >= 0) return metric;
  // A style that spaces by the kinds of neighbours: the spacing of two plain controls.
  return qMax(0, style->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType, Qt::Vertical,
                                      nullptr, widget));
}

void SpacingAsMargins(QLayout* layout, Inside where) {
  // The layout must already be installed on a widget: parentWidget() is null before that, and
  // ControlSpacing dereferences it.
  const int spacing = ControlSpacing(layout->parentWidget());
  const int top = where == Inside::kFrame ? spacing : 0;
  const int bottom = where == Inside::kPageOfGroups ? 0 : spacing;
  // With a spacing of 6, left, top, right and bottom are 6, 6, 6, 6 in a frame, 6, 0, 6, 6 in a
  // group box and 6, 0, 6, 0 on a page of groups.
  layout->setContentsMargins(spacing, top, spacing, bottom);
}

QIntValidator* NumberValidator(int bottom, int top, QObject* parent) {
  auto* validator = new QIntValidator(bottom, top, parent);
  QLocale locale = QLocale::c();
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  validator->setLocale(locale);
  return validator;
}

}  // namespace tarvex
