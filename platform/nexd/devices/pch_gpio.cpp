/*
 * Keeps the pads' registers in board-wide state and mirrors them in a memory window. Render draws
 * the current words into the window and remembers them in shown_; when a mapping is released,
 * Commit compares the window with shown_ and stores the words that differ. Direct setters change
 * the same state and draw the pad again. Wiring gathered by the constructor and DefinePad reaches
 * the registers only through Reset, and Populate then draws whatever they hold.
 */
#include "platform/nexd/devices/pch_gpio.h"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

// The twenty pad groups: sideband port id, offset of the first pad's DW0 in
// the community, number of pads.
constexpr GpioGroupInfo kGroups[] = {
    { 0x6E, 0x0700, 25 }, // 0: rails' select lines among them
    { 0x6E, 0x0890, 23 }, // 1
    { 0x6E, 0x0A00, 12 }, // 2
    { 0x6E, 0x0AC0, 27 }, // 3
    { 0x6E, 0x0C70, 8 },  // 4
    { 0x6D, 0x0700, 24 }, // 5
    { 0x6D, 0x0880, 8 },  // 6
    { 0x6D, 0x0900, 24 }, // 7
    { 0x6C, 0x0700, 17 }, // 8
    { 0x6B, 0x0700, 9 },  // 9
    { 0x6B, 0x0790, 16 }, // 10
    { 0x6B, 0x0890, 24 }, // 11
    { 0x6B, 0x0A10, 84 }, // 12
    { 0x6A, 0x0700, 8 },  // 13
    { 0x6A, 0x0780, 23 }, // 14
    { 0x6A, 0x08F0, 15 }, // 15
    { 0x6A, 0x09E0, 24 }, // 16
    { 0x69, 0x0700, 25 }, // 17
    { 0x69, 0x0890, 9 },  // 18
    { 0x69, 0x0920, 14 }, // 19
};
constexpr size_t kGroupCount = std::size(kGroups);

// Index of each group's first pad in the board's pad array.
constexpr std::array<uint16_t, kGroupCount + 1> kFirstIndex = [] {
    // Running sum of the pad counts: 0, 25, 48 and so on, so pad 3 of group 1 has index 28. The
    // extra last entry holds the total, which ends the search in WindowOffset.
    std::array<uint16_t, kGroupCount + 1> first {};
    for (size_t g = 0; g < kGroupCount; ++g)
        first[g + 1] = uint16_t(first[g] + kGroups[g].padCount);
    return first;
}();

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

std::string ModeName(uint32_t dw0)
{
    // A pad with both buffers on is reported as an output.
    const bool rx = !(dw0 & GPIO_DW0_RX_DISABLE), tx = !(dw0 & GPIO_DW0_TX_DISABLE);
    if (tx)
        return (dw0 & GPIO_DW0_TX_STATE) ? "output high" : "output low";
    return rx ? "input" : "off";
}

} // namespace

PchGpio::PchGpio(Board& board, const nlohmann::json& description)
    : Device(board, "gpio")
    , regs_(Shared<Registers>())
    , shown_(2 * kPads, 0)
{
    // The shared state and shown_ are sized by kPads, so a change to the group table must change
    // that constant too.
    static_assert(kFirstIndex[kGroupCount] == kPads);
    const nlohmann::json pads = description.value("pads", nlohmann::json::object());
    for (const auto& [key, pad] : pads.items()) {
        const uint32_t id = static_cast<uint32_t>(ParseU64(nlohmann::json(key)));
        DefinePad(id, pad.value("name", key), static_cast<uint32_t>(ParseU64(pad, "dw0", kDefaultDw0)), ParseU64(pad, "input", 0) != 0);
        Wired& w = wired_.back();
        // DefinePad adds entries with this flag clear; once it is set, a later DefinePad for the
        // same pad returns without changing anything.
        w.described = true;
        if (pad.contains("rail")) {
            const auto& r = pad.at("rail");
            w.hasRail = true;
            w.rail = { r.value("name", w.name), static_cast<int32_t>(ParseU64(r.at("low_mv"))), static_cast<int32_t>(ParseU64(r.at("high_mv"))) };
        }
    }
    window_ = board.Memory().AddDevice("pch_gpio", kWindowBase, kWindowSize,
        MemoryOps { [this](uint64_t offset, uint64_t length) { Render(offset, length); },
            [this](uint64_t offset, uint64_t length) { Commit(offset, length); } });
}

