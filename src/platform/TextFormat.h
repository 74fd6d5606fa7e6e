#pragma once
// printf-style formatting into a std::string, for the texts users see ("New client: %s").

#include <string>

namespace tarvex {

__attribute__((format(printf, 1, 2))) std::string FormatText(const char* format, ...);

}  // namespace tarvex
