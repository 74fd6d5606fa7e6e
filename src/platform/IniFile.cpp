/*
 * Holds an INI file in memory as a list of lines, each with its text beside its parsed meaning, so
 * comments, blank lines and unreadable lines survive a rewrite. ReadFrom loads and parses; a
 * missing file counts as an empty one. Lookups go through FindKey, and the typed readers and
 * writers build on ReadString and WriteString. Changes stay in memory until WriteTo renders all
 * lines and replaces the file in one step.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/UniqueFd.h"

namespace tarvex {

namespace {

// The line feed is not listed, because Parse has already split the text there.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The size test keeps a lone quote mark from counting as its own partner.
bool IsQuoted(const std::string& v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

std::string ErrnoText(int err) {
  return std::generic_category().message(err);
}

}  // namespace

// Returns nothing only when the file does not exist. Every other failure throws, so that an
// unreadable file is not taken for an empty one and then overwritten.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then rejects it.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) {
    const int err = errno;
    // ENOTDIR: a part of the path is a file, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw std::runtime_error("Cannot read file " + path + ": " + ErrnoText(err));
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    throw std::runtime_error("Cannot read file " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Cannot read file " + path + ": not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read file " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

IniFile IniFile::ReadFrom(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path);
  return text ? Parse(*text) : IniFile();
}

// A line with an opening bracket but no closing one, or without an equals sign, keeps its text but
// gets no name or value. Text after the closing bracket is ignored: "[ Net ] x" names the section
// "Net".
IniFile::Line IniFile::ParseLine(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  Line line;
  line.text = std::move(text);
  const std::string t = Trim(line.text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return line;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    if (close != std::string::npos) {
      line.kind = Kind::Section;
      line.name = Trim(t.substr(1, close - 1));
    }
    return line;
  }
  // The first equals sign splits the line, so "a=b=c" gives the name "a" and the value "b=c".
  // Quotes stay in the value until ReadString removes them.
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return line;
  line.kind = Kind::Key;
  line.name = Trim(t.substr(0, eq));
  line.value = Trim(t.substr(eq + 1));
  return line;
}

IniFile IniFile::Parse(const std::string& text) {
  IniFile ini;
  // Byte-order marks at the start (an editor may add one to a file that has one) are no
  // part of the first line's meaning: they would hide the first section. They stay in
  // the line's text, so a rewrite gives back the same bytes and reads the same again.
  const std::string bom = "\xEF\xBB\xBF";
  size_t marks = 0;
  while (text.compare(marks, bom.size(), bom) == 0) marks += bom.size();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (pos == 0 && marks > 0) {
      // The marks hold no line end, so the first line holds them all.
      Line first = ParseLine(text.substr(marks, end - marks));
      first.text.insert(0, text, 0, marks);
      ini.lines_.push_back(std::move(first));
    } else {
      ini.lines_.push_back(ParseLine(text.substr(pos, end - pos)));
    }
    // Steps over the line feed. A text that ends in one yields no extra empty line, and a last
    // line without one is still taken.
    pos = end + 1;
  }
  return ini;
}

std::vector<IniFile::Entry> IniFile::Entries() const {
  std::vector<Entry> entries;
  std::string section;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    Entry entry;
    // Every line of the file has one element in lines_, so the index plus one is the line number.
    entry.line = static_cast<int>(i) + 1;
    switch (l.kind) {
      case Kind::Section:
        section = l.name;
        entry.what = Entry::What::kSection;
        entry.name = l.name;
        break;
      case Kind::Key:
        entry.what = Entry::What::kKey;
        entry.name = l.name;
        break;
      case Kind::Other: {
        std::string t = Trim(l.text);
        // The byte-order marks the first line may hold are no part of it.
        while (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
        // This continues the outer loop: blank lines and comments give no entry.
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        entry.what = Entry::What::kUnreadable;
        entry.name = t;
        break;
      }
    }
    entry.section = section;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Sections of the same name count as one, wherever they stand, and the first matching key wins.
// Keys before the first section header are never found. Returns -1 when there is no match.
long IniFile::FindKey(const std::string& section, const std::string& key) const {
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.kind == Kind::Section)
      inSection = SameName(l.name, section);
    else if (inSection && l.kind == Kind::Key && SameName(l.name, key))
      return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> IniFile::ReadValue(const std::string& section, const std::string& key) const {
  const long i = FindKey(section, key);
  if (i < 0) return std::nullopt;
  return lines_[static_cast<size_t>(i)].value;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  std::optional<std::string> v = ReadValue(section, key);
  if (!v) return def;
  // Removes just the outer pair, so blanks or quotes inside it come back as they were written.
  if (IsQuoted(*v)) return v->substr(1, v->size() - 2);
  return *v;
}

std::optional<int32_t> ParseInteger(const std::string& text) {
  const std::string v = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i == v.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
    // Testing at each digit keeps n far from overflowing int64_t. The bound is one above the
    // int32_t maximum so that "-2147483648" passes; "2147483648" gets through here too, but the
    // range test after the sign rejects it.
    if (n > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(n);
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
  // A missing, empty or malformed value, or one out of range, gives def. A quoted number is
  // accepted, as ReadString has taken the quotes off.
  return ParseInteger(ReadString(section, key, "")).value_or(def);
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  const std::string v = ReadString(section, key, "");
  if (v.empty()) return def;
  // The first character alone decides: "1" and "10" are true, while "true" and "yes" are false.
  // def serves only for a missing or empty value.
  return v[0] == '1';
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // Written out, a line break would split the value into two lines at the next read.
  if (value.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("The value of " + section + "/" + key + " holds a line break");
  std::string written = value;
  // Reading trims blanks and strips one pair of quotes, so a value that would lose either gets an
  // extra pair: "a" with its own quotes is stored as ""a"" and reads back unchanged.
  if (Trim(value) != value || IsQuoted(value)) written = '"' + value + '"';

  Line line;
  line.kind = Kind::Key;
  line.text = key + "=" + written;
  line.name = key;
  line.value = written;

  const long found = FindKey(section, key);
  if (found >= 0) {
    Line& old = lines_[static_cast<size_t>(found)];
    line.text = old.name + "=" + written;  // keep the spelling the file already uses
    line.name = old.name;
    old = std::move(line);
    return;
  }
  // Add the key after the last non-blank line of the section's first appearance.
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::Section || !SameName(lines_[i].name, section)) continue;
    // Inserting before the section's trailing blank lines keeps them as the gap to the next
    // header.
    size_t insertAt = i + 1;
    for (size_t j = i + 1; j < lines_.size() && lines_[j].kind != Kind::Section; ++j)
      if (!Trim(lines_[j].text).empty()) insertAt = j + 1;
    lines_.insert(lines_.begin() + static_cast<long>(insertAt), std::move(line));
    return;
  }
  // A blank line sets the new section apart, unless the file is empty or already ends in one.
  if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{});
  Line header;
  header.kind = Kind::Section;
  header.text = "[" + section + "]";
  header.name = section;
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(line));
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  // Removes every match, since deleting only the first would let a later duplicate take effect.
  for (long i; (i = FindKey(section, key)) >= 0;) lines_.erase(lines_.begin() + i);
}

bool IniFile::SectionExists(const std::string& section) const {
  for (const Line& l : lines_)
    if (l.kind == Kind::Section && SameName(l.name, section)) return true;
  return false;
}

// Each line ends in a single line feed, the last included. ParseLine dropped the carriage returns,
// so a file with CRLF ends is written back with LF.
std::string IniFile::Text() const {
  std::string out;
  for (const Line& l : lines_) {
    out += l.text;
    out += '\n';
  }
  return out;
}

void IniFile::WriteTo(const std::string& path) const {
  WriteFileAtomically(path, Text());
}

// The data goes to a temporary file that is then renamed over path, so a reader finds either the
// old content or the whole new one. Failures throw, and once the temporary file exists they remove
// it first.
void WriteFileAtomically(const std::string& path, const std::string& data) {
  const size_t slash = path.rfind('/');
  // "/etc/a.ini" gives "/etc", "/a.ini" gives "/" and "a.ini" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The temporary file lies in the target's folder because rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int raw = ::mkstemp(tmp.data());  // creates the file 0600
  if (raw < 0) throw std::runtime_error("Cannot write to folder " + folder + ": " + ErrnoText(errno));
  UniqueFd fd(raw);
  // Takes the error as an argument, so the unlink cannot change errno before the message is made.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write file " + path + ": " + ErrnoText(err));
  };
  // Sets the exact mode, since the umask may have cut the one given at creation.
  if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.Get()) != 0) fail(errno);
  // Closed by hand so that an error reported only at close still stops the rename.
  if (fd.Close() != 0) fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.IsOpen())
    ::fsync(dir.Get());
}

}  // namespace tarvex