void PchGpio::DefinePad(uint32_t pad, std::string name, uint32_t resetDw0, bool input)
{
    if (Index(pad) < 0)
        throw std::runtime_error(fmt::format("gpio: pad {:#010x} does not exist", pad));
    if (const Wired* w = FindWired(pad)) {
        // The description's word on a pad wins over a device's.
        if (w->described)
            return;
        throw std::runtime_error(fmt::format("gpio: pad {:#010x} is wired twice", pad));
    }
    // Only records the wiring: the pad's registers take these values at the next Reset.
    wired_.push_back({ pad, std::move(name), resetDw0, input, false, false, {} });
}

const GpioGroupInfo* PchGpio::Group(uint32_t pad)
{
    const uint32_t group = (pad >> 16) & 0xFF;
    return group < kGroupCount ? &kGroups[group] : nullptr;
}

// Bits 16-23 select the group and bits 0-7 the pad; the other bits are ignored. Group 4 has 8
// pads, so number 8 there gives -1.
int PchGpio::Index(uint32_t pad)
{
    const GpioGroupInfo* g = Group(pad);
    const uint32_t number = pad & 0xFF;
    if (!g || number >= g->padCount)
        return -1;
    return kFirstIndex[(pad >> 16) & 0xFF] + int(number);
}

// Needs an index from 0 to kPads - 1, since the search has no other bound. For pad 0x08000014,
// index 20 lies in group 0: port 0x6E gives 0x50000 and the pad 0x700 + 20 * 16 = 0x840, so the
// offset is 0x50840 and the address 0xE06E0840.
uint64_t PchGpio::WindowOffset(int index)
{
    size_t g = 0;
    while (kFirstIndex[g + 1] <= index)
        ++g;
    return uint64_t(kGroups[g].portId - kFirstPort) << 16 | (kGroups[g].firstPadOffset + uint32_t(index - kFirstIndex[g]) * kPadStride);
}

uint64_t PchGpio::Dw0Address(uint32_t pad)
{
    const int index = Index(pad);
    return index < 0 ? 0 : kWindowBase + WindowOffset(index);
}

const PchGpio::Wired* PchGpio::FindWired(uint32_t pad) const
{
    for (const Wired& w : wired_) {
        // Compares indices because ids that differ only in ignored bits mean the same pad.
        if (Index(w.pad) == Index(pad))
            return &w;
    }
    return nullptr;
}

uint32_t PchGpio::Visible(int index) const
{
    const PadState& p = regs_.pads[index];
    const uint32_t dw0 = p.dw0 & ~GPIO_DW0_RX_STATE;
    bool rx = false;
    // With the output buffer off, 0x44000200 and a high outside level read as 0x44000202. With
    // both buffers on, 0x44000001 reads as 0x44000003, whatever the outside level.
    if (!(dw0 & GPIO_DW0_RX_DISABLE))
        rx = (dw0 & GPIO_DW0_TX_DISABLE) ? p.input != 0 : (dw0 & GPIO_DW0_TX_STATE) != 0;
    return dw0 | (rx ? uint32_t(GPIO_DW0_RX_STATE) : 0u);
}

void PchGpio::ApplyDw0(int index, uint32_t value)
{
    PadState& p = regs_.pads[index];
    // RX state is dropped before the comparison, so a write that flips only that bit neither
    // changes the pad nor counts as a write.
    value &= ~GPIO_DW0_RX_STATE;
    if (value != p.dw0) {
        p.dw0 = value;
        p.writes++;
    }
}

void PchGpio::Render(uint64_t offset, uint64_t length)
{
    for (int i = 0; i < int(kPads); ++i) {
        const uint64_t at = WindowOffset(i);
        // Skips pads whose two words lie wholly outside the range; a pad that is partly covered is
        // drawn in full.
        if (at + 8 <= offset || at >= offset + length)
            continue;
        // shown_ must hold exactly what goes into the window, because Commit takes any difference
        // from it as a write by software.
        shown_[2 * i] = Visible(i);
        shown_[2 * i + 1] = regs_.pads[i].dw1;
        Store32(window_ + at, shown_[2 * i]);
        Store32(window_ + at + 4, shown_[2 * i + 1]);
    }
}

