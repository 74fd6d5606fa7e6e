// The catch-up cursor file in a real folder: what is written reads back the same, a file
// that is missing, cut short, crafted or not a plain file is refused with a reason that
// names it, the file is owner-only whatever the umask, and a failed write leaves the old
// file as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileMode.h"
#include "FileSizeLimit.h"
#include "ScopedUmask.h"
#include "TestSupport.h"
#include "rawlog/CursorFile.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Checks the cursor file by writing it with WriteCursorFile or by hand as raw text, then reading
// it back with ReadCursorFile. Sample builds the contents that the round trip, mode and failure
// tests share, and kHead supplies three good lines to which hand-written files add their own. The
// reader gives back contents, a problem, or both: a broken frame (version, folder, end) yields no
// contents, while a broken entry is dropped and reported by line. The writer returns an empty
// string on success and otherwise a reason beginning with the path. The temporary file beside the
// target, named path plus ".tmp", is the other state the tests watch, since it must be gone after
// a write succeeds.
CursorFileContents Sample(const std::string& folder) {
  // One day file has an identity and the other has none, and the cursors differ in the same way,
  // so a round trip covers both the long and the short form of the lines. The third cursor is
  // marked false, which is written as "approximate"; a cursor without that field counts as exact.
  CursorFileContents contents;
  contents.folder = folder;
  contents.fileSizes = {{"Tarvex-2026-12-14.log", 987654}, {"Tarvex-2026-12-15.log", 1234567}};
  contents.fileIdentities = {{"Tarvex-2026-12-15.log", {2049, 131090}}};
  contents.cursors = {{"127.0.0.2", {"Tarvex-2026-12-15.log", 1200000, true, {2049, 131090}}},
                      {"2001:db8::1", {"Tarvex-2026-12-14.log", 0}},
                      {"10.0.0.9", {"Tarvex-2026-12-14.log", 987654, false}}};
  return contents;
}

// A good file's lines, for the bad ones to vary.
const std::string kHead =
    "# Tarvex catch-up cursors: how far each listed client has the PBX stream. Written by Tarvex.\n"
    "version 1\n"
    "folder /var/log/tarvex/\n";

TEST(CursorFileTest, WhatIsWrittenReadsBackTheSame) {
  TempDir dir;
  // The three folders share one path, so the second and third writes also replace an existing
  // file. The folder is only text to the writer: the one with blanks in its name is never created
  // here, yet it must come back with the blank before its last slash.
  for (const std::string& folder :
       std::vector<std::string>{"/var/log/tarvex/", dir.str() + "/raw logs with spaces /", "relative/"}) {
    SCOPED_TRACE(folder);
    const std::string path = (dir.path() / "tarvex.cursors").string();
    const CursorFileContents contents = Sample(folder);
    ASSERT_EQ(WriteCursorFile(path, contents), "");
    const CursorFileReading reading = ReadCursorFile(path);
    ASSERT_TRUE(reading.contents) << reading.problem;
    EXPECT_EQ(*reading.contents, contents);
    // Contents and a problem can come together when an entry was dropped, so a clean read has to
    // be checked on both.
    EXPECT_EQ(reading.problem, "");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  // No clients and no sizes: still a whole file.
  const std::string path = (dir.path() / "empty.cursors").string();
  CursorFileContents none;
  none.folder = "/srv/raw/";
  ASSERT_EQ(WriteCursorFile(path, none), "");
  // The expected text is the heading and version line cut from kHead, then the new folder. The
  // word "folder" first occurs at the start of the third line, so the cut keeps exactly two lines.
  EXPECT_EQ(ReadFile(path), kHead.substr(0, kHead.find("folder")) + "folder /srv/raw/\nend\n");
  EXPECT_EQ(ReadCursorFile(path).contents, none);
}

TEST(CursorFileTest, ACertificatesEntryReadsBackTheSame) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  CursorFileContents contents = Sample("/var/log/tarvex/");
  // A client key may be a certificate name after "cert:" as well as an IP address. A bare host
  // name is neither, and the bad entry cases expect "somehost" to be refused.
  contents.cursors.emplace("cert:branch-01.example.net",
                           CursorFileContents::Cursor{"Tarvex-2026-12-15.log", 77});
  ASSERT_EQ(WriteCursorFile(path, contents), "");
  const CursorFileReading reading = ReadCursorFile(path);
  ASSERT_TRUE(reading.contents) << reading.problem;
  EXPECT_EQ(*reading.contents, contents);
}

