// The trace sink of both kernel32 libraries, the virtual board's and the one
// for real machines: OutputDebugStringA appends, the host reads back.
#include "platform/kernel32/trace_sink.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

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

void AppendDebugOutput(const char* text)
{
    auto& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    if (sink.lines.size() >= kMaxLines)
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

} // namespace kernel32
