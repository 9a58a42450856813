#include "plugin/hw/smbus.h"

#include "common/io.h"
#include "plugin/hw/register_access.h"

namespace {

// Controller registers, offsets from the I/O base.
enum SmbusRegister : uint16_t {
    SMB_HOST_STATUS = 0,
    SMB_HOST_CONTROL = 2,
    SMB_HOST_COMMAND = 3,
    SMB_TRANSMIT_ADDRESS = 4,
    SMB_DATA0 = 5,
    SMB_DATA1 = 6,
    SMB_BLOCK_DATA = 7,
    SMB_AUX_CONTROL = 13,
};

// Host status bits.
enum : uint8_t {
    SMB_STS_BUSY = 0x01,
    SMB_STS_INTERRUPT = 0x02, // done
    SMB_STS_DEVICE_ERROR = 0x04,
    SMB_STS_BUS_ERROR = 0x08,
    SMB_STS_FAILED = 0x10,
    SMB_STS_IN_USE = 0x40, // a read returns and sets it; writing 1 frees it
    SMB_STS_BYTE_DONE = 0x80,
    SMB_STS_ERRORS = SMB_STS_DEVICE_ERROR | SMB_STS_BUS_ERROR | SMB_STS_FAILED,
    SMB_STS_FINISHED = SMB_STS_INTERRUPT | SMB_STS_ERRORS,
    // Every status bit but in-use (all are cleared by writing 1).
    SMB_STS_CLEAR = 0xBF,
};

// Host control bits and protocols.
enum : uint8_t {
    SMB_PROTOCOL_BYTE = 0x04,
    SMB_PROTOCOL_BYTE_DATA = 0x08,
    SMB_PROTOCOL_WORD_DATA = 0x0C,
    SMB_PROTOCOL_BLOCK = 0x14,
    SMB_CTL_LAST_BYTE = 0x20,
    SMB_CTL_START = 0x40,
    SMB_CTL_PEC = 0x80,
};

// Auxiliary control: append the packet error code automatically.
constexpr uint8_t SMB_AUX_AUTO_PEC = 0x01;

// A read of this port is the bus delay between polls.
constexpr uint16_t kDelayPort = 0xED;
// Written with 0x02 before a block transfer starts.
constexpr uint16_t kBlockPreparePort = 0x406;

constexpr uint32_t kClaimTries = 1000;
constexpr uint32_t kCompletionPolls = 0x6000;
constexpr uint32_t kFinishPolls = 0x3FFF;
// Block transfers wait for each byte as long as for the whole completion.
constexpr uint32_t kByteDonePolls = kCompletionPolls;

// SMBus function: bus 0, device 31, function 4; its I/O base register.
constexpr uint8_t kSmbusDevice = 31;
constexpr uint8_t kSmbusFunction = 4;
constexpr uint16_t kSmbusBaseRegister = 0x20;
constexpr uint16_t kIoBaseMask = 0xFFF0;

constinit uint16_t g_smbusBase = 0;

struct KindInfo {
    bool read;
    uint8_t protocol;
    uint32_t bytes; // 0: the caller's count (block transfers)
};

// clang-format off
constexpr KindInfo kKinds[] = {
    { false, SMB_PROTOCOL_BYTE,      1 }, // 3 send byte
    { true,  SMB_PROTOCOL_BYTE_DATA, 1 }, // 4 read byte data
    { false, SMB_PROTOCOL_BYTE_DATA, 1 }, // 5 write byte data
    { true,  SMB_PROTOCOL_WORD_DATA, 2 }, // 6 read word data
    { false, SMB_PROTOCOL_WORD_DATA, 2 }, // 7 write word data
    { true,  SMB_PROTOCOL_BLOCK,     0 }, // 8 block read
    { false, SMB_PROTOCOL_BLOCK,     0 }, // 9 block write
};
// clang-format on

class Controller {
public:
    explicit Controller(uint16_t base)
        : base_(base)
    {
    }

    [[nodiscard]] uint8_t Read(SmbusRegister reg) const { return IoReadByte(static_cast<uint16_t>(base_ + reg)); }
    void Write(SmbusRegister reg, uint8_t value) const { IoWriteByte(static_cast<uint16_t>(base_ + reg), value); }

    // Waits for the in-use semaphore; true once this caller owns it.
    [[nodiscard]] bool Claim() const
    {
        for (uint32_t i = 0; i < kClaimTries; ++i) {
            if (!(Read(SMB_HOST_STATUS) & SMB_STS_IN_USE))
                return true;
            DelayMs(1);
        }
        return false;
    }

