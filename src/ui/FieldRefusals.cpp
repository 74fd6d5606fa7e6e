/*
 * Each check turns a field's text into UTF-8 bytes where a parser needs them, tries it, and
 * returns either nothing or a finished note. The list checks split the text and parse entry by
 * entry, turning a parser's std::invalid_argument into a note that names the entry. No state is
 * kept between calls, and the parsed values are dropped: only success or failure counts.
 */
#include "ui/FieldRefusals.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "clients/AddressListText.h"
#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "core/SettingsCheck.h"
#include "core/Texts.h"
#include "platform/SerialLine.h"
#include "platform/TextFormat.h"
#include "ui/FormFields.h"

namespace tarvex {

namespace {

// How much of a refused list entry its note shows.
constexpr int kShownEntryChars = 40;

// An entry of a list as a note shows it: long ones cut short.
std::string NoteEntry(const std::string& entry) {
  // Measured as text and not as bytes, so an accented letter of two UTF-8 bytes counts once and is
  // not cut in half. An entry of 40 characters is shown whole; one of 41 keeps its first 40 and
  // gets the dots.
  const QString text = TextOf(entry);
  if (text.size() <= kShownEntryChars) return entry;
  return BytesOf(text.left(kShownEntryChars)) + "...";
}

// Only std::invalid_argument means a refusal; another exception passes through to the caller.
bool AllowListTakes(const std::string& entry) {
  try {
    AllowList::Parse(entry);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

int32_t PortFromText(const std::string& text) {
  int32_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value, 10);
  // from_chars stops at the first character it cannot use and still reports success, so "12.5"
  // would give 12 without the test that the whole text was read. A minus sign is accepted: "-5"
  // gives -5, and the range is left to the caller.
  if (error != std::errc() || end != last || text.empty()) return 0;
  return value;
}

std::optional<QString> PortRefusal(const QString& text) {
  const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                         [](QChar c) { return c >= u'0' && c <= u'9'; });
  // Digits beyond 32 bits give 0 and are refused with the rest.
  const int32_t port = digitsOnly ? PortFromText(BytesOf(text)) : 0;
  // Leading zeros pass, since only the value counts: "0080" is port 80.
  if (port < 1 || port > 65535) return QString(kPortRefused);
  return std::nullopt;
}

std::optional<QString> AddressRefusal(const QString& text) {
  if (text.trimmed().isEmpty()) return QString(kAddressRefused);
  // The limit counts UTF-8 bytes of the untrimmed text, so surrounding spaces count and a
  // non-ASCII letter counts more than once.
  if (text.toUtf8().size() > kMaxAddressBytes) return QString(kAddressTooLong);
  return std::nullopt;
}

std::optional<QString> SerialSpeedRefusal(const QString& text) {
  // The same rules as the settings file's: empty is the default.
  const std::string speed = BytesOf(text);
  if (ParseSerialSpeed(speed.empty() ? "9600" : speed)) return std::nullopt;
  return TextOf(FormatText(kSerialSpeedRefused, speed.c_str()));
}

std::optional<QString> SerialFormatRefusal(const QString& text) {
  const std::string format = BytesOf(text);
  // Only receives the parser's output; the check needs nothing but its verdict.
  SerialLine line;
  if (format.empty() || ParseSerialFormat(format, line)) return std::nullopt;
  return TextOf(FormatText(kSerialFormatRefused, NoteEntry(format).c_str()));
}

std::optional<QString> AllowedClientsRefusal(const QString& text) {
  for (const std::string& entry : SplitAddressList(BytesOf(text))) {
    // Parsing one entry at a time lets the note name the one at fault instead of the whole list.
    if (!AllowListTakes(entry)) return TextOf(FormatText(kAllowedClientsRefused, NoteEntry(entry).c_str()));
  }
  return std::nullopt;
}

std::optional<QString> CatchUpClientsRefusal(const QString& text, bool rawLogEnabled) {
  bool listed = false;
  for (const std::string& entry : SplitAddressList(BytesOf(text))) {
    try {
      CatchUpList::Parse(entry);
      listed = true;
    } catch (const std::invalid_argument&) {
      // An entry the allowed clients' parser takes but this one refuses is a range.
      const char* format = AllowListTakes(entry) ? kCatchUpRangeRefused : kCatchUpAddressRefused;
      return TextOf(FormatText(format, NoteEntry(entry).c_str()));
    }
  }
  // Tested after the loop, so a bad entry is reported before the missing raw log. A text that
  // yields no entry is accepted with the raw log off.
  if (listed && !rawLogEnabled) return QString(kCatchUpNeedsRawLogHere);
  return std::nullopt;
}

std::optional<QString> RawLogFolderFieldRefusal(const QString& text) {
  if (const auto why = RawLogFolderRefusal(BytesOf(text)))
    return TextOf(FormatText(kRawLogFolderRefused, why->c_str()));
  return std::nullopt;
}

}  // namespace tarvex
