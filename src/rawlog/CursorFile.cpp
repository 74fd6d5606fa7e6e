#include "rawlog/CursorFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/UniqueFd.h"
#include "rawlog/RawLogRetention.h"

namespace tarvex {
namespace {

constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// The last word of a cursor that may lie a little past what the client's program read.
constexpr char kApproximate[] = "approximate";
constexpr const char* kHeading =
    "# Tarvex catch-up cursors: how far each listed client has the PBX stream. Written by Tarvex.\n";

bool DayFileName(const std::string& name) {
  long day = 0;
  return RawLogFileDate(name, day);
}

// A send target's name: "host:port", the host a name, an IPv4 address or an IPv6 address
// in brackets, the port 1 to 65535.
bool TargetNameText(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon > 6)
    return false;
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (port == 0 || port > 65535 || text[colon + 1] == '0') return false;
  const std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    in6_addr bytes{};
    return host.size() > 2 && host.back() == ']' &&
           ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &bytes) == 1;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// A TLS client listed by its certificate's name: "cert:" and the name in lower case.
bool CertificateEntryText(const std::string& text) {
  constexpr std::string_view prefix = "cert:";
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 253)
    return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*';
  });
}

// A numeric address without a zone, a send target's name or a certificate's entry, as
// the file keeps them; a word of the line.
bool AddressText(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  in6_addr bytes{};
  return ::inet_pton(AF_INET, text.c_str(), &bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &bytes) == 1 || TargetNameText(text) ||
         CertificateEntryText(text);
}

// Decimal digits only, no sign, no leading zero but "0", at most what a file offset holds.
bool ReadOffset(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Reads the whole file into text, or says why not (the reason without the path).
// Never follows a link, never waits on a pipe, never reads past the size limit.
std::string ReadWhole(const std::string& path, std::string& text, bool& missing) {
  missing = false;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int fd = file.Get();
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      missing = true;
      return {};
    }
    if (error == ELOOP) return "it is a symbolic link";
    return std::strerror(error);
  }
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a plain file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    why = "it is larger than 1 MiB";
  } else {
    char buffer[65536];
    while (why.empty()) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        why = std::strerror(errno);
      } else if (got == 0) {
        break;
      } else {
        text.append(buffer, static_cast<std::size_t>(got));
        // A file that grows while it is read is held to the same limit.
        if (text.size() > kMaxFileBytes) why = "it is larger than 1 MiB";
      }
    }
  }
  return why;
}

// A line without its line break, CR LF or LF.
std::string LineAt(const std::string& text, std::size_t start, std::size_t end) {
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

// Reads one "size" or "client" entry into contents; false when it is not understood or
// names a file or client a second time.
bool TakeEntry(const std::string& line, CursorFileContents& contents) {
  std::vector<std::string> words = Words(line);
  std::uint64_t offset = 0;
  // A file's identity is two more words (device and inode); older files have none.
  FileIdentity identity;
  const auto readIdentity = [&words, &identity](std::size_t at) {
    if (words.size() == at) return true;
    return words.size() == at + 2 && ReadOffset(words[at], identity.device) &&
           ReadOffset(words[at + 1], identity.inode) && identity.inode != 0;
  };
  if (words[0] == "size" && (words.size() == 3 || words.size() == 5)) {
    if (!DayFileName(words[1]) || !ReadOffset(words[2], offset) || !readIdentity(3)) return false;
    if (!contents.fileSizes.emplace(words[1], offset).second) return false;
    if (identity.Known()) contents.fileIdentities[words[1]] = identity;
    return true;
  }
  if (words[0] != "client") return false;
  const bool exact = words.back() != kApproximate;
  if (!exact) words.pop_back();
  if (words.size() != 4 && words.size() != 6) return false;
  if (!AddressText(words[1]) || !DayFileName(words[2]) || !ReadOffset(words[3], offset) || !readIdentity(4))
    return false;
  return contents.cursors.emplace(words[1], CursorFileContents::Cursor{words[2], offset, exact, identity})
      .second;
}

// What a file's lines hold; false at the first line of its frame that is not understood
// (its number in badLine) or, with badLine 0, when the lines end before "end". An entry
// that is not understood is skipped, its line number added to skipped.
bool Understand(const std::string& text, CursorFileContents& contents, std::size_t& badLine,
                std::vector<std::size_t>& skipped) {
  bool versionSeen = false, folderSeen = false;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    // A last line without its line break was cut short.
    if (newline == std::string::npos) break;
    const std::string line = LineAt(text, start, newline);
    start = newline + 1;
    ++number;
    badLine = number;
    if (line.empty() || line[0] == '#') continue;
    if (!versionSeen) {
      if (line != "version 1") return false;
      versionSeen = true;
      continue;
    }
    if (line.compare(0, 8, "version ") == 0) return false;
    if (line.compare(0, 7, "folder ") == 0) {
      // The rest of the line, blanks and all; a CR or NUL in it could not be written
      // back, so it is no folder's name here either.
      if (folderSeen || line.size() == 7 || HasLineBreakOrNul(line)) return false;
      contents.folder = line.substr(7);
      folderSeen = true;
      continue;
    }
    if (line == "end") {
      if (!folderSeen) return false;
      // Nothing but blank lines and comments may follow.
      while (start < text.size()) {
        const std::size_t next = text.find('\n', start);
        const std::string rest = LineAt(text, start, next == std::string::npos ? text.size() : next);
        ++number;
        badLine = number;
        if (!rest.empty() && rest[0] != '#') return false;
        if (next == std::string::npos) break;
        start = next + 1;
      }
      badLine = 0;
      return true;
    }
    // One entry not understood costs that entry only.
    if (!TakeEntry(line, contents)) skipped.push_back(number);
  }
  badLine = 0;
  return false;
}

