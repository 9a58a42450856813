#include "fwupdate/update_flow.h"

#include "common/bytes.h"
#include "fwupdate/capsule_checks.h"
#include "fwupdate/flash_layout.h"
#include "fwupdate/messages.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/smi_services.h"
#include "fwupdate/status_message.h"
#include "fwupdate/variable_service.h"
#include "fwupdate/veld.h"

namespace fwupdate {
namespace {


// Blocks of each region group, recorded by a validation run for the update run.
constinit int32_t g_groupCounts[kRegionGroupCount] = {};

bool RegionDiffers(const RegionStep& step, const uint8_t* image)
{
    const uint32_t offset = OffsetOf(step.areas[0].region);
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
    // A validation run counts every region as differing.
    return StepWrittenWith(step.when, flags)
        && (step.compare == CompareThrough::None || validation || RegionDiffers(step, image));
}

void RunRegionSteps(uint8_t* image, uint32_t flags, bool validation)
{
    for (size_t group = 0; group < kRegionGroupCount; ++group) {
        const RegionStep& step = kRegionSteps[group];
        const bool written = StepIsWritten(step, flags, validation, image);
        if (written) {
            const int32_t before = VELD_block_count;
            for (uint8_t i = 0; i < step.areaCount; ++i) {
                const RegionInfo& region = Info(step.areas[i].region);
                WritePostCode(step.areas[i].postCode);
                WriteRange(region.offset, image + region.offset, region.length, false);
            }
            if (validation)
                g_groupCounts[group] = VELD_block_count - before;
        } else if (validation) {
            // A group the flags leave out has no share of the total.
            g_groupCounts[group] = 0;
        } else if (step.when != WriteWhen::NvAreas) {
            VELD_block_count -= g_groupCounts[group];
        }
        // The NV step, which does not compare, reports nothing when it is left out.
        if (written || step.when != WriteWhen::NvAreas)
            NotifyProgress();
    }
}

// False when the merge could not run for want of a buffer: the new "SICF"
// record was then not written, and the update must not report success.
bool RunRecordAreaStep(uint8_t* image, uint32_t flags)
{
    if (flags & VELD_FLAG_WHOLE_RECORD_AREA) {
        WritePostCode(kPostRecordRegion);
        const RegionInfo& records = Info(Region::Records);
        WriteRange(records.offset, image + records.offset, records.length, false);
        return true;
    }
    bool noScratch = false;
    if (MergeRecordArea(image + kRecordArea.offset, FlashWindow() + kRecordArea.offset, kRecordArea.length, &noScratch)) {
        WritePostCode(kPostRecordArea);
        WriteRange(kRecordArea.offset, image + kRecordArea.offset, kRecordArea.length, true);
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
        for (Region area : kNvAreas)
            EraseRange(OffsetOf(area), LengthOf(area));
    }
    if (!(flags & VELD_FLAG_NO_BSA_CARRY))
        CarryOverBsaBlock(image + kBsaArea.offset, FlashWindow() + kBsaArea.offset, kBsaArea.length);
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
