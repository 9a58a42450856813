// The host's system interface on Windows (and under Wine): LoadLibrary, the
// program's module path and the debugger output kept by winhost's exception
// handler. There are no hardware libraries: the hosts always use the board.
#include "tools/host/loader.h"
#include "tools/winhost/support.h"

namespace host {

void* OpenLibrary(const std::filesystem::path& path, std::string* error) { return winhost::OpenLibrary(path, error); }

void CloseLibrary(void* library) { winhost::CloseLibrary(library); }

void* FindSymbol(void* library, const char* name) { return winhost::FindExport(library, name); }

std::filesystem::path ProgramDir() { return winhost::ProgramDir(); }

const char* PluginFileName() { return "setupbridge32.dll"; }

void StartTrace(bool echo) { winhost::DebugOutput::Start(echo); }

bool HardwareSupported() { return false; }

bool OnHardware() { return false; }

bool UseHardware(const char*, const char*, bool, Msrs, std::string* error)
{
    *error = "there are no hardware libraries on Windows";
    return false;
}

} // namespace host
