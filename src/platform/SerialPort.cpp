#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/SystemReason.h"

namespace tarvex {
namespace {

speed_t SpeedCode(int speed) {
  switch (speed) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

tcflag_t DataBitsFlag(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Why an existing path is no terminal, or "" when it may be one.
std::string NotATerminal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory, not a terminal";
  if (S_ISREG(st.st_mode)) return "is a plain file, not a terminal";
  if (!S_ISCHR(st.st_mode)) return "is not a terminal";
  return "";
}

// Opens path as a terminal, non-blocking and held by nobody else, into fd; "" or why not
// (device names it in the text).
std::string OpenExclusively(const std::string& path, const std::string& device, UniqueFd& fd) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return device + ": " + SystemReason(errno);
  if (const std::string why = NotATerminal(st); !why.empty()) return device + " " + why;
  // Non-blocking: an open never waits for a carrier, and reads never wait.
  fd.Reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen())
    return errno == EBUSY ? device + " is held by another program" : device + ": " + SystemReason(errno);
  if (!::isatty(fd.Get())) return device + " is not a terminal";
  // TIOCEXCL keeps other programs out (root is not kept out by it); the flock finds a
  // program that already holds the line the same way, as serial tools do.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? device + " is held by another program"
                                : device + ": " + SystemReason(errno);
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) return device + ": " + SystemReason(errno);
  return "";
}

// The terminal settings of a raw line as line says, over those it had.
termios RawSettings(const termios& original, const SerialLine& line) {
  termios tio = original;
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CREAD | CLOCAL | DataBitsFlag(line.dataBits);
  if (line.parity != 'N') {
    tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
  }
  if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
  if (line.flow == SerialFlow::kXonXoff) tio.c_iflag |= IXON | IXOFF;
  if (line.flow == SerialFlow::kRtsCts) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  return tio;
}

// What part of line the terminal refused, after tcsetattr took some of it: "" when it
// holds all of it.
std::string RefusedPart(int fd, speed_t code, const SerialLine& line, const SerialPort::SerialKeys& keys,
                        const std::string& path) {
  // tcsetattr succeeds when any part was taken: read back what the line holds.
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0)
    return std::string(keys.device) + " " + path + ": " + SystemReason(errno);
  if (::cfgetispeed(&applied) != code || ::cfgetospeed(&applied) != code)
    return std::string(keys.speed) + " " + std::to_string(line.speed) + " is refused by " + path;
  // Pseudo-terminals, for one, take 8 data bits without parity only.
  if ((applied.c_cflag & CSIZE) != DataBitsFlag(line.dataBits) ||
      ((applied.c_cflag & PARENB) != 0) != (line.parity != 'N'))
    return std::string(keys.format) + " " + SerialFormatText(line) + " is refused by " + path;
  return "";
}

}  // namespace

SerialPort SerialPort::Open(const std::string& path, const SerialLine& line, const SerialKeys& keys,
                            std::string& error) {
  const std::string device = std::string(keys.device) + " " + path;
  SerialPort port;
  error = OpenExclusively(path, device, port.fd_);
  if (!error.empty()) return {};
  const int fd = port.fd_.Get();
  termios original{};
  if (::tcgetattr(fd, &original) != 0) {
    error = device + ": " + SystemReason(errno);
    return {};
  }
  termios tio = RawSettings(original, line);
  const speed_t code = SpeedCode(line.speed);
  const std::string speedRefused =
      std::string(keys.speed) + " " + std::to_string(line.speed) + " is refused by " + path;
  if (code == B0 || ::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0) {
    error = speedRefused;
    return {};
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = speedRefused + ": " + SystemReason(errno);
    return {};
  }
  // A line that refuses part of the settings is left as it was found, so the next
  // attempt meets the same line (and the same reason).
  error = RefusedPart(fd, code, line, keys, path);
  if (!error.empty()) {
    ::tcsetattr(fd, TCSANOW, &original);
    return {};
  }
  // Pseudo-terminals have no modem lines: a refusal here costs nothing.
  int modemLines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &modemLines);
  ::tcflush(fd, TCOFLUSH);
  return port;
}

ssize_t SerialPort::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool SerialPort::WriteAll(const char* data, size_t size, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::write(fd_.Get(), data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.Get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void SerialPort::Close() {
  fd_.Reset();
}

}  // namespace tarvex
