#pragma once
// An INI text file held in memory: read it, look values up and change them, then
// write it back atomically and owner-only. Lines the program does not know (other
// sections and keys, comments, garbage) stay where they were.
//
// Parsing: section and key names match without regard to ASCII case; white space
// around names and values is ignored; lines starting with ';' or '#' are comments;
// a key that appears twice in a section is read from its first appearance (and
// written there). Lines end with LF; a CR before it is dropped. UTF-8 byte-order marks
// at the start (as Windows editors write them, one or more) are skipped when reading and
// written back as they were. Any byte value is kept.
//
// Threads: one thread at a time (no locking).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

class IniFile {
 public:
  IniFile() = default;

  // Reads the file; a missing file reads as empty. Throws std::runtime_error naming
  // the path when the file exists but cannot be read (no rights, a folder, an I/O error).
  static IniFile ReadFrom(const std::string& path);
  // Parses text as the contents of an INI file.
  static IniFile Parse(const std::string& text);

  // The raw value (white space trimmed), or nothing when the key or section is missing.
  std::optional<std::string> ReadValue(const std::string& section, const std::string& key) const;
  // The value, with one pair of enclosing quotes (same ' or " at both ends, two or
  // more characters) removed; def when missing.
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // A decimal integer with optional sign that fits 32 bits; def otherwise.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
  // def when missing or empty; true when the value begins with '1'; false otherwise.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  // Sets a value, adding the key (at the end of its section) or the section (at the
  // end of the file) when missing. A value that white space trimming or quote
  // stripping would change is written inside double quotes so that it reads back
  // unchanged. Throws std::invalid_argument for a line break in the value.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);
  // Removes every appearance of the key in the section.
  void DeleteKey(const std::string& section, const std::string& key);

  bool SectionExists(const std::string& section) const;

  // What a line of the file holds, for a check of names against the known ones.
  struct Entry {
    enum class What {
      kSection,     // "[name]"
      kKey,         // "name=value", in the section of the header above it ("" before any)
      kUnreadable,  // neither a comment nor blank, nor a section or a key: "[Clients" or "Colour"
    };
    What what = What::kKey;
    int line = 0;  // counted from 1
    std::string section;
    std::string name;  // the section's or key's name; kUnreadable: the line, trimmed
  };
  // Every section header, key and unreadable line, in file order.
  std::vector<Entry> Entries() const;
  // The file's contents as they would be written.
  std::string Text() const;
  // Replaces the file at path atomically (a temporary file in the same folder,
  // flushed to disk, then renamed), readable and writable by the owner only. Throws
  // std::runtime_error naming the folder or file that could not be written.
  void WriteTo(const std::string& path) const;

 private:
  enum class Kind { Other, Section, Key };
  struct Line {
    Kind kind = Kind::Other;
    std::string text;   // the line as it is written, without its line end
    std::string name;   // section name or key, trimmed
    std::string value;  // key lines: the value, trimmed
  };

  static Line ParseLine(std::string text);
  // Index of the first key line of key in section, or -1.
  long FindKey(const std::string& section, const std::string& key) const;

  std::vector<Line> lines_;
};

// A decimal integer with optional sign and no other character that fits 32 bits.
std::optional<int32_t> ParseInteger(const std::string& text);

// The whole file, or nothing when it does not exist. Throws std::runtime_error
// naming the path when it exists but cannot be read or is not a regular file.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes data to path atomically and owner-only (0600), as IniFile::WriteTo does.
void WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace tarvex
