// What a host needs of the system it runs on, behind one interface with one
// implementation per system (loader_posix.cpp, loader_windows.cpp): loading a
// library and finding its symbols, the program's own folder, the plug-in's
// debugger output, and the hardware libraries (Linux only).
#pragma once

#include <filesystem>
#include <string>

namespace host {

// dlopen / LoadLibrary; null with the system's reason in *error on failure.
[[nodiscard]] void* OpenLibrary(const std::filesystem::path& path, std::string* error);
void CloseLibrary(void* library);
// An exported function or variable; null when absent.
[[nodiscard]] void* FindSymbol(void* library, const char* name);

// The folder of the running program.
[[nodiscard]] std::filesystem::path ProgramDir();
// The plug-in's file name on this system.
[[nodiscard]] const char* PluginFileName();

// Starts keeping the debugger output of the loaded libraries for the host,
// and copies each text to stderr as it arrives when echo is set.
void StartTrace(bool echo);

// Whether a program reaches MSRs, so that UseHardware says when it cannot:
// the plug-in's items read them, the update library does not.
enum class Msrs : bool { NotUsed, Used };

// Whether this system has hardware libraries (--hardware is taken only then).
[[nodiscard]] bool HardwareSupported();
// Whether the driver library of this process is the hardware one.
[[nodiscard]] bool OnHardware();
// Makes the process run on this machine's hardware: re-runs the program with
// the hardware libraries (from hardwareDir) when they are not yet loaded,
// else checks the rights they need and reports the machine on stderr under
// the program's name (and, for a program that uses them, when MSRs cannot
// be reached). False with the reason in *error when the program cannot go
// on.
[[nodiscard]] bool UseHardware(const char* program, const char* hardwareDir, bool writes, Msrs msrs, std::string* error);

} // namespace host
