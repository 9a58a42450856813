// For hosts: choosing the hardware library and asking it about the machine.
//
// A process runs on one libNEXD.so and one libkernel32.so, found by name when
// it starts. To run on the hardware library a host that was started on the
// virtual board runs itself again with the hardware library's folder first in
// LD_LIBRARY_PATH (and NEXD_HARDWARE_WRITES=1 when writes are asked for); the
// virtual board is then never loaded. The status calls are found by name, as
// only the hardware library has them.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hardware {

// Set in the environment of the second run, so that a library folder that
// does not hold the hardware library cannot make a host run itself for ever.
inline constexpr const char* kReexecMarker = "NEXD_HARDWARE_REEXEC";

struct Status {
    std::string machine;
    bool supportedBoard = false;
    bool writesEnabled = false;
    std::string writeLog;
    std::string missingRights; // empty when the process has every right it needs
    std::string msrProblem;    // empty when MSRs can be reached
};

namespace detail {
template <typename Fn>
Fn Find(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}
} // namespace detail

// Whether this process runs on the hardware library.
[[nodiscard]] inline bool Active() { return detail::Find<const char* (*)()>("NEXD_HardwareMachine") != nullptr; }

// What the hardware library says; only meaningful when Active().
[[nodiscard]] inline Status QueryStatus()
{
    Status s;
    auto text = [](const char* name) {
        auto fn = detail::Find<const char* (*)()>(name);
        const char* t = fn ? fn() : nullptr;
        return std::string(t ? t : "");
    };
    auto flag = [](const char* name) {
        auto fn = detail::Find<int (*)()>(name);
        return fn && fn() != 0;
    };
    s.machine = text("NEXD_HardwareMachine");
    s.supportedBoard = flag("NEXD_HardwareSupportedBoard");
    s.writesEnabled = flag("NEXD_HardwareWritesEnabled");
    s.writeLog = text("NEXD_HardwareWriteLog");
    s.missingRights = text("NEXD_HardwareMissingRights");
    s.msrProblem = text("NEXD_HardwareMsrProblem");
    return s;
}

// The folder of the hardware library: $NEXD_HARDWARE_DIR, the build's own
// (when given and present), else "hardware" next to the program.
[[nodiscard]] inline std::string LibraryDir(const char* buildDir)
{
    if (const char* env = std::getenv("NEXD_HARDWARE_DIR"); env && *env)
        return env;
    if (buildDir && std::filesystem::exists(std::filesystem::path(buildDir) / "libNEXD.so"))
        return buildDir;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("hardware") : (self.parent_path() / "hardware").string();
}

// Runs this program again, with the same arguments, on the hardware library.
// Returns only on failure, with the reason.
[[nodiscard]] inline std::string RunOnHardware(const char* buildDir, bool writes)
{
    if (std::getenv(kReexecMarker))
        return "the hardware library was asked for but not loaded: " + LibraryDir(buildDir)
            + " does not hold it (set NEXD_HARDWARE_DIR to its folder)";
    std::string const dir = LibraryDir(buildDir);
    if (!std::filesystem::exists(std::filesystem::path(dir) / "libNEXD.so"))
        return "no hardware library in " + dir + " (set NEXD_HARDWARE_DIR to its folder)";

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty())
        return "cannot read this program's arguments";
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const char* old = std::getenv("LD_LIBRARY_PATH");
    std::string const path = old && *old ? dir + ":" + old : dir;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    setenv(kReexecMarker, "1", 1);
    // Writes are the host's flag alone, never an environment left over.
    if (writes)
        setenv("NEXD_HARDWARE_WRITES", "1", 1);
    else
        unsetenv("NEXD_HARDWARE_WRITES");
    execv("/proc/self/exe", argv.data());
    return "cannot run this program again on the hardware library";
}

} // namespace hardware
