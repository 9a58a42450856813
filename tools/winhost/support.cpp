/*
 * Wraps the Win32 calls for loading libraries and records the text this process sends to the
 * debugger. Start registers OnException, which runs on the thread that raised the exception and
 * appends to one shared Capture. Texts and Clear copy and empty that store under the same mutex.
 * Text sent before the first Start is not kept.
 */
#include "tools/winhost/support.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace winhost {
namespace {

std::string SystemMessage(DWORD code)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
    // On failure text is still null, which LocalFree accepts.
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

struct Capture {
    std::mutex mutex;
    std::vector<std::string> texts;
    // Atomic because the handler reads it without taking the mutex.
    std::atomic<bool> echo { false };
    std::once_flag installed;
};

// Never destroyed: the handler may run while the process exits.
Capture& TheCapture()
{
    static Capture* capture = new Capture;
    return *capture;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    // ExceptionInformation: the length of the text with its zero, and the text.
    if (record.ExceptionCode != DBG_PRINTEXCEPTION_C || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto length = static_cast<size_t>(record.ExceptionInformation[0]);
    const auto* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    if (!text)
        return EXCEPTION_CONTINUE_SEARCH;
    // The count includes the zero: "abc" arrives as 4 and 3 characters are kept. The test for 0
    // stops the subtraction from wrapping.
    std::string line(text, length > 0 ? length - 1 : 0);
    Capture& capture = TheCapture();
    if (capture.echo)
        std::fputs(line.c_str(), stderr);
    std::lock_guard lock(capture.mutex);
    capture.texts.push_back(std::move(line));
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

std::filesystem::path ProgramDir()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return {};
        // A result equal to the buffer size means the path was cut off, so 260 characters grow to
        // 520 and the call is repeated.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

void* OpenLibrary(const std::filesystem::path& path, std::string* error)
{
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module && error)
        *error = SystemMessage(GetLastError());
    return module;
}

void CloseLibrary(void* module)
{
    if (module)
        FreeLibrary(static_cast<HMODULE>(module));
}

void* FindExport(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void DebugOutput::Start(bool echo)
{
    Capture& capture = TheCapture();
    capture.echo = echo;
    // Registering twice would store each text twice, so a later Start only changes the echo. The 1
    // puts the handler first in the chain.
    std::call_once(capture.installed, [] { AddVectoredExceptionHandler(1, OnException); });
}

void DebugOutput::SetEcho(bool echo) { TheCapture().echo = echo; }

std::vector<std::string> DebugOutput::Texts()
{
    Capture& capture = TheCapture();
    std::lock_guard lock(capture.mutex);
    // Returns a copy made under the lock, so callers can walk it while other threads append.
    return capture.texts;
}

void DebugOutput::Clear()
{
    Capture& capture = TheCapture();
    std::lock_guard lock(capture.mutex);
    capture.texts.clear();
}

} // namespace winhost
