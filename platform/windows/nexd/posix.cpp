// The Win32 side of the POSIX layer (posix.h).
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// Translates a Win32 error into the errno value its POSIX counterpart would set. Codes without a
// case of their own become EIO, so a caller that has to tell a new condition apart needs a case
// here first.
int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_ADDRESS:
        return EINVAL;
    case ERROR_LOCK_FAILED:
    case ERROR_IO_PENDING:
        return EWOULDBLOCK;
    default:
        return EIO;
    }
}

// Sets errno from the last Win32 error and returns what a failing call returns.
template <typename R>
R Fail(R result)
{
    // GetLastError has to be read before any other Win32 call on this thread, which may overwrite
    // it, so Fail belongs directly behind the call that failed.
    errno = ErrnoOf(GetLastError());
    return result;
}

// The descriptor keeps ownership of the handle: it is borrowed here and must not be passed to
// CloseHandle.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Splits a 64-bit file offset into the two halves Win32 takes: 0x120000010 becomes OffsetHigh 1
// and Offset 0x20000010.
OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED overlapped {};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

} // namespace

extern "C" {

// Anonymous memory comes from VirtualAlloc and shared file mappings from a section object. Both
// report failure as MAP_FAILED with errno set, never as null.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    (void)protection; // the board maps everything for reading and writing
    if (length == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (flags & MAP_ANONYMOUS) {
        if ((flags & MAP_FIXED) && address) {
            // Fresh zero pages in place of memory handed out before.
            if (!VirtualFree(address, length, MEM_DECOMMIT))
                return Fail(MAP_FAILED);
            // The decommit before this is what yields zeros, since committing pages that are still
            // committed keeps their content. The address range stays reserved in between, so the
            // memory comes back at the same address.
            void* again = VirtualAlloc(address, length, MEM_COMMIT, PAGE_READWRITE);
            return again ? again : Fail(MAP_FAILED);
        }
        void* memory = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        return memory ? memory : Fail(MAP_FAILED);
    }
    // Of the file mappings, only shared ones at an address the system picks are supported; a
    // private mapping or a requested address gets ENOTSUP.
    if (!(flags & MAP_SHARED) || address) {
        errno = ENOTSUP;
        return MAP_FAILED;
    }
    // The section has to reach the end of the view, not just its length: offset 65536 with length
    // 4096 needs 69632 bytes. CreateFileMappingW extends a file shorter than that. MapViewOfFile
    // also wants the offset to be a multiple of the allocation granularity.
    const uint64_t end = uint64_t(offset) + length;
    HANDLE mapping = CreateFileMappingW(HandleOf(fd), nullptr, PAGE_READWRITE, DWORD(end >> 32), DWORD(end), nullptr);
    if (!mapping)
        return Fail(MAP_FAILED);
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, DWORD(uint64_t(offset) >> 32), DWORD(offset), length);
    // Saved before CloseHandle, which may replace the last error that explains a failed view.
    const DWORD error = GetLastError();
    CloseHandle(mapping); // the view keeps the mapping alive
    if (!view) {
        errno = ErrnoOf(error);
        return MAP_FAILED;
    }
    return view;
}

int munmap(void* address, size_t)
{
    // The address alone does not tell which kind of mapping it is, so it is tried as a file view
    // first and then as VirtualAlloc memory. MEM_RELEASE requires size 0 and the base address of
    // the reservation, and it frees the whole of it, which is why the length is ignored: a part of
    // a mapping cannot be unmapped.
    if (UnmapViewOfFile(address) || VirtualFree(address, 0, MEM_RELEASE))
        return 0;
    return Fail(-1);
}

int flock(int fd, int operation)
{
    HANDLE file = HandleOf(fd);
    // Lock and unlock must name the same range, here offset 0 with the largest length, which
    // covers the file however far it grows. Unlike flock on POSIX systems, a Windows range lock
    // also blocks conflicting reads and writes through other handles.
    OVERLAPPED whole = At(0);
    if (operation & LOCK_UN)
        return UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole) ? 0 : Fail(-1);
    DWORD mode = (operation & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (operation & LOCK_NB)
        mode |= LOCKFILE_FAIL_IMMEDIATELY;
    return LockFileEx(file, mode, 0, MAXDWORD, MAXDWORD, &whole) ? 0 : Fail(-1);
}

