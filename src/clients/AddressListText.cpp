/*
 * Cuts a comma-separated setting into trimmed entries, and makes a refused entry fit to show in a
 * message.
 */
#include "clients/AddressListText.h"

namespace tarvex {
namespace {

constexpr std::size_t kShownEntryBytes = 80;

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> SplitAddressList(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // At start == size the last piece is empty, so a trailing comma adds nothing. "a,,b" gives
  // starts 0, 2 and 3, then 5 ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ShownEntry(const std::string& entry) {
  std::string shown = entry.substr(0, kShownEntryBytes);
  // The unsigned cast keeps bytes from 0x80 up, negative in a signed char, from turning into '?'.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return "\"" + shown + (entry.size() > kShownEntryBytes ? "..." : "") + "\"";
}

}  // namespace tarvex