void PchGpio::Commit(uint64_t offset, uint64_t length)
{
    for (int i = 0; i < int(kPads); ++i) {
        const uint64_t at = WindowOffset(i);
        if (at + 8 <= offset || at >= offset + length)
            continue;
        const uint32_t dw0 = Load32(window_ + at), dw1 = Load32(window_ + at + 4);
        // Storing only changed words keeps an untouched word from overwriting a value another
        // process has put in the shared state since the last Render.
        if (dw0 != shown_[2 * i])
            ApplyDw0(i, dw0);
        if (dw1 != shown_[2 * i + 1])
            regs_.pads[i].dw1 = dw1;
    }
    // NOTE: stray writes outside the pads' words do not stick.
    std::memset(window_ + offset, 0, length);
    // Must follow both the loop, which still needs the written words, and the clearing. It also
    // puts back the computed RX state where software wrote another value.
    Render(offset, length);
}

uint32_t PchGpio::Dw0(uint32_t pad) const
{
    const int index = Index(pad);
    // All ones stands for a pad that does not exist.
    return index < 0 ? 0xFFFFFFFF : Visible(index);
}

void PchGpio::SetDw0(uint32_t pad, uint32_t value)
{
    const int index = Index(pad);
    if (index < 0)
        return;
    ApplyDw0(index, value);
    // Brings the window and shown_ up to date, so a later Commit doesn't mistake the old word for
    // a software write.
    Render(WindowOffset(index), 8);
}

uint32_t PchGpio::Dw1(uint32_t pad) const
{
    const int index = Index(pad);
    return index < 0 ? 0xFFFFFFFF : regs_.pads[index].dw1;
}

void PchGpio::SetInputLevel(uint32_t pad, bool level)
{
    const int index = Index(pad);
    if (index < 0)
        return;
    // The level is stored even while the output drives the pad, and shows in RX state once the
    // output buffer is off and the input buffer on.
    regs_.pads[index].input = level;
    Render(WindowOffset(index), 8);
}

bool PchGpio::DrivesHigh(uint32_t pad) const
{
    const int index = Index(pad);
    if (index < 0)
        return false;
    const uint32_t dw0 = regs_.pads[index].dw0;
    return !(dw0 & GPIO_DW0_TX_DISABLE) && (dw0 & GPIO_DW0_TX_STATE);
}

int32_t PchGpio::RailMv(uint32_t pad) const
{
    const Wired* w = FindWired(pad);
    if (!w || !w->hasRail)
        return 0;
    return DrivesHigh(pad) ? w->rail.highMv : w->rail.lowMv;
}

uint32_t PchGpio::WriteCount(uint32_t pad) const
{
    const int index = Index(pad);
    return index < 0 ? 0 : regs_.pads[index].writes;
}

void PchGpio::Reset()
{
    // Every pad first gets the default, with DW1, outside level and write count zero; wired pads
    // then get their own values. The index needs no check here, as DefinePad refuses pads that do
    // not exist.
    for (PadState& p : regs_.pads)
        p = PadState { kDefaultDw0, 0, 0, {}, 0 };
    for (const Wired& w : wired_) {
        PadState& p = regs_.pads[Index(w.pad)];
        p.dw0 = w.resetDw0 & ~GPIO_DW0_RX_STATE;
        p.input = w.input;
    }
}

void PchGpio::Populate()
{
    std::memset(window_, 0, kWindowSize);
    Render(0, kWindowSize);
}

nlohmann::json PchGpio::Status() const
{
    nlohmann::json pads = nlohmann::json::object();
    nlohmann::json rails = nlohmann::json::object();
    for (const Wired& w : wired_) {
        const uint32_t dw0 = Dw0(w.pad);
        // Entries are keyed by name, so of two pads with the same name the later one wired is
        // reported.
        pads[w.name] = { { "pad", fmt::format("{:#010x}", w.pad) }, { "address", fmt::format("{:#010x}", Dw0Address(w.pad)) },
            { "dw0", fmt::format("{:#010x}", dw0) }, { "mode", ModeName(dw0) } };
        if (w.hasRail)
            rails[w.rail.name] = { { "pad", fmt::format("{:#010x}", w.pad) }, { "level", DrivesHigh(w.pad) ? "high" : "low" },
                { "output_mv", RailMv(w.pad) } };
    }
    return { { "pads", pads }, { "rails", rails } };
}

} // namespace vboard
