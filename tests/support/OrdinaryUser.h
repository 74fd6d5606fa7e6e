#pragma once
// File rights checks that hold when the tests run as root, as they do in CI.
//
// Root is not stopped by missing read or write rights, so such a check run as root
// proves nothing. While an OrdinaryUser object lives, the calling thread meets the
// file system as user and group 65534: the kernel checks every right as for that
// user, and takes root's override of file rights away from this thread alone
// (setfsuid), until the object gives the identity back. The folder tree it is given
// is first handed to that user, as a user owns their own settings folder.
//
// Run by an ordinary user the object changes nothing: that user already lacks the
// rights that a test takes away.
//
// Thread: one object per thread, on the thread that makes the attempt.

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvex::test {

class OrdinaryUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  // True when user 65534 can pass through every folder above path (none of them
  // is handed over).
  static bool CanReach(const std::filesystem::path& path) {
    for (auto p = std::filesystem::absolute(path).parent_path();; p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
      if (p == p.root_path()) return true;
    }
  }

  explicit OrdinaryUser(const std::filesystem::path& tree) {
    if (::geteuid() != 0) return;
    if (!CanReach(tree)) {
      failure_ = "user 65534 cannot reach " + tree.string();
      return;
    }
    std::error_code ec;
    if (::lchown(tree.c_str(), kUid, kGid) != 0) {
      failure_ = "cannot hand " + tree.string() + " to user 65534";
      return;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (::lchown(it->path().c_str(), kUid, kGid) != 0) {
        failure_ = "cannot hand " + it->path().string() + " to user 65534";
        return;
      }
    }
    oldGid_ = static_cast<gid_t>(::setfsgid(kGid));
    oldUid_ = static_cast<uid_t>(::setfsuid(kUid));
    taken_ = true;
    // setfsuid reports the identity before the call; asking with an invalid one
    // changes nothing and tells whether the change took.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != kUid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != kGid)
      failure_ = "this process may not take the file system identity of user 65534";
  }
  ~OrdinaryUser() { GiveBack(); }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  // Returns to the identity from before, at once (also done by the destructor).
  void GiveBack() {
    if (!taken_) return;
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
    taken_ = false;
  }

  // Empty when the rights are now those of an ordinary user; otherwise why not.
  const std::string& Failure() const { return failure_; }

 private:
  bool taken_ = false;
  uid_t oldUid_ = 0;
  gid_t oldGid_ = 0;
  std::string failure_;
};

}  // namespace tarvex::test
