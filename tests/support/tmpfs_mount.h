// A tmpfs mounted on a folder for a scope (root only): an empty read-only one
// stands for a folder that cannot be written even by root, whom a folder's
// mode bits do not stop. The folder is made when missing; the mount is
// detached at the end of the scope, also while a process still works in it.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace testsupport {

class TmpfsMount {
 public:
  // flags: MS_RDONLY and the like; options: tmpfs's, such as "size=64k".
  TmpfsMount(std::string folder, unsigned long flags, const char *options)
      : folder_(std::move(folder)) {
    mkdir(folder_.c_str(), 0755);
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", flags, options) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount &) = delete;
  TmpfsMount &operator=(const TmpfsMount &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &folder() const { return folder_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace testsupport
