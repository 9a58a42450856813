#include "fwupdate/smi_services.h"

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/flash_layout.h"
#include "fwupdate/messages.h"
#include "fwupdate/name_object.h"
#include "fwupdate/phys_buffer.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/status_message.h"
#include "fwupdate/veld.h"

namespace fwupdate {
namespace {

constexpr uint32_t kCapabilityClearLength = 259;
constexpr uint32_t kChunkSize = kFlashBufferTable[kChunkBuffer].size;
constexpr char kClearNvText[8] = "ClearNV";

constexpr uint32_t kValidationFlag = 0x80000000;

// Run state of the current or last update call.
constinit uint32_t g_updateFlags = 0;
constinit uint64_t g_progressCallback = 0;
constinit ProgressRecord g_progress = {};
// Distinct 4 KiB blocks the firmware refused to erase or write in this run:
// a block refused at the early erase and again when written counts once.
constinit uint32_t g_failedBlocks = 0;
constinit uint8_t g_failedBlockMap[kFlashSize / kBlockSize / 8] = {};

// Secure-flash buffers and what their set-up found; kept for the process.
constinit bool g_secureReady = false;
constinit bool g_flashTableFound = false;
constinit uint8_t g_flashTable[kFlashBufferTable.size] = {};
constinit PhysBuffer g_capabilityBuffer = {};
constinit PhysBuffer g_loadRequestBuffer = {};
constinit PhysBuffer g_chunkBuffer = {};
constinit PhysBuffer g_verificationBuffer = {};
constinit bool g_capabilityKnown = false;
constinit bool g_capable = false;

// Flash access, open only within one update or backup call.
constinit PhysBuffer g_flashWindow = {};
constinit PhysBuffer g_topWindow = {};
constinit PhysBuffer g_flashData = {};
constinit PhysBuffer g_flashControl = {};

bool Acquire(PhysBuffer& buffer, FlashTableBuffer which)
{
    return AcquireTableBuffer(buffer, g_flashTableFound ? g_flashTable : nullptr, kFlashBufferTable[which]);
}

void RaiseSmi(uint8_t command, uintptr_t requestAddress)
{
    // The address is widened before the shift because shifting a 32-bit uintptr_t by 32 is
    // undefined; on such a build the high half is 0.
    uint32_t regs[7] = {0, uint32_t(requestAddress), uint32_t(uint64_t(requestAddress) >> 32), 0, 0, 0, 0};
    SetPortValReg(kSmiPort, command, 1, regs);
}

// Secure-flash services take the request buffer's whole address.
bool SendSecureSmi(uint8_t command, const PhysBuffer& request)
{
    if (!g_secureReady)
        return false;
    RaiseSmi(command, request.physical);
    return true;
}

// Flash services take the control record's address, which lies below 4 GiB.
void SendFlashSmi(uint8_t command)
{
    uint32_t regs[7] = {0, uint32_t(g_flashControl.physical), 0, 0, 0, 0, 0};
    SetPortValReg(kSmiPort, command, 1, regs);
}

FlashControlRecord& Control() { return *reinterpret_cast<FlashControlRecord*>(g_flashControl.linear); }

void FillControl(uint32_t attribute, uint32_t offset, uint32_t length)
{
    FlashControlRecord& control = Control();
    control.dataAddress = uint32_t(g_flashData.physical);
    control.attribute = attribute;
    control.offset = offset;
    control.length = length;
}

// Returns false when the firmware reported a failed erase.
void MarkBlockFailed(uint32_t offset)
{
    const uint32_t block = offset / kBlockSize;
    if (block >= kFlashSize / kBlockSize)
        return;
    const uint8_t bit = uint8_t(1u << (block % 8));
    if (g_failedBlockMap[block / 8] & bit)
        return;
    g_failedBlockMap[block / 8] |= bit;
    ++g_failedBlocks;
}

bool EraseBlock(uint32_t offset, uint32_t length)
{
    if (IsValidationRun())
        return true;
    g_progress.offset = offset;
    g_progress.length = length;
    g_progress.command = kSmiFlashErase;
    NotifyProgress();
    FillControl(0, offset, length);
    SetPortVal(kFlashCommandPort, kSmiFlashErase, 1);
    SendFlashSmi(kSmiFlashErase);
    if (Control().status != 0) {
        WritePostCode(kPostEraseFailed);
        return false;
    }
    return true;
}

// A validation run counts the block instead; returns false when the
// firmware reported a failed write.
bool WriteBlock(uint32_t offset, uint32_t length, const uint8_t* data, bool recordArea)
{
    if (IsValidationRun()) {
        ++VELD_block_count;
        return true;
    }
    --VELD_block_count;
    g_progress.offset = offset;
    g_progress.length = length;
    CopyBytes(g_flashData.linear, data, length);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length / 4; ++i)
        sum += LoadLe32(g_flashData.linear + 4 * i);
    g_progress.checksum = ~sum;
    g_progress.command = kSmiFlashWrite;
    NotifyProgress();
    FillControl(recordArea ? kRecordAreaAttribute : 0, offset, length);
    SetPortVal(kFlashCommandPort, kSmiFlashWrite, 1);
    SendFlashSmi(kSmiFlashWrite);
    if (Control().status != 0) {
        WritePostCode(kPostWriteFailed);
        return false;
    }
    return true;
}

} // namespace

