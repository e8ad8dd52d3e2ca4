/*
 * Wraps SQLite's default VFS in one registered as the new default, so a test can make writes and
 * truncations fail with SQLITE_FULL, either all at once (SetFull) or once the named files together
 * would pass a byte capacity (SetCapacity). Each file the wrapper opens is a File header with the
 * real VFS's file stored right behind it in the same allocation, and every other call is forwarded
 * unchanged. Sizes of named files live in one map under a mutex, shared by Open, Write, Truncate,
 * Delete and the public accessors. The destructor unregisters the wrapper and makes the earlier
 * default the default again.
 */
#include "disk_full_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace testsupport {

// The wrapping VFS. Every file it opens is a File with the real VFS's file
// right behind it; every call but a write or truncation while full goes to
// the real file or VFS as it came.
struct DiskFullVfs::Shim {
  // SQLite hands Open szOsFile bytes per file; this header fills the front and the real VFS's file
  // takes the rest.
  struct File {
    sqlite3_file base;  // first: SQLite sees a File as a sqlite3_file
    Shim *shim;
    sqlite3_file *real;
    // Its entry in sizes; null for a file without a name (not counted).
    const std::string *name;
  };

  // The registered VFS; its pAppData leads every static method back to this Shim.
  sqlite3_vfs vfs{};
  sqlite3_vfs *real = nullptr;
  // One method table shared by every open File.
  sqlite3_io_methods methods{};
  // Backs vfs.zName, so it must stay alive as long as the VFS is registered.
  char name[32] = {};
  bool installed = false;
  // Read by Write and Truncate before they take sizes_mutex, so it is atomic.
  std::atomic<bool> full{false};
  std::atomic<int> failed_writes{0};
  // The small disk: sizes of the named files (kept when they close, gone
  // when deleted) and what they may hold together.
  mutable std::mutex sizes_mutex;
  std::map<std::string, long long> sizes;
  // Negative means no limit, and Fits then lets everything through.
  long long capacity = -1;

  // Sums closed files too, since their entries stay; the caller holds sizes_mutex.
  long long Used() const {
    long long used = 0;
    for (const auto &entry : sizes) used += entry.second;
    return used;
  }
  // Under sizes_mutex: whether file may end at `end`; counted as failed when not.
  bool Fits(const File *file, long long end) {
    if (capacity < 0 || !file->name) return true;
    // Only growth counts: with 7000 bytes used, a 4096-byte file written up to 8192 grows by 4096,
    // and a capacity of 10000 refuses it while one of 12000 lets it through.
    const long long grow = end - sizes[*file->name];
    if (grow <= 0 || Used() + grow <= capacity) return true;
    ++failed_writes;
    return false;
  }
  void Ended(const File *file, long long end, bool truncated) {
    if (!file->name) return;
    long long &size = sizes[*file->name];
    // A write never shrinks the record (100 bytes at offset 0 of an 8192-byte file leave 8192); a
    // truncation sets it exactly.
    size = truncated ? end : std::max(size, end);
  }

  static Shim *Of(sqlite3_vfs *vfs) { return static_cast<Shim *>(vfs->pAppData); }
  static sqlite3_vfs *Real(sqlite3_vfs *vfs) { return Of(vfs)->real; }
  // Valid because base is File's first member.
  static File *Of(sqlite3_file *file) { return reinterpret_cast<File *>(file); }
  static sqlite3_file *Real(sqlite3_file *file) { return Of(file)->real; }
  static const sqlite3_io_methods *Io(sqlite3_file *file) { return Real(file)->pMethods; }

  // True, and counted, when a write must fail.
  bool FailWrite() {
    // Checked on every write and truncation, before any capacity check, so SetFull(true) fails
    // them even with no capacity set.
    if (!full.load()) return false;
    ++failed_writes;
    return true;
  }

