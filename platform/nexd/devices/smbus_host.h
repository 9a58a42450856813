// The PCH's SMBus host controller: sixteen byte registers at the I/O base
// that PCI function 00:1F.4 publishes in its register 0x20, and the devices
// attached behind it by 7-bit address.
//
//   +0x00 HST_STS   01 busy (RO), 02 interrupt/done, 04 device error, 08 bus
//                   error, 10 failed, 20 alert, 80 byte done: write 1 to
//                   clear. 40 in use: a semaphore, a read returns it and sets
//                   it, writing 1 clears it.
//   +0x02 HST_CNT   02 kill, 1C protocol, 20 last byte, 40 start (reads 0),
//                   80 PEC enable
//   +0x03 HST_CMD   command byte
//   +0x04 XMIT_SLVA 7-bit address << 1, bit 0 = read
//   +0x05 HST_D0    data 0 (byte count of block transfers)
//   +0x06 HST_D1    data 1
//   +0x07 BLOCK_DB  block data: the byte in flight of a block transfer
//   +0x08 PEC       packet error code
//   +0x0C AUX_STS   plain byte
//   +0x0D AUX_CTL   01 automatic PEC append (recorded), 02 32-byte buffer
//                   (not modelled: blocks always go byte by byte)
//
// A start runs the bus cycle after the host status was read busy_reads
// times (the controller is busy meanwhile), then reports done or an error.
// Block transfers go byte by byte: the controller sets byte done for every
// byte, and clearing byte done hands it the next one; clearing it after the
// last byte ends the transfer (a block read also ends when last byte is set).
//
// The in-use semaphore belongs to the agent (process) whose status read took
// it: another agent's accesses wait until the owner writes it free. When the
// owner died holding it, the controller is recovered as software may do it:
// a cycle in flight is killed and the status, the semaphore included, is
// cleared.
//
// Faults (named): "smbus.fail_address" (an address or a list: the device
// there stops acknowledging), "smbus.bus_error" (every cycle collides),
// "smbus.stuck_busy" (a started cycle never ends), "smbus.in_use_held"
// (another owner holds the semaphore: it always reads set, and a start made
// meanwhile is counted as an intrusion).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/smbus_device.h"

namespace vboard {

enum class SmbusRegister : uint8_t {
    HostStatus = 0x00,
    HostControl = 0x02,
    HostCommand = 0x03,
    SlaveAddress = 0x04,
    Data0 = 0x05,
    Data1 = 0x06,
    BlockData = 0x07,
    Pec = 0x08,
    AuxStatus = 0x0C,
    AuxControl = 0x0D,
};

enum SmbusStatusBit : uint8_t {
    SMB_STS_HOST_BUSY = 0x01,
    SMB_STS_INTR = 0x02,
    SMB_STS_DEV_ERR = 0x04,
    SMB_STS_BUS_ERR = 0x08,
    SMB_STS_FAILED = 0x10,
    SMB_STS_ALERT = 0x20,
    SMB_STS_INUSE = 0x40,
    SMB_STS_BYTE_DONE = 0x80,
};

enum SmbusControlBit : uint8_t {
    SMB_CNT_KILL = 0x02,
    SMB_CNT_PROTOCOL = 0x1C,
    SMB_CNT_LAST_BYTE = 0x20,
    SMB_CNT_START = 0x40,
    SMB_CNT_PEC_EN = 0x80,
};

enum class SmbusProtocol : uint8_t {
    Quick = 0x00,
    Byte = 0x04,
    ByteData = 0x08,
    WordData = 0x0C,
    ProcessCall = 0x10,
    Block = 0x14,
    I2cRead = 0x18,
    BlockProcess = 0x1C,
};

// A bus cycle as the controller ran it, for tests and `vboard show`.
struct SmbusTransaction {
    uint8_t address; // 7-bit
    uint8_t command;
    uint8_t protocol; // SmbusProtocol
    bool read;
    bool pec;
    std::vector<uint8_t> data; // written or read
    uint8_t status; // the error/done bits it ended with
    uint64_t boardTimeMs;
};

// One access of the controller's ports.
struct SmbusPortAccess {
    uint8_t offset;
    bool write;
    uint8_t value;
};

class PLATFORM_IMPORT SmbusHost final : public Device {
public:
    static constexpr uint16_t kWindowSize = 32;
    static constexpr size_t kLogLimit = 65536;

    // description: {"io_base": "0xEFA0", "busy_reads": 1}
    SmbusHost(Board& board, const nlohmann::json& description);

    [[nodiscard]] uint16_t IoBase() const { return base_; }
    // Attaches a device at a 7-bit address; throws when the address is taken.
    void Attach(uint8_t address, SmbusDevice& device);

    [[nodiscard]] uint8_t Read(SmbusRegister reg) { return ReadPort(uint8_t(reg)); }
    void Write(SmbusRegister reg, uint8_t value) { WritePort(uint8_t(reg), value); }

    // What this process did to the controller, oldest first.
    [[nodiscard]] const std::deque<SmbusTransaction>& Transactions() const { return transactions_; }
    [[nodiscard]] const std::deque<SmbusPortAccess>& PortLog() const { return portLog_; }
    void ClearLogs();
    // Board-wide counts since power-on.
    [[nodiscard]] uint32_t StartCount() const { return regs_.starts; }
    [[nodiscard]] uint32_t IntrusionCount() const { return regs_.intrusions; }
    [[nodiscard]] bool Busy() const { return regs_.phase != uint8_t(Phase::Idle); }
    [[nodiscard]] const Hold& InUse() const { return inUse_; }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    enum class Phase : uint8_t {
        Idle,
        Running,    // started; completes after busyLeft more status reads
        BlockWrite, // waiting for byte done to be cleared with the next byte in BLOCK_DB
        BlockRead,  // waiting for byte done to be cleared after BLOCK_DB was read
    };
    struct Registers {
        uint8_t bytes[16]; // the register window (+0x00 to +0x0F)
        uint8_t phase;
        uint8_t busyLeft;
        uint8_t blockCount;
        uint8_t blockIndex;
        // The cycle in flight, latched at start.
        uint8_t address; // XMIT_SLVA
        uint8_t command;
        uint8_t control;
        uint8_t reserved;
        uint8_t block[32]; // the block in flight
        uint32_t starts;
        uint32_t intrusions;
    };
    static_assert(sizeof(Registers) == 16 + 8 + 32 + 8);

    [[nodiscard]] uint8_t ReadPort(uint8_t offset);
    void WritePort(uint8_t offset, uint8_t value);
    uint8_t& Reg(SmbusRegister r) { return regs_.bytes[uint8_t(r)]; }
    void Start();
    void RunCycle();
    void ByteDoneCleared();
    void Finish(uint8_t statusBits, std::vector<uint8_t> data);
    void RecoverFromDeadOwner();
    [[nodiscard]] SmbusDevice* Target(uint8_t address) const;
    [[nodiscard]] bool FaultSet(Fault fault) const;

    uint16_t base_;
    uint8_t busyReads_;
    Registers& regs_;
    Hold inUse_;
    std::map<uint8_t, SmbusDevice*> devices_;
    std::deque<SmbusTransaction> transactions_;
    std::deque<SmbusPortAccess> portLog_;
};

} // namespace vboard
