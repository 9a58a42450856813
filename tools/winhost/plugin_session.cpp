// boardctl's session on Windows: selecting the board and loading
// setupbridge32.dll onto it, with the plug-in's debugger output kept by the
// host (and echoed for --trace).
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/boardctl/host.h"
#include "tools/winhost/support.h"

namespace boardctl {

namespace {
constexpr const char* kPluginFile = "setupbridge32.dll";
} // namespace

std::string DefaultPluginPath()
{
    if (const char* env = std::getenv("BOARDCTL_PLUGIN"); env && *env)
        return env;
    return (winhost::ProgramDir() / kPluginFile).string();
}

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error)
{
    auto fail = [&](std::string message) -> std::unique_ptr<Session> {
        if (error)
            *error = std::move(message);
        return nullptr;
    };

    std::unique_ptr<Session> session(new Session);
    session->m_boardDir = options.boardDir.empty() ? vboard::DefaultBoardDir() : options.boardDir;
    session->m_pluginPath = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;

    // The board must be chosen before the plug-in loads: its attach routine
    // already reads the hardware.
    std::string why;
    if (!vboard::UseBoard(session->m_boardDir, &why))
        return fail(fmt::format("cannot use the board {}: {}", session->m_boardDir, why));

    winhost::DebugOutput::Start(options.trace);
    qelma::ClearRegistrations();
    session->m_library = winhost::OpenLibrary(session->m_pluginPath, &why);
    if (!session->m_library)
        return fail(fmt::format("cannot load the plug-in {}: {} (set BOARDCTL_PLUGIN or --plugin to its path)",
            session->m_pluginPath, why));
    if (qelma::Registered().empty())
        return fail(fmt::format("the plug-in {} registered no items", session->m_pluginPath));
    session->m_catalogue = Catalogue::FromRegistrations(qelma::Registered());
    return session;
}

Session::~Session()
{
    if (m_library) {
        // The callbacks die with the library.
        qelma::ClearRegistrations();
        winhost::CloseLibrary(m_library);
    }
}

} // namespace boardctl
