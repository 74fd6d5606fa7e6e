#pragma once
// Why the settings dialog refuses what a field holds, in the dialog's own words: each
// check takes the field's text and gives the note to show beside it, or nothing when
// the relay could use the value. The lists are read by the parsers the relay itself
// uses, so the dialog accepts exactly what the running relay would take.
//
// Threads: any (no state).

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

class QLineEdit;

namespace tarvex {

// A field OK must refuse, and the note that says why.
struct FieldRefusal {
  QLineEdit* field = nullptr;
  QString why;
};

// A port text as a port number: its integer value, or 0 when it is not a valid
// integer (an empty text, "12.5", letters, a value beyond 32 bits).
int32_t PortFromText(const std::string& text);

// A port is digits only, 1 to 65535.
std::optional<QString> PortRefusal(const QString& text);
// An address is not blank and has at most 255 bytes.
std::optional<QString> AddressRefusal(const QString& text);
// Empty is the default line speed (9600); otherwise one this system supports.
std::optional<QString> SerialSpeedRefusal(const QString& text);
// Empty is the default format (8N1); otherwise data bits, parity and stop bits.
std::optional<QString> SerialFormatRefusal(const QString& text);
// Names the first entry of the list that is not an address or range.
std::optional<QString> AllowedClientsRefusal(const QString& text);
// Names the first entry that is not a single address (a range is told apart); a list
// with an entry needs the raw log, which the catch-up reads from.
std::optional<QString> CatchUpClientsRefusal(const QString& text, bool rawLogEnabled);
// Whether the raw log can be written in the folder (which this may create).
std::optional<QString> RawLogFolderFieldRefusal(const QString& text);

}  // namespace tarvex
