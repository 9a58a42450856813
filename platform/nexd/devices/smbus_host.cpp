/*
 * Emulates an SMBus host controller as a window of ports whose accesses drive the bus cycles.
 * Writing start to the control register latches a request, later status reads count down the busy
 * time and then run the cycle against the attached device, and clearing byte done moves a block
 * transfer on by one byte. Completed and killed cycles pass through Finish, which sets the result
 * bits and logs the transaction. Registers, phase and the block in flight sit in shared storage,
 * while the device map and both logs belong to the object.
 */
#include "platform/nexd/devices/smbus_host.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

constexpr uint8_t kErrorBits = SMB_STS_DEV_ERR | SMB_STS_BUS_ERR | SMB_STS_FAILED;

template <typename T>
void Append(std::deque<T>& log, T entry)
{
    // Dropping the oldest entry before the push keeps the log at kLogLimit entries at most.
    if (log.size() == SmbusHost::kLogLimit)
        log.pop_front();
    log.push_back(std::move(entry));
}

// Expects the protocol bits where they sit in the control register, unshifted: 0x14 is block, 0x08
// byte data.
const char* ProtocolName(uint8_t protocol)
{
    switch (SmbusProtocol(protocol)) {
    case SmbusProtocol::Quick: return "quick";
    case SmbusProtocol::Byte: return "byte";
    case SmbusProtocol::ByteData: return "byte data";
    case SmbusProtocol::WordData: return "word data";
    case SmbusProtocol::ProcessCall: return "process call";
    case SmbusProtocol::Block: return "block";
    case SmbusProtocol::I2cRead: return "i2c read";
    case SmbusProtocol::BlockProcess: return "block process";
    }
    return "?";
}

} // namespace

SmbusHost::SmbusHost(Board& board, const nlohmann::json& description)
    : Device(board, "smbus")
    , base_(static_cast<uint16_t>(ParseU64(description, "io_base", 0xEFA0)))
    , busyReads_(static_cast<uint8_t>(ParseU64(description, "busy_reads", 1)))
    , regs_(Shared<Registers>())
    , inUse_("in-use semaphore", Shared<HoldRecord>("hold"), [this] { RecoverFromDeadOwner(); })
{
    // The mask works because kWindowSize is a power of two: 0xEFA0 & 0x1F is 0 and passes, 0xEFB0
    // leaves 0x10 and throws.
    if (base_ & (kWindowSize - 1))
        throw std::runtime_error(fmt::format("smbus.io_base {:#x} is not aligned to {} ports", base_, kWindowSize));
    // The claim covers 32 ports though only 16 registers back them. Handing over inUse_ ties
    // accesses to these ports to the semaphore's owner.
    board.Ports().Claim("smbus", base_, kWindowSize,
        PortOps::Bytes([this](uint16_t offset) { return ReadPort(uint8_t(offset)); },
            [this](uint16_t offset, uint8_t value) { WritePort(uint8_t(offset), value); }),
        &inUse_);
}

void SmbusHost::Attach(uint8_t address, SmbusDevice& device)
{
    // emplace leaves an existing entry alone, so the first device keeps its address when this
    // throws. Only a pointer is stored: the device must outlive its use here.
    if (address > 0x7F || !devices_.emplace(address, &device).second)
        throw std::runtime_error(fmt::format("SMBus address {:#04x} is invalid or taken", address));
}

void SmbusHost::ClearLogs()
{
    transactions_.clear();
    portLog_.clear();
}

bool SmbusHost::FaultSet(Fault fault) const
{
    // A fault counts as set when it is present with any value except a plain false, so a number, a
    // string or a list sets it too.
    const nlohmann::json* f = board_.Faults().Named(fault);
    return f && !(f->is_boolean() && !f->get<bool>());
}

