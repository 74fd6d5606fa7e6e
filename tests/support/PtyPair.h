#pragma once
// A pseudo-terminal whose master side plays an exchange on a serial line: the program
// under test opens the slave side by its path, as it opens a USB-serial adapter.
//
// Threads: one test thread.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Fd.h"

namespace tarvex::test {

struct PtyPair {
  PtyPair() {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // Not inherited by the program: the line must go when the test closes it.
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    master = Fd(m);
    slave = Fd(s);
    path = ::ttyname(s);
  }
  // True once the program opened the line and made it raw (no line editing).
  bool Raw() const {
    termios t{};
    return ::tcgetattr(master.get(), &t) == 0 && (t.c_lflag & ICANON) == 0;
  }
  bool Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  Fd master;
  Fd slave;
  std::string path;
};

}  // namespace tarvex::test
