#include "fault_vfs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ledvar::faults {
namespace {

// Unsynced data is kept in pieces of this size; any size works, this one is SQLite's page.
constexpr int64_t kChunk = 4096;

// The files whose writes a power cut can lose: the ones SQLite syncs.
constexpr int kBufferedKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;

// One file on the disk, as every handle on it sees it. The process keeps its own descriptor
// for the data and never closes it while the file exists: closing any descriptor on a file
// drops the process's POSIX locks on it, which the default VFS holds on other descriptors.
struct SharedFile {
  ~SharedFile() {
    if (fd >= 0) ::close(fd);
  }
  std::mutex mu;
  int fd = -1;
  ino_t inode = 0;
  int64_t size = 0;  // the size the handles see
  // The real file's bytes below this still count; truncations not yet synced lower it.
  int64_t disk_valid = 0;
  std::map<int64_t, std::vector<char>> unsynced;  // whole chunks, by index
  int64_t last_write_offset = 0;
  int64_t last_write_size = 0;  // 0: no unsynced write
};

// A reader-writer lock whose writer goes before readers that come after it: the power cut
// must come promptly under any load. Not recursive: no file operation starts another.
class PowerLock {
 public:
  PowerLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  PowerLock(const PowerLock&) = delete;
  PowerLock& operator=(const PowerLock&) = delete;

  // Held by a file operation while it runs.
  class Operation {
   public:
    explicit Operation(PowerLock& power) : power_(power) { pthread_rwlock_rdlock(&power_.lock_); }
    ~Operation() { pthread_rwlock_unlock(&power_.lock_); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    PowerLock& power_;
  };