SmbusDevice* SmbusHost::Target(uint8_t address) const
{
    // A single address is wrapped into a one-element list so both forms share the loop. A match
    // hides the attached device, and callers turn the null into a device error.
    if (const nlohmann::json* f = board_.Faults().Named(Fault::SmbusFailAddress)) {
        const nlohmann::json list = f->is_array() ? *f : nlohmann::json::array({ *f });
        for (const auto& a : list) {
            if (ParseU64(a) == address)
                return nullptr;
        }
    }
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

uint8_t SmbusHost::ReadPort(uint8_t offset)
{
    uint8_t value = 0xFF;
    if (offset < sizeof regs_.bytes) {
        switch (SmbusRegister(offset)) {
        case SmbusRegister::HostStatus: {
            // The cycle runs before the status is fetched, so the read that completes it already
            // returns the result. With busy_reads 1 the first read takes busyLeft from 1 to 0 and
            // returns busy; the second runs the cycle.
            if (Phase(regs_.phase) == Phase::Running && !FaultSet(Fault::SmbusStuckBusy)) {
                if (regs_.busyLeft == 0)
                    RunCycle();
                else
                    regs_.busyLeft--;
            }
            uint8_t& status = Reg(SmbusRegister::HostStatus);
            value = status;
            // The value was copied before the semaphore bit is set, so a reader that gets the bit
            // clear knows it is now the owner. Under the fault the bit reads set and nothing is
            // taken.
            if (FaultSet(Fault::SmbusInUseHeld)) {
                value |= SMB_STS_INUSE;
            } else if (!(status & SMB_STS_INUSE)) {
                status |= SMB_STS_INUSE; // the read that finds it clear takes it
                inUse_.Take(board_.Clock().Now());
            }
            break;
        }
        case SmbusRegister::HostControl: value = uint8_t(Reg(SmbusRegister::HostControl) & ~SMB_CNT_START); break;
        default: value = regs_.bytes[offset]; break;
        }
    }
    Append(portLog_, { offset, false, value });
    return value;
}

void SmbusHost::WritePort(uint8_t offset, uint8_t value)
{
    // Logged before the range check, so writes past the sixteen registers show up in the log
    // although they change nothing.
    Append(portLog_, { offset, true, value });
    if (offset >= sizeof regs_.bytes)
        return;
    switch (SmbusRegister(offset)) {
    case SmbusRegister::HostStatus: {
        uint8_t& status = Reg(SmbusRegister::HostStatus);
        // Must be sampled before the status changes, because the clear below removes the bit it
        // tests.
        const bool byteDoneCleared = (value & SMB_STS_BYTE_DONE) && (status & SMB_STS_BYTE_DONE);
        // Busy cannot be cleared by software: writing 0xFF to status 0x83 leaves 0x01.
        uint8_t clear = value & uint8_t(~SMB_STS_HOST_BUSY);
        if (FaultSet(Fault::SmbusInUseHeld))
            clear &= uint8_t(~SMB_STS_INUSE);
        // The hold is released only when the bit was really set, so clearing a free semaphore does
        // not touch it.
        if ((clear & SMB_STS_INUSE) && (status & SMB_STS_INUSE))
            inUse_.Release();
        status &= uint8_t(~clear);
        const Phase phase = Phase(regs_.phase);
        // Runs after the clear because it may raise byte done again for the next byte; the other
        // way round, the clear would wipe that new bit.
        if (byteDoneCleared && (phase == Phase::BlockWrite || phase == Phase::BlockRead))
            ByteDoneCleared();
        break;
    }
    case SmbusRegister::HostControl:
        // Stored before start is acted on, since Start latches the control value from this
        // register.
        Reg(SmbusRegister::HostControl) = uint8_t(value & ~SMB_CNT_START);
        if ((value & SMB_CNT_KILL) && Busy())
            Finish(SMB_STS_FAILED, {});
        // NOTE: a start while a cycle runs, or with kill set, is ignored.
        if ((value & SMB_CNT_START) && !(value & SMB_CNT_KILL) && !Busy())
            Start();
        break;
    default: regs_.bytes[offset] = value; break;
    }
}

void SmbusHost::Start()
{
    // Address, command and control are latched, so later writes to those registers do not disturb
    // the cycle. Data0, Data1 and the first block byte are not: RunCycle reads them when the cycle
    // runs.
    regs_.address = Reg(SmbusRegister::SlaveAddress);
    regs_.command = Reg(SmbusRegister::HostCommand);
    regs_.control = Reg(SmbusRegister::HostControl);
    regs_.starts++;
    if (FaultSet(Fault::SmbusInUseHeld))
        regs_.intrusions++;
    // Result bits of an earlier cycle stay set here and in Finish, so a driver has to clear them
    // before it starts the next one.
    Reg(SmbusRegister::HostStatus) |= SMB_STS_HOST_BUSY;
    regs_.phase = uint8_t(Phase::Running);
    regs_.busyLeft = busyReads_;
}

// Single-datum protocols complete within this call. A block transfer only gets set up here, stays
// busy, and is carried on by ByteDoneCleared.
void SmbusHost::RunCycle()
{
    // An address register of 0xA1 means a read from 7-bit address 0x50.
    const uint8_t address = regs_.address >> 1;
    const bool read = regs_.address & 1;
    const uint8_t protocol = regs_.control & SMB_CNT_PROTOCOL;
    const uint8_t command = regs_.command;
    // Tested before the device lookup, so a colliding cycle never reaches a device.
    if (FaultSet(Fault::SmbusBusError))
        return Finish(SMB_STS_BUS_ERR, {});
    SmbusDevice* device = Target(address);
    if (!device)
        return Finish(SMB_STS_DEV_ERR, {});

    uint8_t& d0 = Reg(SmbusRegister::Data0);
    uint8_t& d1 = Reg(SmbusRegister::Data1);
    switch (SmbusProtocol(protocol)) {
    case SmbusProtocol::Quick:
        return Finish(device->Quick(read) ? SMB_STS_INTR : SMB_STS_DEV_ERR, {});
    case SmbusProtocol::Byte:
        if (read) {
            uint8_t v = 0;
            if (!device->ReceiveByte(&v))
                return Finish(SMB_STS_DEV_ERR, {});
            d0 = v;
            return Finish(SMB_STS_INTR, { v });
        }
        // Send byte has no command on the bus; its datum comes from the command register.
        return Finish(device->SendByte(command) ? SMB_STS_INTR : SMB_STS_DEV_ERR, { command });
    case SmbusProtocol::ByteData:
    case SmbusProtocol::WordData: {
        const size_t n = SmbusProtocol(protocol) == SmbusProtocol::ByteData ? 1 : 2;
        // The device works on a local copy, so a read that is not acknowledged leaves Data0 and
        // Data1 as they were.
        uint8_t data[2] = { d0, d1 };
        if (read) {
            if (!device->Read(command, std::span(data, n)))
                return Finish(SMB_STS_DEV_ERR, {});
            d0 = data[0];
            if (n == 2)
                d1 = data[1];
        } else if (!device->Write(command, std::span<const uint8_t>(data, n))) {
            return Finish(SMB_STS_DEV_ERR, {});
        }
        return Finish(SMB_STS_INTR, std::vector<uint8_t>(data, data + n));
    }
    case SmbusProtocol::Block:
        if (read) {
            std::vector<uint8_t> block;
            // An empty or oversized answer is treated like a NAK, which keeps the copy within the
            // 32-byte buffer and blockCount at 1 or more.
            if (!device->BlockRead(command, &block) || block.empty() || block.size() > sizeof regs_.block)
                return Finish(SMB_STS_DEV_ERR, {});
            std::copy(block.begin(), block.end(), regs_.block);
            regs_.blockCount = uint8_t(block.size());
            regs_.blockIndex = 0;
            d0 = regs_.blockCount;
            Reg(SmbusRegister::BlockData) = regs_.block[0];
            regs_.phase = uint8_t(Phase::BlockRead);
        } else {
            // NOTE: the device sees the block when the last byte is done.
            if (d0 == 0 || d0 > sizeof regs_.block)
                return Finish(SMB_STS_DEV_ERR, {});
            regs_.blockCount = d0;
            regs_.block[0] = Reg(SmbusRegister::BlockData);
            // For a write, blockIndex is the next free slot, the first byte having been taken at
            // once; for a read, it is the byte now showing in BlockData.
            regs_.blockIndex = 1;
            regs_.phase = uint8_t(Phase::BlockWrite);
        }
        Reg(SmbusRegister::HostStatus) |= SMB_STS_BYTE_DONE;
        return;
    case SmbusProtocol::ProcessCall:
    case SmbusProtocol::I2cRead:
    case SmbusProtocol::BlockProcess:
        break;
    }
    // Protocols none of the board's devices speak.
    Finish(SMB_STS_FAILED, {});
}

void SmbusHost::ByteDoneCleared()
{
    uint8_t& status = Reg(SmbusRegister::HostStatus);
    if (Phase(regs_.phase) == Phase::BlockWrite) {
        // With a count of 3, byte 0 was taken in RunCycle, the first two clears take bytes 1 and
        // 2, and the third finds index 3 equal to the count and sends the block.
        if (regs_.blockIndex < regs_.blockCount) {
            regs_.block[regs_.blockIndex++] = Reg(SmbusRegister::BlockData);
            status |= SMB_STS_BYTE_DONE;
            return;
        }
        std::vector<uint8_t> block(regs_.block, regs_.block + regs_.blockCount);
        // The device is looked up again, so an address fault that appears during the transfer
        // still fails the block.
        SmbusDevice* device = Target(regs_.address >> 1);
        const bool ok = device && device->BlockWrite(regs_.command, block);
        return Finish(ok ? SMB_STS_INTR : SMB_STS_DEV_ERR, std::move(block));
    }
    // Last byte is read from the live register rather than the latched control, so a driver can
    // set it midway. The log then holds just the bytes shown so far, blockIndex + 1 of them.
    const bool last = (Reg(SmbusRegister::HostControl) & SMB_CNT_LAST_BYTE) || regs_.blockIndex + 1u >= regs_.blockCount;
    if (last)
        return Finish(SMB_STS_INTR, std::vector<uint8_t>(regs_.block, regs_.block + regs_.blockIndex + 1));
    regs_.blockIndex++;
    Reg(SmbusRegister::BlockData) = regs_.block[regs_.blockIndex];
    status |= SMB_STS_BYTE_DONE;
}

void SmbusHost::Finish(uint8_t statusBits, std::vector<uint8_t> data)
{
    uint8_t& status = Reg(SmbusRegister::HostStatus);
    // Only busy is dropped; the semaphore and older bits survive, so 0x41 finished with
    // SMB_STS_INTR becomes 0x42.
    status = uint8_t((status & ~SMB_STS_HOST_BUSY) | statusBits);
    regs_.phase = uint8_t(Phase::Idle);
    regs_.busyLeft = 0;
    Append(transactions_,
        SmbusTransaction { uint8_t(regs_.address >> 1), regs_.command, uint8_t(regs_.control & SMB_CNT_PROTOCOL),
            bool(regs_.address & 1), bool(regs_.control & SMB_CNT_PEC_EN), std::move(data), statusBits, board_.Clock().Now() });
}

void SmbusHost::RecoverFromDeadOwner()
{
    // What a new owner's driver does to a controller left claimed: kill the
    // cycle in flight, then clear every status bit and the semaphore.
    if (Busy())
        Finish(SMB_STS_FAILED, {});
    // Finish has logged the killed cycle and returned the phase to idle; the failed bit it set is
    // wiped here.
    Reg(SmbusRegister::HostStatus) = 0;
    Reg(SmbusRegister::HostControl) = 0;
}

void SmbusHost::Reset()
{
    // The counters and the latched cycle go too, and the hold is reset along with its status bit
    // so the two agree. Logs and attached devices stay.
    regs_ = Registers {};
    inUse_.Reset();
}

nlohmann::json SmbusHost::Status() const
{
    nlohmann::json attached = nlohmann::json::array();
    for (const auto& [address, device] : devices_)
        attached.push_back(fmt::format("{:#04x}", address));
    nlohmann::json recent = nlohmann::json::array();
    // Shows the last eight transactions: with 10 logged it starts at index 2.
    const size_t first = transactions_.size() > 8 ? transactions_.size() - 8 : 0;
    for (size_t i = first; i < transactions_.size(); ++i) {
        const SmbusTransaction& t = transactions_[i];
        std::string bytes;
        for (uint8_t b : t.data)
            bytes += fmt::format("{}{:02x}", bytes.empty() ? "" : " ", b);
        recent.push_back(fmt::format("{:#04x} {} {} cmd {:#04x} [{}]{}", t.address, t.read ? "read" : "write", ProtocolName(t.protocol),
            t.command, bytes, (t.status & kErrorBits) ? fmt::format(" status {:#04x}", t.status) : ""));
    }
    return { { "io_base", base_ }, { "host_status", regs_.bytes[uint8_t(SmbusRegister::HostStatus)] },
        { "busy", regs_.phase != uint8_t(Phase::Idle) }, { "starts", regs_.starts }, { "intrusions", regs_.intrusions },
        { "devices", attached }, { "recent", recent }, { "held", inUse_.Status() },
        { "recovered_holds", inUse_.Record().recoveries } };
}

} // namespace vboard
