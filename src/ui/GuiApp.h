#pragma once
// The windowed program: the Qt application, the main window hosting the core, the
// event loop until the window is closed, then the core's shutdown.
//
// Threads: the program's main thread.

#include <string>

namespace tarvex {

// Runs the windowed program; configFile is the --config file or empty. Returns the
// exit status.
int RunGui(int argc, char** argv, const std::string& configFile);

}  // namespace tarvex