  // Waits for the operations under way and lets no other begin, for good.
  void StopOperations() { pthread_rwlock_wrlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct State {
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs vfs{};
  // Held shared by every file operation and exclusively by the power cut, so that the cut
  // falls between operations, as a real one falls between writes reaching the disk.
  PowerLock power;
  std::mutex registry_mu;
  std::unordered_map<std::string, std::shared_ptr<SharedFile>> files;
  std::atomic<Fault> fault{Fault::kNone};
  std::atomic<int> percent{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> failed{0};
};

State& TheState() {
  static State* state = new State;  // never destroyed: threads may use it during exit
  return *state;
}

// SQLite allocates it, and the default VFS's handle right after it. A file deleted while
// handles on it are open lives until the last of them closes.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::shared_ptr<SharedFile>* owner;  // null for files that are passed through
  SharedFile* shared;
};

FaultFile* AsFault(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file);
}
sqlite3_file* Real(sqlite3_file* file) {
  return AsFault(file)->real;
}

bool ShouldFail(Fault kind) {
  State& s = TheState();
  if (s.fault.load(std::memory_order_relaxed) != kind) return false;
  const int percent = s.percent.load(std::memory_order_relaxed);
  thread_local std::minstd_rand rng(std::random_device{}());
  if (percent < 100 && static_cast<int>(rng() % 100) >= percent) return false;
  s.failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Reads [pos, pos + n) of the real file, zeros where it no longer counts or has ended.
bool ReadDisk(const SharedFile& f, char* out, int64_t pos, int64_t n) {
  std::memset(out, 0, static_cast<size_t>(n));
  int64_t want = std::min(pos + n, f.disk_valid) - pos;
  while (want > 0) {
    const ssize_t got = ::pread(f.fd, out, static_cast<size_t>(want), pos);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    out += got;
    pos += got;
    want -= got;
  }
  return true;
}

bool WriteDisk(const SharedFile& f, const char* data, int64_t pos, int64_t n) {
  while (n > 0) {
    const ssize_t put = ::pwrite(f.fd, data, static_cast<size_t>(n), pos);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    pos += put;
    n -= put;
  }
  return true;
}

// Writes the bytes of chunk `index` in [from, to) that lie inside the file.
bool WriteChunk(const SharedFile& f, int64_t index, const std::vector<char>& chunk, int64_t from,
                int64_t to) {
  const int64_t start = index * kChunk;
  from = std::max(from, start);
  to = std::min({to, start + kChunk, f.size});
  if (to <= from) return true;
  return WriteDisk(f, chunk.data() + (from - start), from, to - from);
}

int Close(sqlite3_file* file) {
  FaultFile* ff = AsFault(file);
  const int rc = ff->real->pMethods->xClose(ff->real);
  if (ff->owner != nullptr) {
    std::lock_guard lock(TheState().registry_mu);
    delete ff->owner;
    ff->owner = nullptr;
    ff->shared = nullptr;
  }
  return rc;
}

int Read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  FaultFile* ff = AsFault(file);
  if (ff->shared == nullptr) return ff->real->pMethods->xRead(ff->real, buf, amount, offset);
  PowerLock::Operation operation(TheState().power);
  if (ShouldFail(Fault::kReadIo)) return SQLITE_IOERR_READ;
  SharedFile& f = *ff->shared;
  std::lock_guard lock(f.mu);
  char* out = static_cast<char*>(buf);
  const int64_t end = offset + amount;
  for (int64_t pos = offset; pos < end;) {
    const int64_t index = pos / kChunk, start = index * kChunk;
    const int64_t n = std::min(end, start + kChunk) - pos;
    if (auto it = f.unsynced.find(index); it != f.unsynced.end()) {
      std::memcpy(out + (pos - offset), it->second.data() + (pos - start), static_cast<size_t>(n));
    } else if (!ReadDisk(f, out + (pos - offset), pos, n)) {
      return SQLITE_IOERR_READ;
    }
    pos += n;
  }
  if (end > f.size) {
    // SQLite requires the part past the end to read as zeros.
    const int64_t from = std::max<int64_t>(offset, f.size);
    std::memset(out + (from - offset), 0, static_cast<size_t>(end - from));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  FaultFile* ff = AsFault(file);
  if (ff->shared == nullptr) return ff->real->pMethods->xWrite(ff->real, buf, amount, offset);
  PowerLock::Operation operation(TheState().power);
  if (ShouldFail(Fault::kWriteIo)) return SQLITE_IOERR_WRITE;
  if (ShouldFail(Fault::kFull)) return SQLITE_FULL;
  SharedFile& f = *ff->shared;
  std::lock_guard lock(f.mu);
  const char* in = static_cast<const char*>(buf);
  const int64_t end = offset + amount;
  for (int64_t pos = offset; pos < end;) {
    const int64_t index = pos / kChunk, start = index * kChunk;
    const int64_t n = std::min(end, start + kChunk) - pos;
    auto [it, added] = f.unsynced.try_emplace(index);
    if (added) {
      it->second.resize(kChunk);
      if (!ReadDisk(f, it->second.data(), start, kChunk)) {
        f.unsynced.erase(it);
        return SQLITE_IOERR_WRITE;
      }
    }
    std::memcpy(it->second.data() + (pos - start), in + (pos - offset), static_cast<size_t>(n));
    pos += n;
  }
  f.size = std::max(f.size, end);
  f.last_write_offset = offset;
  f.last_write_size = amount;
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultFile* ff = AsFault(file);
  if (ff->shared == nullptr) return ff->real->pMethods->xTruncate(ff->real, size);
  PowerLock::Operation operation(TheState().power);
  SharedFile& f = *ff->shared;
  std::lock_guard lock(f.mu);
  if (size < f.size) {
    f.unsynced.erase(f.unsynced.lower_bound((size + kChunk - 1) / kChunk), f.unsynced.end());
    if (auto it = f.unsynced.find(size / kChunk); it != f.unsynced.end()) {
      std::fill(it->second.begin() + (size % kChunk), it->second.end(), 0);
    }
    f.disk_valid = std::min(f.disk_valid, static_cast<int64_t>(size));
  }
  f.size = size;
  return SQLITE_OK;
}

int Sync(sqlite3_file* file, int flags) {
  FaultFile* ff = AsFault(file);
  if (ff->shared == nullptr) return ff->real->pMethods->xSync(ff->real, flags);
  State& s = TheState();
  PowerLock::Operation operation(s.power);
  if (ShouldFail(Fault::kSyncIo)) return SQLITE_IOERR_FSYNC;
  SharedFile& f = *ff->shared;
  std::lock_guard lock(f.mu);
  // Written to the real file, which a simulated power cut does not touch: that is as good
  // as on the platter here, and an fsync would only slow the tests down.
  for (const auto& [index, chunk] : f.unsynced) {
    if (!WriteChunk(f, index, chunk, 0, f.size))
      return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_FSYNC;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SQLITE_IOERR_FSYNC;
  if (st.st_size != f.size && ::ftruncate(f.fd, f.size) != 0) return SQLITE_IOERR_FSYNC;
  f.unsynced.clear();
  f.disk_valid = f.size;
  f.last_write_size = 0;
  s.syncs.fetch_add(1, std::memory_order_relaxed);
  return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  FaultFile* ff = AsFault(file);
  if (ff->shared == nullptr) return ff->real->pMethods->xFileSize(ff->real, size);
  std::lock_guard lock(ff->shared->mu);
  *size = ff->shared->size;
  return SQLITE_OK;
}

int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  // A size hint or chunk size would make the default VFS grow the real file itself.
  if (AsFault(file)->shared != nullptr &&
      (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)) {
    return SQLITE_OK;
  }
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}

int DeviceCharacteristics(sqlite3_file* file) {
  // Only the promise this disk keeps: a write never damages bytes outside its range. No
  // atomic or ordered writes, which would let SQLite skip syncs.
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file)) &
         SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}

// Version 2: no xFetch, so SQLite reads through xRead and never maps the file, which would
// bypass the unsynced writes.
const sqlite3_io_methods kMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

// The shared state of `name`, opened on first use; null when it cannot be opened.
std::shared_ptr<SharedFile>* Share(const char* name) {
  State& s = TheState();
  std::lock_guard lock(s.registry_mu);
  auto& slot = s.files[name];
  struct stat st {};
  // A file replaced behind the VFS's back starts over.
  if (slot && (::stat(name, &st) != 0 || st.st_ino != slot->inode)) slot.reset();
  if (!slot) {
    const int fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      s.files.erase(name);
      return nullptr;
    }
    slot = std::make_shared<SharedFile>();
    slot->fd = fd;
    slot->inode = st.st_ino;
    slot->size = slot->disk_valid = st.st_size;
  }
  return new std::shared_ptr<SharedFile>(slot);
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  State& s = TheState();
  FaultFile* ff = AsFault(file);
  ff->base.pMethods = nullptr;
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->owner = nullptr;
  ff->shared = nullptr;
  PowerLock::Operation operation(s.power);
  const int rc = s.base->xOpen(s.base, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (ff->real->pMethods != nullptr) ff->real->pMethods->xClose(ff->real);
    return rc;
  }
  if (name != nullptr && (flags & kBufferedKinds) != 0 && (flags & SQLITE_OPEN_READONLY) == 0) {
    ff->owner = Share(name);
    if (ff->owner == nullptr) {
      ff->real->pMethods->xClose(ff->real);
      return SQLITE_CANTOPEN;
    }
    ff->shared = ff->owner->get();
  }
  (void)vfs;
  ff->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  State& s = TheState();
  PowerLock::Operation operation(s.power);
  {
    std::lock_guard lock(s.registry_mu);
    s.files.erase(name);
  }
  (void)vfs;
  return s.base->xDelete(s.base, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return TheState().base->xAccess(TheState().base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return TheState().base->xFullPathname(TheState().base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
  return TheState().base->xDlOpen(TheState().base, name);
}
void DlError(sqlite3_vfs*, int n, char* out) {
  TheState().base->xDlError(TheState().base, n, out);
}
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return TheState().base->xDlSym(TheState().base, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) {
  TheState().base->xDlClose(TheState().base, handle);
}
int Randomness(sqlite3_vfs*, int n, char* out) {
  return TheState().base->xRandomness(TheState().base, n, out);
}
int Sleep(sqlite3_vfs*, int micros) {
  return TheState().base->xSleep(TheState().base, micros);
}
int CurrentTime(sqlite3_vfs*, double* out) {
  return TheState().base->xCurrentTime(TheState().base, out);
}
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return TheState().base->xGetLastError(TheState().base, n, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return TheState().base->xCurrentTimeInt64(TheState().base, out);
}

}  // namespace

int RegisterFaultVfs() {
  State& s = TheState();
  // Once is enough; a second time would wrap the VFS in itself.
  if (s.base != nullptr) return SQLITE_OK;
  s.base = sqlite3_vfs_find(nullptr);
  if (s.base == nullptr) return SQLITE_ERROR;
  sqlite3_vfs& v = s.vfs;
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(FaultFile)) + s.base->szOsFile;
  v.mxPathname = s.base->mxPathname;
  v.zName = kVfsName;
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xDlOpen = DlOpen;
  v.xDlError = DlError;
  v.xDlSym = DlSym;
  v.xDlClose = DlClose;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = GetLastError;
  v.xCurrentTimeInt64 = CurrentTimeInt64;
  return sqlite3_vfs_register(&v, /*makeDflt=*/1);
}

void InjectFault(Fault fault, int percent) {
  State& s = TheState();
  if (percent <= 0) fault = Fault::kNone;
  s.percent.store(std::min(percent, 100), std::memory_order_relaxed);
  s.fault.store(fault, std::memory_order_relaxed);
}

FaultCounts Counts() {
  const State& s = TheState();
  return {s.syncs.load(std::memory_order_relaxed), s.failed.load(std::memory_order_relaxed)};
}

void CutPower(bool tear, uint32_t seed) {
  State& s = TheState();
  s.power.StopOperations();
  std::lock_guard lock(s.registry_mu);
  std::mt19937 rng(seed);
  if (tear) {
    for (auto& [name, f] : s.files) {
      if (f->unsynced.empty()) continue;
      const int64_t lo = f->last_write_offset, hi = lo + f->last_write_size;
      for (const auto& [index, chunk] : f->unsynced) {
        const int64_t start = index * kChunk;
        const bool holds_last = f->last_write_size > 0 && start < hi && start + kChunk > lo;
        if (!holds_last && rng() % 2 == 0) WriteChunk(*f, index, chunk, 0, f->size);
      }
      if (f->last_write_size > 1) {
        // A prefix of the last write, never all of it.
        const int64_t torn = lo + 1 + static_cast<int64_t>(rng() % (f->last_write_size - 1));
        for (int64_t index = lo / kChunk; index * kChunk < torn; ++index) {
          if (auto it = f->unsynced.find(index); it != f->unsynced.end()) {
            WriteChunk(*f, index, it->second, lo, torn);
          }
        }
      }
    }
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace ledvar::faults
