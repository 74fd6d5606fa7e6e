#pragma once
// The text of `tarvex --help`: the usage lines, the options and the settings file's keys
// (each from a table of rows), and the notes on the password, signals, the one copy per
// settings file and the exit status. Called on the main thread before anything starts.

#include <cstdio>
#include <string>

namespace tarvex {

class Paths;

// Writes the help to out. paths names the settings file and the password's file;
// withWindows is false for a build without windows, which says how to run it.
void PrintHelp(std::FILE* out, const std::string& programName, const Paths& paths, bool withWindows);

}  // namespace tarvex
