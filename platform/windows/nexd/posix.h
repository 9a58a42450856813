// The POSIX calls the virtual board makes, on Win32. The Windows build of
// NEXD.dll compiles the board's own sources with this header included first
// (and <sys/mman.h>, <sys/file.h> leading here), so that the board keeps one
// source for both systems.
//
// File descriptors are the C run-time's, opened in binary mode on handles that
// other processes may read, write, rename and delete while they are open, as
// on POSIX. Paths are the wide strings std::filesystem::path gives on Windows.
// Memory comes from VirtualAlloc, shared files are mapped with file mappings,
// locks are LockFileEx locks on the whole file (on Windows such a lock also
// keeps other handles from reading the range: the board's lock file holds
// nothing). Failures set errno.
//
// No <windows.h> here: the board's sources include common/platform.h, whose
// kernel32 declarations use the contract's types.
#pragma once

#if !defined(_WIN32)
#    error "the POSIX layer is for the Windows build of the virtual board"
#endif

#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

// Handles are never inherited here, so close-on-exec is the default.
#define O_CLOEXEC 0
// Windows opens no directory as a file: open() with this flag fails with
// EISDIR, and the callers skip the directory fsync that Windows lacks (a
// rename is durable once MoveFileEx with write-through returns).
#define O_DIRECTORY 0x10000000

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_NORESERVE 0x4000
#define MAP_FAILED ((void*)-1)

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

#ifdef __cplusplus
extern "C" {
#endif

// Anonymous memory (zero-filled; MAP_FIXED over memory this layer handed out
// gives fresh zero pages at the same address) or a shared view of a file
// (MAP_SHARED with a descriptor opened for reading and writing).
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
// Releases a whole mapping made by mmap.
int munmap(void* address, size_t length);
int flock(int fd, int operation);
int fsync(int fd);
int fdatasync(int fd);
ssize_t pread(int fd, void* buffer, size_t length, off_t offset);
ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset);

#ifdef __cplusplus
} // extern "C"

int open(const wchar_t* path, int flags, int mode = 0);
// Replaces an existing target, as rename(2) does.
int rename(const wchar_t* from, const wchar_t* to);
int unlink(const wchar_t* path);

// What stat() gives on POSIX for telling whether a file was replaced or
// changed: the volume and file index stand for st_dev and st_ino, the last
// write time (in nanoseconds since 1601) for st_mtim.
struct FileIdentity {
    uint64_t device;
    uint64_t index;
    uint64_t size;
    int64_t mtimeNs;
};
bool GetFileIdentity(const wchar_t* path, FileIdentity* identity);

// Not POSIX, but what Windows lacks for the board too: the whole milliseconds
// of wall time since the previous call in this process (0 on the first).
// Board time follows it where the system's kernel32 answers GetTickCount and
// Sleep, which on Linux the board's own kernel32 drives.
uint64_t WallClockMsSinceLastCall();

// Not POSIX either: the deliverables under Windows import the system's
// GetTickCount and Sleep, which know nothing of board time. Called on each of
// their calls into the board with the return address, this binds the two
// imports of the DLL that made the call to tick and sleep (board time, in the
// system's convention), as the board's own kernel32 gives them on Linux.
// Programs (not DLLs) keep the system's clock. Once a DLL's imports are
// bound, board time no longer follows the wall clock in this process.
void BindCallerClock(const void* returnAddress, void* tick, void* sleep);
bool CallerClockBound();

// Whether the process with this id still runs (what kill(pid, 0) tells on
// POSIX; the board's holds check their owners with it).
bool ProcessRunning(int pid);
#endif
