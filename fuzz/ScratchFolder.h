#pragma once
// A fuzz target's folder for the files it writes, made once and removed when the fuzzer
// exits normally; on a memory file system where there is one, as writing flushes to disk.
// Used by the fuzz targets only.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvex::fuzz {

class ScratchFolder {
 public:
  // kind names the folder: tarvex-fuzz-<kind>-XXXXXX.
  explicit ScratchFolder(const std::string& kind) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvex-fuzz-" + kind + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvex::fuzz
