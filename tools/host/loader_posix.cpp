// The host's system interface on Linux: dlopen, /proc/self/exe, the kernel32
// library's trace sink and the hardware libraries.
#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/hardware/select.h"
#include "platform/kernel32/trace_sink.h"
#include "tools/host/loader.h"

namespace host {

void* OpenLibrary(const std::filesystem::path& path, std::string* error)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && error) {
        const char* reason = dlerror();
        *error = reason ? reason : "unknown reason";
    }
    return library;
}

void CloseLibrary(void* library)
{
    if (library)
        dlclose(library);
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

std::filesystem::path ProgramDir()
{
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

const char* PluginFileName() { return "libsetupbridge32.so"; }

void StartTrace(bool echo) { kernel32::EchoDebugOutputToStderr(echo); }

bool HardwareSupported() { return true; }

bool OnHardware() { return hardware::Active(); }

bool UseHardware(const char* program, const char* hardwareDir, bool writes, Msrs msrs, std::string* error)
{
    if (!hardware::Active()) {
        *error = hardware::RunOnHardware(hardwareDir, writes);
        return false;
    }
    hardware::Status const status = hardware::QueryStatus();
    if (!status.missingRights.empty()) {
        *error = fmt::format("cannot run on the hardware of {}: missing {}", status.machine, status.missingRights);
        return false;
    }
    fmt::print(stderr, "{}: hardware: {}{}; writes {}; write log: {}\n", program, status.machine,
        status.supportedBoard ? " (the supported board)" : "", status.writesEnabled ? "allowed" : "refused",
        status.writeLog);
    if (msrs == Msrs::Used && !status.msrProblem.empty())
        fmt::print(stderr, "{}: hardware: MSRs cannot be reached: {}\n", program, status.msrProblem);
    return true;
}

} // namespace host
