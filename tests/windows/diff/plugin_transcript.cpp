// One scripted session of the plug-in, written as a transcript: attach; every
// registered item's descriptor and get; a set of each settable item to a
// second value and back; the sub-item list of the list-valued items. Each
// step records its status, value, buffer words and the trace lines the
// plug-in wrote meanwhile. The same source runs on Linux (libsetupbridge32.so)
// and under Wine (setupbridge32.dll); the windows preset compares the two
// transcripts byte for byte.
//
// The board is made from the same description on both sides, with the
// firmware-table fault that Wine's own GetSystemFirmwareTable shows (it
// answers 0 for ACPI), so that both sides meet the same firmware.
//
// Board time: the DLL imports the system's Sleep and GetTickCount, which the
// board binds to board time at the DLL's first call into it, so that both
// sides advance board time by each Sleep and tick step. Without the global
// lock (the firmware-table fault) every reading that drifts with board time
// answers STS_NOT_SUPPORT on both sides, and nothing else of the session
// depends on it; a second Linux run with another tick step checks that.
//
//   plugin_transcript BOARD_DIR TRANSCRIPT [TICK_STEP_MS]
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/nexd/control.h"
#include "tools/boardctl/host.h"
#if defined(_WIN32)
#    include "tools/winhost/support.h"
#else
#    include "platform/kernel32/trace_sink.h"
#endif

namespace {

std::string Description(const char* tickStepMs)
{
    std::string description = R"({"faults": {"firmware_table": "zero"})";
    if (tickStepMs)
        description += fmt::format(R"(, "clock": {{"tick_step_ms": {}}})", std::stoul(tickStepMs));
    return description + "}";
}

std::vector<std::string> TakeTraces()
{
#if defined(_WIN32)
    auto texts = winhost::DebugOutput::Texts();
    winhost::DebugOutput::Clear();
#else
    auto texts = kernel32::DebugOutput();
    kernel32::ClearDebugOutput();
#endif
    return texts;
}

void StartTraces()
{
#if defined(_WIN32)
    winhost::DebugOutput::Start(false);
    winhost::DebugOutput::Clear();
#else
    kernel32::ClearDebugOutput();
#endif
}

class Transcript {
public:
    explicit Transcript(std::ofstream& out) : out_(out) { }

    void Line(const std::string& text) { out_ << text << '\n'; }

    // The trace lines since the last step, escaped so that line ends show.
    void Traces()
    {
        for (const auto& text : TakeTraces()) {
            std::string escaped;
            for (unsigned char c : text) {
                if (c == '\r')
                    escaped += "\\r";
                else if (c == '\n')
                    escaped += "\\n";
                else if (c < 0x20 || c >= 0x7F)
                    escaped += fmt::format("\\x{:02X}", c);
                else
                    escaped += char(c);
            }
            Line("  trace " + escaped);
        }
    }

    void Answer(const char* what, const boardctl::Answer& answer)
    {
        std::string words;
        for (uint32_t word : answer.data)
            words += fmt::format(" {:08X}", word);
        Line(fmt::format("  {} {} value={}{}{}", what, boardctl::StatusName(answer.status), answer.value,
            answer.data.empty() ? "" : " data", words));
        Traces();
    }

private:
    std::ofstream& out_;
};

void Describe(Transcript& t, const boardctl::Item& item)
{
    t.Line(fmt::format("item {:08X} name={} flags={:08X} default={} range={},{},{} display={}..{}", item.id,
        item.name ? "\"" + *item.name + "\"" : "-", item.flags, item.defaultValue, item.rangeStart, item.rangeStep,
        item.rangeCount, item.displayMin, item.displayMax));
    for (size_t i = 0; i < item.options.size(); ++i)
        t.Line(fmt::format("  option {} \"{}\"", i, item.options[i]));
}

// A second value the item takes: the next index of its options or range.
int32_t SecondValue(const boardctl::Item& item, int32_t value)
{
    const uint32_t count = !item.options.empty() ? uint32_t(item.options.size()) : item.rangeCount;
    if (count > 1)
        return int32_t((uint32_t(value) + 1) % count);
    return value ^ 1;
}

void SetAndBack(Transcript& t, const boardctl::Item& item, const boardctl::Answer& before)
{
    constexpr uint32_t kFlags = SET_SAVE | SET_APPLY;
    if (item.IsList()) {
        const auto subs = boardctl::DecodeSubItems(item.id, before.data);
        if (!subs || subs->empty())
            return;
        for (const auto& sub : *subs)
            t.Line(fmt::format("  sub {} value={} flags={:08X} default={}", sub.key, sub.value, sub.flags,
                sub.defaultValue));
        const auto& first = subs->front();
        const boardctl::SubItemValue second[] = { { first.key, first.value + 1 } };
        t.Answer("set-list", boardctl::SetList(item, second, kFlags));
        t.Answer("get", boardctl::Get(item));
        const boardctl::SubItemValue back[] = { { first.key, first.value } };
        t.Answer("set-list-back", boardctl::SetList(item, back, kFlags));
        t.Answer("get", boardctl::Get(item));
        return;
    }
    const int32_t second = SecondValue(item, before.value);
    t.Answer(fmt::format("set {}", second).c_str(), boardctl::Set(item, second, kFlags));
    t.Answer("get", boardctl::Get(item));
    t.Answer(fmt::format("set-back {}", before.value).c_str(), boardctl::Set(item, before.value, kFlags));
    t.Answer("get", boardctl::Get(item));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: plugin_transcript BOARD_DIR TRANSCRIPT [TICK_STEP_MS]\n");
        return 2;
    }
    std::string error;
    if (!vboard::CreateBoard(argv[1], Description(argc == 4 ? argv[3] : nullptr), &error, true)) {
        std::fprintf(stderr, "cannot create the board %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    Transcript t(out);

    StartTraces();
    boardctl::SessionOptions options;
    options.boardDir = argv[1];
    auto session = boardctl::Session::Open(options, &error);
    if (!session) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    t.Line("attach");
    t.Traces();
    for (const auto& item : session->catalogue().Items()) {
        Describe(t, item);
        if (item.IsHeader())
            continue;
        const boardctl::Answer before = boardctl::Get(item);
        t.Answer("get", before);
        if (!item.IsReadOnly() && !item.IsReading())
            SetAndBack(t, item, before);
    }
    session.reset();
    t.Line("detach");
    t.Traces();
    out.close();
    vboard::CloseBoard();
    return out ? 0 : 1;
}
