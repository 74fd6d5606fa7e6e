#pragma once
// A file's permission bits, for the checks that a file is owner-only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarvex::test {

// The permission bits of path (set-id and sticky bits included); a failing stat fails
// the test.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace tarvex::test