// Compares the exact bytes, which a round trip cannot do: a change made to writer and reader alike
// would still read back the same but would no longer understand files already on disk.
TEST(CursorFileTest, TheFileAsWritten) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  CursorFileContents contents;
  contents.folder = "/var/log/tarvex/";
  contents.fileSizes = {{"Tarvex-2026-12-14.log", 7}, {"Tarvex-2026-12-15.log", 1234567}};
  contents.fileIdentities = {{"Tarvex-2026-12-15.log", {2049, 131090}}};
  // Covers three shapes of a client line: exact with identity, approximate with identity, and the
  // bare form. The "approximate" mark comes last, after the two identity numbers, and an exact
  // cursor has no mark at all.
  contents.cursors = {{"127.0.0.2", {"Tarvex-2026-12-15.log", 1200000, true, {2049, 131090}}},
                      {"127.0.0.3", {"Tarvex-2026-12-15.log", 1100000, false, {2049, 131090}}},
                      {"127.0.0.4", {"Tarvex-2026-12-14.log", 5}}};
  ASSERT_EQ(WriteCursorFile(path, contents), "");
  // A file's identity (device and inode) where known; files of older versions have none.
  EXPECT_EQ(ReadFile(path), kHead +
                                "size Tarvex-2026-12-14.log 7\n"
                                "size Tarvex-2026-12-15.log 1234567 2049 131090\n"
                                "client 127.0.0.2 Tarvex-2026-12-15.log 1200000 2049 131090\n"
                                "client 127.0.0.3 Tarvex-2026-12-15.log 1100000 2049 131090 approximate\n"
                                "client 127.0.0.4 Tarvex-2026-12-14.log 5\n"
                                "end\n");
}

TEST(CursorFileTest, CommentsAndBlankLinesAreSkipped) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  WriteFile(path,
            "\n# by hand\n" + kHead + "\n# a note\nclient ::1 Tarvex-2024-02-29.log 5\nend\n\n# after\n");
  const CursorFileReading reading = ReadCursorFile(path);
  ASSERT_TRUE(reading.contents) << reading.problem;
  EXPECT_EQ(reading.contents->folder, "/var/log/tarvex/");
  EXPECT_EQ(reading.contents->cursors.at("::1"), (CursorFileContents::Cursor{"Tarvex-2024-02-29.log", 5}));
  EXPECT_TRUE(reading.contents->fileSizes.empty());
}

TEST(CursorFileTest, BadFilesAreRefusedNamingTheFile) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  // A valid entry, so that the cases using it fail because of what surrounds it and not because of
  // the entry itself.
  const std::string client = "client 127.0.0.2 Tarvex-2026-12-15.log 1200000\n";
  struct Case {
    const char* what;
    std::string text;
    std::string problem;  // after the path and a blank
  };
  const Case cases[] = {
      {"empty", "", "is truncated"},
      {"only the heading", kHead.substr(0, kHead.find('\n') + 1), "is truncated"},
      {"no end", kHead + client, "is truncated"},
      {"end cut short", kHead + client + "en", "is truncated"},
      {"end without its line break", kHead + client + "end", "is truncated"},
      {"a line cut short", kHead + "client 127.0.0.2 Tarvex-2026-12-15.log 12", "is truncated"},
      {"unknown version", "version 2\nfolder /x/\nend\n", "line 1 is not understood"},
      {"no version", "folder /x/\nend\n", "line 1 is not understood"},
      {"version twice", kHead + "version 1\nend\n", "line 4 is not understood"},
      {"no folder", "version 1\n" + client + "end\n", "line 3 is not understood"},
      {"empty folder", "version 1\nfolder \nend\n", "line 2 is not understood"},
      {"folder twice", kHead + "folder /y/\nend\n", "line 4 is not understood"},
      {"lines after end", kHead + "end\n" + client, "line 5 is not understood"},
      {"a NUL byte in the folder", "version 1\nfolder /x" + std::string(1, '\0') + "/\nend\n",
       "line 2 is not understood"},
      // A folder that could not be written back is not read either.
      {"a CR in the folder", "version 1\nfolder /x\r/\nend\n", "line 2 is not understood"},
      {"a CR ending the folder", "version 1\nfolder /x/\r\r\nend\n", "line 2 is not understood"},
      {"a CR alone as the folder", "version 1\nfolder \r\r\nend\n", "line 2 is not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.text);
    const CursorFileReading reading = ReadCursorFile(path);
    // No part of such a file is handed out, not even entries that were good by themselves, because
    // without a sound version, folder and end they cannot be relied on.
    EXPECT_FALSE(reading.contents);
    EXPECT_EQ(reading.problem, path + " " + c.problem);
  }
}

