// What the Windows hosts need of Win32, kept out of the files that include
// common/platform.h (whose kernel32 declarations would clash with
// <windows.h>): loading a library, finding its exports, and the debugger
// output of this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace winhost {

// The directory of the running program, where the loader looks for DLLs first.
[[nodiscard]] std::filesystem::path ProgramDir();

// LoadLibrary; null with the system's message on failure.
[[nodiscard]] void* OpenLibrary(const std::filesystem::path& path, std::string* error);
void CloseLibrary(void* module);
// GetProcAddress: an exported function or variable; null when absent.
[[nodiscard]] void* FindExport(void* module, const char* name);

// The debugger output of this process. OutputDebugStringA raises the
// DBG_PRINTEXCEPTION_C exception that a debugger receives as its
// OUTPUT_DEBUG_STRING event; a vectored exception handler sees it first when
// no debugger is attached and keeps the text, then lets the system go on as
// it would (the system handles the exception). Works the same on Windows and
// under Wine, and needs no second process.
class DebugOutput {
public:
    // Starts keeping (and, with echo, copying to stderr) every text this
    // process sends to the debugger. Idempotent; stays on for the process.
    static void Start(bool echo);
    static void SetEcho(bool echo);
    // Every text since the start or the last Clear, one entry per call.
    [[nodiscard]] static std::vector<std::string> Texts();
    static void Clear();
};

} // namespace winhost
