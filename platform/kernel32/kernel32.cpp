// kernel32 stand-in: debugger output to a sink the host reads back, the clock
// and the firmware-table service of the virtual board.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/services.h"

namespace kernel32 {
namespace {

// The sink keeps the newest kMaxLines texts and drops older ones, so that a
// long-running host (or a fuzz run) that never clears it stays bounded.
constexpr size_t kMaxLines = 65536;

struct Sink {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool echo = false;
};

Sink& TheSink()
{
    static Sink sink;
    return sink;
}

// The module handle LoadLibraryA hands out for "kernel32.dll".
char kernel32Module;

uint32_t PLATFORM_CALL GetSystemFirmwareTableImpl(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    return vboard::services::GetSystemFirmwareTable(provider, tableId, buffer, size);
}

} // namespace

std::vector<std::string> DebugOutput()
{
    std::lock_guard lock(TheSink().mutex);
    return { TheSink().lines.begin(), TheSink().lines.end() };
}

void ClearDebugOutput()
{
    std::lock_guard lock(TheSink().mutex);
    TheSink().lines.clear();
}

void EchoDebugOutputToStderr(bool on)
{
    std::lock_guard lock(TheSink().mutex);
    TheSink().echo = on;
}

} // namespace kernel32

extern "C" {

PLATFORM_IMPORT void PLATFORM_CALL OutputDebugStringA(const char* text)
{
    auto& sink = kernel32::TheSink();
    std::lock_guard lock(sink.mutex);
    if (sink.lines.size() >= kernel32::kMaxLines)
        sink.lines.pop_front();
    sink.lines.emplace_back(text ? text : "");
    if (sink.echo && text) {
        // Each message on a line of its own, as a debug-output viewer shows
        // them, even one that carries no line end.
        std::fputs(text, stderr);
        const size_t length = std::strlen(text);
        if (length == 0 || text[length - 1] != '\n')
            std::fputc('\n', stderr);
    }
}

PLATFORM_IMPORT void PLATFORM_CALL Sleep(uint32_t milliseconds) { vboard::services::Sleep(milliseconds); }

PLATFORM_IMPORT uint32_t PLATFORM_CALL GetTickCount(void) { return vboard::services::GetTickCount(); }

PLATFORM_IMPORT void* PLATFORM_CALL LoadLibraryA(const char* name)
{
    if (name && strcasecmp(name, "kernel32.dll") == 0)
        return &kernel32::kernel32Module;
    return nullptr;
}

PLATFORM_IMPORT void* PLATFORM_CALL GetProcAddress(void* module, const char* name)
{
    if (module != &kernel32::kernel32Module || !name)
        return nullptr;
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0 && vboard::services::HasSystemFirmwareTable())
        return reinterpret_cast<void*>(&kernel32::GetSystemFirmwareTableImpl);
    return nullptr;
}

} // extern "C"