void SetRunState(uint32_t flags, uint64_t callback)
{
    g_updateFlags = flags;
    g_progressCallback = callback;
}

uint32_t UpdateFlags() { return g_updateFlags; }

bool IsValidationRun() { return (g_updateFlags & kValidationFlag) != 0; }

void WritePostCode(uint8_t code) { SetPortVal(kPostCodePort, code, 1); }

void WriteCmos(uint8_t index, uint8_t value)
{
    // The index port selects the cell that the next data port access reaches, so these two writes
    // must stay in this order.
    SetPortVal(kCmosIndexPort, index, 1);
    SetPortVal(kCmosDataPort, value, 1);
}

uint8_t ReadCmos(uint8_t index)
{
    uint32_t value = 0;
    SetPortVal(kCmosIndexPort, index, 1);
    // RunUpdateSequence takes the 0 of a failed read as no interrupted update.
    if (!GetPortVal(kCmosDataPort, &value, 1))
        return 0;
    return uint8_t(value);
}

bool SetUpSecureBuffers()
{
    if (g_secureReady)
        return true;
    g_flashTableFound = DiscoverNameObject(kFlashBufferTable.name, kFlashBufferTable.size, g_flashTable) != 0;
    if (!g_flashTableFound)
        FillBytes(g_flashTable, 0, kFlashBufferTable.size);
    if (!Acquire(g_capabilityBuffer, kCapabilityBuffer) || !Acquire(g_loadRequestBuffer, kLoadRequestBuffer)
        || !Acquire(g_chunkBuffer, kChunkBuffer) || !Acquire(g_verificationBuffer, kVerificationBuffer)) {
        Release(g_capabilityBuffer);
        Release(g_loadRequestBuffer);
        Release(g_chunkBuffer);
        Release(g_verificationBuffer);
        return false;
    }
    g_secureReady = true;
    return true;
}

bool IsSecureFlashCapable()
{
    if (g_capabilityKnown)
        return g_capable;
    g_capabilityKnown = true;
    if (!g_secureReady)
        return g_capable = false;
    FillBytes(g_capabilityBuffer.linear, 0, kCapabilityClearLength);
    SendSecureSmi(kSmiSecureCapability, g_capabilityBuffer);
    g_capable = g_capabilityBuffer.linear[0] != 0 && g_capabilityBuffer.linear[1] != 0;
    return g_capable;
}

bool SecureLoad(const uint8_t* capsule, uint32_t length)
{
    if (!IsSecureFlashCapable() || !capsule || length == 0)
        return false;
    auto& request = *reinterpret_cast<LoadRequest*>(g_loadRequestBuffer.linear);
    for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
        uint32_t chunk = length - offset < kChunkSize ? length - offset : kChunkSize;
        request.offset = offset;
        request.length = chunk;
        request.state = 1;
        request.chunkAddress = g_chunkBuffer.physical;
        CopyBytes(g_chunkBuffer.linear, capsule + offset, chunk);
        if (!SendSecureSmi(kSmiSecureLoad, g_loadRequestBuffer) || request.state != 0)
            return false;
    }
    return true;
}

