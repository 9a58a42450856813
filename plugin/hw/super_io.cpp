/*
 * Both chips are driven in two steps: a register number goes to the index port, then the data port
 * reads or writes that register. Those selections are state kept in the chip, so an index write
 * and its data access must stay together. The four Sio register functions each hold a
 * SioConfigSession on the stack, whose destructor sends the exit key after the last access.
 */
#include "plugin/hw/super_io.h"

#include "common/io.h"

void SioEnterConfig()
{
    IoWriteByte(SIO_INDEX_PORT, SIO_ENTER_KEY);
    IoWriteByte(SIO_INDEX_PORT, SIO_ENTER_KEY);
}

void SioExitConfig() { IoWriteByte(SIO_INDEX_PORT, SIO_EXIT_KEY); }

void SioSelectDevice(uint8_t ldn)
{
    IoWriteByte(SIO_INDEX_PORT, SIO_REG_LOGICAL_DEVICE);
    IoWriteByte(SIO_DATA_PORT, ldn);
}

uint8_t SioConfigSession::Read(uint8_t reg)
{
    IoWriteByte(SIO_INDEX_PORT, reg);
    return IoReadByte(SIO_DATA_PORT);
}

void SioConfigSession::Write(uint8_t reg, uint8_t value)
{
    IoWriteByte(SIO_INDEX_PORT, reg);
    IoWriteByte(SIO_DATA_PORT, value);
}

void SioConfigSession::WriteBack(uint8_t value) { IoWriteByte(SIO_DATA_PORT, value); }

void SioReadReg(uint8_t ldn, uint8_t reg, uint8_t* out)
{
    SioConfigSession session(ldn);
    *out = session.Read(reg);
}

void SioWriteReg(uint8_t ldn, uint8_t reg, uint8_t value)
{
    SioConfigSession session(ldn);
    session.Write(reg, value);
}

void SioSetBits(uint8_t ldn, uint8_t reg, uint8_t mask)
{
    SioConfigSession session(ldn);
    const uint8_t value = session.Read(reg);
    session.WriteBack(static_cast<uint8_t>(value | mask));
}

void SioClearBits(uint8_t ldn, uint8_t reg, uint8_t mask)
{
    SioConfigSession session(ldn);
    const uint8_t value = session.Read(reg);
    // The integer promotion makes ~mask wider than a byte, and the cast drops the upper bits:
    // value 0x1F with mask 0x10 leaves 0x0F.
    session.WriteBack(static_cast<uint8_t>(value & ~mask));
}

void HwmSelectBank(uint8_t bank)
{
    IoWriteByte(HWM_INDEX_PORT, HWM_REG_BANK_SELECT);
    const uint8_t current = IoReadByte(HWM_DATA_PORT);
    IoWriteByte(HWM_INDEX_PORT, HWM_REG_BANK_SELECT);
    // Only the low four bits of bank count: with current 0x80, bank 5 writes 0x85.
    IoWriteByte(HWM_DATA_PORT, static_cast<uint8_t>((current & 0xF0) | (bank & 0x0F)));
}

uint8_t HwmReadReg(uint8_t bank, uint8_t reg, uint8_t* out)
{
    // The bank stays selected after return, so every access selects its own.
    HwmSelectBank(bank);
    IoWriteByte(HWM_INDEX_PORT, reg);
    *out = IoReadByte(HWM_DATA_PORT);
    return *out;
}

void HwmWriteReg(uint8_t bank, uint8_t reg, uint8_t value)
{
    HwmSelectBank(bank);
    IoWriteByte(HWM_INDEX_PORT, reg);
    IoWriteByte(HWM_DATA_PORT, value);
}
