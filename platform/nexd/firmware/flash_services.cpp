#include "platform/nexd/firmware/flash_services.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/firmware/secure_flash.h"

namespace vboard {
namespace {

constexpr uint16_t kCommandPort = 0xE0;
constexpr char kClearNvText[] = "ClearNV";

} // namespace

FlashServices::FlashServices(Board& board, const nlohmann::json&)
    : Device(board, "flash-services")
    , regs_(Shared<Registers>())
    , buffers_(board, fwupdate::kFlashBufferTable)
{
    for (uint8_t command : {kEnable, kClearNv, kErase, kWrite, kDisable})
        board.Smi().Register(command, "flash services", [this](SmiContext& context) { Handle(context); });
    board.Ports().Claim("flash command", kCommandPort, 1,
                        PortOps::Bytes([this](uint16_t) { return regs_.lastCommandPort; },
                                       [this](uint16_t, uint8_t value) {
                                           regs_.lastCommandPort = value;
                                           ++regs_.commandPortWrites;
                                       }));
}

void FlashServices::Populate() { buffers_.Publish(board_); }

void FlashServices::Reset()
{
    // The pending clear-NV request survives the power cycle it is meant for;
    // the variable store carries it out and clears it.
    const uint8_t clearNv = regs_.clearNvPending;
    regs_ = Registers {};
    regs_.clearNvPending = clearNv;
    // Erases noted but not yet carried out are forgotten, so those blocks keep their contents.
    pendingErases_.reset();
}

SpiFlash& FlashServices::Flash()
{
    auto* flash = board_.Find<SpiFlash>();
    if (!flash)
        throw std::runtime_error("flash services: the board has no flash");
    return *flash;
}

uint8_t FlashServices::CommitErase(uint32_t block)
{
    pendingErases_.reset(block);
    const uint32_t offset = block * kMaxBlock;
    held_.resize(kMaxBlock);
    // A blank block needs no erase.
    if (Flash().Read(offset, held_) && std::all_of(held_.begin(), held_.end(), [](uint8_t byte) { return byte == 0xFF; }))
        return 0;
    return uint8_t(Flash().Erase(offset, kMaxBlock));
}

bool FlashServices::Holds(uint32_t offset, std::span<const uint8_t> data)
{
    held_.resize(data.size());
    return Flash().Read(offset, held_) && std::equal(data.begin(), data.end(), held_.begin());
}

void FlashServices::CommitErases()
{
    if (pendingErases_.none())
        return;
    for (uint32_t block = 0; block < kBlocks; ++block) {
        if (pendingErases_.test(block))
            (void)CommitErase(block);
    }
}

uint8_t FlashServices::Erase(uint32_t offset, uint32_t length)
{
    const auto check = Flash().CheckErase(offset, length);
    if (check != SpiFlash::Result::Ok)
        return uint8_t(Flash().Erase(offset, length)); // fails as the chip does, with its time
    // The host is told the erase succeeded while the flash still holds the old bytes, until Write
    // or CommitErases deals with the block.
    pendingErases_.set(offset / kMaxBlock);
    return 0;
}

uint8_t FlashServices::Write(uint32_t offset, std::span<const uint8_t> data)
{
    SpiFlash& flash = Flash();
    const uint32_t first = offset / kMaxBlock;
    const uint32_t last = uint32_t((uint64_t(offset) + data.size() - 1) / kMaxBlock);
    if (last >= kBlocks)
        return uint8_t(flash.Program(offset, data)); // out of range: the chip says so
    if (first == last && offset % kMaxBlock == 0 && data.size() == kMaxBlock && pendingErases_.test(first)) {
        pendingErases_.reset(first);
        if (Holds(offset, data)) {
            ++regs_.blocksUnchanged;
            return 0;
        }
        return uint8_t(flash.Rewrite(offset, data));
    }
    for (uint32_t block = first; block <= last; ++block) {
        if (pendingErases_.test(block)) {
            if (const uint8_t status = CommitErase(block); status != 0)
                return status;
        }
    }
    if (Holds(offset, data)) {
        ++regs_.blocksUnchanged;
        return 0;
    }
    return uint8_t(flash.Program(offset, data));
}

void FlashServices::Handle(SmiContext& context)
{
    AddressSpace& memory = board_.Memory();
    const uint64_t at = context.regs.ebx;
    ControlRecord record {};
    if (!memory.Read(at, &record, sizeof record))
        return; // no record to answer in
    // Only the status byte goes back; the rest of the host's record stays as it was. Any nonzero
    // status counts as refused, including one that came from the flash.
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
        // A second enable without a disable between can find erases still pending.
        CommitErases();
        regs_.enabled = 1;
        return answer(0);
    case kDisable:
        // The pending erases must reach the flash before Sync is called.
        CommitErases();
        regs_.enabled = 0;
        Flash().Sync();
        return answer(0);
    case kClearNv: {
        char text[sizeof kClearNvText] = {};
        // The comparison covers the terminating zero, eight bytes in all, so "ClearNVX" is
        // refused.
        if (!memory.Read(record.dataAddress, text, sizeof text) || std::memcmp(text, kClearNvText, sizeof text) != 0)
            return answer(kStatusBadRecord);
        regs_.clearNvPending = 1;
        return answer(0);
    }
    case kErase:
        if (!regs_.enabled)
            return answer(kStatusNotEnabled);
        return answer(Erase(record.offset, record.length));
    case kWrite: {
        if (!regs_.enabled)
            return answer(kStatusNotEnabled);
        // A zero length would break the last-byte arithmetic in Write, and the upper limit means a
        // write touches at most two blocks.
        if (record.length == 0 || record.length > kMaxBlock)
            return answer(kStatusBadRecord);
        // The data is read where the host left it in board memory.
        const uint8_t* data = memory.Host(record.dataAddress, record.length);
        if (!data)
            return answer(kStatusBadRecord);
        // The attribute only feeds a counter; the write goes ahead the same way.
        if (record.attribute & kRecordAreaAttribute)
            ++regs_.recordAreaWrites;
        return answer(Write(record.offset, {data, record.length}));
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
        {"blocks_unchanged", regs_.blocksUnchanged},
    };
}

} // namespace vboard
