/*
 * Keeps a 4 KiB register image for each bus 0 function and mirrors those images into a memory
 * window covering every decoded bus. Render copies the registers into the window and remembers
 * what it showed; Commit compares the window with that copy and sends only the changed bytes
 * through WriteByte, which applies the writable masks. Read and Write reach the same registers
 * without going through the window. Reset loads only the registers, so the window shows power-on
 * values after a later Render, such as the one Populate does.
 */
#include "platform/nexd/devices/pci_config.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

// Stores the low size bytes of value in little-endian order: 0x8086 at register 0 puts 0x86 at
// offset 0 and 0x80 at offset 1. The caller must keep reg + size within the vector, as nothing is
// checked here.
void Put(std::vector<uint8_t>& config, uint16_t reg, uint32_t value, unsigned size)
{
    for (unsigned i = 0; i < size; ++i)
        config[reg + i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> Header(uint16_t deviceId, uint16_t command, uint32_t classCode)
{
    std::vector<uint8_t> config(PciConfigSpace::kFunctionSize, 0);
    Put(config, 0x00, 0x8086, 2);           // vendor
    Put(config, 0x02, deviceId, 2);
    Put(config, 0x04, command, 2);
    // The class code fills the upper three bytes: 0x060000 gives 0x06000001, stored as 01 00 00 06
    // from offset 0x08.
    Put(config, 0x08, 0x01 | classCode << 8, 4); // revision 1, class code
    return config;
}

} // namespace

// The functions on bus 0.
const PciConfigSpace::Function PciConfigSpace::kFunctions[kSlots] = {
    { Slot::HostBridge, 0, 0, "host_bridge" },
    { Slot::Graphics, 2, 0, "graphics" },
    { Slot::Smbus, 31, 4, "smbus" },
};

// The bits software can change; every other bit of the functions is
// read-only (ids, class codes, the locked GGC and DEVEN, the fixed SMBus base).
const PciConfigSpace::WritableBits PciConfigSpace::kWritable[] = {
    { Slot::HostBridge, 0x04, 0x06 }, // command: memory space, bus master
    { Slot::Graphics, 0x04, 0x07 },   // command: I/O, memory, bus master
    { Slot::Graphics, 0x05, 0x04 },   // command: interrupt disable
    { Slot::Smbus, 0x04, 0x01 },      // command: I/O space
    { Slot::Smbus, 0x40, 0x1F },      // HOSTC: host enable, SMI enable, I2C, soft reset, SPD write disable
};

PciConfigSpace::PciConfigSpace(Board& board, const nlohmann::json& description, uint16_t smbusIoBase)
    : Device(board, "pci")
    , buses_(static_cast<uint32_t>(ParseU64(description, "buses", 1)))
    , regs_(Shared<Registers>())
{
    // The bus number has 8 bits in the address, so 256 buses of 1 MiB is the largest window, and
    // page >> 8 in Render and Commit then fits a uint8_t.
    if (buses_ < 1 || buses_ > 256)
        throw std::runtime_error("pci.buses must be 1 to 256");
    // A section missing from the description becomes an empty object, so each of its fields takes
    // the default given below.
    auto part = [&](const char* key) { return description.value(key, nlohmann::json::object()); };
    const auto host = part("host_bridge"), gfx = part("graphics"), smbus = part("smbus");

    reset_[size_t(Slot::HostBridge)] = Header(uint16_t(ParseU64(host, "device_id", 0x7A00)), 0x0006, 0x060000);
    Put(reset_[size_t(Slot::HostBridge)], uint16_t(HostBridgeRegister::Ggc), uint32_t(ParseU64(host, "ggc", 0x00C1)), 2);
    Put(reset_[size_t(Slot::HostBridge)], uint16_t(HostBridgeRegister::Deven), uint32_t(ParseU64(host, "deven", 0x00000019)), 4);
    reset_[size_t(Slot::Graphics)] = Header(uint16_t(ParseU64(gfx, "device_id", 0x7A60)), 0x0007, 0x030000);
    reset_[size_t(Slot::Smbus)] = Header(uint16_t(ParseU64(smbus, "device_id", 0x7AA3)), 0x0001, 0x0C0500);
    // Bit 0 set marks the base as an I/O space address; Status strips it again before printing.
    Put(reset_[size_t(Slot::Smbus)], 0x20, uint32_t(smbusIoBase) | 1, 4);
    Put(reset_[size_t(Slot::Smbus)], 0x40, 0x01, 1);
    // These buffers must have their full size before the window is registered, because Render
    // copies 4096 bytes straight into them.
    for (auto& s : shown_)
        s.assign(kFunctionSize, 0);

    window_ = board.Memory().AddDevice("pci_config", kBase, uint64_t(buses_) << 20,
        MemoryOps { [this](uint64_t offset, uint64_t length) { Render(offset, length); },
            [this](uint64_t offset, uint64_t length) { Commit(offset, length); } });
}

// Returns the table row for an address whether or not the function is enabled, so callers test
// Enabled as well. Buses other than 0 have no functions even when the window covers them.
const PciConfigSpace::Function* PciConfigSpace::Find(uint8_t bus, uint8_t device, uint8_t function) const
{
    if (bus != 0)
        return nullptr;
    for (const Function& f : kFunctions) {
        if (f.device == device && f.function == function)
            return &f;
    }
    return nullptr;
}

// Looks at the live DEVEN register rather than the description, so the answer follows what Reset
// loaded. The default 0x19 has bit 4 set and shows the graphics function; 0x09 would hide it.
bool PciConfigSpace::Enabled(Slot slot) const
{
    if (slot != Slot::Graphics)
        return true;
    uint32_t deven = 0;
    std::memcpy(&deven, &regs_.config[size_t(Slot::HostBridge)][uint16_t(HostBridgeRegister::Deven)], 4);
    return deven & DEVEN_D2EN;
}

bool PciConfigSpace::Present(uint8_t bus, uint8_t device, uint8_t function) const
{
    const Function* f = Find(bus, device, function);
    return f && Enabled(f->slot);
}

uint64_t PciConfigSpace::Address(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg)
{
    // The masks keep an oversized device, function or register from spilling into the neighbouring
    // field. Bus 0, device 31, function 4, register 0x40 gives 0xC00FC040.
    return kBase | uint64_t(bus) << 20 | uint64_t(device & 0x1F) << 15 | uint64_t(function & 7) << 12 | (reg & 0xFFF);
}

uint32_t PciConfigSpace::Read(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned size) const
{
    const Function* f = Find(bus, device, function);
    // An access running past the end of the 4 KiB is treated like a missing function, so it can't
    // reach the next function's registers.
    if (!f || !Enabled(f->slot) || reg + size > kFunctionSize)
        return SizeMask(size);
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= uint32_t(regs_.config[size_t(f->slot)][reg + i]) << (8 * i);
    return value;
}

void PciConfigSpace::Write(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value, unsigned size)
{
    const Function* f = Find(bus, device, function);
    if (!f || !Enabled(f->slot) || reg + size > kFunctionSize)
        return;
    // Going byte by byte lets one write cover registers with different masks. Writing 0x0400 to
    // the graphics command as two bytes clears the three low enables and sets interrupt disable.
    for (unsigned i = 0; i < size; ++i)
        WriteByte(f->slot, uint16_t(reg + i), uint8_t(value >> (8 * i)));
    const uint64_t at = Address(bus, device, function, 0) - kBase;
    if (at < uint64_t(buses_) << 20)
        Render(at, kFunctionSize);
}

// Merges the writable bits into the register and drops the rest; a byte without a row in kWritable
// is left alone. Writing 0xFF to SMBus register 0x40 at its reset value 0x01 leaves 0x1F.
void PciConfigSpace::WriteByte(Slot slot, uint16_t reg, uint8_t value)
{
    for (const WritableBits& w : kWritable) {
        if (w.slot == slot && w.reg == reg) {
            uint8_t& b = regs_.config[size_t(slot)][reg];
            b = uint8_t((b & ~w.mask) | (value & w.mask));
            return;
        }
    }
}

// Refreshes each whole page the range touches, even if it starts or ends inside one, and stops at
// the end of the window.
void PciConfigSpace::Render(uint64_t offset, uint64_t length)
{
    const uint64_t end = std::min(offset + length, uint64_t(buses_) << 20);
    for (uint64_t page = offset / kFunctionSize; page * kFunctionSize < end; ++page) {
        uint8_t* at = window_ + page * kFunctionSize;
        // The page number holds bus, device and function as 8, 5 and 3 bits: page 0xFC is bus 0,
        // device 31, function 4.
        const Function* f = Find(uint8_t(page >> 8), uint8_t((page >> 3) & 0x1F), uint8_t(page & 7));
        if (f && Enabled(f->slot)) {
            std::memcpy(at, regs_.config[size_t(f->slot)], kFunctionSize);
            // Commit takes this copy as its baseline, so it has to be updated whenever the window
            // page is.
            std::memcpy(shown_[size_t(f->slot)].data(), at, kFunctionSize);
        } else {
            std::memset(at, 0xFF, kFunctionSize);
        }
    }
}

void PciConfigSpace::Commit(uint64_t offset, uint64_t length)
{
    const uint64_t end = std::min(offset + length, uint64_t(buses_) << 20);
    for (uint64_t page = offset / kFunctionSize; page * kFunctionSize < end; ++page) {
        const Function* f = Find(uint8_t(page >> 8), uint8_t((page >> 3) & 0x1F), uint8_t(page & 7));
        if (!f || !Enabled(f->slot))
            continue;
        const uint8_t* at = window_ + page * kFunctionSize;
        const std::vector<uint8_t>& shown = shown_[size_t(f->slot)];
        for (uint32_t reg = 0; reg < kFunctionSize; ++reg) {
            // Only bytes that differ from the last render count as written. Writing back the whole
            // page would undo changes made to other registers in the shared state since then.
            if (at[reg] != shown[reg])
                WriteByte(f->slot, uint16_t(reg), at[reg]);
        }
    }
    // Rendering again puts the true values back where the caller changed read-only bits or wrote
    // to a missing function.
    Render(offset, length);
}

void PciConfigSpace::Reset()
{
    for (size_t s = 0; s < kSlots; ++s)
        std::memcpy(regs_.config[s], reset_[s].data(), kFunctionSize);
}

void PciConfigSpace::Populate() { Render(0, uint64_t(buses_) << 20); }

nlohmann::json PciConfigSpace::Status() const
{
    nlohmann::json functions = nlohmann::json::object();
    for (const Function& row : kFunctions) {
        if (!Present(0, row.device, row.function)) {
            functions[row.name] = "absent";
            continue;
        }
        functions[row.name] = { { "bdf", fmt::format("00:{:02x}.{}", row.device, row.function) },
            { "id", fmt::format("{:04x}:{:04x}", Read(0, row.device, row.function, 0, 2), Read(0, row.device, row.function, 2, 2)) },
            { "command", fmt::format("{:#06x}", Read(0, row.device, row.function, 4, 2)) } };
    }
    // The host bridge is always enabled, so its entry is an object that can take more keys. An
    // absent function's entry is a plain string, and indexing that by key would throw.
    functions["host_bridge"]["ggc"] = fmt::format("{:#06x}", Read(0, 0, 0, uint16_t(HostBridgeRegister::Ggc), 2));
    functions["host_bridge"]["deven"] = fmt::format("{:#010x}", Read(0, 0, 0, uint16_t(HostBridgeRegister::Deven), 4));
    if (Present(0, 31, 4))
        functions["smbus"]["io_base"] = fmt::format("{:#06x}", Read(0, 31, 4, 0x20, 4) & ~0xFu);
    const uint32_t ggc = Read(0, 0, 0, uint16_t(HostBridgeRegister::Ggc), 2);
    const uint32_t deven = Read(0, 0, 0, uint16_t(HostBridgeRegister::Deven), 4);
    // Both conditions must hold: with GGC 0x00C1 and DEVEN 0x19 this is true, while GGC 0x00C3
    // sets the disable bit and makes it false.
    return { { "base", fmt::format("{:#010x}", kBase) }, { "buses", buses_ },
        { "integrated_graphics", !(ggc & GGC_IVD) && (deven & DEVEN_D2EN) }, { "functions", functions } };
}

} // namespace vboard
