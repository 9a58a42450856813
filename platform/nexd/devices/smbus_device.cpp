/*
 * Implements SMBus transfers over a 256-entry table, byCommand_, that maps a command to its
 * register definition; a null entry makes the transfer fail. Values, the byte pointer and the
 * write count live in the caller's Bank, whereas block reads answer from the fixed blocks_ list.
 * The definitions are held by pointer, so they must outlive this object.
 */
#include "platform/nexd/devices/smbus_device.h"

#include <fmt/format.h>
#include <stdexcept>

namespace vboard {

SmbusRegisterFile::SmbusRegisterFile(Bank& bank, std::span<const SmbusRegisterDefinition> definitions,
    std::span<const SmbusBlockDefinition> blocks, const SmbusRegisterDefinition* others)
    : bank_(bank)
    , definitions_(definitions)
    , blocks_(blocks)
{
    for (const SmbusRegisterDefinition& s : definitions_) {
        if (byCommand_[s.command])
            throw std::logic_error(fmt::format("SMBus register {:#04x} defined twice", s.command));
        byCommand_[s.command] = &s;
    }
    // The fallback definition fills only the gaps, so it has to come after the specific registers
    // are entered. RegisterDump does not list registers that exist only through it.
    if (others) {
        for (auto& definition : byCommand_) {
            if (!definition)
                definition = others;
        }
    }
    for (const SmbusBlockDefinition& b : blocks_) {
        if (b.bytes.empty() || b.bytes.size() > 32)
            throw std::logic_error(fmt::format("SMBus block {:#04x} must hold 1 to 32 bytes", b.command));
    }
}

// Replacing the whole bank also resets the pointer and write count, before the registers get their
// reset values.
void SmbusRegisterFile::ResetRegisters()
{
    bank_ = Bank {};
    for (size_t i = 0; i < 256; ++i)
        bank_.value[i] = byCommand_[i] ? byCommand_[i]->reset : 0;
}

// The bound is tested before the table is indexed: first 0xFE with count 3 fails at 0x100 instead
// of wrapping to 0x00. A count of 0 passes.
bool SmbusRegisterFile::Range(uint8_t first, size_t count) const
{
    for (size_t i = 0; i < count; ++i) {
        if (first + i > 0xFF || !byCommand_[first + i])
            return false;
    }
    return true;
}

bool SmbusRegisterFile::Quick(bool) { return true; }

bool SmbusRegisterFile::SendByte(uint8_t value)
{
    if (!byCommand_[value])
        return false;
    bank_.pointer = value;
    return true;
}

bool SmbusRegisterFile::ReceiveByte(uint8_t* value)
{
    if (!byCommand_[bank_.pointer])
        return false;
    *value = bank_.value[bank_.pointer];
    // NOTE: the pointer stops at the last register that exists.
    if (bank_.pointer < 0xFF && byCommand_[bank_.pointer + 1])
        bank_.pointer++;
    return true;
}

// The full range is checked before anything is stored, so a refused transfer changes nothing.
bool SmbusRegisterFile::Write(uint8_t command, std::span<const uint8_t> data)
{
    if (!Range(command, data.size()))
        return false;
    for (size_t i = 0; i < data.size(); ++i) {
        const SmbusRegisterDefinition& s = *byCommand_[command + i];
        uint8_t& reg = bank_.value[command + i];
        // Read-only bits keep their value and the write still succeeds: 0x01 with mask 0x00 stays
        // 0x01 after writing 0xFF.
        reg = uint8_t((reg & ~s.writable) | (data[i] & s.writable));
    }
    // Counts transfers, not bytes; Written runs after the last byte is stored, so it sees the new
    // values.
    bank_.writes++;
    Written(command, data.size());
    return true;
}

bool SmbusRegisterFile::Read(uint8_t command, std::span<uint8_t> data)
{
    if (!Range(command, data.size()))
        return false;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = bank_.value[command + i];
    return true;
}

bool SmbusRegisterFile::BlockWrite(uint8_t command, std::span<const uint8_t> data) { return Write(command, data); }

bool SmbusRegisterFile::BlockRead(uint8_t command, std::vector<uint8_t>* data)
{
    for (const SmbusBlockDefinition& b : blocks_) {
        if (b.command == command) {
            data->assign(b.bytes.begin(), b.bytes.end());
            return true;
        }
    }
    return false;
}

nlohmann::json SmbusRegisterFile::RegisterDump() const
{
    nlohmann::json regs = nlohmann::json::object();
    for (const SmbusRegisterDefinition& s : definitions_)
        regs[fmt::format("{:#04x} {}", s.command, s.name)] = fmt::format("{:#04x}", bank_.value[s.command]);
    return regs;
}

} // namespace vboard
