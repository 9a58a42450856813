#include "fwupdate/update_flow.h"

#include "common/bytes.h"
#include "fwupdate/capsule_checks.h"
#include "fwupdate/flash_layout.h"
#include "fwupdate/messages.h"
#include "fwupdate/smi_services.h"
#include "fwupdate/status_message.h"
#include "fwupdate/variable_service.h"
#include "fwupdate/veld.h"

namespace fwupdate {
namespace {

// CMOS marker that stays set while the flash holds a mixture of old and new regions.
constexpr uint8_t kCmosUpdateMarker = 0x6E;
constexpr uint8_t kUpdateInProgress = 0x5A;

// Blocks of each region group, recorded by a validation run for the update run.
constinit int32_t groupCounts[kRegionGroupCount] = {};

bool RegionDiffers(const RegionStep& step, const uint8_t* image)
{
    const uint32_t offset = step.areas[0].offset;
    switch (step.compare) {
    case CompareThrough::TopWindow:
        return CompareBytes(image + offset, TopWindow() + (offset - kTopWindowFlashOffset), step.compareLength) != 0;
    case CompareThrough::FlashWindow:
        return CompareBytes(image + offset, FlashWindow() + offset, step.compareLength) != 0;
    case CompareThrough::None:
        break;
    }
    return true;
}

bool StepIsWritten(const RegionStep& step, uint32_t flags, bool validation, const uint8_t* image)
{
    const bool full = (flags & VELD_FLAG_PARTIAL) == 0;
    // A validation run counts every region as differing.
    auto differs = [&] { return validation || RegionDiffers(step, image); };
    switch (step.when) {
    case WriteWhen::FullUpdateAndDiffers:
        return full && differs();
    case WriteWhen::NvAreas:
        return full || (flags & VELD_FLAG_CLEAR_NV);
    case WriteWhen::BsaArea:
        return (full || (flags & VELD_FLAG_NO_BSA_CARRY)) && differs();
    }
    return false;
}

void RunRegionSteps(uint8_t* image, uint32_t flags, bool validation)
{
    for (size_t group = 0; group < kRegionGroupCount; ++group) {
        const RegionStep& step = kRegionSteps[group];
        const bool written = StepIsWritten(step, flags, validation, image);
        if (written) {
            const int32_t before = VELD_block_count;
            for (const RegionArea& area : step.areas) {
                if (area.length == 0)
                    continue;
                WritePostCode(area.postCode);
                WriteRange(area.offset, image + area.offset, area.length, false);
            }
            if (validation)
                groupCounts[group] = VELD_block_count - before;
        } else if (validation) {
            // A group the flags leave out has no share of the total.
            groupCounts[group] = 0;
        } else if (group != kNvStepIndex) {
            VELD_block_count -= groupCounts[group];
        }
        if (written || group != kNvStepIndex)
            NotifyProgress();
    }
}

// False when the merge could not run for want of a buffer: the new "SICF"
// record was then not written, and the update must not report success.
bool RunRecordAreaStep(uint8_t* image, uint32_t flags)
{
    if (flags & VELD_FLAG_WHOLE_RECORD_AREA) {
        WritePostCode(kPostRecordRegion);
        WriteRange(kRecordRegionOffset, image + kRecordRegionOffset, kRecordRegionLength, false);
        return true;
    }
    bool noScratch = false;
    if (MergeRecordArea(image + kRecordAreaOffset, FlashWindow() + kRecordAreaOffset, kRecordAreaSize, &noScratch)) {
        WritePostCode(kPostRecordArea);
        WriteRange(kRecordAreaOffset, image + kRecordAreaOffset, kRecordAreaSize, true);
    }
    return !noScratch;
}

uint32_t RunUpdateSequence(uint8_t* capsule)
{
    SetMessage(messages::kIntegrityCheckFailed);
    const SecureCheckResult secure = RunSecureChecks(capsule);
    if (secure.status != 0 || secure.firmwareDriven)
        return secure.status;
    // The marker an interrupted update left: the flash holds a mixture of old
    // and new regions.
    const bool interrupted = ReadCmos(kCmosUpdateMarker) == kUpdateInProgress;
    if (uint32_t status = RunInstalledChecks(FlashWindow(), secure.newImage, interrupted); status != 0)
        return status;

    uint8_t* image = secure.newImage;
    const uint32_t flags = UpdateFlags();
    const bool validation = IsValidationRun();
    ResetFailedBlockCount();

    WritePostCode(kPostWriteStart);
    EnableFlash();
    if (flags & VELD_FLAG_CLEAR_NV)
        ClearNv();
    if (!validation && !(flags & VELD_FLAG_PARTIAL)) {
        for (uint32_t offset : kNvAreaOffsets)
            EraseRange(offset, kNvAreaLength);
    }
    if (!(flags & VELD_FLAG_NO_BSA_CARRY))
        CarryOverBsaBlock(image + kBsaAreaOffset, FlashWindow() + kBsaAreaOffset, kBsaAreaSize);
    WriteCmos(kCmosUpdateMarker, kUpdateInProgress);

    RunRegionSteps(image, flags, validation);
    const bool recordAreaDone = RunRecordAreaStep(image, flags);

    if (!validation)
        VELD_block_count = 0;
    DisableFlash();
    WritePostCode(kPostWriteEnd);
    // A validation run writes nothing, so the mixture an interrupted update
    // left is still there: it keeps the marker for the update run.
    WriteCmos(kCmosUpdateMarker, validation && interrupted ? kUpdateInProgress : 0);

    // The firmware reports refused blocks only on the POST-code port; the
    // sequence has run to its end, but the update is not a success.
    // Refused blocks are reported first; a record area left unmerged for want
    // of a buffer is a driver failure.
    const uint32_t failed = FailedBlockCount();
    if (failed != 0)
        SetMessageWithCount(messages::kBlocksFailedHead, failed, messages::kBlocksFailedTail);
    else if (!recordAreaDone)
        SetMessage(messages::kDriverShellError);
    else
        SetMessage(messages::kUpdateCompleted);
    if (!validation && (flags & VELD_FLAG_SET_FTM))
        SetFtmActiveFlag();
    if (failed != 0)
        return VELD_ERR_BLOCKS_FAILED;
    return recordAreaDone ? 0 : VELD_ERR_DRIVER;
}

} // namespace

uint32_t RunUpdate(uint8_t* capsule)
{
    if (uint32_t status = OpenFlashAccess(); status != 0)
        return status;
    const uint32_t status = RunUpdateSequence(capsule);
    CloseFlashAccess();
    return status;
}

uint32_t RunBackup(uint8_t* buffer, uint32_t* length)
{
    SetMessage(messages::kIncorrectBiosSize);
    if (!buffer || !length || *length < kFlashSize)
        return VELD_ERR_BACKUP_SIZE;
    if (uint32_t status = OpenFlashAccess(); status != 0)
        return status;
    if (IsSecureFlashCapable()) {
        SetMessage(messages::kBackupNotSupported);
        CloseFlashAccess();
        return VELD_ERR_BACKUP_POLICY;
    }
    EnableFlash();
    CopyBytes(buffer, FlashWindow(), kFlashSize);
    *length = kFlashSize;
    DisableFlash();
    CloseFlashAccess();
    SetMessage(messages::kImageReadCompleted);
    return 0;
}

} // namespace fwupdate