// Why contents cannot be written so that they read back the same, or "".
std::string Unwritable(const CursorFileContents& contents) {
  if (contents.folder.empty()) return "no raw log folder";
  if (HasLineBreakOrNul(contents.folder)) return "the raw log folder's name holds a line break";
  for (const auto& [name, size] : contents.fileSizes) {
    std::uint64_t ignored = 0;
    if (!DayFileName(name) || !ReadOffset(std::to_string(size), ignored))
      return "\"" + name + "\" is not a day file with a size";
  }
  for (const auto& [name, identity] : contents.fileIdentities) {
    std::uint64_t ignored = 0;
    if (!contents.fileSizes.contains(name) || !ReadOffset(std::to_string(identity.device), ignored) ||
        !ReadOffset(std::to_string(identity.inode), ignored))
      return "\"" + name + "\" has no size or no identity a file can have";
  }
  for (const auto& [address, cursor] : contents.cursors) {
    std::uint64_t ignored = 0;
    if (!AddressText(address) || address.find('%') != std::string::npos ||
        address.find(' ') != std::string::npos)
      return "a client's address is not an address";
    if (!DayFileName(cursor.file) || !ReadOffset(std::to_string(cursor.offset), ignored) ||
        (cursor.identity.Known() && (!ReadOffset(std::to_string(cursor.identity.device), ignored) ||
                                     !ReadOffset(std::to_string(cursor.identity.inode), ignored))))
      return "the cursor of " + address + " is not a place in a day file";
  }
  return {};
}

std::string Text(const CursorFileContents& contents) {
  std::string text = kHeading;
  text += "version 1\n";
  text += "folder " + contents.folder + "\n";
  const auto identityWords = [](const FileIdentity& identity) {
    if (!identity.Known()) return std::string();
    return " " + std::to_string(identity.device) + " " + std::to_string(identity.inode);
  };
  for (const auto& [name, size] : contents.fileSizes) {
    const auto identity = contents.fileIdentities.find(name);
    text += "size " + name + " " + std::to_string(size) +
            (identity == contents.fileIdentities.end() ? std::string() : identityWords(identity->second)) +
            "\n";
  }
  for (const auto& [address, cursor] : contents.cursors)
    text += "client " + address + " " + cursor.file + " " + std::to_string(cursor.offset) +
            identityWords(cursor.identity) + (cursor.exact ? "\n" : std::string(" ") + kApproximate + "\n");
  text += "end\n";
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

CursorFileReading ReadCursorFile(const std::string& path) {
  CursorFileReading reading;
  std::string text;
  bool missing = false;
  const std::string why = ReadWhole(path, text, missing);
  if (missing) {
    reading.problem = path + " does not exist";
    return reading;
  }
  if (!why.empty()) {
    reading.problem = path + " cannot be read: " + why;
    return reading;
  }
  CursorFileContents contents;
  std::size_t badLine = 0;
  std::vector<std::size_t> skipped;
  if (Understand(text, contents, badLine, skipped)) {
    reading.contents = std::move(contents);
    if (skipped.size() == 1) {
      reading.problem = path + " line " + std::to_string(skipped.front()) + " is not understood";
    } else if (!skipped.empty()) {
      reading.problem = path + " lines ";
      for (std::size_t i = 0; i < skipped.size(); ++i)
        reading.problem += (i == 0 ? "" : ", ") + std::to_string(skipped[i]);
      reading.problem += " are not understood";
    }
  } else if (badLine == 0) {
    reading.problem = path + " is truncated";
  } else {
    reading.problem = path + " line " + std::to_string(badLine) + " is not understood";
  }
  return reading;
}

std::string WriteCursorFile(const std::string& path, const CursorFileContents& contents) {
  const std::string failed = path + " cannot be written: ";
  if (const std::string why = Unwritable(contents); !why.empty()) return failed + why;
  const std::string text = Text(contents);
  const std::string temporary = path + ".tmp";
  // A link or anything but a plain file in the temporary file's place is refused, never
  // followed or written through.
  UniqueFd file(::open(temporary.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  const int fd = file.Get();
  if (fd < 0) return failed + temporary + ": " + std::strerror(errno);
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  } else if (::fchmod(fd, 0600) != 0) {
    // Owner-only whatever the umask, and whatever mode a temporary file left behind had.
    why = std::strerror(errno);
  } else if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
    why = std::strerror(errno);
  }
  // Closed here, not at the end: a write error may first show in close's result.
  if (file.Close() != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) {
    if (S_ISREG(st.st_mode)) ::unlink(temporary.c_str());
    return failed + temporary + ": " + why;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return failed + why;
  }
  // The rename itself is made lasting too; a folder that cannot be synced (some file
  // systems) still holds the new file.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.IsOpen()) ::fsync(folderFd.Get());
  return {};
}

}  // namespace tarvex