  static int Open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags,
                  int *out_flags) {
    File *shim_file = Of(file);
    shim_file->shim = Of(vfs);
    // The real file's storage starts just past this header, as szOsFile reserved.
    shim_file->real = reinterpret_cast<sqlite3_file *>(shim_file + 1);
    // Cleared first, so a failed open leaves neither methods nor a name behind.
    shim_file->base.pMethods = nullptr;
    shim_file->name = nullptr;
    const int rc = Real(vfs)->xOpen(Real(vfs), name, shim_file->real, flags, out_flags);
    // SQLite closes a file whose methods are set, even when the open failed.
    if (shim_file->real->pMethods) shim_file->base.pMethods = &Of(vfs)->methods;
    sqlite3_int64 size = 0;
    // The entry starts at the file's size on disk, so a database that already exists counts from
    // the start; insert_or_assign resets the entry of a file opened again. The pointer to its key
    // stays valid because map nodes never move and entries are never erased.
    if (rc == SQLITE_OK && name &&
        shim_file->real->pMethods->xFileSize(shim_file->real, &size) == SQLITE_OK) {
      std::lock_guard<std::mutex> hold(Of(vfs)->sizes_mutex);
      const auto entry = Of(vfs)->sizes.insert_or_assign(name, size).first;
      shim_file->name = &entry->first;
    }
    return rc;
  }

  // ---- File methods ----
  static int Close(sqlite3_file *file) { return Io(file)->xClose(Real(file)); }
  static int Read(sqlite3_file *file, void *data, int amount, sqlite3_int64 offset) {
    return Io(file)->xRead(Real(file), data, amount, offset);
  }
  static int Write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
    Shim *shim = Of(file)->shim;
    if (shim->FailWrite()) return SQLITE_FULL;
    std::lock_guard<std::mutex> hold(shim->sizes_mutex);
    // The real write happens only when the capacity allows the new end.
    if (!shim->Fits(Of(file), offset + amount)) return SQLITE_FULL;
    const int rc = Io(file)->xWrite(Real(file), data, amount, offset);
    // The size is recorded only after the real write succeeded.
    if (rc == SQLITE_OK) shim->Ended(Of(file), offset + amount, false);
    return rc;
  }
  static int Truncate(sqlite3_file *file, sqlite3_int64 size) {
    Shim *shim = Of(file)->shim;
    if (shim->FailWrite()) return SQLITE_FULL;
    std::lock_guard<std::mutex> hold(shim->sizes_mutex);
    // A truncation that shrinks has grow at or below zero and passes even over capacity.
    if (!shim->Fits(Of(file), size)) return SQLITE_FULL;
    const int rc = Io(file)->xTruncate(Real(file), size);
    if (rc == SQLITE_OK) shim->Ended(Of(file), size, true);
    return rc;
  }
  static int Sync(sqlite3_file *file, int flags) { return Io(file)->xSync(Real(file), flags); }
  static int FileSize(sqlite3_file *file, sqlite3_int64 *size) {
    return Io(file)->xFileSize(Real(file), size);
  }
  static int Lock(sqlite3_file *file, int lock) { return Io(file)->xLock(Real(file), lock); }
  static int Unlock(sqlite3_file *file, int lock) { return Io(file)->xUnlock(Real(file), lock); }
  static int CheckReservedLock(sqlite3_file *file, int *out) {
    return Io(file)->xCheckReservedLock(Real(file), out);
  }
  static int FileControl(sqlite3_file *file, int op, void *arg) {
    return Io(file)->xFileControl(Real(file), op, arg);
  }
  static int SectorSize(sqlite3_file *file) { return Io(file)->xSectorSize(Real(file)); }
  static int DeviceCharacteristics(sqlite3_file *file) {
    return Io(file)->xDeviceCharacteristics(Real(file));
  }
  static int ShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out) {
    // The shared-memory calls reach the real file only when its method table is at least version
    // 2.
    if (Io(file)->iVersion < 2) return SQLITE_IOERR;
    return Io(file)->xShmMap(Real(file), region, size, extend, out);
  }
  static int ShmLock(sqlite3_file *file, int offset, int n, int flags) {
    if (Io(file)->iVersion < 2) return SQLITE_IOERR;
    return Io(file)->xShmLock(Real(file), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file *file) {
    if (Io(file)->iVersion >= 2) Io(file)->xShmBarrier(Real(file));
  }
  static int ShmUnmap(sqlite3_file *file, int remove) {
    if (Io(file)->iVersion < 2) return SQLITE_OK;
    return Io(file)->xShmUnmap(Real(file), remove);
  }
  // A null page with SQLITE_OK is what a real table without xFetch yields too.
  static int Fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out) {
    *out = nullptr;
    if (Io(file)->iVersion < 3) return SQLITE_OK;
    return Io(file)->xFetch(Real(file), offset, amount, out);
  }
  static int Unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page) {
    if (Io(file)->iVersion < 3) return SQLITE_OK;
    return Io(file)->xUnfetch(Real(file), offset, page);
  }

  // ---- VFS methods ----
  static int Delete(sqlite3_vfs *vfs, const char *name, int sync_dir) {
    const int rc = Real(vfs)->xDelete(Real(vfs), name, sync_dir);
    // A deleted file stops counting toward Used; its entry stays.
    if (rc == SQLITE_OK && name) {
      // A file still open keeps its entry (its File points at it) at size 0.
      std::lock_guard<std::mutex> hold(Of(vfs)->sizes_mutex);
      const auto entry = Of(vfs)->sizes.find(name);
      if (entry != Of(vfs)->sizes.end()) entry->second = 0;
    }
    return rc;
  }
  static int Access(sqlite3_vfs *vfs, const char *name, int flags, int *out) {
    return Real(vfs)->xAccess(Real(vfs), name, flags, out);
  }
  static int FullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
    return Real(vfs)->xFullPathname(Real(vfs), name, size, out);
  }
  static void *DlOpen(sqlite3_vfs *vfs, const char *name) {
    return Real(vfs)->xDlOpen(Real(vfs), name);
  }
  static void DlError(sqlite3_vfs *vfs, int size, char *out) {
    Real(vfs)->xDlError(Real(vfs), size, out);
  }
  static void (*DlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void) {
    return Real(vfs)->xDlSym(Real(vfs), handle, symbol);
  }
  static void DlClose(sqlite3_vfs *vfs, void *handle) { Real(vfs)->xDlClose(Real(vfs), handle); }
  static int Randomness(sqlite3_vfs *vfs, int size, char *out) {
    return Real(vfs)->xRandomness(Real(vfs), size, out);
  }
  static int Sleep(sqlite3_vfs *vfs, int microseconds) {
    return Real(vfs)->xSleep(Real(vfs), microseconds);
  }
  static int CurrentTime(sqlite3_vfs *vfs, double *out) {
    return Real(vfs)->xCurrentTime(Real(vfs), out);
  }
  static int GetLastError(sqlite3_vfs *vfs, int size, char *out) {
    // Forwarded only when the real VFS has the member.
    return Real(vfs)->xGetLastError ? Real(vfs)->xGetLastError(Real(vfs), size, out) : 0;
  }
  static int CurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *out) {
    return Real(vfs)->xCurrentTimeInt64(Real(vfs), out);
  }
  static int SetSystemCall(sqlite3_vfs *vfs, const char *name, sqlite3_syscall_ptr call) {
    return Real(vfs)->xSetSystemCall(Real(vfs), name, call);
  }
  static sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs *vfs, const char *name) {
    return Real(vfs)->xGetSystemCall(Real(vfs), name);
  }
  static const char *NextSystemCall(sqlite3_vfs *vfs, const char *name) {
    return Real(vfs)->xNextSystemCall(Real(vfs), name);
  }
};

