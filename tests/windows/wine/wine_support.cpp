#include "tests/windows/wine/wine_support.h"

#include <windows.h>

#include "tools/winhost/support.h"

namespace winetest {
namespace {

// One argument as CreateProcess's command-line parser reads it back.
std::wstring Quote(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

} // namespace

namespace {

// Files that are still open or mapped cannot be deleted on Windows, and
// remove_all keeps retrying them there: each entry is removed once, deepest
// first, and what cannot go is left.
void RemoveOnce(const std::filesystem::path& root)
{
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path());
    for (auto at = paths.rbegin(); at != paths.rend(); ++at)
        std::filesystem::remove(*at, ec);
    std::filesystem::remove(root, ec);
}

} // namespace

// A directory of its own for every instance: a board an earlier test used
// may still be open in this process (its mappings outlive the test).
ScratchDir::ScratchDir(const std::string& name)
{
    static int instances = 0;
    path_ = std::filesystem::temp_directory_path()
        / (name + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++instances));
    RemoveOnce(path_);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() { RemoveOnce(path_); }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    ProgramRun run;
    const std::filesystem::path path = winhost::ProgramDir() / program;
    std::wstring commandLine = Quote(path.wstring());
    for (const auto& argument : arguments)
        commandLine += L" " + Quote(std::filesystem::path(argument).wstring());

    SECURITY_ATTRIBUTES inherit { sizeof inherit, nullptr, TRUE };
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process {};
    const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
        &startup, &process);
    CloseHandle(writeEnd);
    if (started) {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
            run.output.append(chunk, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.exitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        run.output = "cannot start " + path.string();
    }
    CloseHandle(readEnd);
    return run;
}

} // namespace winetest
