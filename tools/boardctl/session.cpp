// Selecting the board and loading the plug-in onto it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/kernel32/trace_sink.h"
#include "platform/hardware/select.h"
#include "platform/nexd/control.h"
#include "tools/boardctl/host.h"

namespace boardctl {
namespace {

constexpr const char* kPluginFile = "libsetupbridge32.so";

std::filesystem::path ProgramDir()
{
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

} // namespace

std::string DefaultPluginPath()
{
    if (const char* env = std::getenv("BOARDCTL_PLUGIN"); env && *env)
        return env;
#ifdef BOARDCTL_BUILD_PLUGIN
    if (std::filesystem::exists(BOARDCTL_BUILD_PLUGIN))
        return BOARDCTL_BUILD_PLUGIN;
#endif
    return (ProgramDir() / kPluginFile).string();
}

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error)
{
    auto fail = [&](std::string message) -> std::unique_ptr<Session> {
        if (error)
            *error = std::move(message);
        return nullptr;
    };

    std::unique_ptr<Session> session(new Session);
    session->m_boardDir = vboard::ToolBoardDir(options.boardDir);
    session->m_pluginPath = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;

    // The board must be chosen before the plug-in loads: its attach routine
    // already reads the hardware. On the hardware library there is none to
    // choose, but the process must have the rights the library needs.
    if (options.hardware || options.hardwareWrites) {
        if (!hardware::Active())
            return fail(hardware::RunOnHardware(BOARDCTL_HARDWARE_DIR, options.hardwareWrites));
        hardware::Status const status = hardware::QueryStatus();
        if (!status.missingRights.empty())
            return fail(fmt::format("cannot run on the hardware of {}: missing {}", status.machine, status.missingRights));
        fmt::print(stderr, "boardctl: hardware: {}{}; writes {}; write log: {}\n", status.machine,
            status.supportedBoard ? " (the supported board)" : "", status.writesEnabled ? "allowed" : "refused",
            status.writeLog);
        if (!status.msrProblem.empty())
            fmt::print(stderr, "boardctl: hardware: MSRs cannot be reached: {}\n", status.msrProblem);
        session->m_boardDir = "(hardware)";
    } else {
        std::string why;
        if (!vboard::UseExistingBoard(session->m_boardDir, &why))
            return fail(why);
    }

    kernel32::EchoDebugOutputToStderr(options.trace);
    if (!session->Load(error))
        return nullptr;
    return session;
}

bool Session::Load(std::string* error)
{
    auto fail = [&](std::string message) {
        if (error)
            *error = std::move(message);
        return false;
    };
    qelma::ClearRegistrations();
    m_library = dlopen(m_pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        const char* reason = dlerror();
        return fail(fmt::format("cannot load the plug-in {}: {} (set BOARDCTL_PLUGIN or --plugin to its path)",
            m_pluginPath, reason ? reason : "unknown reason"));
    }
    if (qelma::Registered().empty())
        return fail(fmt::format("the plug-in {} registered no items", m_pluginPath));
    m_catalogue = Catalogue::FromRegistrations(qelma::Registered());
    return true;
}

void Session::Unload()
{
    m_catalogue = Catalogue();
    if (m_library) {
        // The callbacks die with the library.
        qelma::ClearRegistrations();
        dlclose(m_library);
        m_library = nullptr;
    }
}

bool Session::Reattach(std::string* error)
{
    Unload();
    // On the hardware there is no board directory: the plug-in's new attach
    // reads the firmware again by itself.
    if (hardware::Active())
        return Load(error);
    // The board too is opened again, so that nothing this process cached
    // stands in for what the board directory holds.
    vboard::CloseBoard();
    std::string why;
    if (!vboard::UseBoard(m_boardDir, &why)) {
        if (error)
            *error = fmt::format("cannot use the board {}: {}", m_boardDir, why);
        return false;
    }
    return Load(error);
}

Session::~Session() { Unload(); }

} // namespace boardctl
