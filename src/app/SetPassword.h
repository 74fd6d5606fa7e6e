#pragma once
// `tarvex --set-password`: stores the PBX password where the relay reads it (the Secret
// Service, or the owner-only file beside the settings file), so that a service never
// needs it in the settings file. The settings file is only read: it stays byte for byte,
// with its owner and mode, unless it still holds a [PBX] Password line, which alone is
// removed (the file keeps its owner and mode, a link stays a link).

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tarvex {

class Paths;
class SecretStore;

// The store the password goes to for the program that will read it (the owner-only file
// for the program without windows, the Secret Service for the window).
using SecretStoreMaker = std::function<std::unique_ptr<SecretStore>(const Paths&)>;

// Reads one line from in (without echo when it is a terminal, after a prompt on err),
// stores it as the password of the settings file configFile (empty: the default one)
// and reports where it went on out. Returns the exit status: 0 when stored, 1 when the
// settings could not be read, the password not stored, a clear Password line not removed
// (a read-only settings file) or no line could be read (the reason on err).
int RunSetPassword(const std::string& programName, const std::string& configFile,
                   const SecretStoreMaker& makeStore, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace tarvex
