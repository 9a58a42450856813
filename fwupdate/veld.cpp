// The exported variables, in the order they lie in the library's data, and
// the four exported functions.
#include "fwupdate/veld.h"

#include "common/bytes.h"
#include "fwupdate/messages.h"
#include "fwupdate/smi_services.h"
#include "fwupdate/status_message.h"
#include "fwupdate/update_flow.h"

// One section, compiled without top-level reordering, keeps the exports in
// this order whatever their initial values.
#define VELD_DATA __attribute__((section(".data.veld"), used))

extern "C" {
VELD_DATA char VELD_mb[32] = "KITE-RACING-M410-MAXI-NET-R2";
VELD_DATA char VELD_customer[8] = "ORVO";
VELD_DATA char VELD_major_version[4] = "12";
VELD_DATA char VELD_minor_version[4] = "03";
VELD_DATA char VELD_date[12] = "03/04/2022";
VELD_DATA uint32_t VELD_flash_size = VELD_FLASH_SIZE;
// Until the host sets an id, -1 stands here and CallerMayValidate refuses it: bits 8 to 15 are
// 0xFF and the low half 0xFFFF matches no entry.
VELD_DATA int32_t VELD_caller_id = -1;
VELD_DATA uint32_t VELD_systemflag = 6;
VELD_DATA char VELD_Model_String[32] = "KITE RACING M410-MAXI NET R2";
VELD_DATA uint32_t VELD_pmbase = 0x1800;
VELD_DATA uint32_t VELD_A_S5_Pkg = 7;
VELD_DATA uint32_t VELD_logo = 1;
VELD_DATA uint32_t VELD_product = 0;
VELD_DATA uint32_t VELD_boot_block_version = 0;
VELD_DATA uint32_t VELD_hardware_compatible_version = 0;
VELD_DATA int32_t VELD_block_count = 0;
VELD_DATA char VELD_message[128] = {};
}

namespace fwupdate {
namespace {

// Callers outside the direct-write class that may still run a validation.
constexpr uint16_t kValidatingCallers[] = {0x0200, 0x0202, 0x2101, 0x0300};

bool CallerMayValidate()
{
    if (VELD_caller_class(VELD_caller_id) == VELD_CALLER_DIRECT_WRITE_CLASS)
        return true;
    for (uint16_t accepted : kValidatingCallers) {
        if (VELD_caller_code(VELD_caller_id) == accepted)
            return true;
    }
    return false;
}

uint32_t TextLength(const char* text)
{
    uint32_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

uint32_t UpdateBiosFirmware(uint8_t* capsule, uint64_t callback, uint32_t flags)
{
    SetRunState(VELD_run_flags(VELD_caller_id, flags), callback);
    return RunUpdate(capsule);
}

} // namespace

// The copy takes the terminator along. A text must fit the 128 bytes of VELD_message with it,
// because the length is not checked here.
void SetMessage(const char* text) { CopyBytes(VELD_message, text, TextLength(text) + 1); }

// Joins the three parts in a local buffer and cuts the result at 127 characters, which keeps room
// for the terminator and meets the limit of SetMessage.
void SetMessageWithCount(const char* head, uint32_t count, const char* tail)
{
    char text[sizeof(VELD_message)];
    uint32_t length = 0;
    auto append = [&](const char* part) {
        for (; *part && length + 1 < sizeof(text); ++part)
            text[length++] = *part;
    };
    // The largest 32-bit count has ten digits, so eleven places are enough.
    char digits[11];
    uint32_t used = 0;
    do {
        // Digits are filled in from the right: 305 puts '5' at index 10, '0' at 9 and '3' at 8,
        // and the copy below starts at 11 - 3 = 8. The do loop gives a count of 0 its one digit.
        digits[sizeof(digits) - 1 - used++] = char('0' + count % 10);
        count /= 10;
    } while (count != 0);
    append(head);
    for (uint32_t i = sizeof(digits) - used; i < sizeof(digits) && length + 1 < sizeof(text); ++i)
        text[length++] = digits[i];
    append(tail);
    text[length] = 0;
    SetMessage(text);
}

} // namespace fwupdate

extern "C" {

VELD_API uint32_t VELD_CALL VELD_check_bios_image(uint8_t* capsule, uint64_t callback, uint32_t flags)
{
    // Cleared before the caller check, so a refused call also leaves the progress at 0.
    VELD_block_count = 0;
    if (!fwupdate::CallerMayValidate())
        return VELD_ERR_CALLER;
    // The library's own update call, never one a host might define.
    const uint32_t status = fwupdate::UpdateBiosFirmware(capsule, callback, flags | VELD_FLAG_VALIDATE);
    // On failure the message stays as the run left it.
    if (status == 0)
        fwupdate::SetMessage(fwupdate::messages::kValidationCompleted);
    return status;
}

VELD_API uint32_t VELD_CALL VELD_update_bios_firmware(uint8_t* capsule, uint64_t callback, uint32_t flags)
{
    return fwupdate::UpdateBiosFirmware(capsule, callback, flags);
}

VELD_API uint32_t VELD_CALL VELD_get_bios_image(uint8_t* buffer, uint32_t* length)
{
    return fwupdate::RunBackup(buffer, length);
}

VELD_API uint32_t VELD_CALL VELD_check_bios_sw_version(void) { return 1; }

} // extern "C"
