// The PCI configuration space, memory-mapped at 0xC0000000: function f of
// device d on bus b has its 4 KiB at 0xC0000000 | b << 20 | d << 15 | f << 12.
// The board decodes bus 0 (more with the description's "buses"). A function
// that does not exist reads all ones and ignores writes.
//
// Functions of the board (each register not listed below is read-only):
//   00:00.0 host bridge   0x04 command; 0x50 GGC (bit 1: integrated graphics
//                         VGA disabled) and 0x54 DEVEN (bit 4: device 2
//                         enabled), both locked by the firmware
//   00:02.0 graphics      present only while DEVEN bit 4 is set; 0x04 command
//   00:1F.4 SMBus         0x04 command; 0x20 SMBus I/O base | 1 (fixed by the
//                         firmware); 0x40 HOSTC (bit 0 host enable)
// Ids, class codes and the power-on values of GGC and DEVEN come from the
// description. Writes through a mapping take effect when it is released.
// The registers are volatile: a power cycle brings back the power-on values.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nexd/board.h"

namespace vboard {

enum class HostBridgeRegister : uint16_t {
    Ggc = 0x50,
    Deven = 0x54,
};

enum HostBridgeBit : uint32_t {
    GGC_IVD = 1u << 1,     // integrated graphics VGA disabled
    DEVEN_D2EN = 1u << 4,  // device 2 (integrated graphics) enabled
};

class PLATFORM_IMPORT PciConfigSpace final : public Device {
public:
    static constexpr uint64_t kBase = 0xC0000000;
    static constexpr uint32_t kFunctionSize = 4096;

    // description: {"buses": 1, "host_bridge": {"device_id", "ggc", "deven"},
    //   "graphics": {"device_id"}, "smbus": {"device_id"}}; smbusIoBase is
    //   the base the SMBus controller decodes.
    PciConfigSpace(Board& board, const nlohmann::json& description, uint16_t smbusIoBase);

    [[nodiscard]] static uint64_t Address(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg);
    // Whether a function answers (the graphics function only while enabled).
    [[nodiscard]] bool Present(uint8_t bus, uint8_t device, uint8_t function) const;
    // Configuration reads and writes as a mapping would see them (all ones
    // for a missing function; writes keep read-only bits).
    [[nodiscard]] uint32_t Read(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned size) const;
    void Write(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value, unsigned size);

    void Reset() override;
    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    enum class Slot : uint8_t { HostBridge, Graphics, Smbus, Count };
    static constexpr size_t kSlots = size_t(Slot::Count);

    struct Registers {
        uint8_t config[kSlots][kFunctionSize];
    };

    struct Function {
        Slot slot;
        uint8_t device;
        uint8_t function;
        const char* name;
    };
    static const Function kFunctions[kSlots];
    struct WritableBits {
        Slot slot;
        uint16_t reg;
        uint8_t mask;
    };
    static const WritableBits kWritable[];

    [[nodiscard]] const Function* Find(uint8_t bus, uint8_t device, uint8_t function) const;
    [[nodiscard]] bool Enabled(Slot slot) const;
    void WriteByte(Slot slot, uint16_t reg, uint8_t value);
    void Render(uint64_t offset, uint64_t length);
    void Commit(uint64_t offset, uint64_t length);

    uint32_t buses_;
    Registers& regs_;
    // Power-on configuration of each function.
    std::vector<uint8_t> reset_[kSlots];
    uint8_t* window_ = nullptr;
    // Present functions' bytes as this process last rendered them.
    std::vector<uint8_t> shown_[kSlots];
};

} // namespace vboard
