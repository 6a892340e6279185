// A SQLite VFS for tests that stands for a disk which can lose power and fail on command.
//
// It wraps the default VFS. Writes to a database file, its log (-wal) and its rollback
// journal stay in memory, shared by every handle on that file, until the file is synced;
// reads see them, as they would see the operating system's cache. CutPower() then does what
// a power cut does to such a disk: unsynced writes are lost (or, torn, some of them reach
// the disk and the last one only in part), and the process ends at once. The -shm index is
// the default VFS's own: a cut loses it, and SQLite rebuilds it from the log.
//
// InjectFault() makes a share of the operations of one kind fail with the codes the default
// VFS reports for EIO and ENOSPC, until it is cleared.
#pragma once

#include <cstdint>

namespace ledvar::faults {

inline constexpr char kVfsName[] = "ledvar-faults";

enum class Fault {
  kNone,
  kWriteIo,  // xWrite fails with SQLITE_IOERR_WRITE (EIO)
  kSyncIo,   // xSync fails with SQLITE_IOERR_FSYNC, and what it would sync stays unsynced
  kReadIo,   // xRead fails with SQLITE_IOERR_READ
  kFull,     // xWrite fails with SQLITE_FULL (ENOSPC)
};

// Registers the VFS as SQLite's default, wrapping the default before it. Returns SQLite's
// result code. Call before any connection is opened; later calls do nothing.
int RegisterFaultVfs();

// From now on `percent` (1 to 100) of the operations that `fault` names fail; kNone, or a
// percent of 0, clears it. Takes effect for operations that begin after the call.
void InjectFault(Fault fault, int percent);

struct FaultCounts {
  uint64_t syncs = 0;   // syncs that reached the disk
  uint64_t failed = 0;  // operations failed on purpose since registration
};
FaultCounts Counts();

// Waits for the file operations under way, then applies what a power cut leaves on the disk
// and kills the process with SIGKILL. Without `tear` every unsynced write is lost. With it,
// each unsynced page reaches the disk or not at random (from `seed`), and of each file's
// last unsynced write only a prefix does.
[[noreturn]] void CutPower(bool tear, uint32_t seed);

}  // namespace ledvar::faults
