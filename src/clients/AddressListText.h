#pragma once
// The text rules the address lists of the settings share ([Clients] AllowClients and
// CatchUpClients): entries separated by commas, blanks around them ignored, empty ones
// skipped; and how a refused entry is shown in the message that names it.
//
// Threads: any.

#include <string>
#include <vector>

namespace tarvex {

// The entries of a comma-separated list, trimmed, without the empty ones.
std::vector<std::string> SplitAddressList(const std::string& text);
// An entry as a refusal shows it, quoted: cut short and without control bytes, so a line
// of junk stays one readable line.
std::string ShownEntry(const std::string& entry);

}  // namespace tarvex
