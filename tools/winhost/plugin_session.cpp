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
    session->m_boardDir = vboard::ToolBoardDir(options.boardDir);
    session->m_pluginPath = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;

    // The board must be chosen before the plug-in loads: its attach routine
    // already reads the hardware.
    std::string why;
    if (!vboard::UseExistingBoard(session->m_boardDir, &why))
        return fail(why);

    winhost::DebugOutput::Start(options.trace);
    if (!session->Load(error))
        return nullptr;
    return session;
}

bool Session::Load(std::string* error)
{
    std::string why;
    qelma::ClearRegistrations();
    m_library = winhost::OpenLibrary(m_pluginPath, &why);
    if (!m_library) {
        if (error)
            *error = fmt::format("cannot load the plug-in {}: {} (set BOARDCTL_PLUGIN or --plugin to its path)",
                m_pluginPath, why);
        return false;
    }
    if (qelma::Registered().empty()) {
        if (error)
            *error = fmt::format("the plug-in {} registered no items", m_pluginPath);
        return false;
    }
    m_catalogue = Catalogue::FromRegistrations(qelma::Registered());
    return true;
}

void Session::Unload()
{
    m_catalogue = Catalogue();
    if (m_library) {
        // The callbacks die with the library.
        qelma::ClearRegistrations();
        winhost::CloseLibrary(m_library);
        m_library = nullptr;
    }
}

bool Session::Reattach(std::string* error)
{
    Unload();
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
