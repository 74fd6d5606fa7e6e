#pragma once
// `tarvex --check-config`: tells whether the relay would start with a settings file,
// without starting it (no port bound, no lock taken, no raw log or cursor file touched),
// so that a service manager's reload can refuse a file the relay would refuse.

#include <cstdio>
#include <string>

namespace tarvex {

// Checks the settings file configFile (empty: the default one) as start-up would and
// writes each line start-up would report about it to err ("<program>: <text>").
// Returns the exit status: 0 when start-up would go on, 1 when it would stop.
int RunCheckConfig(const std::string& programName, const std::string& configFile, std::FILE* err);

}  // namespace tarvex