// One entry that is not understood costs that entry only: the others are read, and the
// problem names its line.
TEST(CursorFileTest, ABadEntryCostsThatEntryOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  const std::string client = "client 127.0.0.2 Tarvex-2026-12-15.log 1200000\n";
  // A good entry before the bad one, and one after it.
  const std::string kGood = "client 10.0.0.9 Tarvex-2026-12-14.log 77 approximate\n";
  const std::string kAfter = "size Tarvex-2026-12-14.log 900\n";
  struct Case {
    const char* what;
    std::string text;
    std::string problem;  // after the path and a blank
  };
  const Case cases[] = {
      {"bad number", kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log 12x\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"no number", kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"negative offset", kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log -5\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"signed offset", kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log +5\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"offset past a file's reach",
       kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log 9223372036854775808\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"overflowing offset",
       kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log 99999999999999999999999\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"negative size", kHead + kGood + "size Tarvex-2026-12-15.log -1\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"a path for a file", kHead + kGood + "client 127.0.0.2 ../../etc/passwd 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"a path in a size", kHead + kGood + "size /etc/shadow 10\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"no such date", kHead + kGood + "client 127.0.0.2 Tarvex-2026-02-30.log 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"a path around a day file",
       kHead + kGood + "client 127.0.0.2 ../Tarvex-2026-12-15.log 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"not an address", kHead + kGood + "client somehost Tarvex-2026-12-15.log 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"duplicate client",
       kHead + kGood + client + "client 127.0.0.2 Tarvex-2026-12-14.log 7\n" + kAfter + "end\n",
       "line 6 is not understood"},
      {"duplicate size",
       kHead + kGood + "size Tarvex-2026-12-15.log 1\nsize Tarvex-2026-12-15.log 2\n" + kAfter + "end\n",
       "line 6 is not understood"},
      {"two blanks", kHead + kGood + "client  127.0.0.2 Tarvex-2026-12-15.log 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"a word too many", kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log 0 0\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"an unknown line", kHead + kGood + "cursor 127.0.0.2\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"a NUL byte",
       kHead + kGood + "client 127.0.0.2" + std::string(1, '\0') + " Tarvex-2026-12-15.log 0\n" + kAfter +
           "end\n",
       "line 5 is not understood"},
      {"a word that is no mark",
       kHead + kGood + "client 127.0.0.2 Tarvex-2026-12-15.log 0 exact\n" + kAfter + "end\n",
       "line 5 is not understood"},
      {"two bad lines", kHead + kGood + "client x\n" + kAfter + "size y 1\nend\n",
       "lines 5, 7 are not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.text);
    const CursorFileReading reading = ReadCursorFile(path);
    // Contents are present although a problem is set as well, so a caller that looks only at the
    // contents would miss the dropped entries.
    ASSERT_TRUE(reading.contents) << reading.problem;
    EXPECT_EQ(reading.problem, path + " " + c.problem);
    EXPECT_EQ(reading.contents->folder, "/var/log/tarvex/");
    EXPECT_EQ(reading.contents->cursors.at("10.0.0.9"),
              (CursorFileContents::Cursor{"Tarvex-2026-12-14.log", 77, false}));
    EXPECT_EQ(reading.contents->fileSizes.at("Tarvex-2026-12-14.log"), 900u);
  }
}

// A file whose lines end in CR LF (edited on Windows) reads as the same file with LF.
TEST(CursorFileTest, WindowsLineEndsAreRead) {
  TempDir dir;
  const std::string path = (dir.path() / "tarvex.cursors").string();
  ASSERT_EQ(WriteCursorFile(path, Sample("/var/log/tarvex/")), "");
  std::string text;
  // The writer ends lines with a bare LF, so each one is widened to CR LF here to imitate an
  // editor. The folder line is the delicate one: a CR left on it would become part of the name.
  for (const char c : ReadFile(path)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  WriteFile(path, text);
  const CursorFileReading reading = ReadCursorFile(path);
  ASSERT_TRUE(reading.contents) << reading.problem;
  EXPECT_EQ(reading.problem, "");
  EXPECT_EQ(*reading.contents, Sample("/var/log/tarvex/"));
}

// Puts one kind of thing after another at the same path, removing each before the next. The checks
// therefore depend on their order and on every fs::remove in between, which takes away a link
// itself and not what it points to.
TEST(CursorFileTest, WhatIsNoPlainFileIsNotRead) {
  TempDir dir;
  const fs::path path = dir.path() / "tarvex.cursors";
  EXPECT_EQ(ReadCursorFile(path.string()).problem, path.string() + " does not exist");

  // A link to a good file is not followed.
  const fs::path good = dir.path() / "elsewhere.cursors";
  ASSERT_EQ(WriteCursorFile(good.string(), Sample("/x/")), "");
  fs::create_symlink(good, path);
  EXPECT_EQ(ReadCursorFile(path.string()).problem, path.string() + " cannot be read: it is a symbolic link");
  fs::remove(path);
  // A dangling one neither.
  fs::create_symlink(dir.path() / "nowhere", path);
  // The reason is the link and not a missing file, so the path itself is examined before anything
  // it leads to.
  EXPECT_EQ(ReadCursorFile(path.string()).problem, path.string() + " cannot be read: it is a symbolic link");
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_EQ(ReadCursorFile(path.string()).problem, path.string() + " cannot be read: it is a folder");
  fs::remove(path);

  // A pipe nobody writes to: refused at once, never waited on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // An ordinary blocking open of a pipe for reading waits until a writer appears, so a reader that
  // lost this check would hang the test rather than fail the comparison.
  EXPECT_EQ(ReadCursorFile(path.string()).problem, path.string() + " cannot be read: it is not a plain file");
  fs::remove(path);

  // Over 1 MiB: a good start and a mile of comments.
  WriteFile(path, kHead + std::string(1024 * 1024, '#') + "\nend\n");
  EXPECT_EQ(ReadCursorFile(path.string()).problem,
            path.string() + " cannot be read: it is larger than 1 MiB");
  // Just under it is read.
  WriteFile(path, kHead + "#" + std::string(1024 * 1024 - kHead.size() - 6, '.') + "\nend\n");
  ASSERT_EQ(fs::file_size(path), 1024u * 1024u);
  EXPECT_TRUE(ReadCursorFile(path.string()).contents);
}

TEST(CursorFileTest, WrittenFileIsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // 0277 is the telling mask: creating a file with 0600 under it leaves 0400, so the mode has to
  // be set explicitly to come out as 0600. Under the other three a plain create with 0600 would
  // already do.
  for (const mode_t mask : {022, 0, 077, 0277}) {
    SCOPED_TRACE(mask);
    const test::ScopedUmask umask(mask);
    // The mask is turned into decimal for the name, so 022 gives mask18.cursors and 0277 gives
    // mask191.cursors. Each round thus has a file of its own.
    const fs::path path = dir.path() / ("mask" + std::to_string(mask) + ".cursors");
    // Also over a file of wider mode, and over a temporary file a crash left behind.
    WriteFile(path, "old");
    fs::permissions(path, fs::perms::all);
    WriteFile(path.string() + ".tmp", "left behind");
    fs::permissions(path.string() + ".tmp", fs::perms::all);
    ASSERT_EQ(WriteCursorFile(path.string(), Sample("/x/")), "");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    EXPECT_EQ(ReadCursorFile(path.string()).contents, Sample("/x/"));
  }
}

TEST(CursorFileTest, FailedWriteLeavesTheOldFileAndNamesIt) {
  TempDir dir;
  // A folder that does not exist.
  const std::string lost = (dir.path() / "no such folder" / "tarvex.cursors").string();
  const std::string failure = WriteCursorFile(lost, Sample("/x/"));
  // The message names the target first and then the temporary file, since that is the one that
  // could not be opened.
  EXPECT_EQ(failure, lost + " cannot be written: " + lost + ".tmp: No such file or directory");

  const fs::path path = dir.path() / "tarvex.cursors";
  ASSERT_EQ(WriteCursorFile(path.string(), Sample("/old/")), "");
  const std::string old = ReadFile(path);
  CursorFileContents fresh = Sample("/new/");
  for (int i = 0; i < 200; ++i)
    fresh.cursors["10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)] = {
        "Tarvex-2026-12-15.log", static_cast<std::uint64_t>(i)};

  // The disk fills while the new file is written.
  {
    // The heading and version line alone take more than 100 bytes, so the write fails partway and
    // not at the open.
    test::FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    const std::string full = WriteCursorFile(path.string(), fresh);
    // Lifted before the comparison, so the test's own checks no longer run under the limit.
    limit.Lift();
    EXPECT_EQ(full, path.string() + " cannot be written: " + path.string() + ".tmp: File too large");
  }
  // The old bytes survive because the new ones went to the temporary file, and the half-written
  // temporary is removed after the failure.
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Something that is no file in the temporary file's place: a folder, a link.
  fs::create_directory(path.string() + ".tmp");
  EXPECT_EQ(WriteCursorFile(path.string(), fresh),
            path.string() + " cannot be written: " + path.string() + ".tmp: Is a directory");
  EXPECT_EQ(ReadFile(path), old);
  fs::remove(path.string() + ".tmp");
  const fs::path target = dir.path() / "target";
  WriteFile(target, "not to be touched");
  fs::create_symlink(target, path.string() + ".tmp");
  // The link is refused at the open. Following it would have overwritten the target, which is why
  // its text is compared as well.
  EXPECT_EQ(WriteCursorFile(path.string(), fresh), path.string() + " cannot be written: " + path.string() +
                                                       ".tmp: Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(target), "not to be touched");
  EXPECT_EQ(ReadFile(path), old);
  fs::remove(path.string() + ".tmp");

  // A folder in the file's own place is not replaced.
  const fs::path folder = dir.path() / "a folder";
  fs::create_directory(folder);
  // Here the temporary file could be written and only putting it in place fails, so the message
  // names the target alone. The temporary must still be cleaned up, as the last check of this
  // group confirms.
  EXPECT_EQ(WriteCursorFile(folder.string(), fresh), folder.string() + " cannot be written: Is a directory");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));

  // Contents that would not read back the same are not written.
  CursorFileContents odd = Sample("/x/\nclient 1.2.3.4 Tarvex-2026-12-15.log 0");
  EXPECT_EQ(WriteCursorFile(path.string(), odd),
            path.string() + " cannot be written: the raw log folder's name holds a line break");
  odd = Sample("/x/");
  // The writer holds file names to the reader's rule, a day file name without a path. Otherwise it
  // would write an entry that the next read drops.
  odd.cursors["127.0.0.3"] = {"../../etc/passwd", 0};
  EXPECT_EQ(WriteCursorFile(path.string(), odd),
            path.string() + " cannot be written: the cursor of 127.0.0.3 is not a place in a day file");
  EXPECT_EQ(ReadFile(path), old);
}

}  // namespace
}  // namespace tarvex
