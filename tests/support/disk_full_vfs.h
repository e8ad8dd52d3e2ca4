// A "full disk" for SQLite in this process, with no hook in the code under
// test: a VFS that wraps the default one and, while switched full, fails every
// write and truncation of a file with SQLITE_FULL (reads, locks and syncs go
// through). With a capacity set it is a small disk instead: the files opened
// through it by name (a database, its journal) share that many bytes, and a
// write or truncation that would grow them past it fails with SQLITE_FULL
// while the others go through, as on a file system that has filled. It makes itself the process's
// default VFS while it lives, so a connection opened meanwhile with the default VFS (the internal
// database's manager, the service library in-process) meets it.
//
// Usage:
//   testsupport::DiskFullVfs vfs;     // first: it must outlive the connections
//   DBManager db(...); db.Open(...);  // opened through it
//   vfs.SetFull(true);  ... writes fail ...  vfs.SetFull(false);
//
// A connection keeps the VFS it was opened with: close every connection
// opened under this object before it is destroyed. One at a time per process.
#pragma once

#include <memory>

namespace testsupport {

class DiskFullVfs {
 public:
  // Registered as the default VFS, wrapping the one that was the default.
  DiskFullVfs();
  // The earlier default is the default again; this one is unregistered.
  ~DiskFullVfs();
  DiskFullVfs(const DiskFullVfs &) = delete;
  DiskFullVfs &operator=(const DiskFullVfs &) = delete;

  // False when it could not be registered (the default is then unchanged).
  bool Installed() const;
  void SetFull(bool full);
  // The bytes the named files may hold together, counted from their sizes
  // when opened and their growth since; negative: no limit (the default).
  void SetCapacity(long long bytes);
  // What the named files hold now, as counted.
  long long UsedBytes() const;
  // Writes and truncations failed since construction.
  int FailedWrites() const;

  struct Shim;  // the VFS and its file methods, in disk_full_vfs.cpp

 private:
  std::unique_ptr<Shim> shim_;
};

}  // namespace testsupport
