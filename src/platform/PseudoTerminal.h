#pragma once
// A pseudo-terminal that this program writes into as into a serial line, for a program
// (or an emulator's COM port) that reads a device: the master side is ours, and a
// symbolic link at a path the user chose names the other side, so the reader opens the
// same path however the system numbers its terminals. The other side is kept open by us
// too, so the master never sees a hang-up while no program has the line open: the
// system's small buffer fills and writes then wait, as on a line nobody reads.
//
// The link is only ever placed where nothing is, or over a dangling link into /dev/pts
// (one this program left when it stopped without removing it); anything else at the
// path (a file, a folder, another program's live link) is left alone and refused.
// The link is removed with the terminal, when it still names it. Move-only.
//
// Threads: one owner thread.

#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(PseudoTerminal&& other) noexcept;
  PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;

  // Makes the terminal (raw, at speed bits per second as it reports to a reader) and
  // its link at linkPath. On failure returns one that is not open and fills error with a
  // sentence naming the setting: "SerialOut pty:/x/y: the folder /x does not exist".
  static PseudoTerminal Open(const std::string& linkPath, int speed, std::string& error);

  bool IsOpen() const { return master_.IsOpen(); }
  // The master side, non-blocking.
  int Handle() const { return master_.Get(); }
  // The other side's own name ("/dev/pts/7").
  const std::string& DeviceName() const { return deviceName_; }
  void Close();

 private:
  void RemoveLink();

  UniqueFd master_;
  UniqueFd slave_;
  std::string deviceName_;
  std::string linkPath_;
};

}  // namespace tarvex