    // Waits for the controller to take or hand over one block byte.
    [[nodiscard]] bool WaitByteDone() const
    {
        for (uint32_t i = 0; i < kByteDonePolls; ++i) {
            uint8_t const status = Read(SMB_HOST_STATUS);
            IoWriteByte(kDelayPort, status);
            if (status & SMB_STS_ERRORS)
                return false;
            if (status & SMB_STS_BYTE_DONE)
                return true;
        }
        return false;
    }

    [[nodiscard]] uint8_t WaitCompletion() const
    {
        uint8_t status = 0;
        for (uint32_t i = 0; i < kCompletionPolls; ++i) {
            (void)IoReadByte(kDelayPort);
            status = Read(SMB_HOST_STATUS);
            if (status & (SMB_STS_FINISHED | SMB_STS_BYTE_DONE))
                break;
        }
        return status;
    }

    void Finish() const
    {
        for (uint32_t i = 0; i < kFinishPolls; ++i) {
            if (Read(SMB_HOST_STATUS) & SMB_STS_FINISHED)
                break;
        }
        Write(SMB_HOST_STATUS, SMB_STS_CLEAR);
    }

    void Release() const
    {
        Write(SMB_AUX_CONTROL, Read(SMB_AUX_CONTROL) & ~SMB_AUX_AUTO_PEC);
        Write(SMB_HOST_STATUS, SMB_STS_IN_USE);
    }

private:
    uint16_t base_;
};

} // namespace

uint16_t SmbusGetBase()
{
    if (g_smbusBase)
        return g_smbusBase;
    uint16_t bar = 0;
    if (PciReadWord(0, kSmbusDevice, kSmbusFunction, kSmbusBaseRegister, &bar) != ACCESS_SUCCESS)
        return 0;
    // An absent function reads all ones: there is no controller to drive.
    if (bar == 0xFFFF)
        return 0;
    g_smbusBase = bar & kIoBaseMask;
    return g_smbusBase;
}

uint32_t SmbusExecute(uint16_t base, uint8_t addressByte, uint8_t command, uint8_t protocol, bool pec,
    uint32_t count, uint8_t* data)
{
    Controller const smb(base);
    bool const read = addressByte & 1;
    bool const block = protocol == SMB_PROTOCOL_BLOCK;

    // NOTE: the semaphore keeps firmware away while we own the controller. If
    // someone else still holds it after the last try, driving the controller
    // would corrupt their transfer, and freeing the semaphore would hand it
    // to a third party: give up without touching anything.
    if (!smb.Claim())
        return ACCESS_DEVICE_ERROR;
    (void)smb.Read(SMB_HOST_STATUS);
    smb.Write(SMB_HOST_STATUS, SMB_STS_CLEAR);

    smb.Write(SMB_HOST_COMMAND, command);
    smb.Write(SMB_TRANSMIT_ADDRESS, addressByte);
    if (!read) {
        if (block) {
            smb.Write(SMB_DATA0, static_cast<uint8_t>(count));
            smb.Write(SMB_BLOCK_DATA, data[0]);
        } else {
            for (uint32_t i = 0; i < count; ++i)
                smb.Write(static_cast<SmbusRegister>(SMB_DATA0 + i), data[i]);
        }
    }

    uint8_t control = protocol;
    if (pec) {
        control |= SMB_CTL_PEC;
        smb.Write(SMB_AUX_CONTROL, smb.Read(SMB_AUX_CONTROL) | SMB_AUX_AUTO_PEC);
    }
    smb.Write(SMB_HOST_CONTROL, control);
    if (block)
        IoWriteByte(kBlockPreparePort, 0x02);
    smb.Write(SMB_HOST_CONTROL, control | SMB_CTL_START);

    uint8_t const status = smb.WaitCompletion();
    uint32_t result = ACCESS_SUCCESS;
    if ((status & SMB_STS_ERRORS) || !(status & (block ? SMB_STS_BYTE_DONE : SMB_STS_INTERRUPT)))
        result = ACCESS_DEVICE_ERROR;

    if (result == ACCESS_SUCCESS && read) {
        if (block) {
            uint32_t length = smb.Read(SMB_DATA0);
            if (length > count)
                length = count;
            for (uint32_t i = 0; i < length; ++i) {
                if (!smb.WaitByteDone()) {
                    result = ACCESS_DEVICE_ERROR;
                    break;
                }
                data[i] = smb.Read(SMB_BLOCK_DATA);
                if (i + 1 == length)
                    smb.Write(SMB_HOST_CONTROL, SMB_CTL_LAST_BYTE | SMB_PROTOCOL_BLOCK);
                smb.Write(SMB_HOST_STATUS, SMB_STS_BYTE_DONE);
            }
        } else {
            for (uint32_t i = 0; i < count; ++i)
                data[i] = smb.Read(static_cast<SmbusRegister>(SMB_DATA0 + i));
        }
    } else if (result == ACCESS_SUCCESS && block) {
        for (uint32_t i = 1; i < count && result == ACCESS_SUCCESS; ++i) {
            if (!smb.WaitByteDone()) {
                result = ACCESS_DEVICE_ERROR;
                break;
            }
            smb.Write(SMB_BLOCK_DATA, data[i]);
            smb.Write(SMB_HOST_STATUS, SMB_STS_BYTE_DONE);
        }
        if (result == ACCESS_SUCCESS) {
            if (smb.WaitByteDone())
                smb.Write(SMB_HOST_STATUS, SMB_STS_BYTE_DONE);
            else
                result = ACCESS_DEVICE_ERROR;
        }
    }

    smb.Finish();
    smb.Release();
    return result;
}

