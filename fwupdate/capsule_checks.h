// The checks an update runs before it touches the flash, in their order,
// and the two adaptations of the new image to the installed firmware.
#pragma once

#include <stdint.h>

namespace fwupdate {

struct SecureCheckResult {
    uint32_t status;       // 0, or the failure to return
    bool firmwareDriven;   // the firmware applies the verified capsule itself
    uint8_t* newImage;     // the 16 MiB ROM image inside the capsule
};

// Secure-flash capability, capsule header, secure load (validation runs),
// verification request, and in update runs the path decision.
[[nodiscard]] SecureCheckResult RunSecureChecks(uint8_t* capsule);

// Identification block, identity, volume headers and the outdated marker of
// the installed firmware (flash: the whole flash window). When the installed
// firmware has no identification block and an interrupted update left the
// firmware's marker (interrupted), the new image's block is checked instead,
// provided it carries this board's model, customer and project code.
[[nodiscard]] uint32_t RunInstalledChecks(const uint8_t* flash, const uint8_t* newImage = nullptr,
    bool interrupted = false);

// Replaces the "SICF" record of the installed record area with the new
// image's own, keeping the installed header and every other record, and
// writes the result over newArea. False when there is nothing to merge, and
// also when the scratch buffer for the merge cannot be had, which then sets
// *noScratch (when given).
[[nodiscard]] bool MergeRecordArea(uint8_t* newArea, const uint8_t* installedArea, uint32_t size,
    bool* noScratch = nullptr);

// Copies the installed "BSA_" block's data over the new image's when both
// areas carry one of the same length.
void CarryOverBsaBlock(uint8_t* newArea, const uint8_t* installedArea, uint32_t size);

} // namespace fwupdate