bool RequestVerification(uint8_t mode, uint32_t imageSize)
{
    if (!IsSecureFlashCapable() || imageSize == 0)
        return false;
    FillBytes(g_verificationBuffer.linear, 0, sizeof(VerificationRequest));
    auto& request = *reinterpret_cast<VerificationRequest*>(g_verificationBuffer.linear);
    request.mode = mode;
    request.constant = kVerificationConstant;
    request.imageSize = imageSize;
    return SendSecureSmi(kSmiSecureVerify, g_verificationBuffer) && request.result == 0;
}

uint32_t OpenFlashAccess()
{
    SetMessage(messages::kDriverShellError);
    if (MapExisting(g_flashWindow, kFlashWindowBase, kFlashWindowLength)
        && MapExisting(g_topWindow, kTopWindowBase, kTopWindowLength) && SetUpSecureBuffers()
        && Acquire(g_flashData, kFlashDataBuffer) && Acquire(g_flashControl, kFlashControlBuffer))
        return 0;
    CloseFlashAccess();
    return VELD_ERR_DRIVER;
}

void CloseFlashAccess()
{
    Release(g_flashWindow);
    Release(g_topWindow);
    Release(g_flashData);
    Release(g_flashControl);
}

const uint8_t* FlashWindow() { return g_flashWindow.linear; }

const uint8_t* TopWindow() { return g_topWindow.linear; }

void EnableFlash()
{
    if (IsValidationRun())
        return;
    g_progress.dataAddress = uint32_t(g_flashData.physical);
    g_progress.command = kSmiFlashEnable;
    SendFlashSmi(kSmiFlashEnable);
    NotifyProgress();
}

void ClearNv()
{
    CopyBytes(g_flashData.linear, kClearNvText, sizeof(kClearNvText));
    FillControl(0, 0, 0);
    SendFlashSmi(kSmiFlashClearNv);
}

void DisableFlash()
{
    WriteCmos(kCmosCapsule, 0);
    if (IsValidationRun())
        return;
    g_progress.dataAddress = uint32_t(g_flashData.physical);
    g_progress.command = kSmiFlashDisable;
    NotifyProgress();
    SendFlashSmi(kSmiFlashDisable);
}

// A refused block is marked and the loop goes on, so one refusal does not keep the rest from being
// erased. A length of 0x2800 gives steps of 0x1000, 0x1000 and 0x800.
void EraseRange(uint32_t offset, uint32_t length)
{
    for (uint32_t done = 0; done < length; done += kBlockSize) {
        uint32_t step = length - done < kBlockSize ? length - done : kBlockSize;
        if (!EraseBlock(offset + done, step))
            MarkBlockFailed(offset + done);
    }
}

// Erases and writes one block at a time instead of erasing the whole range first, so an
// interruption leaves at most one block that this call has erased but not yet written.
void WriteRange(uint32_t offset, const uint8_t* data, uint32_t length, bool recordArea)
{
    for (uint32_t done = 0; done < length; done += kBlockSize) {
        uint32_t step = length - done < kBlockSize ? length - done : kBlockSize;
        // A block whose erase was refused still holds its old bytes; writing
        // over them would only clear bits and leave a mixture of old and new,
        // so it keeps the old content and counts as failed.
        if (!EraseBlock(offset + done, step)) {
            // WriteBlock is skipped here, so its countdown is made up for; otherwise the remaining
            // count would stay one too high.
            --VELD_block_count;
            MarkBlockFailed(offset + done);
            continue;
        }
        if (!WriteBlock(offset + done, step, data + done, recordArea))
            MarkBlockFailed(offset + done);
    }
}

void NotifyProgress()
{
    if (g_progressCallback == 0)
        return;
    ProgressRecord record = g_progress;
    SEG32_CALLBACK(g_progressCallback, &record);
}

uint32_t FailedBlockCount() { return g_failedBlocks; }

void ResetFailedBlockCount()
{
    g_failedBlocks = 0;
    FillBytes(g_failedBlockMap, 0, sizeof(g_failedBlockMap));
}

} // namespace fwupdate