DiskFullVfs::DiskFullVfs() : shim_(std::make_unique<Shim>()) {
  Shim &shim = *shim_;
  // The default VFS at construction; without one nothing is registered and Installed stays false.
  shim.real = sqlite3_vfs_find(nullptr);
  if (!shim.real) return;
  // A name of its own, should an earlier one still be registered.
  static std::atomic<int> serial{0};
  std::snprintf(shim.name, sizeof shim.name, "disk-full-%d", ++serial);

  sqlite3_io_methods &io = shim.methods;
  // Version 3 so that SQLite calls the shared-memory and Fetch members set below.
  io.iVersion = 3;
  io.xClose = Shim::Close;
  io.xRead = Shim::Read;
  io.xWrite = Shim::Write;
  io.xTruncate = Shim::Truncate;
  io.xSync = Shim::Sync;
  io.xFileSize = Shim::FileSize;
  io.xLock = Shim::Lock;
  io.xUnlock = Shim::Unlock;
  io.xCheckReservedLock = Shim::CheckReservedLock;
  io.xFileControl = Shim::FileControl;
  io.xSectorSize = Shim::SectorSize;
  io.xDeviceCharacteristics = Shim::DeviceCharacteristics;
  io.xShmMap = Shim::ShmMap;
  io.xShmLock = Shim::ShmLock;
  io.xShmBarrier = Shim::ShmBarrier;
  io.xShmUnmap = Shim::ShmUnmap;
  io.xFetch = Shim::Fetch;
  io.xUnfetch = Shim::Unfetch;

  sqlite3_vfs &vfs = shim.vfs;
  // The real VFS's version, at most the one whose members are set here.
  vfs.iVersion = std::min(shim.real->iVersion, 3);
  // Room for the File header plus the real file it wraps.
  vfs.szOsFile = static_cast<int>(sizeof(Shim::File)) + shim.real->szOsFile;
  vfs.mxPathname = shim.real->mxPathname;
  vfs.zName = shim.name;
  vfs.pAppData = &shim;
  vfs.xOpen = Shim::Open;
  vfs.xDelete = Shim::Delete;
  vfs.xAccess = Shim::Access;
  vfs.xFullPathname = Shim::FullPathname;
  vfs.xDlOpen = Shim::DlOpen;
  vfs.xDlError = Shim::DlError;
  vfs.xDlSym = Shim::DlSym;
  vfs.xDlClose = Shim::DlClose;
  vfs.xRandomness = Shim::Randomness;
  vfs.xSleep = Shim::Sleep;
  vfs.xCurrentTime = Shim::CurrentTime;
  vfs.xGetLastError = Shim::GetLastError;
  vfs.xCurrentTimeInt64 = Shim::CurrentTimeInt64;
  vfs.xSetSystemCall = Shim::SetSystemCall;
  vfs.xGetSystemCall = Shim::GetSystemCall;
  vfs.xNextSystemCall = Shim::NextSystemCall;
  // Registered as the default, so every connection opened afterwards goes through the wrapper.
  shim.installed = sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

DiskFullVfs::~DiskFullVfs() {
  if (!shim_->installed) return;
  // Only an installed wrapper is unregistered; the real VFS is then made the default again.
  sqlite3_vfs_unregister(&shim_->vfs);
  // Registering it again makes the earlier default the default once more.
  sqlite3_vfs_register(shim_->real, 1);
}

bool DiskFullVfs::Installed() const {
  return shim_->installed;
}

void DiskFullVfs::SetFull(bool full) {
  // Takes effect on the next write or truncation and stays until set again.
  shim_->full.store(full);
}

void DiskFullVfs::SetCapacity(long long bytes) {
  // A capacity below UsedBytes makes any growth fail while truncations that shrink still succeed.
  std::lock_guard<std::mutex> hold(shim_->sizes_mutex);
  shim_->capacity = bytes;
}

long long DiskFullVfs::UsedBytes() const {
  // Under the mutex, so it reads the sizes as one whole while writes go on.
  std::lock_guard<std::mutex> hold(shim_->sizes_mutex);
  return shim_->Used();
}

int DiskFullVfs::FailedWrites() const {
  // Counts refusals of both kinds, SetFull and capacity, from the start and never reset.
  return shim_->failed_writes.load();
}

}  // namespace testsupport