// FlushFileBuffers needs a handle with write access, so a descriptor opened O_RDONLY fails here.
int fsync(int fd) { return FlushFileBuffers(HandleOf(fd)) ? 0 : Fail(-1); }

int fdatasync(int fd) { return fsync(fd); }

ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    // The structure serves only to pass the offset. Handles made by open() below lack
    // FILE_FLAG_OVERLAPPED, so the call completes before it returns. Reading at or past the end
    // then fails with ERROR_HANDLE_EOF, which becomes the 0 that POSIX callers expect.
    OVERLAPPED at = At(uint64_t(offset));
    DWORD done = 0;
    if (!ReadFile(HandleOf(fd), buffer, static_cast<DWORD>(length), &done, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : Fail(ssize_t(-1));
    return static_cast<ssize_t>(done);
}

ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset)
{
    OVERLAPPED at = At(uint64_t(offset));
    DWORD done = 0;
    if (!WriteFile(HandleOf(fd), buffer, static_cast<DWORD>(length), &done, &at))
        return Fail(ssize_t(-1));
    return static_cast<ssize_t>(done);
}

} // extern "C"

int open(const wchar_t* path, int flags, int)
{
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, which is not passed
    // below.
    if (flags & O_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    const int access = flags & O_ACCMODE;
    const DWORD desired = access == O_RDONLY ? GENERIC_READ : access == O_WRONLY ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) && (flags & O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & O_CREAT) && (flags & O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    // Sharing everything, deletion included, lets other processes open, replace or delete the file
    // while this descriptor is open, as POSIX programs assume.
    HANDLE file = CreateFileW(path, desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(-1);
    // On success the descriptor owns the handle, and closing it closes both. O_BINARY keeps the C
    // runtime from translating line ends.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), (flags & (O_ACCMODE | O_APPEND)) | O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return fd;
}

int rename(const wchar_t* from, const wchar_t* to)
{
    // Replacing an existing target matches POSIX rename, and write-through delays the return until
    // the move has reached the disk. Without MOVEFILE_COPY_ALLOWED a move to another volume fails.
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : Fail(-1);
}

int unlink(const wchar_t* path) { return DeleteFileW(path) ? 0 : Fail(-1); }

bool GetFileIdentity(const wchar_t* path, FileIdentity* identity)
{
    // Opened for nothing but its attributes, so that no sharing mode is in the way.
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(false);
    BY_HANDLE_FILE_INFORMATION info {};
    const bool ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok)
        return Fail(false);
    identity->device = info.dwVolumeSerialNumber;
    identity->index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    identity->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const uint64_t written = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts steps of 100 ns from 1601, so this is not a Unix time. NvStore only compares
    // it for equality with an earlier stamp of the same file.
    identity->mtimeNs = static_cast<int64_t>(written * 100);
    return true;
}

uint64_t WallClockMsSinceLastCall()
{
    using namespace std::chrono;
    // Microseconds of the steady clock already handed out as milliseconds;
    // the remainder below a millisecond carries over to the next call.
    static std::atomic<int64_t> counted { -1 };
    const int64_t now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    int64_t before = counted.load();
    for (;;) {
        // The first call only sets the starting point. The weak exchange may fail without cause or
        // because another thread was first; either way it reloads before and the loop decides
        // again.
        if (before < 0) {
            if (counted.compare_exchange_weak(before, now))
                return 0;
            continue;
        }
        const int64_t ms = (now - before) / 1000;
        if (ms <= 0)
            return 0;
        // Only whole milliseconds are counted off: with before at 1000000 and now at 1002700, the
        // call returns 2 and stores 1002000, leaving 700 microseconds for later. As the exchange
        // must succeed before returning, no two threads report the same millisecond.
        if (counted.compare_exchange_weak(before, before + ms * 1000))
            return static_cast<uint64_t>(ms);
    }
}

namespace {

// The kernel32 import slots of one module, where GetTickCount and Sleep are.
struct ClockSlots {
    HMODULE module = nullptr;
    DWORD stamp = 0; // the module's TimeDateStamp and SizeOfImage: another
    DWORD size = 0;  // DLL loaded at the same address has other slots
    // These point into the module's own import table and dangle once it is unloaded; null means
    // the import was not found.
    ULONG_PTR* tick = nullptr;
    ULONG_PTR* sleep = nullptr;
};

// A module handle is the base address of the mapped image, so its headers can be read in place.
// Null when either signature does not match.
const IMAGE_NT_HEADERS* NtHeaders(HMODULE module)
{
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// Finds the slots by the import names (a module that imports them by ordinal
// only keeps the system's clock).
ClockSlots FindClockSlots(HMODULE module, const IMAGE_NT_HEADERS& nt)
{
    ClockSlots slots { module, nt.FileHeader.TimeDateStamp, nt.OptionalHeader.SizeOfImage };
    auto* base = reinterpret_cast<uint8_t*>(module);
    const IMAGE_DATA_DIRECTORY& imports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return slots;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), "kernel32.dll") != 0 || !entry->OriginalFirstThunk)
            continue;
        // The loader overwrites FirstThunk with function addresses, so the names survive only in
        // OriginalFirstThunk. The two arrays run in parallel: the entry that names a function has
        // its address at the same index in the other.
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const char* function = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)->Name;
            if (std::strcmp(function, "GetTickCount") == 0)
                slots.tick = &slot->u1.Function;
            else if (std::strcmp(function, "Sleep") == 0)
                slots.sleep = &slot->u1.Function;
        }
    }
    return slots;
}

