#include "platform/nexd/firmware/flash_services.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/firmware/secure_flash.h"

namespace vboard {
namespace {

constexpr uint16_t kCommandPort = 0xE0;
constexpr uint32_t kTableSize = 32;
constexpr uint32_t kTableFirstBuffer = 8;
constexpr char kClearNvText[] = "ClearNV";

} // namespace

FlashServices::FlashServices(Board& board, const nlohmann::json&)
    : Device(board, "flash-services")
    , regs_(Shared<Registers>())
{
    for (size_t i = 0; i < std::size(kTableBuffers); ++i)
        buffers_[i] = board.CarveFirmwareMemory(kTableBuffers[i].size, 0x1000);
    for (uint8_t command : {kEnable, kClearNv, kErase, kWrite, kDisable})
        board.Smi().Register(command, "flash services", [this](SmiContext& context) { Handle(context); });
    board.Ports().Claim("flash command", kCommandPort, 1,
                        PortOps::Bytes([this](uint16_t) { return regs_.lastCommandPort; },
                                       [this](uint16_t, uint8_t value) {
                                           regs_.lastCommandPort = value;
                                           ++regs_.commandPortWrites;
                                       }));
}

void FlashServices::Populate()
{
    auto* acpi = board_.Find<AcpiTables>();
    auto table = acpi ? acpi->NameValue("KVBR") : std::nullopt;
    if (!table)
        return;
    uint8_t bytes[kTableSize] = {};
    for (size_t i = 0; i < std::size(kTableBuffers); ++i) {
        const uint32_t address = uint32_t(buffers_[i]);
        std::memcpy(bytes + kTableFirstBuffer + 4 * i, &address, 4);
    }
    if (!board_.Memory().Write(*table, bytes, sizeof bytes))
        throw std::runtime_error("flash services: KVBR table lies outside board memory");
}

void FlashServices::Reset()
{
    // The pending clear-NV request survives the power cycle it is meant for;
    // the variable store carries it out and clears it.
    const uint8_t clearNv = regs_.clearNvPending;
    regs_ = Registers {};
    regs_.clearNvPending = clearNv;
}

SpiFlash& FlashServices::Flash()
{
    auto* flash = board_.Find<SpiFlash>();
    if (!flash)
        throw std::runtime_error("flash services: the board has no flash");
    return *flash;
}

void FlashServices::Handle(SmiContext& context)
{
    AddressSpace& memory = board_.Memory();
    const uint64_t at = context.regs.ebx;
    ControlRecord record {};
    if (!memory.Read(at, &record, sizeof record))
        return; // no record to answer in
    auto answer = [&](uint8_t status) {
        record.status = status;
        if (status != 0)
            ++regs_.refused;
        memory.Write(at + offsetof(ControlRecord, status), &record.status, 1);
    };

    switch (context.command) {
    case kEnable:
        // The host writes the flash itself: a capsule it handed over is not
        // also the firmware's to write.
        if (auto* secure = board_.Find<SecureFlash>())
            secure->DropPending();
        regs_.enabled = 1;
        return answer(0);
    case kDisable:
        regs_.enabled = 0;
        Flash().Sync();
        return answer(0);
    case kClearNv: {
        char text[sizeof kClearNvText] = {};
        if (!memory.Read(record.dataAddress, text, sizeof text) || std::memcmp(text, kClearNvText, sizeof text) != 0)
            return answer(kStatusBadRecord);
        regs_.clearNvPending = 1;
        return answer(0);
    }
    case kErase:
        if (!regs_.enabled)
            return answer(kStatusNotEnabled);
        return answer(uint8_t(Flash().Erase(record.offset, record.length)));
    case kWrite: {
        if (!regs_.enabled)
            return answer(kStatusNotEnabled);
        if (record.length == 0 || record.length > kMaxBlock)
            return answer(kStatusBadRecord);
        std::vector<uint8_t> data(record.length);
        if (!memory.Read(record.dataAddress, data.data(), data.size()))
            return answer(kStatusBadRecord);
        if (record.attribute & kRecordAreaAttribute)
            ++regs_.recordAreaWrites;
        return answer(uint8_t(Flash().Program(record.offset, data)));
    }
    default:
        return;
    }
}

nlohmann::json FlashServices::Status() const
{
    return {
        {"enabled", regs_.enabled != 0},
        {"clear_nv_pending", regs_.clearNvPending != 0},
        {"command_port", regs_.lastCommandPort},
        {"command_port_writes", regs_.commandPortWrites},
        {"record_area_writes", regs_.recordAreaWrites},
        {"refused", regs_.refused},
    };
}

} // namespace vboard