uint32_t SmbusTransfer(uint16_t base, uint8_t address, uint8_t command, uint32_t kind, bool pec, uint32_t* count,
    uint8_t* data)
{
    uint8_t addressByte = static_cast<uint8_t>(address << 1);
    uint32_t n = *count > kSmbusMaxBlock ? kSmbusMaxBlock : *count;
    if (n == 0 || !data)
        return ACCESS_INVALID_PARAMETER;
    if (kind < SMBUS_SEND_BYTE || kind > SMBUS_BLOCK_WRITE)
        return 1;
    KindInfo const& info = kKinds[kind - SMBUS_SEND_BYTE];
    // data holds count bytes: a word kind moves two, which one byte cannot take.
    if (n < info.bytes)
        return ACCESS_INVALID_PARAMETER;
    // Without a controller there are no registers to drive: ports 0 to 13
    // belong to other devices.
    if (base == 0)
        return ACCESS_DEVICE_ERROR;
    if (info.read)
        addressByte |= 1;
    if (kind == SMBUS_SEND_BYTE)
        command = data[0];
    uint32_t const bytes = info.bytes ? info.bytes : n;
    uint32_t const result = SmbusExecute(base, addressByte, command, info.protocol, pec, bytes, data);
    if (info.protocol == SMB_PROTOCOL_BLOCK) {
        // The controller's count can exceed what the buffer took: the caller
        // learns no more bytes than the transfer moved.
        uint32_t const reported = IoReadByte(static_cast<uint16_t>(base + SMB_DATA0));
        *count = reported > bytes ? bytes : reported;
    }
    return result;
}

uint32_t SmbusReadByteChecked(uint8_t address, uint8_t command, uint8_t* out)
{
    uint8_t data[2] = { 0, 0 };
    uint32_t count = 1;
    uint32_t const result = SmbusTransfer(SmbusGetBase(), address, command, SMBUS_READ_BYTE_DATA, false, &count, data);
    if (result == ACCESS_SUCCESS)
        *out = data[0];
    return result;
}

uint32_t SmbusReadWordChecked(uint8_t address, uint8_t command, uint16_t* out)
{
    uint8_t data[2] = { 0, 0 };
    uint32_t count = 2;
    uint32_t const result = SmbusTransfer(SmbusGetBase(), address, command, SMBUS_READ_WORD_DATA, false, &count, data);
    if (result == ACCESS_SUCCESS)
        *out = static_cast<uint16_t>(data[0] | (data[1] << 8));
    return result;
}

uint8_t SmbusReadByte(uint8_t address, uint8_t command)
{
    uint8_t value = 0;
    (void)SmbusReadByteChecked(address, command, &value);
    return value;
}

uint16_t SmbusReadWord(uint8_t address, uint8_t command)
{
    uint16_t value = 0;
    (void)SmbusReadWordChecked(address, command, &value);
    return value;
}

uint32_t SmbusWriteByte(uint8_t address, uint8_t command, uint8_t value)
{
    uint8_t data[2] = { value, 0 };
    uint32_t count = 1;
    return SmbusTransfer(SmbusGetBase(), address, command, SMBUS_WRITE_BYTE_DATA, false, &count, data);
}

uint32_t SmbusWriteWord(uint8_t address, uint8_t command, uint16_t value)
{
    uint8_t data[2] = { static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8) };
    uint32_t count = 2;
    return SmbusTransfer(SmbusGetBase(), address, command, SMBUS_WRITE_WORD_DATA, false, &count, data);
}
