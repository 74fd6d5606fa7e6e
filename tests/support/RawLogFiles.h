#pragma once
// The raw log as the program wrote it: every day file of a folder, in date order.
//
// The program starts a new day file at local midnight, so a run that crosses it leaves its
// bytes in two files; a test that checks what was logged reads them all, in order, instead
// of the one file named after the day the test began.
//
// Threads: any; reads only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TestSupport.h"

namespace tarvex::test {

// The day files (Tarvex-YYYY-MM-DD.log, regular files, not links) of folder, oldest first; the name
// orders them by date.
inline std::vector<std::filesystem::path> DayFilesIn(const std::filesystem::path& folder) {
  static const std::regex dayFile(R"(Tarvex-\d{4}-\d\d-\d\d\.log)");
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_symlink(ec) && entry.is_regular_file(ec) &&
        std::regex_match(entry.path().filename().string(), dayFile))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every day file of folder joined in date order: what the program logged there.
inline std::string RawLogIn(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& file : DayFilesIn(folder)) all += ReadFile(file);
  return all;
}

// How many bytes the day files of folder hold together.
inline std::uintmax_t RawLogSizeIn(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& file : DayFilesIn(folder)) {
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) total += size;
  }
  return total;
}

// For a test that plants day files named after today, or changes today's file while the
// program runs: today must last for the test's run. When local midnight is less than
// span away, waits until it has passed (at most span), so the test runs on one date.
inline void WaitForTodayToLast(std::chrono::seconds span = std::chrono::seconds(30)) {
  const auto localDate = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::make_tuple(local.tm_year, local.tm_yday);
  };
  const auto untilMidnight = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::seconds(86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec));
  };
  if (untilMidnight() >= span) return;
  const auto today = localDate();
  const auto giveUp = std::chrono::steady_clock::now() + span + std::chrono::seconds(2);
  while (localDate() == today && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarvex::test