void Bind(ULONG_PTR* slot, void* target)
{
    if (!slot || *slot == reinterpret_cast<ULONG_PTR>(target))
        return;
    // Import slots are usually read-only once the module is loaded, so the page is made writable
    // for the store and then given back its former protection.
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection))
        return;
    *slot = reinterpret_cast<ULONG_PTR>(target);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

// Guards g_lastBound and the patching of slots; g_clockBound is atomic because CallerClockBound
// reads it without the lock.
std::mutex g_clockMutex;
ClockSlots g_lastBound;
std::atomic<bool> g_clockBound { false };

} // namespace

void BindCallerClock(const void* returnAddress, void* tick, void* sleep)
{
    HMODULE module = nullptr;
    // The return address lies inside the calling module, which identifies it. The reference count
    // is left alone, so nothing has to be released.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(returnAddress), &module))
        return;
    const IMAGE_NT_HEADERS* nt = NtHeaders(module);
    // Only DLLs are bound; an executable that calls the board directly keeps the system's clock.
    if (!nt || !(nt->FileHeader.Characteristics & IMAGE_FILE_DLL))
        return;
    std::lock_guard lock(g_clockMutex);
    // One module is remembered, so two DLLs calling in turn are scanned again at each change,
    // though Bind leaves slots already set untouched. The order of the tests below matters: the
    // slot pointers may be followed only after address, time stamp and size have shown that the
    // same image is loaded.
    const ClockSlots& last = g_lastBound;
    // The DLL bound last, still loaded with its slots bound: nothing to do.
    // A DLL loaded again has the system's functions in its slots again.
    if (last.module == module && last.stamp == nt->FileHeader.TimeDateStamp && last.size == nt->OptionalHeader.SizeOfImage
        && (!last.tick || *last.tick == reinterpret_cast<ULONG_PTR>(tick))
        && (!last.sleep || *last.sleep == reinterpret_cast<ULONG_PTR>(sleep)))
        return;
    const ClockSlots slots = FindClockSlots(module, *nt);
    Bind(slots.tick, tick);
    Bind(slots.sleep, sleep);
    g_lastBound = slots;
    // A DLL that takes neither from the system leaves the wall clock on.
    if (slots.tick || slots.sleep)
        g_clockBound = true;
}

// Stays true once any DLL has been bound, even after that DLL is unloaded.
bool CallerClockBound() { return g_clockBound; }

bool ProcessRunning(int pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    // Access denied means that the process exists but may not be opened, so it counts as running;
    // other failures, such as an id that names no process, count as ended.
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}
