#pragma once
// The windowed program: the Qt application, the main window hosting the core, the
// event loop until the window is closed, then the core's shutdown.
//
// Threads: the program's main thread.

#include <string>

namespace tarvex {

// Runs the windowed program; configFile is the --config file or empty; printLog: write
// the system log and status lines to standard output as well. SIGINT and SIGTERM close
// the window with the normal shutdown. Returns the exit status: 1 when another copy
// runs with the same settings file (after the box that says so). Call it on the
// program's main thread before any other thread was started.
int RunGui(int argc, char** argv, const std::string& configFile, bool printLog);

}  // namespace tarvex
