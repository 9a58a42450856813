// Selecting the board and loading the plug-in onto it, on every system
// through the host's loader interface (tools/host/loader.h).
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/boardctl/host.h"
#include "tools/host/loader.h"

namespace boardctl {

std::string DefaultPluginPath()
{
    if (const char* env = std::getenv("BOARDCTL_PLUGIN"); env && *env)
        return env;
#ifdef BOARDCTL_BUILD_PLUGIN
    if (std::filesystem::exists(BOARDCTL_BUILD_PLUGIN))
        return BOARDCTL_BUILD_PLUGIN;
#endif
    return (host::ProgramDir() / host::PluginFileName()).string();
}

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error)
{
    auto fail = [&](std::string message) -> std::unique_ptr<Session> {
        if (error)
            *error = std::move(message);
        return nullptr;
    };

    std::unique_ptr<Session> session(new Session);
    session->boardDir_ = vboard::ToolBoardDir(options.boardDir);
    session->pluginPath_ = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;

    // The board must be chosen before the plug-in loads: its attach routine
    // already reads the hardware. On the hardware library there is none to
    // choose, but the process must have the rights the library needs.
    if ((options.hardware || options.hardwareWrites) && host::HardwareSupported()) {
        std::string why;
        if (!host::UseHardware("boardctl", BOARDCTL_HARDWARE_DIR, options.hardwareWrites, host::Msrs::Used, &why))
            return fail(why);
        session->boardDir_ = "(hardware)";
    } else {
        std::string why;
        if (!vboard::UseExistingBoard(session->boardDir_, &why))
            return fail(why);
    }

    host::StartTrace(options.trace);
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
    std::string why;
    library_ = host::OpenLibrary(pluginPath_, &why);
    if (!library_) {
        return fail(fmt::format("cannot load the plug-in {}: {} (set BOARDCTL_PLUGIN or --plugin to its path)",
            pluginPath_, why));
    }
    if (qelma::Registered().empty())
        return fail(fmt::format("the plug-in {} registered no items", pluginPath_));
    catalogue_ = Catalogue::FromRegistrations(qelma::Registered());
    return true;
}

void Session::Unload()
{
    catalogue_ = Catalogue();
    if (library_) {
        // The callbacks die with the library.
        qelma::ClearRegistrations();
        host::CloseLibrary(library_);
        library_ = nullptr;
    }
}

bool Session::Reattach(std::string* error)
{
    Unload();
    // On the hardware there is no board directory: the plug-in's new attach
    // reads the firmware again by itself.
    if (host::OnHardware())
        return Load(error);
    // The board too is opened again, so that nothing this process cached
    // stands in for what the board directory holds.
    vboard::CloseBoard();
    std::string why;
    if (!vboard::UseBoard(boardDir_, &why)) {
        if (error)
            *error = fmt::format("cannot use the board {}: {}", boardDir_, why);
        return false;
    }
    return Load(error);
}

Session::~Session() { Unload(); }

} // namespace boardctl
